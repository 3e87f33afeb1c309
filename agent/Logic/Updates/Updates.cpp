// Updates: the start-up steps of the update code, the update loop and the
// operations that the heartbeat, the commands and provisioning call.
#include "agent/Logic/Updates/Updates.h"

#include "agent/pkg/config/Image.h"
#include "agent/pkg/config/config.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

constexpr Duration kUpdateCycleInterval = 15 * kMinute;
const std::string kEnrollmentKioskUnit(config::kEnrollmentKioskUnit);

}  // namespace

Updates::Updates(Runtime& runtime, UpdatesOptions opts)
    : runtime_(runtime), opts_(std::move(opts)) {}

void Updates::moveLegacyHolds(const Context& ctx) {
    auto [names, err] = opts_.stateStore->MoveLegacyHolds(ctx);
    if (err) Log::Warn("moving the legacy hold record out of config.json failed", "error", err);
}

void Updates::restartEnrollmentKioskAfterUpgrade(const Context& ctx) {
    auto [previous, err] = opts_.stateStore->Get(ctx, DB::records::kRanAgentVersion);
    if (err) {
        Log::Warn("could not read the last-run agent version", "error", err);
        return;
    }
    const std::string version = config::AgentVersion();
    if (previous == version) return;
    if (previous.empty()) {
        Log::Info("first recorded start of the agent on this terminal", "version", version);
    } else if (auto active = opts_.systemd->IsActive(ctx, kEnrollmentKioskUnit); !active) {
        Log::Warn("could not read the enrolment kiosk's state after an upgrade", "error",
                  active.error());
    } else if (!*active) {
        Log::Info("agent version changed and the enrolment kiosk is not running, nothing to reload",
                  "previous_version", previous, "version", version);
    } else if (Error rerr = opts_.systemd->Restart(ctx, kEnrollmentKioskUnit)) {
        Log::Error("could not restart the enrolment kiosk after an agent upgrade", "error", rerr);
    } else {
        Log::Info("enrolment kiosk restarted onto the new agent's bundle", "previous_version",
                  previous, "version", version);
    }
    if (Error serr = opts_.stateStore->Save(ctx, DB::records::kRanAgentVersion, version))
        Log::Warn("could not record the running agent version", "error", serr);
}

void Updates::resumeTransaction(const Context& ctx) {
    auto [state, err] = opts_.stateStore->Get(ctx, DB::records::kUpdate);
    if (err || !state.Running) return;
    Log::Info("an apt transaction was in flight when the agent last stopped", "unit", state.Unit,
              "started_at", state.StartedAt);
    // Taking the transaction up again belongs to the update code.
    if (Error rerr = runtime_.notImplemented("resumeTransaction"))
        Log::Warn("resuming the in-flight apt transaction failed", "error", rerr);
}

void Updates::reportBootUpdate(const Context&) {
    MutexLock l(bootReportMutex_);
    runtime_.notImplemented("reportBootUpdate");
}

void Updates::removeStalePolicyRc(const Context& ctx) {
    if (opts_.apt) (void)opts_.apt->RemoveStalePolicyRc(ctx);
}

void Updates::runUpdateLoop() {
    while (!runtime_.sleep(kUpdateCycleInterval)) RunUpdateCycle(Context::Background());
}

void Updates::RunUpdateCycle(const Context&) { runtime_.notImplemented("RunUpdateCycle"); }

DataStructures::UpdateStatus Updates::UpdateStatusNow(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/UpdateStatusNow");
    runtime_.notImplemented("UpdateStatusNow");
    return {};
}

Error Updates::ConfirmSelfUpdate(const Context&) {
    return runtime_.notImplemented("ConfirmSelfUpdate");
}

Error Updates::ReportGuardActivation(const Context&) {
    return runtime_.notImplemented("ReportGuardActivation");
}

ApplyUpdatesResult Updates::ApplyUpdates(const Context& ctx, const std::string&, const std::string&,
                                         bool, const std::vector<std::string>&, bool) {
    auto span = Trace::Start(ctx, "Logic/ApplyUpdates");
    return {.error = runtime_.notImplemented("ApplyUpdates")};
}

ApplyAptSourcesResult Updates::ApplyAptSources(const Context& ctx, const std::string& uri,
                                               const std::string& suite) {
    auto span = Trace::Start(ctx, "Logic/ApplyAptSources");
    if (!opts_.apt) return {.error = Error::New("apt: no package client")};
    Apt::SetResult set = opts_.apt->SetSources(uri, suite);
    span.RecordError(set.error);
    if (set.error || !set.changed) return {.changed = false, .error = set.error};
    // The pending set is not cached yet, so there is nothing to forget.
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

std::optional<DataStructures::UpgradeView> Updates::bootUpdateView(const Context&, bool) {
    runtime_.notImplemented("bootUpdateView");
    return std::nullopt;
}

Result<DataStructures::UpdateOverview> Updates::UpdateOverview(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/UpdateOverview");
    return std::unexpected(runtime_.notImplemented("UpdateOverview"));
}

Result<DataStructures::UpdateApplyStart> Updates::StartUpdateApply(
    const Context& ctx, const std::string&, const std::string&, bool,
    const std::vector<std::string>&) {
    auto span = Trace::Start(ctx, "Logic/StartUpdateApply");
    return std::unexpected(runtime_.notImplemented("StartUpdateApply"));
}

Error Updates::RebootForUpdates(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/RebootForUpdates");
    return runtime_.notImplemented("RebootForUpdates");
}

}  // namespace Logic
