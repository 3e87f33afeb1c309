// One read at a time of something slow to read (a telemetry collection, the
// network state), whatever the number of readers: a reader that arrives while
// one runs waits for it and takes its result, and a reader that may take an
// older answer takes a result that ended less than the reuse age ago. The read
// runs on a thread of its own under none of the readers' deadlines, so a
// reader whose context ends stops waiting while the others still get the
// result; only a successful result is kept for later readers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "agent/Logic/Shared/ReadWorker.h"
#include "agent/Logic/Signals.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace Logic {

template <class T>
class SharedRead {
  public:
    using Read = std::function<Result<T>(const Context&)>;

    // stop ends a read in flight and refuses new ones; now tells a result's
    // age (the system clock when empty).
    SharedRead(Read read, Duration reuse, const StopSignal& stop, Clock now = {})
        : read_(std::move(read)), reuse_(reuse), stop_(stop), now_(std::move(now)) {
        if (!now_) now_ = [] { return Time::Now(); };
    }
    ~SharedRead() { Join(); }
    SharedRead(const SharedRead&) = delete;
    SharedRead& operator=(const SharedRead&) = delete;

    // The result of the read in flight, or of a new one; with reuseFinished, a
    // successful one younger than the reuse age. Returns ctx's error once ctx
    // ends, even while the read goes on.
    Result<T> Get(const Context& ctx, bool reuseFinished) EXCLUDES(mu_) {
        return get(ctx, reuseFinished, std::nullopt);
    }

    // As Get with reuse, except that once a successful result exists a reader
    // waits at most patience for a new one and then takes the last one, so
    // that a stalled read holds up only the very first reader.
    Result<T> GetOrLast(const Context& ctx, Duration patience) EXCLUDES(mu_) {
        return get(ctx, true, patience);
    }

    // Starts a read unless one is in flight, and waits for none.
    void Start(const Context& ctx) EXCLUDES(mu_) {
        MutexLock l(mu_);
        if (worker_.Closed() || stop_.Closed() || inFlight_) return;
        start(ctx);
    }

    // The last successful result while it is younger than the reuse age,
    // without waiting for anything.
    std::optional<T> Recent() EXCLUDES(mu_) {
        MutexLock l(mu_);
        if (!last_ || !young(*last_)) return std::nullopt;
        return *last_->result;
    }

    // The last successful result whatever its age, without waiting for
    // anything; none before the first (nor after Forget, until a read ends).
    std::optional<T> Last() EXCLUDES(mu_) {
        MutexLock l(mu_);
        if (!last_) return std::nullopt;
        return *last_->result;
    }

    // The last successful result while it is younger than keep, without
    // waiting for anything: one past the reuse age starts a new read beside
    // it (unless one runs), whose result answers the readers after. So
    // readers that keep coming never wait for a read after the first. None
    // when there is no such result (nor after Forget, until a read ends).
    std::optional<T> Kept(Duration keep) EXCLUDES(mu_) {
        MutexLock l(mu_);
        if (worker_.Closed() || stop_.Closed() || !last_) return std::nullopt;
        Duration age = now_().Sub(last_->endedAt);
        if (age < Duration() || age >= keep) return std::nullopt;
        if (age >= reuse_ && !inFlight_) start(Context::Background());
        return *last_->result;
    }

    // Results finished so far, and one in flight, are not handed to later
    // readers (what they read has changed): a reader that comes while that
    // read still runs waits for it to end and then reads again.
    void Forget() EXCLUDES(mu_) {
        MutexLock l(mu_);
        last_.reset();
        generation_++;
    }

    // Cancels the read in flight and waits for its thread; every later Get
    // answers "context canceled".
    void Join() EXCLUDES(mu_) {
        ReadWorker::Stopping stopping;
        {
            MutexLock l(mu_);
            stopping = worker_.Close();
        }
        stopping.Finish();
    }

  private:
    struct Flight : ReadFlight<T, Time> {
        uint64_t generation = 0;
    };

    bool young(const Flight& f) const REQUIRES(mu_) {
        Duration age = now_().Sub(f.endedAt);
        // A clock set back makes no result young for ever.
        return age >= Duration() && age < reuse_;
    }

    Result<T> get(const Context& ctx, bool reuseFinished, std::optional<Duration> patience)
        EXCLUDES(mu_) {
        // Taken before the lock and released after it: the hook takes the
        // lock, and it runs at once for a context that has already ended.
        Context::Hook wake = ctx.OnCancel([this] {
            MutexLock l(mu_);
            cv_.NotifyAll();
        });
        MutexLock l(mu_);
        if (worker_.Closed() || stop_.Closed()) return std::unexpected(kCanceled);
        const auto deadline = ctx.Deadline();
        while (inFlight_ && inFlight_->generation != generation_) {
            if (Error err = ctx.Err()) return std::unexpected(err);
            if (deadline)
                cv_.WaitUntil(mu_, *deadline);
            else
                cv_.Wait(mu_);
        }
        if (worker_.Closed() || stop_.Closed()) return std::unexpected(kCanceled);
        if (reuseFinished && last_ && young(*last_)) return last_->result;
        if (!inFlight_) start(ctx);
        std::shared_ptr<Flight> flight = inFlight_;
        std::optional<std::chrono::steady_clock::time_point> lastAt;
        if (patience && last_) lastAt = SteadyAfter(*patience);
        while (!flight->done) {
            if (Error err = ctx.Err()) return std::unexpected(err);
            if (lastAt && std::chrono::steady_clock::now() >= *lastAt && last_)
                return last_->result;
            auto until = deadline;
            if (lastAt && last_ && (!until || *lastAt < *until)) until = lastAt;
            if (until)
                cv_.WaitUntil(mu_, *until);
            else
                cv_.Wait(mu_);
        }
        return flight->result;
    }

    void start(const Context& ctx) REQUIRES(mu_) {
        auto flight = std::make_shared<Flight>();
        flight->generation = generation_;
        inFlight_ = flight;
        Error err =
            worker_.Launch(ctx, [this, flight](const Context& readCtx, const CancelFunc& cancel) {
                Result<T> got;
                {
                    Context::Hook onStop = stop_.Ctx().OnCancel(cancel);
                    got = read_(readCtx);
                }
                Time ended = now_();
                {
                    MutexLock l(mu_);
                    flight->End(std::move(got), ended);
                    if (flight->result && flight->generation == generation_) last_ = flight;
                    inFlight_.reset();
                }
                cv_.NotifyAll();
            });
        if (err) {
            // No thread to be had: this read fails, rather than leave its
            // readers waiting for one that never runs.
            flight->End(std::unexpected(err));
            inFlight_.reset();
        }
    }

    const Read read_;
    const Duration reuse_;
    const StopSignal& stop_;
    Clock now_;

    Mutex mu_;
    CondVar cv_;
    std::shared_ptr<Flight> inFlight_ GUARDED_BY(mu_);
    std::shared_ptr<const Flight> last_ GUARDED_BY(mu_);
    uint64_t generation_ GUARDED_BY(mu_) = 0;
    ReadWorker worker_ GUARDED_BY(mu_);
};

}  // namespace Logic
