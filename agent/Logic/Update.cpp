// Updates: the start-up steps of the update code, the update loop and the
// operations that the heartbeat, the commands and provisioning call.
#include "agent/Logic/Controller.h"
#include "agent/pkg/config/Image.h"
#include "agent/pkg/config/config.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

// Compares the running agent version with the last recorded one and, when they differ, restarts an
// enrolment kiosk that is running, then records the new version. Other start-up steps move the
// legacy hold record and look for an apt transaction that was in flight at the last stop. These
// steps return nothing and log their failures as they go, so an error in one does not reach the
// caller. The update loop runs apart from them, on a fixed interval, until its sleep reports a
// stop.
constexpr Duration kUpdateCycleInterval = 15 * kMinute;
const std::string kEnrollmentKioskUnit(config::kEnrollmentKioskUnit);

}  // namespace

void Controller::moveLegacyHolds(const Context& ctx) {
    auto [names, err] = stateStore->MoveLegacyHolds(ctx);
    if (err) Log::Warn("moving the legacy hold record out of config.json failed", "error", err);
}

// Acts once per version change: going from version A to version B restarts a running kiosk on the
// first start of B, and the next start finds B recorded and returns early.
void Controller::restartEnrollmentKioskAfterUpgrade(const Context& ctx) {
    auto [previous, err] = stateStore->GetLastRunAgentVersion(ctx);
    if (err) {
        Log::Warn("could not read the last-run agent version", "error", err);
        // Returning without saving keeps the old record, so the next start makes the comparison
        // again.
        return;
    }
    const std::string version = config::AgentVersion();
    if (previous == version) return;
    // An empty version means that no earlier start was recorded, so there is no upgrade to act on
    // and the kiosk is left as it is.
    if (previous.empty()) {
        Log::Info("first recorded start of the agent on this terminal", "version", version);
    } else if (auto active = systemd->IsActive(ctx, kEnrollmentKioskUnit); !active) {
        Log::Warn("could not read the enrolment kiosk's state after an upgrade", "error",
                  active.error());
    } else if (!*active) {
        Log::Info("agent version changed and the enrolment kiosk is not running, nothing to reload",
                  "previous_version", previous, "version", version);
    } else if (Error rerr = systemd->Restart(ctx, kEnrollmentKioskUnit)) {
        Log::Error("could not restart the enrolment kiosk after an agent upgrade", "error", rerr);
    } else {
        Log::Info("enrolment kiosk restarted onto the new agent's bundle", "previous_version",
                  previous, "version", version);
    }
    // Reached from every branch above, also when the kiosk's state could not be read or its
    // restart failed, so neither is tried again at the next start. If the save itself fails, the
    // next start still sees the old version and goes through the same steps, restarting a running
    // kiosk once more.
    if (Error serr = stateStore->SaveLastRunAgentVersion(ctx, version))
        Log::Warn("could not record the running agent version", "error", serr);
}

void Controller::resumeTransaction(const Context& ctx) {
    auto [state, err] = stateStore->GetUpdateState(ctx);
    // An update state that cannot be read is treated like one with nothing running, and without a
    // log line.
    if (err || !state.Running) return;
    Log::Info("an apt transaction was in flight when the agent last stopped", "unit", state.Unit,
              "started_at", state.StartedAt);
    // Taking the transaction up again belongs to the update code.
    if (Error rerr = notImplemented("resumeTransaction"))
        Log::Warn("resuming the in-flight apt transaction failed", "error", rerr);
}

void Controller::reportBootUpdate(const Context&) {
    std::lock_guard l(bootReportMutex);
    notImplemented("reportBootUpdate");
}

// The first cycle comes 15 minutes after the loop starts, since the sleep precedes it.
void Controller::runUpdateLoop() {
    while (!sleep(kUpdateCycleInterval)) RunUpdateCycle(Context::Background());
}

void Controller::RunUpdateCycle(const Context&) { notImplemented("RunUpdateCycle"); }

DataStructures::UpdateStatus Controller::UpdateStatusNow(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/UpdateStatusNow");
    notImplemented("UpdateStatusNow");
    return {};
}

Error Controller::ConfirmSelfUpdate(const Context&) { return notImplemented("ConfirmSelfUpdate"); }

Error Controller::ReportGuardActivation(const Context&) {
    return notImplemented("ReportGuardActivation");
}

ApplyUpdatesResult Controller::ApplyUpdates(const Context& ctx, const std::string&,
                                            const std::string&, bool,
                                            const std::vector<std::string>&, bool) {
    auto span = Trace::Start(ctx, "Logic/ApplyUpdates");
    return {.error = notImplemented("ApplyUpdates")};
}

ApplyAptSourcesResult Controller::ApplyAptSources(const Context& ctx, const std::string&,
                                                  const std::string&) {
    auto span = Trace::Start(ctx, "Logic/ApplyAptSources");
    return {.error = notImplemented("ApplyAptSources")};
}

std::optional<DataStructures::UpgradeView> Controller::bootUpdateView(const Context&, bool) {
    notImplemented("bootUpdateView");
    return std::nullopt;
}

}  // namespace Logic
