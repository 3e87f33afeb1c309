/*
 * Builds the server link and puts the outcomes of local actions into the result queue. The
 * constructor gives the command channel the link's telemetry and wake-up, and wraps telemetry
 * collection and self-update confirmation as callbacks tied to the runtime's stop signal and
 * clock. A local outcome is only stored here; the channel holds the same state store and sends it
 * when it drains the queue.
 */
#include "agent/Logic/Link/ServerLink.h"

#include "agent/DataStructures/Store.h"
#include "agent/Logic/Shared/Areas.h"
#include "agent/pkg/config/config.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

// The heartbeat period is computed from the returned options, so 0 or -5 seconds becomes the
// default instead of an empty or negative period.
ServerLinkOptions withDefaults(ServerLinkOptions o) {
    if (o.heartbeatSeconds <= 0) o.heartbeatSeconds = config::kDefaultHeartbeatSeconds;
    if (o.agentVersion.empty()) o.agentVersion = config::AgentVersion();
    return o;
}

}  // namespace

ServerLink::ServerLink(Runtime& runtime, ServerLinkAreas others, ServerLinkOptions opts)
    : runtime_(runtime),
      areas_(others.areas),
      opts_(withDefaults(std::move(opts))),
      heartbeatEvery_(opts_.heartbeatSeconds * kSecond),
      startedAt_(runtime_.now()),
      telemetry_(others.telemetry),
      channel_(runtime_, telemetry_, heartbeatNow_, areas_,
               {.stateStore = opts_.stateStore,
                .managementServer = opts_.managementServer,
                .credentials = opts_.credentials,
                .random = opts_.random,
                .drainEvery = opts_.drainEvery}),
      collection_([this](const Context& ctx) { return collectTelemetry(ctx); },
                  opts_.telemetryReuse, runtime_.stopSignal(), runtime_.clock()),
      confirmation_(
          [this](const Context& ctx) -> Result<bool> {
              // The callback yields true or the error, never false.
              if (Error err = areas_.updates->ConfirmSelfUpdate(ctx)) {
                  Log::Warn("confirming the self-update handshake failed", "error", err);
                  return std::unexpected(err);
              }
              return true;
          },
          Duration(), runtime_.stopSignal(), runtime_.clock()) {}

// The returned error tells only whether queueing failed; a failed action that was stored returns
// none.
Error ServerLink::RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) {
    auto span = Trace::Start(ctx, "Logic/RecordLocalAction");
    // Without an id the server could not match the result to anything.
    if (requestId.empty()) return {};
    DataStructures::QueuedResult r;
    r.RequestId = requestId;
    r.Success = !outcome;
    // Action "restart" failing with "timeout" is stored as "restart: timeout", a success as plain
    // "restart".
    r.Message = outcome ? action + ": " + outcome.Text() : action;
    r.FinishedAt = runtime_.now();
    Error err = opts_.stateStore->EnqueueResult(ctx, r);
    span.RecordError(err);
    return err;
}

}  // namespace Logic
