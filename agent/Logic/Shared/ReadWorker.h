// The thread of a slow read that its owner starts under its own lock, one at
// a time: it runs under none of the readers' deadlines but keeps their values
// (the trace), and closing cancels it and waits for it.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

// One read's record, shared by the readers that wait for it.
template <class T, class When>
struct ReadFlight {
    bool done = false;
    Result<T> result;
    When endedAt{};

    void End(Result<T> got, When at = {}) {
        result = std::move(got);
        endedAt = at;
        done = true;
    }
};

// Every member is the owner's to call under the lock that guards this worker,
// except Stopping::Finish, which must run without it.
class ReadWorker {
  public:
    using Body = std::function<void(const Context& readCtx, const CancelFunc& cancel)>;

    ReadWorker() = default;
    ReadWorker(const ReadWorker&) = delete;
    ReadWorker& operator=(const ReadWorker&) = delete;

    bool Closed() const { return closed_; }

    // Runs body on a new thread, with a context of ctx's values that Close
    // cancels; the previous read's thread has published its result and is
    // joined first. The error when no thread can be had.
    Error Launch(const Context& ctx, Body body) {
        if (thread_.joinable()) thread_.join();
        auto [readCtx, cancel] = WithCancel(WithoutCancel(ctx));
        cancel_ = cancel;
        try {
            thread_ =
                std::thread([body = std::move(body), readCtx, cancel] { body(readCtx, cancel); });
        } catch (const std::system_error& e) {
            cancel_ = nullptr;
            return Error::New(std::string("start a read: ") + e.what());
        }
        return {};
    }

    // What is left to do, outside the lock, once the worker is closed.
    struct Stopping {
        std::thread thread;
        CancelFunc cancel;
        void Finish() {
            if (cancel) cancel();
            if (thread.joinable()) thread.join();
        }
    };

    // Refuses later reads and hands over the read in flight.
    Stopping Close() {
        closed_ = true;
        return Stopping{std::move(thread_), std::move(cancel_)};
    }

  private:
    std::thread thread_;
    CancelFunc cancel_;
    bool closed_ = false;
};

}  // namespace Logic
