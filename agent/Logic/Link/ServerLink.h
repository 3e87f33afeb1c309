// The link to the management server: the command channel, the heartbeat
// with its telemetry, and the result queue that carries outcomes of actions
// taken on the terminal back to the server.
#pragma once

#include <memory>
#include <string>

#include "agent/DB/StateStore.h"
#include "agent/Logic/Link/CommandChannel.h"
#include "agent/Logic/Link/CommandOperations.h"
#include "agent/Logic/Link/Telemetry.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Signals.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

struct ServerLinkOptions {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<ManagementServer::Client> managementServer;
    int64_t heartbeatSeconds = 0;
    // The local API's port, reported with the telemetry.
    int64_t maintenancePort = 0;
    // The command channel's jitter source and flush period (tests).
    std::function<double()> random;
    Duration drainEvery = 5 * kSecond;
};

class ServerLink {
  public:
    // ops: what the server's commands ask of the other areas.
    ServerLink(Runtime& runtime, CommandOperations& ops, ServerLinkOptions opts);

    // The heartbeat task: one heartbeat per interval or early wake-up.
    void runHeartbeatLoop();
    // The command-channel task: keeps the command stream open.
    void runCommandChannel() { channel_.runCommandChannel(); }
    CommandChannel& Channel() { return channel_; }

    // The server answered now; and whether it did in the last 300 s.
    void markBackendReachable() { telemetry_.MarkReachable(runtime_.now()); }
    bool backendReachable() { return telemetry_.Reachable(runtime_.now()); }
    // Sends the next heartbeat at once; never blocks.
    void WakeHeartbeat() { heartbeatNow_.Send(); }
    WakeUp& heartbeatNow() { return heartbeatNow_; }

    // Queues the outcome of an action taken through the local API as a
    // result for the server.
    Error RecordLocalAction(const Context& ctx, const std::string& requestId,
                            const std::string& action, const Error& outcome);

    TelemetryCache& Telemetry() { return telemetry_; }

  private:
    Runtime& runtime_;
    ServerLinkOptions opts_;
    WakeUp heartbeatNow_;
    TelemetryCache telemetry_;
    CommandChannel channel_;
};

}  // namespace Logic
