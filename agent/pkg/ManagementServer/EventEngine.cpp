/*
 * Runs closures and timers for gRPC one at a time on a single thread. Run and RunAfter both go
 * through add, which files the task under its due time and starts the thread if needed; loop takes
 * the earliest due task and runs it with the mutex released. Connecting and name lookups queue a
 * callback that reports failure, while listening returns the error directly. The mutex guards the
 * queue, and a task that has not started can still be cancelled.
 */
#include "agent/pkg/ManagementServer/EventEngine.h"

#include <grpc/event_engine/event_engine.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "base/Mutex.h"

namespace ManagementServer {
namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;
using Clock = std::chrono::steady_clock;

absl::Status notHere(const char* what) {
    return absl::UnimplementedError(std::string(what) + " is not done by the agent's event engine");
}

class OneThreadEngine final : public EventEngine {
  public:
    ~OneThreadEngine() override {
        {
            MutexLock l(mu_);
            // Set under the lock so that loop cannot miss it between its check and its wait. Tasks
            // still queued are dropped without being run.
            stop_ = true;
        }
        cv_.NotifyAll();
        std::thread t;
        {
            MutexLock l(mu_);
            t = std::move(thread_);
        }
        // Joined with the mutex released, since loop needs it to finish. The engine must not be
        // destroyed from its own thread, which cannot join itself.
        if (t.joinable()) t.join();
    }

    bool IsWorkerThread() override { return std::this_thread::get_id() == worker_.load(); }

    std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
        return std::make_unique<NoResolver>(*this);
    }

    absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
        Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>, const EndpointConfig&,
        std::unique_ptr<MemoryAllocatorFactory>) override {
        return notHere("listening");
    }

    ConnectionHandle Connect(OnConnectCallback onConnect, const ResolvedAddress&,
                             const EndpointConfig&, MemoryAllocator, Duration) override {
        // Called back once, never from inside the call.
        Run([cb = std::move(onConnect)]() mutable { cb(notHere("connecting")); });
        return {{-1, -1}};
    }

    // The failure callback is already queued and will still come, so nothing is ever cancelled.
    bool CancelConnect(ConnectionHandle) override { return false; }

    void Run(Closure* closure) override {
        add(Clock::now(), [closure] { closure->Run(); });
    }
    void Run(absl::AnyInvocable<void()> closure) override { add(Clock::now(), std::move(closure)); }

    TaskHandle RunAfter(Duration when, Closure* closure) override {
        // The task's id is the first key and the second is unused. Ids start at 1, so the -1
        // handles from Connect and the lookups match no task.
        return {{add(at(when), [closure] { closure->Run(); }), 0}};
    }
    TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
        return {{add(at(when), std::move(closure)), 0}};
    }

    bool Cancel(TaskHandle handle) override {
        // Declared before the lock so that it is destroyed after the unlock: destroying what the
        // closure holds may call back into the engine.
        absl::AnyInvocable<void()> dropped;
        MutexLock l(mu_);
        auto it = tasks_.find(handle.keys[0]);
        // The task has run, is running now, or was cancelled before.
        if (it == tasks_.end()) return false;
        order_.erase({it->second.at, it->first});
        dropped = std::move(it->second.fn);
        tasks_.erase(it);
        return true;
    }

  private:
    class NoResolver final : public DNSResolver {
      public:
        explicit NoResolver(OneThreadEngine& e) : engine_(e) {}
        LookupTaskHandle LookupHostname(LookupHostnameCallback cb, absl::string_view,
                                        absl::string_view, Duration) override {
            engine_.Run([cb = std::move(cb)]() mutable { cb(notHere("name lookup")); });
            return {{-1, -1}};
        }
        LookupTaskHandle LookupSRV(LookupSRVCallback cb, absl::string_view, Duration) override {
            engine_.Run([cb = std::move(cb)]() mutable { cb(notHere("name lookup")); });
            return {{-1, -1}};
        }
        LookupTaskHandle LookupTXT(LookupTXTCallback cb, absl::string_view, Duration) override {
            engine_.Run([cb = std::move(cb)]() mutable { cb(notHere("name lookup")); });
            return {{-1, -1}};
        }
        bool CancelLookup(LookupTaskHandle) override { return false; }

      private:
        // Not owned: the engine must outlive its resolvers.
        OneThreadEngine& engine_;
    };

    struct Task {
        Clock::time_point at;
        absl::AnyInvocable<void()> fn;
    };

    // Turns a delay into a due time. Zero or negative means now; a delay that would overflow the
    // clock becomes its maximum, which loop treats as never due.
    static Clock::time_point at(Duration when) {
        auto now = Clock::now();
        if (when <= Duration::zero()) return now;
        // Saturating: a limit the library gives as "never" stays never.
        if (when >= Clock::time_point::max() - now) return Clock::time_point::max();
        return now + std::chrono::duration_cast<Clock::duration>(when);
    }

    // Queues a task and returns its id. The new thread blocks on the mutex until this returns, so
    // it finds the task in place.
    intptr_t add(Clock::time_point when, absl::AnyInvocable<void()> fn) EXCLUDES(mu_) {
        MutexLock l(mu_);
        intptr_t id = next_++;
        order_.insert({when, id});
        tasks_.emplace(id, Task{when, std::move(fn)});
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        // The new task may be due before the one loop is waiting for, so loop has to look again.
        cv_.NotifyAll();
        return id;
    }

    void loop() EXCLUDES(mu_) {
        ::pthread_setname_np(::pthread_self(), "grpc_engine");
        // Set before the first task runs, so closures see IsWorkerThread as true. Until then the
        // id is that of no thread.
        worker_ = std::this_thread::get_id();
        mu_.Lock();
        while (!stop_) {
            // The set is sorted, so if its first entry is never due, neither are the rest, and
            // only a notify can change that.
            if (order_.empty() || order_.begin()->first == Clock::time_point::max()) {
                cv_.Wait(mu_);
                continue;
            }
            auto [when, id] = *order_.begin();
            if (when > Clock::now()) {
                cv_.WaitUntil(mu_, when);
                // Looks again rather than running the task: the wait may have ended for a stop, a
                // cancel or an earlier task.
                continue;
            }
            order_.erase(order_.begin());
            auto it = tasks_.find(id);
            absl::AnyInvocable<void()> fn = std::move(it->second.fn);
            tasks_.erase(it);
            // The closure may itself call Run, RunAfter or Cancel, which take this mutex.
            mu_.Unlock();
            fn();
            // What the closure holds goes now, not with the next task.
            fn = nullptr;
            mu_.Lock();
        }
        mu_.Unlock();
    }

    Mutex mu_;
    CondVar cv_;
    bool stop_ GUARDED_BY(mu_) = false;
    intptr_t next_ GUARDED_BY(mu_) = 1;
    // Pairs of due time and id; the id breaks ties, so tasks 1, 2 and 3 due at the same instant
    // run in that order. Each pair has its entry in tasks_, and both change under one lock.
    std::set<std::pair<Clock::time_point, intptr_t>> order_ GUARDED_BY(mu_);
    std::map<intptr_t, Task> tasks_ GUARDED_BY(mu_);
    std::thread thread_ GUARDED_BY(mu_);
    std::atomic<std::thread::id> worker_{};
};

}  // namespace

std::unique_ptr<EventEngine> NewOneThreadEventEngine() {
    return std::make_unique<OneThreadEngine>();
}

void UseOneThreadEventEngine() {
    grpc_event_engine::experimental::SetEventEngineFactory(NewOneThreadEventEngine);
}

}  // namespace ManagementServer
