// The update state, the package units' files and the rollback guard's record.
#include "agent/DB/StateStore/StateStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

std::string StateStore::AptLogPath() { return path(kAptLogFile); }
std::string StateStore::AptResultPath() { return path(kAptResultFile); }

DB::Loaded<UpdateState> StateStore::GetUpdateState(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetUpdateState");
    auto got = getJSON<UpdateState>(ctx, kUpdateFile);
    span.RecordError(got.err);
    return got;
}

Error StateStore::SaveUpdateState(const Context& ctx, const UpdateState& st) {
    auto span = Trace::Start(ctx, "StateStore/SaveUpdateState");
    Error err = writeRecord(ctx, kUpdateFile, st);
    span.RecordError(err);
    return err;
}

DB::GuardLookup StateStore::GetGuardActivation(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetGuardActivation");
    auto text = readRaw(ctx, kGuardActivatedFile);
    if (!text) {
        if (Is(text.error(), kNotExist)) return {};
        span.RecordError(text.error());
        return {.err = text.error()};
    }
    DB::GuardLookup got{.present = true};
    // The guard wrote the file, so it counts as an activation even when its
    // text cannot be read; the server still hears of the rollback.
    if (Json::Decode(*text, got.activation))
        got.activation = GuardActivation{.Reason = "unreadable guard breadcrumb"};
    return got;
}

Error StateStore::ClearGuardActivation(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ClearGuardActivation");
    Error err = remove(ctx, kGuardActivatedFile);
    span.RecordError(err);
    return err;
}

}  // namespace StateStore
