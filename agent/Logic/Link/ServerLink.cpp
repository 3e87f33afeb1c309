#include "agent/Logic/Link/ServerLink.h"

#include "base/Trace.h"

namespace Logic {

ServerLink::ServerLink(Runtime& runtime, CommandOperations& ops, ServerLinkOptions opts)
    : runtime_(runtime),
      opts_(std::move(opts)),
      channel_(runtime_, telemetry_, heartbeatNow_, ops,
               {.stateStore = opts_.stateStore,
                .managementServer = opts_.managementServer,
                .random = opts_.random,
                .drainEvery = opts_.drainEvery}) {}

void ServerLink::runHeartbeatLoop() {
    Duration every = std::max<int64_t>(opts_.heartbeatSeconds, 1) * kSecond;
    while (heartbeatNow_.Wait(runtime_.stopSignal(), every) != WakeUp::Reason::Stopped) {
    }
}

Error ServerLink::RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) {
    auto span = Trace::Start(ctx, "Logic/RecordLocalAction");
    // Without an id the server could not match the result to anything.
    if (requestId.empty()) return {};
    DataStructures::QueuedResult r;
    r.RequestId = requestId;
    r.Success = !outcome;
    r.Message = outcome ? action + ": " + outcome.Text() : action;
    r.FinishedAt = runtime_.now();
    Error err = opts_.stateStore->EnqueueResult(ctx, r);
    span.RecordError(err);
    return err;
}

}  // namespace Logic
