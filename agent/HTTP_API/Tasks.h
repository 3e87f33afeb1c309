// The owner of the work that outlasts its request (a backup, its send, a
// diagnostics bundle): at most one task of each kind at a time, each on a
// thread of its own that the orderly stop cancels and joins.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Context.h"

namespace HTTP_API {

class TaskOwner {
  public:
    TaskOwner() = default;
    ~TaskOwner() { Stop(); }
    TaskOwner(const TaskOwner&) = delete;
    TaskOwner& operator=(const TaskOwner&) = delete;

    // Runs fn on ctx (cancelled by Stop) under kind; false, and nothing runs,
    // while a task of that kind is still running or once stopped.
    bool Start(const std::string& kind, const Context& ctx, std::function<void(const Context&)> fn);
    // Cancels every task and waits for each to end; later Starts refuse.
    void Stop();
    size_t Running();

  private:
    struct Task {
        std::thread thread;
        CancelFunc cancel;
        std::shared_ptr<bool> done;  // under mu_
    };
    void reapLocked();

    std::mutex mu_;
    std::map<std::string, Task> tasks_;
    bool stopped_ = false;
};

}  // namespace HTTP_API
