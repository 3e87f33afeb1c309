// The provisioning runner: the step table, one step with its records and
// events, the stale-payload refresh, and the steps that store the device
// token and the login secret.
#include "agent/Logic/Provisioning/Provisioning.h"

#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Shared/Areas.h"
#include "agent/Logic/Shared/DeviceCredentials.h"
#include "agent/pkg/ManagementServer/Converters.h"
#include "agent/pkg/UploadURL/UploadURL.h"
#include "base/Fsync.h"
#include "base/Log.h"
#include "base/Trace.h"
#include "proto/device.pb.h"

namespace Logic {

namespace {

std::vector<std::string> one(std::string path) { return {std::move(path)}; }

// A step of another area that answers true when there was nothing to do.
StepResult skippedOrDone(const Result<bool>& skipped) {
    if (!skipped) return std::unexpected(skipped.error());
    return *skipped ? StepOutcome::Skipped : StepOutcome::Done;
}

}  // namespace

Provisioning::Provisioning(Runtime& runtime, ProvisioningAreas others, ProvisioningOptions opts)
    : runtime_(runtime), others_(others), opts_(std::move(opts)) {}

// Picks the payload to apply, replaces it if a step keeps failing on stale data, opens the pass in
// the store under the payload's hash, then runs the step table in order. The first error ends the
// pass and goes back to the caller. A later call picks up where this one stopped, because
// runProvisioningStep returns at once for rows the store already holds as done.
Error Provisioning::ApplyProvisioning(const Context& ctx, const std::string& deviceJWT,
                                      DataStructures::Provisioning payload) {
    auto span = Trace::Start(ctx, "Logic/ApplyProvisioning");
    // The poll may keep answering with the payload the server rebuilt: the
    // rebuilt one holds until the poll's own changes, or the rows would be
    // reset and the steps run again on every other pass.
    const std::string pollHash = provisioningPayloadHash(payload);
    {
        MutexLock l(refreshedMutex_);
        // Both the token and the poll's hash must match. Say the poll sends A and the server
        // rebuilt it as B: the entry is keyed by A's hash and holds B, so the next poll with A
        // continues with B. Once the poll sends C, or the token differs, the entry is dropped and
        // the polled payload is used.
        if (refreshed_ && refreshed_->deviceJWT == deviceJWT && refreshed_->pollHash == pollHash)
            payload = refreshed_->payload;
        else
            refreshed_.reset();
    }
    // Hashed after the swap above, so the comparison below asks whether the refresh changed the
    // payload in use, not whether that payload differs from the poll's. The entry stays keyed by
    // pollHash even when an already rebuilt payload is rebuilt again.
    const std::string inHand = provisioningPayloadHash(payload);
    payload = refreshStalePayload(ctx, std::move(payload));
    if (provisioningPayloadHash(payload) != inHand) {
        MutexLock l(refreshedMutex_);
        refreshed_ = RefreshedPayload{deviceJWT, pollHash, payload};
    }
    // This must get the hash of the payload finally chosen and must come before the loop, since
    // the loop decides from the stored rows what still has to run.
    if (Error err = opts_.stateStore->StartProvisioning(ctx, provisioningPayloadHash(payload))) {
        span.RecordError(err);
        return err;
    }
    others_.areas.enrollment->NoteEnrollmentState(ctx, "provisioning");
    // Order matters: the marker is last in the table and a failure returns early, so enrollment is
    // completed only after the earlier steps got through without an error.
    for (const auto& step : provisioningSteps(deviceJWT)) {
        if (Error err = runProvisioningStep(ctx, step, payload)) {
            span.RecordError(err);
            return err;
        }
    }
    return {};
}

// Builds the table afresh for each pass. A step without verify runs whenever its row is not done,
// and one without effects has nothing flushed to disk. The lambdas hold this, so the table must
// not outlive the object. The names are the keys of the stored rows, and "marker" is also spelled
// out in RecordMarkerStep and AssertMarkerStepRecorded.
std::vector<StepDefinition> Provisioning::provisioningSteps(const std::string& deviceJWT) {
    using P = DataStructures::Provisioning;
    std::vector<StepDefinition> steps;

    steps.push_back({
        .name = "jwt_persisted",
        .run = [this, deviceJWT](const Context& ctx, const P&) -> StepResult {
            // Only a stored token is handed on, so a restart carries the same one.
            if (auto stored = opts_.credentials->Replace(ctx, deviceJWT); !stored)
                return std::unexpected(stored.error());
            return StepOutcome::Done;
        },
        .verify =
            [this, deviceJWT](const Context& ctx, const P&) {
                // A token that cannot be read gives false here, not an error, so the step runs and
                // stores it again. An empty stored token never counts as a match.
                auto stored = opts_.credentials->Token(ctx);
                return stored && !stored->empty() && *stored == deviceJWT;
            },
    });

    steps.push_back({
        .name = "apt_sources",
        .run = [this](const Context& ctx, const P& p) -> StepResult {
            if (p.Wave.empty() && p.AptURI.empty()) return StepOutcome::Skipped;
            Error err = others_.updates.ApplyAptSources(ctx, p.AptURI, p.Wave).error;
            // A missing sources file is a skip and not a failure, so a device without one still
            // reaches the later steps.
            if (Is(err, Apt::kSourcesFileMissing)) {
                Log::Info("no Kestova apt sources file, sources not applied", "path",
                          opts_.aptSourcesPath, "uri", p.AptURI, "wave", p.Wave);
                return StepOutcome::Skipped;
            }
            if (err) return std::unexpected(err);
            return StepOutcome::Done;
        },
        .verify =
            [this](const Context&, const P& p) {
                // With nothing requested this answers false on purpose: run is then called and the
                // row ends as skipped instead of done.
                if (p.Wave.empty() && p.AptURI.empty()) return false;
                Apt::Sources s = opts_.apt->Sources();
                // An empty field puts no demand on the file. With a Wave but no AptURI, only the
                // suite is compared.
                return (p.Wave.empty() || s.suite == p.Wave) &&
                       (p.AptURI.empty() || s.uri == p.AptURI);
            },
        .effects = [this](const P&) { return one(opts_.aptSourcesPath); },
    });

    steps.push_back({
        .name = "ssh_keys",
        .run = [this](const Context& ctx, const P& p) -> StepResult {
            // There is no skip for an empty key list; it is passed on like any other.
            if (Error err = others_.remoteAccess.ApplySSHKeys(ctx, p.SSHAuthorizedKeys))
                return std::unexpected(err);
            return StepOutcome::Done;
        },
        .verify =
            [this](const Context& ctx, const P& p) {
                return others_.remoteAccess.SSHKeysMatch(ctx, p.SSHAuthorizedKeys);
            },
        .effects = [this](const P&) { return one(opts_.authorizedKeysPath); },
    });

    steps.push_back({
        .name = "totp",
        .run = [this](const Context& ctx, const P& p) -> StepResult {
            if (p.MaintenanceUITOTPSecret.empty()) return StepOutcome::Skipped;
            if (Error err = others_.configuration.StoreTOTPSecret(ctx, p.MaintenanceUITOTPSecret))
                return std::unexpected(err);
            return StepOutcome::Done;
        },
        .verify =
            [this](const Context& ctx, const P& p) {
                // As with the apt sources, a payload without a secret is left to run, which
                // records the skip.
                if (p.MaintenanceUITOTPSecret.empty()) return false;
                auto [cfg, err] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
                // A config that cannot be read counts as not matching, so the secret is stored
                // again.
                return !err && cfg.TOTPSecret == p.MaintenanceUITOTPSecret;
            },
    });

    steps.push_back({
        .name = "pos",
        .run = [this](const Context& ctx, const P& p) { return installPoS(ctx, p); },
        .verify = [this](const Context& ctx, const P& p) { return posInstalled(ctx, p); },
        .effects = [this](const P&) { return one(opts_.posInstallDir); },
    });

    steps.push_back({
        .name = "teleport",
        .run = [this](const Context& ctx, const P& p) -> StepResult {
            return skippedOrDone(others_.remoteAccess.InstallTeleport(ctx, p));
        },
        .verify = [this](const Context& ctx,
                         const P& p) { return others_.remoteAccess.TeleportConfigured(ctx, p); },
        .effects = [this](const P&) { return one(opts_.teleportConfigPath); },
    });

    steps.push_back({
        .name = "rustdesk",
        .run = [this](const Context& ctx, const P& p) -> StepResult {
            return skippedOrDone(others_.remoteDesktop.ConfigureRustDesk(ctx, p));
        },
    });

    steps.push_back({
        .name = "rustdesk_assigned",
        .run = [this](const Context&, const P&) -> StepResult {
            // Does no work of its own: the row only records whether a RustDesk id is known at this
            // point.
            return others_.remoteDesktop.LastRustDeskId().empty() ? StepOutcome::Skipped
                                                                  : StepOutcome::Done;
        },
    });

    steps.push_back({
        .name = "marker",
        .run = [this](const Context& ctx, const P&) -> StepResult {
            if (Error err = others_.areas.enrollment->CompleteEnrollment(ctx))
                return std::unexpected(err);
            return StepOutcome::Done;
        },
        .verify =
            [this](const Context& ctx, const P&) {
                // An unreadable enrollment state reads as not enrolled, so CompleteEnrollment is
                // called.
                auto enrolled = opts_.stateStore->IsEnrolled(ctx);
                return enrolled && *enrolled;
            },
        .recordsOwnCompletion = true,
    });
    return steps;
}

// Takes one step from its stored row to a recorded outcome: done already, satisfied already, or
// begun, run, flushed and recorded. Each store write comes before the matching event, because
// reportProvisioningStep reads the attempt count back from the row. An error returned from here
// stops the whole pass.
Error Provisioning::runProvisioningStep(const Context& ctx, const StepDefinition& step,
                                        const DataStructures::Provisioning& payload) {
    StateStore::FileStore& store = *opts_.stateStore;
    auto done = store.IsProvisioningStepDone(ctx, step.name);
    if (!done) return done.error();
    if (*done) return {};

    // Three answers are possible: an error makes the step wait, true records it without running,
    // false runs it. A step with no verify counts as false.
    Result<bool> satisfied = step.verify ? step.verify(ctx, payload) : false;
    if (!satisfied) {
        // Run over a state that could not be read, the step could replace
        // what already works; the next application reads again.
        Log::Warn("a provisioning step's state could not be read; the step waits for the next try",
                  "step", step.name, "error", satisfied.error());
        return satisfied.error();
    }
    if (*satisfied) {
        Log::Info("provisioning step already satisfied", "step", step.name);
        // This also covers a run that finished its work but stopped before its row was written:
        // the next pass finds the result in place and only records it.
        Error err = store.MarkProvisioningStep(ctx, step.name);
        if (!err) reportProvisioningStep(ctx, step.name, "done", "already satisfied", "");
        return err;
    }

    // The row is opened before any work starts, so an interrupted run leaves a trace in the store.
    // If that write fails, the step does not run.
    if (Error err = store.BeginProvisioningStep(ctx, step.name)) return err;
    Log::Info("provisioning step running", "step", step.name);
    reportProvisioningStep(ctx, step.name, "running", "", "");

    auto failed = [&](const Error& err) -> Error {
        // The text saved here is what stalePayloadStep later searches. If the failure itself
        // cannot be stored, the store's error is returned in place of the step's and no event goes
        // out.
        if (Error rec = store.FailProvisioningStep(ctx, step.name, err.Text())) return rec;
        reportProvisioningStep(ctx, step.name, "failed", err.Text(), "");
        return err;
    };

    StepResult ran = step.run(ctx, payload);
    if (!ran) {
        Log::Error("provisioning step failed", "step", step.name, "error", ran.error());
        return failed(ran.error());
    }

    // Nothing counts as done before what the step wrote is on disk, also
    // after a skipped run.
    if (step.effects) {
        // A failed flush fails the step even though run succeeded, so the row is not marked done
        // and the step is tried again.
        if (Error err = Fsync::Paths(step.effects(payload))) {
            Log::Error("a provisioning step's effects could not be made durable", "step", step.name,
                       "error", err);
            return failed(err);
        }
    }

    if (step.recordsOwnCompletion) {
        auto recorded = store.IsProvisioningStepDone(ctx, step.name);
        // Returning here avoids a second write and a second event for a row already marked, as
        // RecordMarkerStep does both. If the row cannot be read, the code falls through and
        // records it below.
        if (recorded && *recorded) return {};
        Log::Info("a step that records its own completion did not, recording it here", "step",
                  step.name);
    }

    bool skipped = *ran == StepOutcome::Skipped;
    Error err = skipped ? store.SkipProvisioningStep(ctx, step.name)
                        : store.MarkProvisioningStep(ctx, step.name);
    if (!err) {
        const char* state = skipped ? "skipped" : "done";
        Log::Info("provisioning step complete", "step", step.name, "state", state);
        // The RustDesk id goes with the completion event of whichever step ends here, not just the
        // RustDesk ones, and may be empty.
        reportProvisioningStep(ctx, step.name, state, "", others_.remoteDesktop.LastRustDeskId());
    }
    return err;
}

void Provisioning::reportProvisioningStep(const Context& ctx, const std::string& name,
                                          const std::string& state, const std::string& detail,
                                          const std::string& rustDeskId) {
    auto rows = opts_.stateStore->GetProvisioningSteps(ctx);
    // Without the rows there is no attempt count, so no event is sent. A name with no row is
    // reported with 0 attempts.
    if (!rows) return;
    int64_t attempts = 0;
    for (const auto& r : *rows)
        if (r.Name == name) attempts = r.Attempts;
    device::ProvisioningStepEvent ev;
    ev.set_name(name);
    ev.set_state(state);
    ev.set_detail(detail);
    ev.set_attempts(attempts);
    ev.set_rustdesk_id(rustDeskId);
    // Sent once: the server learns a lost state from later events and heartbeats.
    if (Error err = others_.link.ReportEvent(ctx, "provisioning_step", &ev))
        Log::Debug("provisioning step not reported, the heartbeat will reconcile", "step", name,
                   "error", err);
}

// Finds the first row whose repeated failure points to the payload and not the device. Rows that
// cannot be read count as no stale step, so the payload in hand stays in use.
std::optional<DataStructures::ProvisioningStep> Provisioning::stalePayloadStep(const Context& ctx) {
    auto rows = opts_.stateStore->GetProvisioningSteps(ctx);
    if (!rows) return std::nullopt;
    for (const auto& r : *rows) {
        // Both conditions are needed: a matching error on attempt 2 is still left to plain
        // retries, while on attempt 3 it triggers a refresh.
        if (r.Attempts < 3 || r.LastError.empty()) continue;
        for (const auto& text : staleTexts())
            if (r.LastError.find(text) != std::string::npos) return r;
    }
    return std::nullopt;
}

DataStructures::Provisioning Provisioning::refreshStalePayload(
    const Context& ctx, DataStructures::Provisioning payload) {
    auto stale = stalePayloadStep(ctx);
    // The usual way out: the server is asked only when a step looks stale.
    if (!stale) return payload;
    device::RefreshProvisioningRequest req;
    req.set_schema_version(device::SCHEMA_VERSION_V1);
    auto reply = opts_.managementServer->RefreshProvisioning(ctx, req);
    // A reply without a payload would read as an empty one with a new hash
    // and reset every step.
    if (reply && !reply->has_provisioning())
        reply = std::unexpected(Error::New("the server's reply carried no provisioning payload"));
    if (!reply) {
        Log::Warn("a provisioning payload could not be refreshed, retrying against the one in hand",
                  "step", stale->Name, "attempts", stale->Attempts, "error", reply.error());
        return payload;
    }
    DataStructures::Provisioning fresh = ManagementServer::FromGRPC(reply->provisioning());
    // Compared after conversion, so both hashes are taken over the same type. Returning the old
    // payload leaves the hash unchanged, and ApplyProvisioning then remembers nothing new.
    if (provisioningPayloadHash(fresh) == provisioningPayloadHash(payload)) {
        Log::Info("the server rebuilt the provisioning payload and it is unchanged", "step",
                  stale->Name, "attempts", stale->Attempts);
        return payload;
    }
    Log::Warn("the provisioning payload was stale and has been rebuilt by the server", "step",
              stale->Name, "attempts", stale->Attempts, "last_error", stale->LastError,
              "pos_download_url", UploadURL::Shown(payload.PoSDownloadURL), "new_pos_download_url",
              UploadURL::Shown(fresh.PoSDownloadURL));
    return fresh;
}

// Marks the marker row done and reports it, outside the runner's own recording. A failed write is
// only logged, since there is no return value; AssertMarkerStepRecorded can make up for it later
// if the row is still running.
void Provisioning::RecordMarkerStep(const Context& ctx) {
    if (Error err = opts_.stateStore->MarkProvisioningStep(ctx, "marker")) {
        Log::Warn(
            "the marker step's completion could not be recorded before the state was "
            "published",
            "step", "marker", "error", err);
        return;
    }
    Log::Info("provisioning step complete", "step", "marker", "state", "done");
    reportProvisioningStep(ctx, "marker", "done", "", "");
}

// Closes a marker row left open when the marker was written but its completion was not recorded.
// The caller must already know that the marker exists: this is not checked here, and stepState is
// simply passed true.
void Provisioning::AssertMarkerStepRecorded(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/AssertMarkerStepRecorded");
    auto rows = opts_.stateStore->GetProvisioningSteps(ctx);
    if (!rows) return;
    for (const auto& r : *rows) {
        if (r.Name != "marker") continue;
        // Only a row that stepState calls running is repaired; in another state, such as done, it
        // is left as it is and no event is sent.
        if (stepState(true, r) != "running") return;
        Log::Warn("the marker is written and its own step was left running, recording it", "step",
                  r.Name, "started_at", r.StartedAt);
        RecordMarkerStep(ctx);
        return;
    }
}

}  // namespace Logic
