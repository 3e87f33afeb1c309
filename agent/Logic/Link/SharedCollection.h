// One telemetry collection at a time, whatever the number of readers: a
// reader that arrives while one runs waits for it and takes its result, and
// a status reader takes a result that ended less than the reuse age ago. The
// collection runs on a thread of its own under none of the readers' deadlines,
// so a reader whose context ends stops waiting while the others still get the
// result; only a successful result is kept for later readers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Signals.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace Logic {

class SharedCollection {
  public:
    using Collect = std::function<Result<DataStructures::Telemetry>(const Context&)>;

    // stop ends a collection in flight and refuses new ones.
    SharedCollection(Collect collect, Duration reuse, const StopSignal& stop);
    ~SharedCollection() { Join(); }
    SharedCollection(const SharedCollection&) = delete;
    SharedCollection& operator=(const SharedCollection&) = delete;

    // The result of the collection in flight, or of a new one; with
    // reuseFinished, a successful one younger than the reuse age. Returns
    // ctx's error once ctx ends, even while the collection goes on.
    Result<DataStructures::Telemetry> Get(const Context& ctx, bool reuseFinished) EXCLUDES(mu_);

    // Cancels the collection in flight and waits for its thread; every later
    // Get answers "context canceled".
    void Join() EXCLUDES(mu_);

  private:
    using Clock = std::chrono::steady_clock;
    struct Flight {
        bool done = false;
        Result<DataStructures::Telemetry> result;
        Clock::time_point endedAt;
    };
    void start(const Context& ctx) REQUIRES(mu_);

    const Collect collect_;
    const Duration reuse_;
    const StopSignal& stop_;

    Mutex mu_;
    CondVar cv_;
    std::shared_ptr<Flight> inFlight_ GUARDED_BY(mu_);
    std::shared_ptr<const Flight> last_ GUARDED_BY(mu_);
    std::thread worker_ GUARDED_BY(mu_);
    CancelFunc cancel_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace Logic
