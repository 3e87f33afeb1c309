// Enrollment and the terminal's lifecycle: the enrollment loop (device
// identity, join code, claim), its timeline of states, the device identity
// restored at start, and the retirement of the PoS unit of the old product
// name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Signals.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "base/Context.h"
#include "base/Mutex.h"
#include "base/Partial.h"

namespace Logic {

// What a claim hands on: the device token and the provisioning payload.
using ApplyProvisioningFn = std::function<Error(const Context& ctx, const std::string& deviceJWT,
                                                const DataStructures::Provisioning& payload)>;

struct EnrollmentOptions {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<ManagementServer::Client> managementServer;
    std::shared_ptr<Hardware::Reader> hardware;
    int64_t claimPollSeconds = 0;
    bool preEnrollUpgrade = false;
    // The provisioning runner; "not implemented" when empty.
    ApplyProvisioningFn applyProvisioning;
    // The version the join-code request reports.
    std::string agentVersion;
};

// Whether the record's join code has expired at now (a zero expiry never does).
bool joinCodeExpired(Time now, const DataStructures::EnrollmentState& st);
// Appends state to the timeline unless it is empty or repeats the last one;
// keeps the newest 64 events. True when something was appended.
bool noteState(DataStructures::EnrollmentState& st, const std::string& state, Time now);

class Enrollment {
  public:
    Enrollment(Runtime& runtime, EnrollmentOptions opts);

    // Start-up: hands a stored device token to the server client.
    void restoreDeviceIdentity(const Context& ctx);
    // Start-up: retires the old product's PoS unit once the current one is in.
    void retireLegacyPoSUnit(const Context& ctx);

    // The enrollment task: one pass after another until the terminal is
    // enrolled, then idle passes.
    void runEnrollmentLoop();
    // Runs the next pass at once; never blocks.
    void WakeEnrollment() { enrollmentNow_.Send(); }

    // One pass, under the enrollment lock.
    Error AdvanceEnrollment(const Context& ctx) EXCLUDES(enrollmentMutex_);
    // Makes sure the device key and the identity exist.
    Partial<DataStructures::Identity> EnsureIdentity(const Context& ctx);
    // Appends a state to the stored timeline; failures are only logged.
    void NoteEnrollmentState(const Context& ctx, const std::string& state);

    // The waits after a failed pass (d grown by the loop) and a successful one.
    Duration enrollmentRetryInterval(const Context& ctx, Duration d);
    Duration pollInterval(const Context& ctx);

  private:
    bool waitForEnrollmentPass(Duration d);
    Error requestJoinCode(const Context& ctx, const DataStructures::Identity& id);
    Error pollClaim(const Context& ctx, DataStructures::EnrollmentState st);
    Error recordEnrollmentError(const Context& ctx, const Error& err);
    Duration base() const;

    Runtime& runtime_;
    EnrollmentOptions opts_;
    WakeUp enrollmentNow_;
    // Held for a whole pass, server calls and provisioning included.
    Mutex enrollmentMutex_;
};

}  // namespace Logic
