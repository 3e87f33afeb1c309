// The update policy: the loop's pass, owed reboots, the window install, the
// download pass, last-good for a staged agent, and the boot-time report.
#include "agent/Logic/Updates/Updates.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

void Updates::RunUpdateCycle(const Context&) { runtime_.notImplemented("RunUpdateCycle"); }

void Updates::reportBootUpdate(const Context&) {
    MutexLock l(bootReportMutex_);
    runtime_.notImplemented("reportBootUpdate");
}

std::optional<DataStructures::UpgradeView> Updates::bootUpdateView(const Context&, bool) {
    runtime_.notImplemented("bootUpdateView");
    return std::nullopt;
}

}  // namespace Logic
