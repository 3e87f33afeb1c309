// Enrollment and the terminal's lifecycle: the enrollment loop with its
// wake-up, the device identity restored at start, and the retirement of the
// PoS unit of the old product name.
#pragma once

#include <memory>

#include "agent/DB/StateStore.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Signals.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "base/Context.h"

namespace Logic {

struct EnrollmentOptions {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<ManagementServer::Client> managementServer;
    int64_t claimPollSeconds = 0;
    bool preEnrollUpgrade = false;
};

class Enrollment {
  public:
    Enrollment(Runtime& runtime, EnrollmentOptions opts);

    // Start-up: hands a stored device token to the server client.
    void restoreDeviceIdentity(const Context& ctx);
    // Start-up: retires the old product's PoS unit once the current one is in.
    void retireLegacyPoSUnit(const Context& ctx);

    // The enrollment task: one pass per poll interval or early wake-up.
    void runEnrollmentLoop();
    // Runs the next pass at once; never blocks.
    void WakeEnrollment() { enrollmentNow_.Send(); }

  private:
    Runtime& runtime_;
    EnrollmentOptions opts_;
    WakeUp enrollmentNow_;
};

}  // namespace Logic
