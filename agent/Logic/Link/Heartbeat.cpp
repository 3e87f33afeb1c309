// The heartbeat loop, one heartbeat with the steps that follow it, and the
// renewal of the device token from a reply.
#include <cmath>
#include <limits>

#include "agent/Logic/Link/ServerLink.h"
#include "agent/Logic/Shared/Areas.h"
#include "agent/pkg/JWT/JWT.h"
#include "agent/pkg/ManagementServer/Converters.h"
#include "agent/pkg/ManagementServer/Errors.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

constexpr Duration kFailureInterval = 300 * kSecond;
constexpr int kFailuresBeforeBackoff = 3;
// The longest wait a reply can ask for; far beyond any sensible interval,
// it only keeps a hostile value from overflowing the clock arithmetic.
constexpr int64_t kMaxNextHeartbeatSeconds = 24 * 3600;

}  // namespace

void ServerLink::runHeartbeatLoop() {
    Duration interval = heartbeatEvery_;
    int failures = 0;
    while (!waitForHeartbeat(interval)) {
        // The stop cancels a heartbeat in flight.
        HeartbeatOutcome o = sendHeartbeat(runtime_.stopSignal().Ctx());
        if (!o.err) {
            interval = o.next;
            failures = 0;
            continue;
        }
        failures++;
        if (failures >= kFailuresBeforeBackoff) interval = kFailureInterval;
        Log::Debug("heartbeat failed", "error", o.err, "consecutive_failures", failures, "next_in",
                   interval);
    }
}

bool ServerLink::waitForHeartbeat(Duration d) {
    if (opts_.heartbeatWait) return opts_.heartbeatWait(d) == WakeUp::Reason::Stopped;
    return heartbeatNow_.Wait(runtime_.stopSignal(), d) == WakeUp::Reason::Stopped;
}

Error ServerLink::SendHeartbeat(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/SendHeartbeat");
    Error err = sendHeartbeat(ctx).err;
    span.RecordError(err);
    return err;
}

ServerProbe ServerLink::ProbeServer(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ProbeServer");
    HeartbeatOutcome o = sendHeartbeat(ctx, true);
    // The server answered: what failed after its answer is no word on it.
    if (o.answered) return {.asked = true};
    span.RecordError(o.err);
    return {.asked = o.called, .err = o.err};
}

HeartbeatOutcome ServerLink::sendHeartbeat(const Context& ctx, bool atHand) {
    auto fail = [this](Error err) { return HeartbeatOutcome{heartbeatEvery_, std::move(err)}; };
    areas_.configuration->ReconcileAptSources(ctx);
    areas_.configuration->ReconcileSSHKeys(ctx);
    auto record = heartbeatTelemetry(ctx, atHand);
    if (!record) return fail(record.error());

    auto [callCtx, cancel] = WithTimeout(ctx, opts_.heartbeatCallTimeout);
    auto reply =
        opts_.managementServer->Heartbeat(callCtx, ManagementServer::ToGRPC(record->telemetry));
    cancel();
    if (!reply) {
        HeartbeatOutcome o = fail(reply.error());
        o.called = true;
        if (ManagementServer::IdentityRejected(reply.error())) {
            Log::Warn("the server rejected this terminal's identity", "error", reply.error(),
                      "code", ManagementServer::CodeName(*ManagementServer::Code(reply.error())));
            o.answered = true;
        } else {
            telemetry_.MarkUnanswered(runtime_.now());
        }
        return o;
    }
    markBackendReachable();
    // Only now has the server seen this inventory; a heartbeat that failed
    // leaves the change to the next one.
    if (!record->inventoryHash.empty()) telemetry_.RememberInventory(record->inventoryHash);
    HeartbeatOutcome o = afterHeartbeat(ctx, *reply);
    o.called = o.answered = true;
    return o;
}

HeartbeatOutcome ServerLink::afterHeartbeat(const Context& ctx,
                                            const device::HeartbeatResponse& reply) {
    auto fail = [this](Error err) { return HeartbeatOutcome{heartbeatEvery_, std::move(err)}; };
    if (Error marker = opts_.stateStore->MarkHeartbeatOK(ctx)) {
        // The server may have retired the old token with this reply: the new
        // one is kept whatever became of the marker.
        Log::Warn("the heartbeat time could not be recorded", "error", marker);
        if (Error err = applyRenewedJWT(ctx, reply.device_jwt())) return fail(Join({marker, err}));
        return fail(marker);
    }
    // Not waited for: the next heartbeat is due whatever the package tools do.
    confirmation_.Start(ctx);
    if (Error err = areas_.updates->ReportGuardActivation(ctx))
        Log::Debug("the guard activation could not be reported yet, it stays on disk", "error",
                   err);
    if (Error err = applyRenewedJWT(ctx, reply.device_jwt())) return fail(err);
    if (reply.has_config()) {
        auto applied =
            areas_.configuration->ApplyConfig(ctx, ManagementServer::FromGRPC(reply.config()));
        if (!applied) return fail(applied.error());
    }
    if (Error err = areas_.remoteDesktop->CheckRustDeskDrift(ctx))
        Log::Warn("the rustdesk drift check did not complete", "error", err);
    Duration next = heartbeatEvery_;
    if (reply.next_heartbeat_in_s() > 0)
        next = std::min(reply.next_heartbeat_in_s(), kMaxNextHeartbeatSeconds) * kSecond;
    return {next, {}};
}

Error ServerLink::applyRenewedJWT(const Context& ctx, const std::string& token) {
    if (token.empty()) return {};
    auto changed = opts_.credentials->Replace(ctx, token);
    if (!changed) return changed.error();
    if (*changed) Log::Info("device JWT renewed", "expires_at", FormatRFC3339(JWTExpiry(token)));
    return {};
}

}  // namespace Logic
