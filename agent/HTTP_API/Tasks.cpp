/*
 * Runs each kind of work on its own thread, recorded in a map under mu_. A finishing thread only
 * sets its done flag; the next Start or Running joins it and drops the entry, and Stop cancels and
 * joins those still in the map.
 */
#include "agent/HTTP_API/Tasks.h"

#include <vector>

namespace HTTP_API {

void TaskOwner::reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (*it->second.done) {
            // Ended already: the join does not wait.
            it->second.thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskOwner::Start(const std::string& kind, const Context& ctx,
                      std::function<void(const Context&)> fn) {
    MutexLock l(mu_);
    reapLocked();
    if (stopped_ || tasks_.count(kind)) return false;
    auto [taskCtx, cancel] = WithCancel(ctx);
    auto done = std::make_shared<bool>(false);
    Task& t = tasks_[kind];
    t.cancel = cancel;
    t.done = done;
    t.thread = std::thread([this, taskCtx, cancel, done, fn = std::move(fn)] {
        fn(taskCtx);
        cancel();
        MutexLock l(mu_);
        *done = true;
    });
    return true;
}

void TaskOwner::Stop() {
    std::map<std::string, Task> all;
    {
        MutexLock l(mu_);
        stopped_ = true;
        // The tasks are taken out so that the joins below run without mu_. Each thread needs mu_
        // to set its done flag, so joining under the lock would deadlock.
        all.swap(tasks_);
    }
    for (auto& [kind, t] : all) t.cancel();
    for (auto& [kind, t] : all) t.thread.join();
}

size_t TaskOwner::Running() {
    MutexLock l(mu_);
    reapLocked();
    return tasks_.size();
}

}  // namespace HTTP_API
