// One calibration run: what is fixed at its start, what its task and the
// page's polls change under its lock, and the limits of its steps.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/DataStructures/Calibration.h"
#include "agent/Logic/Shared/LogWindow.h"
#include "agent/pkg/Calibration/Calibration.h"
#include "agent/pkg/Evdev/Evdev.h"
#include "agent/pkg/Systemd/Systemd.h"
#include "base/Context.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace Logic {

inline constexpr const char* kCalibrationKioskUnit = "kestova-calibration.service";
inline constexpr const char* kTillUser = "pos";

struct CalibrationTimings {
    Duration runDeadline = 90 * kSecond;
    Duration pageWait = 20 * kSecond;
    Duration kioskCheck = 2 * kSecond;
    Duration finishLimit = 60 * kSecond;
    Duration pageAlive = 5 * kSecond;
    Duration resultReport = 6 * kSecond;
    Duration resultCheck = 100 * kMillisecond;
    Duration resultHold = 2500 * kMillisecond;
    Duration kioskPause = 1 * kSecond;
    Duration saveLimit = 15 * kSecond;
};

// Closed once; waiters wake at the close or when their context ends.
class Latch {
  public:
    void Close() EXCLUDES(mu_) {
        {
            MutexLock l(mu_);
            closed_ = true;
        }
        cv_.NotifyAll();
    }
    bool Closed() EXCLUDES(mu_) {
        MutexLock l(mu_);
        return closed_;
    }
    // True when closed within d (forever when d is negative).
    bool Wait(const Context& ctx, Duration d) EXCLUDES(mu_) {
        auto hook = ctx.OnCancel([this] {
            MutexLock l(mu_);
            cv_.NotifyAll();
        });
        const auto until = d < Duration{} ? std::chrono::steady_clock::time_point::max()
                                          : std::chrono::steady_clock::now() + d.Chrono();
        MutexLock l(mu_);
        while (!closed_ && !ctx.Done())
            if (!cv_.WaitUntil(mu_, until)) break;
        return closed_;
    }

  private:
    Mutex mu_;
    CondVar cv_;
    bool closed_ GUARDED_BY(mu_) = false;
};

struct CalibrationRun {
    // Set before the task starts; read without the lock.
    std::string id;
    std::string mode;    // "calibrate" or "verify"
    std::string source;  // "local" or "command"
    std::vector<Calibration::Target> targets;
    Evdev::Device device;
    Time startedAt;
    Time deadlineAt;
    Latch pageReady;
    Latch done;
    // Ends the run's context; set by the task before anything waits on it.
    Context ctx = Context::Background();
    CancelFunc cancel;
    // Read and used by the run's task alone.
    Systemd::SessionInfo tillSession;

    Mutex mutex;
    std::string state GUARDED_BY(mutex);
    int64_t current GUARDED_BY(mutex) = 0;
    int64_t captured GUARDED_BY(mutex) = 0;
    std::string message GUARDED_BY(mutex);
    DataStructures::CalibrationRecord record GUARDED_BY(mutex);
    bool pageSeen GUARDED_BY(mutex) = false;
    std::string shownState GUARDED_BY(mutex);
    std::string heldState GUARDED_BY(mutex);
    // Each poll's query may report another state: its lines are bounded.
    LogWindow shownLog GUARDED_BY(mutex);
    Time shownPolledAt GUARDED_BY(mutex);
    Time shownStateAt GUARDED_BY(mutex);
};

// "starting", "capturing", "solving", "verifying".
bool liveState(const std::string& state);

}  // namespace Logic
