// The enrollment state and the pre-enrolment upgrade.
#include "agent/DB/StateStore/FileStore.h"

namespace StateStore {

using namespace DataStructures;

Partial<EnrollmentState> FileStore::GetEnrollment(const Context& ctx) {
    return getOp(ctx, "StateStore/GetEnrollment", records::kEnrollment);
}

Error FileStore::SaveEnrollment(const Context& ctx, const EnrollmentState& st) {
    return saveOp(ctx, "StateStore/SaveEnrollment", records::kEnrollment, st);
}

Error FileStore::ClearEnrollment(const Context& ctx) {
    return clearOp(ctx, "StateStore/ClearEnrollment", records::kEnrollment);
}

Partial<PreEnrollUpgradeRecord> FileStore::GetPreEnrollUpgrade(const Context& ctx) {
    return getOp(ctx, "StateStore/GetPreEnrollUpgrade", records::kPreEnrollUpgrade);
}

Error FileStore::SavePreEnrollUpgrade(const Context& ctx, const PreEnrollUpgradeRecord& rec) {
    return saveOp(ctx, "StateStore/SavePreEnrollUpgrade", records::kPreEnrollUpgrade, rec);
}

// Only the marker's existence counts, so one with unreadable content still means done.
Result<bool> FileStore::IsPreEnrollUpgradeDone(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/IsPreEnrollUpgradeDone");
    return exists(records::kPreEnrollUpgradeDone.name);
}

// The marker's content is the store's own clock time, which PreEnrollUpgradeStartedAt reads back.
Error FileStore::MarkPreEnrollUpgradeDone(const Context& ctx) {
    return saveOp(ctx, "StateStore/MarkPreEnrollUpgradeDone", records::kPreEnrollUpgradeDone,
                  now());
}

// Reads the time in the done marker, not the kPreEnrollUpgrade record. A failure gives the zero
// time and no error, so a caller must test for zero.
Result<Time> FileStore::PreEnrollUpgradeStartedAt(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/PreEnrollUpgradeStartedAt");
    // Best effort: anything unreadable is simply "not known", and unreported.
    auto text = File::Read(path(records::kPreEnrollUpgradeDone.name), &env_);
    Time t;
    // The order matters: text is dereferenced only after a successful read. decode answers an
    // error, so true means it failed, and a fresh Time is returned in case t was partly set.
    if (!text || records::kPreEnrollUpgradeDone.decode(*text, t)) return Time();
    return t;
}

}  // namespace StateStore
