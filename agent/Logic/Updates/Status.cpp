// The update status of every heartbeat, the update page's data, the
// technician's reboot for a pending kernel, and new package sources.
#include "agent/Logic/Updates/Updates.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

DataStructures::UpdateStatus Updates::UpdateStatusNow(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/UpdateStatusNow");
    runtime_.notImplemented("UpdateStatusNow");
    return {};
}

Result<DataStructures::UpdateOverview> Updates::UpdateOverview(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/UpdateOverview");
    return std::unexpected(runtime_.notImplemented("UpdateOverview"));
}

Error Updates::RebootForUpdates(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/RebootForUpdates");
    return runtime_.notImplemented("RebootForUpdates");
}

ApplyAptSourcesResult Updates::ApplyAptSources(const Context& ctx, const std::string& uri,
                                               const std::string& suite) {
    auto span = Trace::Start(ctx, "Logic/ApplyAptSources");
    if (!opts_.apt) return {.error = Error::New("apt: no package client")};
    Apt::SetResult set = opts_.apt->SetSources(uri, suite);
    span.RecordError(set.error);
    if (set.error || !set.changed) return {.changed = false, .error = set.error};
    invalidatePending();
    if (opts_.apt->BootUpdateRunning(ctx)) {
        // The boot-time installer holds the package locks; the update loop
        // downloads on its next pass.
        runtime_.notImplemented("markDownloadDue");
        return {.changed = true};
    }
    if (Error err = opts_.apt->StartIndexRefresh(ctx))
        Log::Warn("the post-rewrite index refresh could not be started", "uri", uri, "suite", suite,
                  "error", err);
    return {.changed = true};
}

}  // namespace Logic
