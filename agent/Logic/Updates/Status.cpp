// The update status of every heartbeat, the update page's data, the
// technician's reboot for a pending kernel, and new package sources.
#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Updates/Updates.h"
#include "agent/pkg/InternalErrors/InternalErrors.h"
#include "agent/pkg/MaintenanceWindow/MaintenanceWindow.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

// Fills the status step by step and returns no error: whatever fails leaves its fields at their
// defaults. A failed pending set still lets the rest be filled, but an unreadable update record or
// config returns at once, with no reboot, running or last-apply data.
DataStructures::UpdateStatus Updates::UpdateStatusNow(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/UpdateStatusNow");
    DataStructures::UpdateStatus s;
    if (auto pending = PendingUpdates(ctx))
        s.Pending = *pending;
    else
        Log::Debug("the pending set could not be computed, reporting none", "error",
                   pending.error());
    s.IndexRefreshedAt = opts_.apt->IndexRefreshedAt();
    reportBootUpdate(ctx);
    auto [st, err] = trackRebootRequired(ctx);
    if (err) return s;
    auto [cfg, cerr] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (cerr) return s;
    // The zero time means that no reboot is owed. The end of a transaction sets this time only
    // while it is zero, so a second kernel update does not push the moment back.
    s.RebootRequired = !st.RebootRequiredSince.IsZero();
    s.RebootRequiredSince = st.RebootRequiredSince;
    s.RebootScheduledAt =
        rebootAt(st.RebootRequiredSince, MaintenanceWindow::Effective(cfg.MaintenanceWindow));
    // The record's Running flag stays set until a task records the end, so transactionRunning also
    // looks for a result and, without one, at the unit. The boot-time update is asked about
    // separately.
    s.Installing = transactionRunning(ctx, st) || opts_.apt->BootUpdateRunning(ctx);
    s.LastApplyResult = st.LastApplyResult;
    s.LastApplyAt = st.LastApplyAt;
    s.LastApplyExitCode = st.LastApplyExitCode;
    s.LastApplyError = st.LastApplyError;
    s.LastApplySource = st.LastApplySource;
    return s;
}

Result<DataStructures::UpdateOverview> Updates::UpdateOverview(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/UpdateOverview");
    DataStructures::UpdateOverview o;
    o.RebootPackages = opts_.apt->RebootRequiredPackages();
    o.Wave = opts_.apt->Suite();
    // An agent version that cannot be read over the link does not fail the page: the running
    // program's own version stands in.
    o.AgentVersion = link_.AgentVersion(ctx).value_or(builtInVersion());
    o.Status = UpdateStatusNow(ctx);
    o.Items = o.Status.PendingNames();
    auto gates = EvaluateGates(ctx);
    if (!gates) {
        span.RecordError(gates.error());
        return std::unexpected(gates.error());
    }
    o.Gates = *gates;
    o.MaintenanceWindow = gates->MaintenanceWindow;
    // The gates are judged after the status, so a transaction that started in between still
    // counts: Installing false with NoTransaction false gives true.
    o.Running = gates->NoTransaction ? o.Status.Installing : true;
    auto [st, err] = readUpdateState(ctx);
    if (err) {
        span.RecordError(err);
        return std::unexpected(err);
    }
    // A finished transaction keeps its unit, request and packages in the record, so only Running
    // tells whether these describe work in progress. It comes from the probes above, not from the
    // record's flag.
    o.Transaction = {.Unit = st.Unit,
                     .RequestId = st.RequestId,
                     .Source = st.Source,
                     .StartedAt = st.StartedAt,
                     .Packages = st.Packages,
                     .SelfUpdate = st.SelfUpdate,
                     .AwaitingHandshake = st.AwaitingHandshake,
                     .Running = o.Running};
    o.LastApply = {.ExitCode = st.LastApplyExitCode,
                   .Applied = st.LastApplied,
                   .RebootRequired = o.Status.RebootRequired,
                   .Unit = st.Unit};
    o.LastApplyAt = st.LastApplyAt;
    return o;
}

// The probes run in order until one gives a reason, and a probe that fails counts as a reason too.
// The maintenance window is not consulted here.
Error Updates::RebootForUpdates(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/RebootForUpdates");
    // A reboot in the middle of dpkg leaves half-configured packages.
    auto [st, err] = readUpdateState(ctx);
    if (err) return err;
    std::string reason;
    Error unread;
    if (transactionRunning(ctx, st)) {
        reason = "the apt transaction " + st.Unit + " is running";
    } else if (Apt::Busy busy = opts_.apt->LockBusy(ctx); busy.busy) {
        reason = "the dpkg lock is held by " + busy.unit;
    } else if (busy.error) {
        reason = "the state of " + busy.unit + " could not be read";
        // Kept for the log only; the caller gets the reason text.
        unread = busy.error;
    } else if (Apt::LockHolder h = opts_.apt->DpkgLockHolder(); h.held) {
        reason = "the dpkg lock is held by " + h.holder;
    } else if (h.error) {
        reason = "the dpkg lock could not be probed";
        unread = h.error;
    }
    if (!reason.empty()) {
        if (unread)
            Log::Info("reboot for updates deferred", "reason", reason, "error", unread);
        else
            Log::Info("reboot for updates deferred", "reason", reason);
        return InternalErrors::UpdateDeferred(reason);
    }
    Log::Warn("rebooting for a pending kernel on a technician's request");
    return supervision_.Reboot(ctx);
}

// An error means the sources could not be set. Once they are changed the answer is changed = true,
// even if the index refresh does not start.
ApplyAptSourcesResult Updates::ApplyAptSources(const Context& ctx, const std::string& uri,
                                               const std::string& suite) {
    auto span = Trace::Start(ctx, "Logic/ApplyAptSources");
    Apt::SetResult set = opts_.apt->SetSources(uri, suite);
    span.RecordError(set.error);
    if (set.error || !set.changed) return {.changed = false, .error = set.error};
    // The cached pending set was computed from the old sources and could otherwise be served for
    // up to 600 seconds.
    invalidatePending();
    if (opts_.apt->BootUpdateRunning(ctx)) {
        // The boot-time installer holds the package locks; the update loop
        // downloads on its next pass.
        markDownloadDue(ctx);
        return {.changed = true};
    }
    if (Error err = opts_.apt->StartIndexRefresh(ctx))
        Log::Warn("the post-rewrite index refresh could not be started", "uri", uri, "suite", suite,
                  "error", err);
    return {.changed = true};
}

}  // namespace Logic
