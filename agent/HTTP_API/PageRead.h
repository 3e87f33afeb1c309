// A page's slow read (the update overview, the print queues): one at a time,
// on a thread of its own under none of the requests' deadlines. A request
// waits for it at most the bound that the status read has; past it the
// answer is "still collecting" while the read goes on, and the result,
// failure included, is owed to the next request, which takes it at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/Logic/Shared/ReadWorker.h"
#include "agent/pkg/enums/error.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace HTTP_API {

// What a request waits for a page's read: as long as for the status.
inline constexpr Duration kPageReadBound = 15 * kSecond;
// How long a result nobody waited for is kept for the request that was told
// to ask again (its Retry-After is a few seconds).
inline constexpr Duration kOwedFor = 60 * kSecond;

template <class T>
class PageRead {
  public:
    using Read = std::function<Result<T>(const Context&)>;

    // what names the read in the "still collecting" answer.
    PageRead(Read read, std::string what, Duration bound = kPageReadBound)
        : read_(std::move(read)), what_(std::move(what)), bound_(bound) {}
    ~PageRead() { Stop(); }
    PageRead(const PageRead&) = delete;
    PageRead& operator=(const PageRead&) = delete;

    // The owed result, that of the read in flight, or of a new one; "still
    // collecting" once the bound passes, ctx's error once ctx ends.
    Result<T> Get(const Context& ctx) EXCLUDES(mu_) {
        Context::Hook wake = ctx.OnCancel([this] {
            MutexLock l(mu_);
            cv_.NotifyAll();
        });
        MutexLock l(mu_);
        if (worker_.Closed()) return std::unexpected(kCanceled);
        if (owed_ && owed_->done) {
            auto flight = std::move(owed_);
            if (std::chrono::steady_clock::now() - flight->endedAt < kOwedFor.Chrono())
                return flight->result;
        }
        if (!inFlight_) start(ctx);
        std::shared_ptr<Flight> flight = inFlight_;
        const auto until = SteadyAfter(bound_);
        while (!flight->done) {
            if (Error err = ctx.Err()) return std::unexpected(err);
            if (std::chrono::steady_clock::now() >= until) {
                owed_ = flight;
                return std::unexpected(
                    Wrap(error::kStillCollecting,
                         "the terminal is busy and its " + what_ + " is being read"));
            }
            auto wakeAt = until;
            if (auto d = ctx.Deadline(); d && *d < wakeAt) wakeAt = *d;
            cv_.WaitUntil(mu_, wakeAt);
        }
        if (owed_ == flight) owed_.reset();
        return flight->result;
    }

    // Whether a read runs (tests).
    bool Running() EXCLUDES(mu_) {
        MutexLock l(mu_);
        return inFlight_ != nullptr;
    }

    // Cancels the read in flight and waits for its thread; every later Get
    // answers "context canceled".
    void Stop() EXCLUDES(mu_) {
        Logic::ReadWorker::Stopping stopping;
        {
            MutexLock l(mu_);
            stopping = worker_.Close();
        }
        stopping.Finish();
    }

  private:
    using Flight = Logic::ReadFlight<T, std::chrono::steady_clock::time_point>;

    void start(const Context& ctx) REQUIRES(mu_) {
        auto flight = std::make_shared<Flight>();
        inFlight_ = flight;
        Error err = worker_.Launch(ctx, [this, flight](const Context& readCtx, const CancelFunc&) {
            Result<T> got = read_(readCtx);
            {
                MutexLock l(mu_);
                flight->End(std::move(got), std::chrono::steady_clock::now());
                inFlight_.reset();
            }
            cv_.NotifyAll();
        });
        if (err) {
            flight->End(std::unexpected(err));
            inFlight_.reset();
        }
    }

    const Read read_;
    const std::string what_;
    const Duration bound_;

    Mutex mu_;
    CondVar cv_;
    std::shared_ptr<Flight> inFlight_ GUARDED_BY(mu_);
    // The read a request was turned away from.
    std::shared_ptr<Flight> owed_ GUARDED_BY(mu_);
    Logic::ReadWorker worker_ GUARDED_BY(mu_);
};

}  // namespace HTTP_API
