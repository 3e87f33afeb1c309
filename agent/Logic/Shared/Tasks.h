// The one owner of tasks that run beside their callers, each on a thread of
// its own: an area's grace waits, confirmations, backup sends and rollback
// watches, and the local API's work that outlasts its request (a backup, its
// send, a diagnostics bundle). Finished tasks are joined as new ones start;
// Join waits for the rest and Stop cancels them first, so none outlives what
// it uses.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Context.h"
#include "base/Mutex.h"

namespace Logic {

class Tasks {
  public:
    Tasks() = default;
    ~Tasks() { Stop(); }
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    // Runs fn on a context of ctx that Stop cancels; false, and nothing runs,
    // once stopped or while a task of the same named kind runs: one of each
    // kind at a time, so a repeated request cannot pile up backups or
    // bundles. Tasks of kind "" (the areas', each bounded by its own work)
    // are never refused.
    bool Start(const std::string& kind, const Context& ctx, std::function<void(const Context&)> fn)
        EXCLUDES(mu_) {
        JoinAtEnd finished;
        MutexLock l(mu_);
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->done->load()) {
                finished.tasks.push_back(std::move(*it));
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        if (stopped_) return false;
        if (!kind.empty() &&
            std::ranges::any_of(running_, [&](const Task& t) { return t.kind == kind; }))
            return false;
        auto [taskCtx, cancel] = WithCancel(ctx);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([taskCtx, cancel, done, fn = std::move(fn)] {
            fn(taskCtx);
            cancel();
            done->store(true);
        });
        running_.push_back({kind, std::move(thread), cancel, done});
        return true;
    }
    // A task of kind "" that ends by itself or by a context of its own.
    void Start(std::function<void()> fn) EXCLUDES(mu_) {
        Start("", Context::Background(), [fn = std::move(fn)](const Context&) { fn(); });
    }

    // Waits for every task started so far; later ones still start.
    void Join() EXCLUDES(mu_) {
        JoinAtEnd all;
        MutexLock l(mu_);
        all.tasks.swap(running_);
    }

    // Cancels every task, waits for each to end, and refuses later ones.
    void Stop() EXCLUDES(mu_) {
        JoinAtEnd all;
        MutexLock l(mu_);
        stopped_ = true;
        all.tasks.swap(running_);
        l.Unlock();
        for (auto& t : all.tasks) t.cancel();
    }

  private:
    struct Task {
        std::string kind;
        std::thread thread;
        CancelFunc cancel;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Declared before the lock, it joins its threads once mu_ is given up:
    // callers may hold their own locks, and a join waits however short.
    struct JoinAtEnd {
        std::vector<Task> tasks;
        ~JoinAtEnd() {
            for (auto& t : tasks) t.thread.join();
        }
    };

    Mutex mu_;
    std::vector<Task> running_ GUARDED_BY(mu_);
    bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace Logic
