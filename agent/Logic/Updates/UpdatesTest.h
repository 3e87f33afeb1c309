// The update area with what its tests drive beside its interface: the
// start-up steps, single passes of the loop and the steps of a transaction,
// and the wait for its tasks.
#pragma once

#include "agent/Logic/Updates/Updates.h"

namespace Logic {

struct UpdatesTestPeer : Updates {
    using Updates::armLastGoodForStagedAgent;
    using Updates::downloadIfDue;
    using Updates::downloadJitter;
    using Updates::EvaluateGates;
    using Updates::installInWindow;
    using Updates::invalidatePending;
    using Updates::Join;
    using Updates::markDownloadDue;
    using Updates::recordLastGoodBeforeSelfUpdate;
    using Updates::ReleaseLegacyHolds;
    using Updates::reportBootUpdate;
    using Updates::reportFinishedTransaction;
    using Updates::restartEnrollmentKioskAfterUpgrade;
    using Updates::resumeTransaction;
    using Updates::RunUpdateCycle;
    using Updates::trackRebootRequired;
    using Updates::transactionRunning;
    using Updates::Updates;
    using Updates::waitForTransaction;
};

}  // namespace Logic
