// The update state, the package units' files and the rollback guard's record.
#include "agent/DB/StateStore/FileStore.h"

namespace StateStore {

using namespace DataStructures;

std::string FileStore::AptLogPath() { return path(kAptLogFile); }
std::string FileStore::AptResultPath() { return path(kAptResultFile); }

Partial<UpdateState> FileStore::GetUpdateState(const Context& ctx) {
    return getOp(ctx, "StateStore/GetUpdateState", records::kUpdate);
}

Error FileStore::SaveUpdateState(const Context& ctx, const UpdateState& st) {
    return saveOp(ctx, "StateStore/SaveUpdateState", records::kUpdate, st);
}

Result<std::optional<GuardActivation>> FileStore::GetGuardActivation(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetGuardActivation");
    auto text = readRaw(ctx, records::kGuardActivated.name);
    if (!text) {
        if (Is(text.error(), kNotExist)) return std::nullopt;
        span.RecordError(text.error());
        return std::unexpected(text.error());
    }
    GuardActivation got;
    // The guard wrote the file, so it counts as an activation even when its
    // text cannot be read; the server still hears of the rollback.
    if (records::kGuardActivated.decode(*text, got))
        got = GuardActivation{.Reason = "unreadable guard breadcrumb"};
    return got;
}

Error FileStore::ClearGuardActivation(const Context& ctx) {
    return clearOp(ctx, "StateStore/ClearGuardActivation", records::kGuardActivated);
}

}  // namespace StateStore
