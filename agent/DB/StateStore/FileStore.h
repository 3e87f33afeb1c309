// The state store over the files of the state directory: JSON records,
// plain-text markers and the device key, each replaced whole by an atomic
// write (temp file, fsync, rename, directory fsync) under the store's lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "base/Fsync.h"
#include "base/Json.h"
#include "base/Time.h"

namespace StateStore {

// File names in the state directory.
inline constexpr const char* kIdentityFile = "identity.json";
inline constexpr const char* kEnrolledFile = "enrolled";
inline constexpr const char* kDeviceKeyFile = "device.key";
inline constexpr const char* kEnrollmentFile = "enrollment.json";
inline constexpr const char* kConfigFile = "config.json";
inline constexpr const char* kProvisioningFile = "provisioning.json";
inline constexpr const char* kPreEnrollUpgradeFile = "pre-enroll-upgrade.json";
inline constexpr const char* kPreEnrollUpgradeDoneFile = "pre-enroll-upgrade-done";
inline constexpr const char* kCalibrationFile = "calibration.json";
inline constexpr const char* kPrintersFile = "printers.json";
inline constexpr const char* kRustDeskFile = "rustdesk.json";
inline constexpr const char* kUpdateFile = "update.json";
inline constexpr const char* kLegacyHoldsFile = "legacy-holds.json";
inline constexpr const char* kQueueFile = "queue.json";
inline constexpr const char* kSeenRequestsFile = "seen-requests.json";
inline constexpr const char* kBootIdFile = "boot-id";
inline constexpr const char* kHeartbeatOKFile = "heartbeat-ok";
inline constexpr const char* kLastGoodAgentVersionFile = "last-good-agent-version";
inline constexpr const char* kRanAgentVersionFile = "ran-agent-version";
inline constexpr const char* kGuardActivatedFile = "guard-activated";
inline constexpr const char* kAptResultFile = "apt-result";
inline constexpr const char* kAptLogFile = "apt.log";

inline constexpr size_t kQueueCapacity = 500;
inline constexpr size_t kSeenCapacity = 1000;
inline constexpr Duration kSeenRetention = 7 * 24 * kHour;

struct Options {
    // The clock of every time the store sets itself; Time::Now when empty.
    Clock now;
    // The calls of the atomic write; the OS when nullptr. Tests inject faults here.
    File::Env* env = nullptr;
};

class FileStore final : public DB::StateStore {
  public:
    explicit FileStore(std::string dir, Options opts = {});

    // Creates the directory (and its parents) and sets its mode to 0700.
    Error Init(const Context& ctx);
    const std::string& Dir() const { return dir_; }

    std::string AptLogPath() override;
    std::string AptResultPath() override;
    Error BeginProvisioningStep(const Context& ctx, const std::string& step) override;
    Error ClearCalibration(const Context& ctx) override;
    Error ClearEnrollment(const Context& ctx) override;
    Error ClearGuardActivation(const Context& ctx) override;
    Error ClearIdentity(const Context& ctx) override;
    Error DropQueuedResult(const Context& ctx, const std::string& requestId) override;
    Error EnqueueResult(const Context& ctx, const DataStructures::QueuedResult& r) override;
    Error FailProvisioningStep(const Context& ctx, const std::string& step,
                               const std::string& errorText) override;
    Result<std::string> GetBootId(const Context& ctx) override;
    Partial<DataStructures::CalibrationRecord> GetCalibration(const Context& ctx) override;
    Partial<DataStructures::AgentConfig> GetConfig(const Context& ctx) override;
    Result<std::vector<uint8_t>> GetDeviceKey(const Context& ctx) override;
    Partial<DataStructures::EnrollmentState> GetEnrollment(const Context& ctx) override;
    Result<std::optional<DataStructures::GuardActivation>> GetGuardActivation(
        const Context& ctx) override;
    Partial<DataStructures::Identity> GetIdentity(const Context& ctx) override;
    Result<std::string> GetLastGoodAgentVersion(const Context& ctx) override;
    Result<Time> GetLastHeartbeatOK(const Context& ctx) override;
    Result<std::string> GetLastRunAgentVersion(const Context& ctx) override;
    Partial<std::vector<std::string>> GetLegacyHolds(const Context& ctx) override;
    Result<std::vector<DataStructures::ManualPrinter>> GetManualPrinters(
        const Context& ctx) override;
    Partial<DataStructures::PreEnrollUpgradeRecord> GetPreEnrollUpgrade(
        const Context& ctx) override;
    Partial<DataStructures::ProvisioningState> GetProvisioning(const Context& ctx) override;
    Result<std::vector<DataStructures::ProvisioningStep>> GetProvisioningSteps(
        const Context& ctx) override;
    Partial<DataStructures::RustDeskRecord> GetRustDesk(const Context& ctx) override;
    Result<std::optional<DataStructures::SeenRequest>> GetSeenRequest(
        const Context& ctx, const std::string& requestId) override;
    Partial<DataStructures::UpdateState> GetUpdateState(const Context& ctx) override;
    Result<bool> IsEnrolled(const Context& ctx) override;
    Result<bool> IsPreEnrollUpgradeDone(const Context& ctx) override;
    Result<bool> IsProvisioningStepDone(const Context& ctx, const std::string& step) override;
    Result<bool> IsRequestSeen(const Context& ctx, const std::string& requestId) override;
    Result<std::vector<DataStructures::QueuedResult>> ListQueuedResults(
        const Context& ctx) override;
    Error MarkHeartbeatOK(const Context& ctx) override;
    Error MarkPreEnrollUpgradeDone(const Context& ctx) override;
    Error MarkProvisioningStep(const Context& ctx, const std::string& step) override;
    Error MarkRequestSeen(const Context& ctx, const DataStructures::SeenRequest& r) override;
    Partial<std::vector<std::string>> MoveLegacyHolds(const Context& ctx) override;
    Result<Time> PreEnrollUpgradeStartedAt(const Context& ctx) override;
    Error RemoveLegacyHolds(const Context& ctx) override;
    Error SaveBootId(const Context& ctx, const std::string& bootId) override;
    Error SaveCalibration(const Context& ctx,
                          const DataStructures::CalibrationRecord& rec) override;
    Error SaveConfig(const Context& ctx, const DataStructures::AgentConfig& cfg) override;
    Error SaveDeviceKey(const Context& ctx, const std::vector<uint8_t>& key) override;
    Error SaveEnrollment(const Context& ctx, const DataStructures::EnrollmentState& st) override;
    Error SaveIdentity(const Context& ctx, const DataStructures::Identity& id) override;
    Error SaveLastGoodAgentVersion(const Context& ctx, const std::string& version) override;
    Error SaveLastRunAgentVersion(const Context& ctx, const std::string& version) override;
    Error SaveLegacyHolds(const Context& ctx, const DataStructures::LegacyHolds& h) override;
    Error SaveManualPrinters(const Context& ctx,
                             const std::vector<DataStructures::ManualPrinter>& ps) override;
    Error SavePreEnrollUpgrade(const Context& ctx,
                               const DataStructures::PreEnrollUpgradeRecord& rec) override;
    Error SaveRustDesk(const Context& ctx, const DataStructures::RustDeskRecord& rec) override;
    Error SaveUpdateState(const Context& ctx, const DataStructures::UpdateState& st) override;
    Error SetEnrolled(const Context& ctx, bool enrolled) override;
    Error SkipProvisioningStep(const Context& ctx, const std::string& step) override;
    Error StartProvisioning(const Context& ctx, const std::string& payloadHash) override;

  private:
    // Proof that the caller holds lock_: the writes inside a read-modify-write
    // take it, the plain saves take it themselves.
    using Held = std::unique_lock<std::mutex>;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    Time now() const { return now_(); }
    // Hands err to the error reporter and returns it.
    static Error report(const Context& ctx, Error err);

    // The file's bytes; a missing file gives kNotExist unreported, any other
    // failure is reported.
    Result<std::string> readRaw(const Context& ctx, const std::string& name);
    template <class T>
    Error readJSON(const Context& ctx, const std::string& name, T& out) {
        auto text = readRaw(ctx, name);
        if (!text) return text.error();
        if (Error err = Json::Decode(*text, out)) return report(ctx, err);
        return {};
    }
    // A JSON getter: a missing file is the empty record and no error.
    template <class T>
    Partial<T> getJSON(const Context& ctx, const std::string& name) {
        Partial<T> got;
        Error err = readJSON(ctx, name, got.value);
        if (err && !Is(err, kNotExist)) got.err = err;
        return got;
    }

    // Two-space indented JSON and a line feed, mode 0600.
    Error writeJSON(const Context& ctx, const std::string& name, const Json::Value& v,
                    const Held& held);
    template <class T>
    Error writeRecord(const Context& ctx, const std::string& name, const T& rec,
                      unsigned flags = 0) {
        Held held(lock_);
        return writeJSON(ctx, name, Json::ToValue(rec, flags), held);
    }
    Error writeAtomic(const Context& ctx, const std::string& name, std::string_view data,
                      mode_t mode, const Held& held);
    Error writeAtomic(const Context& ctx, const std::string& name, std::string_view data,
                      mode_t mode) {
        Held held(lock_);
        return writeAtomic(ctx, name, data, mode, held);
    }
    Error remove(const Context& ctx, const std::string& name);

    // Markers: text with trailing line feeds, carriage returns and blanks cut.
    Result<std::string> readMarker(const Context& ctx, const std::string& name);
    bool exists(const std::string& name) const;

    // The result queue and the seen requests: a damaged file is moved aside
    // under the lock and the collection starts empty, so one bad write never
    // disables the queue or the de-duplication for good.
    template <class T>
    Error readCollection(const Context& ctx, const std::string& name, std::vector<T>& out);
    template <class T>
    Error readCollection(const Context& ctx, const std::string& name, std::vector<T>& out,
                         const Held& held);
    Error moveAside(const Context& ctx, const std::string& name, const Error& damage,
                    const Held& held);

    Error recordProvisioningStep(const Context& ctx, const std::string& step,
                                 const std::string& errorText, bool skipped);
    Error writeProvisioning(const Context& ctx, const DataStructures::ProvisioningState& st,
                            const Held& held);
    Result<std::vector<DataStructures::SeenRequest>> listSeenRequests(const Context& ctx);

    const std::string dir_;
    Clock now_;
    File::Env& env_;
    std::mutex lock_;
};

}  // namespace StateStore
