// The telemetry caches that the heartbeat reads and other areas update: for
// now the printer-list signature that tells the heartbeat when to announce a
// changed printer list.
#pragma once

#include <string>

#include "base/Mutex.h"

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

  private:
    Mutex telemetryMutex_;
    std::string lastPrinterSignature_ GUARDED_BY(telemetryMutex_);
};

}  // namespace Logic
