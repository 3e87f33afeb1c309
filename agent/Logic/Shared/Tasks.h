// Tasks an area starts beside its callers (a grace wait, a confirmation, a
// backup send, a network rollback watch): each runs on a thread of its own,
// finished ones are joined as new ones start, and Join waits for the rest,
// so none outlives what it uses.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/Mutex.h"

namespace Logic {

class Tasks {
  public:
    Tasks() = default;
    ~Tasks() { Join(); }
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    void Start(std::function<void()> fn) EXCLUDES(mu_) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::vector<std::thread> finished;
        MutexLock l(mu_);
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        running_.push_back({std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                            }),
                            done});
        l.Unlock();
        for (auto& t : finished) t.join();
    }

    // Waits for every task started so far.
    void Join() EXCLUDES(mu_) {
        std::vector<Entry> all;
        {
            MutexLock l(mu_);
            all.swap(running_);
        }
        for (auto& e : all) e.thread.join();
    }

    // Tasks started and not yet joined (tests).
    size_t Count() EXCLUDES(mu_) {
        MutexLock l(mu_);
        return running_.size();
    }

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    Mutex mu_;
    std::vector<Entry> running_ GUARDED_BY(mu_);
};

}  // namespace Logic
