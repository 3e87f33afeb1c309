// The controller's signals: the stop signal that every loop and wait of the
// controller watches, and the one-slot wake-ups that end a loop's wait early.
#pragma once

#include <chrono>

#include "base/Context.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace Logic {

// Closed once; a closed signal stays closed. Its context is done from then on,
// so OnCancel hooks and context waits can watch it too.
class StopSignal {
  public:
    StopSignal() {
        auto [ctx, cancel] = WithCancel(Context::Background());
        ctx_ = ctx;
        cancel_ = cancel;
    }
    void Close() { cancel_(); }
    bool Closed() const { return ctx_.Done(); }
    const Context& Ctx() const { return ctx_; }

  private:
    Context ctx_ = Context::Background();
    CancelFunc cancel_;
};

// Room for one pending wake-up; a sender never waits, and a wake-up sent
// while one is pending is dropped.
class WakeUp {
  public:
    enum class Reason { Timer, Woken, Stopped };

    void Send() EXCLUDES(mu_) {
        {
            MutexLock l(mu_);
            pending_ = true;
        }
        cv_.NotifyAll();
    }

    // Takes the pending wake-up, if any.
    bool Take() EXCLUDES(mu_) {
        MutexLock l(mu_);
        bool was = pending_;
        pending_ = false;
        return was;
    }

    // Waits for d, a wake-up (taken) or the stop, whichever comes first.
    Reason Wait(const StopSignal& stop, Duration d) EXCLUDES(mu_) {
        auto hook = stop.Ctx().OnCancel([this] {
            MutexLock l(mu_);
            cv_.NotifyAll();
        });
        auto until = SteadyAfter(d);
        MutexLock l(mu_);
        while (true) {
            if (stop.Closed()) return Reason::Stopped;
            if (pending_) {
                pending_ = false;
                return Reason::Woken;
            }
            if (!cv_.WaitUntil(mu_, until)) {
                if (stop.Closed()) return Reason::Stopped;
                if (pending_) {
                    pending_ = false;
                    return Reason::Woken;
                }
                return Reason::Timer;
            }
        }
    }

  private:
    Mutex mu_;
    CondVar cv_;
    bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace Logic
