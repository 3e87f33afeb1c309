// The enrollment state and the pre-enrolment upgrade.
#include "agent/DB/StateStore/StateStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

DB::Loaded<EnrollmentState> StateStore::GetEnrollment(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetEnrollment");
    auto got = getJSON<EnrollmentState>(ctx, kEnrollmentFile);
    span.RecordError(got.err);
    return got;
}

Error StateStore::SaveEnrollment(const Context& ctx, const EnrollmentState& st) {
    auto span = Trace::Start(ctx, "StateStore/SaveEnrollment");
    Error err = writeRecord(ctx, kEnrollmentFile, st);
    span.RecordError(err);
    return err;
}

Error StateStore::ClearEnrollment(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ClearEnrollment");
    Error err = remove(ctx, kEnrollmentFile);
    span.RecordError(err);
    return err;
}

DB::Loaded<PreEnrollUpgradeRecord> StateStore::GetPreEnrollUpgrade(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetPreEnrollUpgrade");
    auto got = getJSON<PreEnrollUpgradeRecord>(ctx, kPreEnrollUpgradeFile);
    span.RecordError(got.err);
    return got;
}

Error StateStore::SavePreEnrollUpgrade(const Context& ctx, const PreEnrollUpgradeRecord& rec) {
    auto span = Trace::Start(ctx, "StateStore/SavePreEnrollUpgrade");
    Error err = writeRecord(ctx, kPreEnrollUpgradeFile, rec);
    span.RecordError(err);
    return err;
}

DB::Loaded<bool> StateStore::IsPreEnrollUpgradeDone(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/IsPreEnrollUpgradeDone");
    return {.value = exists(kPreEnrollUpgradeDoneFile)};
}

Error StateStore::MarkPreEnrollUpgradeDone(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/MarkPreEnrollUpgradeDone");
    Error err =
        writeAtomic(ctx, kPreEnrollUpgradeDoneFile, FormatRFC3339Seconds(now()) + "\n", 0600);
    span.RecordError(err);
    return err;
}

DB::Loaded<Time> StateStore::PreEnrollUpgradeStartedAt(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/PreEnrollUpgradeStartedAt");
    // Best effort: anything unreadable is simply "not known".
    auto text = File::Read(path(kPreEnrollUpgradeDoneFile));
    if (!text) return {};
    auto t = ParseRFC3339(TrimSpace(*text));
    if (!t) return {};
    return {.value = *t};
}

}  // namespace StateStore
