// The telemetry caches that the heartbeat reads and other areas update: the
// printer-list signature that tells the heartbeat when to announce a changed
// printer list, and the time of the last successful exchange with the
// server, the agent's one notion of whether the server is reachable.
#pragma once

#include <string>

#include "base/Mutex.h"
#include "base/Time.h"

namespace Logic {

class TelemetryCache {
  public:
    // Records sig; true when it differs from the one recorded before.
    bool SwapPrinterSignature(std::string sig) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        bool changed = sig != lastPrinterSignature_;
        lastPrinterSignature_ = std::move(sig);
        return changed;
    }

    // The server answered at now.
    void MarkReachable(Time now) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        lastRPCOK_ = now;
    }
    // Whether the server answered less than 300 s before now.
    bool Reachable(Time now) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        return !lastRPCOK_.IsZero() && now.Sub(lastRPCOK_) < kReachableFor;
    }

  private:
    static constexpr Duration kReachableFor = 300 * kSecond;

    Mutex telemetryMutex_;
    Time lastRPCOK_ GUARDED_BY(telemetryMutex_);
    std::string lastPrinterSignature_ GUARDED_BY(telemetryMutex_);
};

}  // namespace Logic
