// The owner of the work that outlasts its request (a backup, its send, a
// diagnostics bundle): at most one task of each kind at a time, each on a
// thread of its own that the orderly stop cancels and joins.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/Context.h"
#include "base/Mutex.h"

namespace HTTP_API {

class TaskOwner {
  public:
    TaskOwner() = default;
    ~TaskOwner() { Stop(); }
    TaskOwner(const TaskOwner&) = delete;
    TaskOwner& operator=(const TaskOwner&) = delete;

    // Runs fn on ctx (cancelled by Stop) under kind; false, and nothing runs,
    // while a task of that kind is still running or once stopped.
    bool Start(const std::string& kind, const Context& ctx, std::function<void(const Context&)> fn)
        EXCLUDES(mu_);
    // Cancels every task and waits for each to end; later Starts refuse.
    void Stop() EXCLUDES(mu_);
    size_t Running() EXCLUDES(mu_);

  private:
    struct Task {
        std::thread thread;
        CancelFunc cancel;
        std::shared_ptr<bool> done;  // under mu_
    };
    void reapLocked() REQUIRES(mu_);

    Mutex mu_;
    std::map<std::string, Task> tasks_ GUARDED_BY(mu_);
    bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace HTTP_API
