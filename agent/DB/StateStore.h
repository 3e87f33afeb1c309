// The one way in which the agent's operations read and write its durable
// state. Every operation but the two path accessors takes the caller's context
// and opens its tracing span in it.
//
// A missing file is no error (but for the device key). The JSON getters and
// the legacy-holds move answer Partial: on a failure the value holds what was
// read or moved before it. Everything else answers Result; a lookup that can
// find nothing answers an empty optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/DataStructures/DataStructures.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Partial.h"
#include "base/Time.h"

namespace DB {

class StateStore {
  public:
    virtual ~StateStore() = default;

    // Paths of the files that the package units write; the store never opens them.
    virtual std::string AptLogPath() = 0;
    virtual std::string AptResultPath() = 0;
    virtual Error BeginProvisioningStep(const Context& ctx, const std::string& step) = 0;
    virtual Error ClearCalibration(const Context& ctx) = 0;
    virtual Error ClearEnrollment(const Context& ctx) = 0;
    virtual Error ClearGuardActivation(const Context& ctx) = 0;
    // Removes identity, enrollment, device key, configuration, provisioning
    // and the enrolled marker; every removal is attempted.
    virtual Error ClearIdentity(const Context& ctx) = 0;
    virtual Error DropQueuedResult(const Context& ctx, const std::string& requestId) = 0;
    virtual Error EnqueueResult(const Context& ctx, const DataStructures::QueuedResult& r) = 0;
    virtual Error FailProvisioningStep(const Context& ctx, const std::string& step,
                                       const std::string& errorText) = 0;
    virtual Result<std::string> GetBootId(const Context& ctx) = 0;
    virtual Partial<DataStructures::CalibrationRecord> GetCalibration(const Context& ctx) = 0;
    virtual Partial<DataStructures::AgentConfig> GetConfig(const Context& ctx) = 0;
    // A missing key is an error (kNotExist).
    virtual Result<std::vector<uint8_t>> GetDeviceKey(const Context& ctx) = 0;
    virtual Partial<DataStructures::EnrollmentState> GetEnrollment(const Context& ctx) = 0;
    virtual Result<std::optional<DataStructures::GuardActivation>> GetGuardActivation(
        const Context& ctx) = 0;
    // The enrolled flag follows the "enrolled" marker, not the stored member.
    virtual Partial<DataStructures::Identity> GetIdentity(const Context& ctx) = 0;
    virtual Result<std::string> GetLastGoodAgentVersion(const Context& ctx) = 0;
    virtual Result<Time> GetLastHeartbeatOK(const Context& ctx) = 0;
    virtual Result<std::string> GetLastRunAgentVersion(const Context& ctx) = 0;
    virtual Partial<std::vector<std::string>> GetLegacyHolds(const Context& ctx) = 0;
    // An empty list with every error.
    virtual Result<std::vector<DataStructures::ManualPrinter>> GetManualPrinters(
        const Context& ctx) = 0;
    virtual Partial<DataStructures::PreEnrollUpgradeRecord> GetPreEnrollUpgrade(
        const Context& ctx) = 0;
    virtual Partial<DataStructures::ProvisioningState> GetProvisioning(const Context& ctx) = 0;
    virtual Result<std::vector<DataStructures::ProvisioningStep>> GetProvisioningSteps(
        const Context& ctx) = 0;
    virtual Partial<DataStructures::RustDeskRecord> GetRustDesk(const Context& ctx) = 0;
    virtual Result<std::optional<DataStructures::SeenRequest>> GetSeenRequest(
        const Context& ctx, const std::string& requestId) = 0;
    virtual Partial<DataStructures::UpdateState> GetUpdateState(const Context& ctx) = 0;
    virtual Result<bool> IsEnrolled(const Context& ctx) = 0;
    virtual Result<bool> IsPreEnrollUpgradeDone(const Context& ctx) = 0;
    virtual Result<bool> IsProvisioningStepDone(const Context& ctx, const std::string& step) = 0;
    virtual Result<bool> IsRequestSeen(const Context& ctx, const std::string& requestId) = 0;
    virtual Result<std::vector<DataStructures::QueuedResult>> ListQueuedResults(
        const Context& ctx) = 0;
    virtual Error MarkHeartbeatOK(const Context& ctx) = 0;
    // Moves a damaged file of the store (a bare name, e.g. "identity.json")
    // aside as "<name>.corrupt-<time>", reported with damage; a missing file
    // is no error.
    virtual Error MoveAside(const Context& ctx, const std::string& name, const Error& damage) = 0;
    virtual Error MarkPreEnrollUpgradeDone(const Context& ctx) = 0;
    virtual Error MarkProvisioningStep(const Context& ctx, const std::string& step) = 0;
    virtual Error MarkRequestSeen(const Context& ctx, const DataStructures::SeenRequest& r) = 0;
    // Moves the legacy member "held_packages" of "config.json" into the
    // legacy holds; answers the names that were found there.
    virtual Partial<std::vector<std::string>> MoveLegacyHolds(const Context& ctx) = 0;
    virtual Result<Time> PreEnrollUpgradeStartedAt(const Context& ctx) = 0;
    virtual Error RemoveLegacyHolds(const Context& ctx) = 0;
    virtual Error SaveBootId(const Context& ctx, const std::string& bootId) = 0;
    virtual Error SaveCalibration(const Context& ctx,
                                  const DataStructures::CalibrationRecord& rec) = 0;
    // Stores a copy whose updated time is now.
    virtual Error SaveConfig(const Context& ctx, const DataStructures::AgentConfig& cfg) = 0;
    virtual Error SaveDeviceKey(const Context& ctx, const std::vector<uint8_t>& key) = 0;
    virtual Error SaveEnrollment(const Context& ctx, const DataStructures::EnrollmentState& st) = 0;
    virtual Error SaveIdentity(const Context& ctx, const DataStructures::Identity& id) = 0;
    virtual Error SaveLastGoodAgentVersion(const Context& ctx, const std::string& version) = 0;
    virtual Error SaveLastRunAgentVersion(const Context& ctx, const std::string& version) = 0;
    virtual Error SaveLegacyHolds(const Context& ctx, const DataStructures::LegacyHolds& h) = 0;
    virtual Error SaveManualPrinters(const Context& ctx,
                                     const std::vector<DataStructures::ManualPrinter>& ps) = 0;
    virtual Error SavePreEnrollUpgrade(const Context& ctx,
                                       const DataStructures::PreEnrollUpgradeRecord& rec) = 0;
    virtual Error SaveRustDesk(const Context& ctx, const DataStructures::RustDeskRecord& rec) = 0;
    virtual Error SaveUpdateState(const Context& ctx, const DataStructures::UpdateState& st) = 0;
    virtual Error SetEnrolled(const Context& ctx, bool enrolled) = 0;
    virtual Error SkipProvisioningStep(const Context& ctx, const std::string& step) = 0;
    // Keeps the step records when the payload hash is unchanged, otherwise
    // starts over with an empty step list.
    virtual Error StartProvisioning(const Context& ctx, const std::string& payloadHash) = 0;
};

}  // namespace DB
