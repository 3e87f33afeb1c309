#include "agent/Logic/Link/SharedCollection.h"

namespace Logic {

SharedCollection::SharedCollection(Collect collect, Duration reuse, const StopSignal& stop)
    : collect_(std::move(collect)), reuse_(reuse), stop_(stop) {}

Result<DataStructures::Telemetry> SharedCollection::Get(const Context& ctx, bool reuseFinished) {
    // Taken before the lock and released after it: the hook takes the lock,
    // and it runs at once for a context that has already ended.
    Context::Hook wake = ctx.OnCancel([this] {
        MutexLock l(mu_);
        cv_.NotifyAll();
    });
    MutexLock l(mu_);
    if (closed_ || stop_.Closed()) return std::unexpected(kCanceled);
    if (reuseFinished && last_ &&
        Clock::now() - last_->endedAt < std::chrono::nanoseconds(reuse_.Nanoseconds()))
        return last_->result;
    if (!inFlight_) start(ctx);
    std::shared_ptr<Flight> flight = inFlight_;
    const auto deadline = ctx.Deadline();
    while (!flight->done) {
        if (Error err = ctx.Err()) return std::unexpected(err);
        if (deadline)
            cv_.WaitUntil(mu_, *deadline);
        else
            cv_.Wait(mu_);
    }
    return flight->result;
}

void SharedCollection::start(const Context& ctx) {
    // The thread of the previous collection has published its result and
    // holds nothing any more.
    if (worker_.joinable()) worker_.join();
    auto flight = std::make_shared<Flight>();
    inFlight_ = flight;
    // The readers' values (the trace) but none of their deadlines.
    std::pair<Context, CancelFunc> cancellable = WithCancel(WithoutCancel(ctx));
    Context collectCtx = cancellable.first;
    CancelFunc cancel = cancellable.second;
    cancel_ = cancel;
    worker_ = std::thread([this, flight, collectCtx, cancel] {
        Result<DataStructures::Telemetry> got;
        {
            Context::Hook onStop = stop_.Ctx().OnCancel(cancel);
            got = collect_(collectCtx);
        }
        {
            MutexLock l(mu_);
            flight->result = std::move(got);
            flight->endedAt = Clock::now();
            flight->done = true;
            if (flight->result) last_ = flight;
            inFlight_.reset();
        }
        cv_.NotifyAll();
    });
}

void SharedCollection::Join() {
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

}  // namespace Logic
