// The state store over the files of the state directory: JSON records,
// plain-text markers and the device key, each replaced whole by an atomic
// write (temp file, fsync, rename, directory fsync) under the store's lock.
// Each file is described once in Records.h; the operations are generic gets,
// saves and clears over those descriptions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DB/StateStore/Records.h"
#include "base/Fsync.h"
#include "base/Json.h"
#include "base/Time.h"
#include "base/Trace.h"

namespace StateStore {

inline constexpr size_t kQueueCapacity = 500;
inline constexpr size_t kSeenCapacity = 1000;
inline constexpr Duration kSeenRetention = 7 * 24 * kHour;

struct Options {
    // The clock of every time the store sets itself; Time::Now when empty.
    Clock now;
    // Every file call the store makes; the OS when nullptr. Tests inject faults here.
    File::Env* env = nullptr;
};

class FileStore final : public DB::StateStore {
  public:
    explicit FileStore(std::string dir, Options opts = {});

    // Creates the directory (and its parents), sets its mode to 0700 and
    // removes the temporary files that an interrupted write left behind.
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
    Error MoveAside(const Context& ctx, const std::string& name, const Error& damage) override;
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
    // The file's value, as readRaw; a decoding failure is reported and leaves
    // what was decoded before it in out.
    template <class T>
    Error read(const Context& ctx, const Record<T>& rec, T& out) {
        auto text = readRaw(ctx, rec.name);
        if (!text) return text.error();
        if (Error err = rec.decode(*text, out)) return report(ctx, err);
        return {};
    }
    // A getter: a missing file is the empty value and no error.
    template <class T>
    Partial<T> get(const Context& ctx, const Record<T>& rec) {
        Partial<T> got;
        Error err = read(ctx, rec, got.value);
        if (err && !Is(err, kNotExist)) got.err = err;
        return got;
    }
    template <class T>
    Error save(const Context& ctx, const Record<T>& rec, const T& value, const Held& held) {
        auto bytes = rec.encode(value);
        if (!bytes) return report(ctx, bytes.error());
        return writeAtomic(ctx, rec.name, *bytes, rec.mode, held);
    }
    template <class T>
    Error save(const Context& ctx, const Record<T>& rec, const T& value) {
        Held held(lock_);
        return save(ctx, rec, value, held);
    }
    template <class T>
    Error clear(const Context& ctx, const Record<T>& rec) {
        return remove(ctx, rec.name);
    }

    // The same, each in the tracing span of the operation named.
    template <class T>
    Partial<T> getOp(const Context& ctx, std::string_view op, const Record<T>& rec) {
        auto span = Trace::Start(ctx, op);
        auto got = get(ctx, rec);
        span.RecordError(got.err);
        return got;
    }
    // A getter that answers no value with an error.
    template <class T>
    Result<T> getWholeOp(const Context& ctx, std::string_view op, const Record<T>& rec) {
        auto got = getOp(ctx, op, rec);
        if (got.err) return std::unexpected(got.err);
        return std::move(got.value);
    }
    template <class T>
    Error saveOp(const Context& ctx, std::string_view op, const Record<T>& rec, const T& value) {
        auto span = Trace::Start(ctx, op);
        Error err = save(ctx, rec, value);
        span.RecordError(err);
        return err;
    }
    template <class T>
    Error clearOp(const Context& ctx, std::string_view op, const Record<T>& rec) {
        auto span = Trace::Start(ctx, op);
        Error err = clear(ctx, rec);
        span.RecordError(err);
        return err;
    }

    Error writeAtomic(const Context& ctx, const std::string& name, std::string_view data,
                      mode_t mode, const Held& held);
    Error remove(const Context& ctx, const std::string& name);
    bool exists(const std::string& name);
    void removeLeftovers(const Context& ctx);

    // The result queue and the seen requests: a damaged file is moved aside
    // under the lock and the collection starts empty, so one bad write never
    // disables the queue or the de-duplication for good.
    template <class T>
    Error readCollection(const Context& ctx, const Record<std::vector<T>>& rec,
                         std::vector<T>& out);
    template <class T>
    Error readCollection(const Context& ctx, const Record<std::vector<T>>& rec, std::vector<T>& out,
                         const Held& held);
    Error moveAside(const Context& ctx, const std::string& name, const Error& damage,
                    const Held& held);

    Error recordProvisioningStep(const Context& ctx, const std::string& step,
                                 const std::string& errorText, bool skipped);
    Result<std::vector<DataStructures::SeenRequest>> listSeenRequests(const Context& ctx);

    const std::string dir_;
    Clock now_;
    File::Env& env_;
    std::mutex lock_;
};

}  // namespace StateStore
