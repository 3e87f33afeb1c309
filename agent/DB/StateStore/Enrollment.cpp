// The enrollment state and the pre-enrolment upgrade.
#include "agent/DB/StateStore/FileStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

Partial<EnrollmentState> FileStore::GetEnrollment(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetEnrollment");
    auto got = getJSON<EnrollmentState>(ctx, kEnrollmentFile);
    span.RecordError(got.err);
    return got;
}

Error FileStore::SaveEnrollment(const Context& ctx, const EnrollmentState& st) {
    auto span = Trace::Start(ctx, "StateStore/SaveEnrollment");
    Error err = writeRecord(ctx, kEnrollmentFile, st);
    span.RecordError(err);
    return err;
}

Error FileStore::ClearEnrollment(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ClearEnrollment");
    Error err = remove(ctx, kEnrollmentFile);
    span.RecordError(err);
    return err;
}

Partial<PreEnrollUpgradeRecord> FileStore::GetPreEnrollUpgrade(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetPreEnrollUpgrade");
    auto got = getJSON<PreEnrollUpgradeRecord>(ctx, kPreEnrollUpgradeFile);
    span.RecordError(got.err);
    return got;
}

Error FileStore::SavePreEnrollUpgrade(const Context& ctx, const PreEnrollUpgradeRecord& rec) {
    auto span = Trace::Start(ctx, "StateStore/SavePreEnrollUpgrade");
    Error err = writeRecord(ctx, kPreEnrollUpgradeFile, rec);
    span.RecordError(err);
    return err;
}

Result<bool> FileStore::IsPreEnrollUpgradeDone(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/IsPreEnrollUpgradeDone");
    return exists(kPreEnrollUpgradeDoneFile);
}

Error FileStore::MarkPreEnrollUpgradeDone(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/MarkPreEnrollUpgradeDone");
    Error err =
        writeAtomic(ctx, kPreEnrollUpgradeDoneFile, FormatRFC3339Seconds(now()) + "\n", 0600);
    span.RecordError(err);
    return err;
}

Result<Time> FileStore::PreEnrollUpgradeStartedAt(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/PreEnrollUpgradeStartedAt");
    // Best effort: anything unreadable is simply "not known".
    auto text = File::Read(path(kPreEnrollUpgradeDoneFile));
    if (!text) return Time();
    auto t = ParseRFC3339(TrimSpace(*text));
    if (!t) return Time();
    return *t;
}

}  // namespace StateStore
