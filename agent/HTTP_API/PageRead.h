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
#include <system_error>
#include <thread>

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
        if (closed_) return std::unexpected(kCanceled);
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
        std::thread worker;
        CancelFunc cancel;
        {
            MutexLock l(mu_);
            closed_ = true;
            worker = std::move(worker_);
            cancel = std::move(cancel_);
        }
        if (cancel) cancel();
        if (worker.joinable()) worker.join();
    }

  private:
    struct Flight {
        bool done = false;
        Result<T> result;
        std::chrono::steady_clock::time_point endedAt;
    };

    void start(const Context& ctx) REQUIRES(mu_) {
        // The previous read's thread has published its result.
        if (worker_.joinable()) worker_.join();
        auto flight = std::make_shared<Flight>();
        inFlight_ = flight;
        // The request's values (the trace) but not its deadline.
        auto [readCtx, cancel] = WithCancel(WithoutCancel(ctx));
        cancel_ = cancel;
        try {
            worker_ = std::thread([this, flight, readCtx] {
                Result<T> got = read_(readCtx);
                {
                    MutexLock l(mu_);
                    flight->result = std::move(got);
                    flight->endedAt = std::chrono::steady_clock::now();
                    flight->done = true;
                    inFlight_.reset();
                }
                cv_.NotifyAll();
            });
        } catch (const std::system_error& e) {
            flight->result = std::unexpected(Error::New(std::string("start a read: ") + e.what()));
            flight->done = true;
            inFlight_.reset();
            cancel_ = nullptr;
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
    std::thread worker_ GUARDED_BY(mu_);
    CancelFunc cancel_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace HTTP_API
