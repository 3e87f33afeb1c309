// The update state, the package units' files and the rollback guard's record.
#include "agent/DB/StateStore/FileStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

std::string FileStore::AptLogPath() { return path(kAptLogFile); }
std::string FileStore::AptResultPath() { return path(kAptResultFile); }

Partial<UpdateState> FileStore::GetUpdateState(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetUpdateState");
    auto got = getJSON<UpdateState>(ctx, kUpdateFile);
    span.RecordError(got.err);
    return got;
}

Error FileStore::SaveUpdateState(const Context& ctx, const UpdateState& st) {
    auto span = Trace::Start(ctx, "StateStore/SaveUpdateState");
    Error err = writeRecord(ctx, kUpdateFile, st);
    span.RecordError(err);
    return err;
}

Result<std::optional<GuardActivation>> FileStore::GetGuardActivation(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetGuardActivation");
    auto text = readRaw(ctx, kGuardActivatedFile);
    if (!text) {
        if (Is(text.error(), kNotExist)) return std::nullopt;
        span.RecordError(text.error());
        return std::unexpected(text.error());
    }
    GuardActivation got;
    // The guard wrote the file, so it counts as an activation even when its
    // text cannot be read; the server still hears of the rollback.
    if (Json::Decode(*text, got)) got = GuardActivation{.Reason = "unreadable guard breadcrumb"};
    return got;
}

Error FileStore::ClearGuardActivation(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ClearGuardActivation");
    Error err = remove(ctx, kGuardActivatedFile);
    span.RecordError(err);
    return err;
}

}  // namespace StateStore
