// The link to the management server: the command channel, the heartbeat
// with its telemetry, single events, and the result queue that carries
// outcomes of actions taken on the terminal back to the server.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Telemetry.h"
#include "agent/Logic/Link/CommandChannel.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/DeviceCredentials.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/ScreenCastProbe.h"
#include "agent/Logic/Shared/SharedRead.h"
#include "agent/Logic/Shared/TelemetryCache.h"
#include "agent/Logic/Signals.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

struct Areas;

// What the link reaches; each outlives it.
struct ServerLinkAreas {
    // The reachability and the last readings, which other areas share.
    TelemetryCache& telemetry;
    // Every area, all built after the link: what the server's commands, the
    // heartbeat's telemetry and the steps after a heartbeat reach. Read only
    // once the tasks run.
    const Areas& areas;
};

// How long a status reader waits for a new telemetry collection once one
// has ended, before it takes the last.
inline constexpr Duration kTelemetryPatience = 300 * kMillisecond;
// How long a heartbeat waits for a new telemetry collection before it goes
// out with the last one: tools stalled up to their limits must not silence
// the terminal.
inline constexpr Duration kHeartbeatPatience = 5 * kSecond;

struct ServerLinkOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<ManagementServer::Client>> managementServer;
    // The device token's holder, which a renewal updates.
    Required<std::shared_ptr<DeviceCredentials>> credentials;
    Required<std::shared_ptr<Hardware::Reader>> hardware;
    Required<std::shared_ptr<Apt::Client>> apt;
    // None on a terminal without a session-bus probe.
    std::shared_ptr<ScreenCastProbe> screenCast;
    // The configured heartbeat interval; config::kDefaultHeartbeatSeconds when 0.
    int64_t heartbeatSeconds = 0;
    // The local API's port, reported with the telemetry.
    int64_t maintenancePort = 0;
    // The agent's own version text; the built-in one when empty.
    std::string agentVersion;
    // The Teleport node's host id, reported with the telemetry.
    std::string teleportHostUUIDPath;
    // The limit of one heartbeat call: a server that never answers must not
    // hold the loop.
    Duration heartbeatCallTimeout = 30 * kSecond;
    // How long a finished telemetry collection answers the status readers;
    // past it a status reader waits this long for a new one and otherwise
    // takes the last one (the record carries its collection time).
    Duration telemetryReuse = 2 * kSecond;
    Duration telemetryPatience = kTelemetryPatience;
    Duration heartbeatPatience = kHeartbeatPatience;
    // How long a status reader waits for a collection when none has ended
    // yet: longer than one tool cut at its 10 s limit. Past it, or when a
    // read was cut at its limit, the answer is "still collecting" and the
    // collection goes on for the next reader.
    Duration statusReadLimit = 15 * kSecond;
    // The heartbeat loop's wait, answering why it ended; the wake-up and the
    // stop signal when empty (tests see the intervals through it).
    std::function<WakeUp::Reason(Duration)> heartbeatWait;
    // The command channel's jitter source and flush period (tests).
    std::function<double()> random;
    Duration drainEvery = 5 * kSecond;
};

// The telemetry of one heartbeat and the hash of the inventory it reports.
struct HeartbeatTelemetry {
    DataStructures::Telemetry telemetry;
    // Remembered once the server accepted the heartbeat; empty when the
    // record carries no inventory.
    std::string inventoryHash;
};

// The interval until the next heartbeat, and what failed.
struct HeartbeatOutcome {
    Duration next;
    Error err;
    // The heartbeat call was made, and the server answered it (accepted it,
    // or refused this terminal's identity).
    bool called = false;
    bool answered = false;
};

class ServerLink : public LinkOperations {
  public:
    ServerLink(Runtime& runtime, ServerLinkAreas others, ServerLinkOptions opts);

    Error SendHeartbeat(const Context& ctx) override;
    ServerProbe ProbeServer(const Context& ctx) override;
    // The full record for the local API's status route: shared with the
    // collection in flight, or one that ended less than telemetryReuse ago;
    // only the very first read waits for a stalled collection.
    Result<DataStructures::Telemetry> CollectTelemetry(const Context& ctx) override;
    Result<std::string> AgentVersion(const Context& ctx) override;
    void InvalidateVersions() override { telemetry_.InvalidateVersions(); }
    // Whether the server answered in the last 300 s.
    bool BackendReachable() override { return telemetry_.Reachable(runtime_.now()); }
    bool BackendReachabilityKnown() override { return telemetry_.ReachabilityKnown(); }
    void NoteServerExchange(bool answered) override {
        if (answered)
            markBackendReachable();
        else
            telemetry_.MarkUnanswered(runtime_.now());
    }
    // Sends the next heartbeat at once; never blocks.
    void WakeHeartbeat() override { heartbeatNow_.Send(); }

    // One event to the server; a delivered one marks the server reachable.
    Error ReportEvent(const Context& ctx, std::string_view name,
                      const google::protobuf::Message* payload) override;

    // Queues the outcome of an action taken through the local API as a
    // result for the server.
    Error RecordLocalAction(const Context& ctx, const std::string& requestId,
                            const std::string& action, const Error& outcome) override;

    // A command that ran on after its handler: seen, and its result queued.
    Error FinishCommandLater(const Context& ctx, const std::string& requestId,
                             const google::protobuf::Message* result, const Error& err) override {
        return channel_.FinishCommandLater(ctx, requestId, result, err);
    }

  private:
    // The controller starts and stops the tasks; tests reach the steps below
    // through their peer.
    friend class Controller;
    friend struct ServerLinkTestPeer;

    // The heartbeat task: one heartbeat per interval or early wake-up.
    void runHeartbeatLoop();
    // Waits d, for a wake-up or for the stop; true only when stopping.
    bool waitForHeartbeat(Duration d);
    // One heartbeat with the steps that follow it; with atHand it carries
    // the telemetry at hand and waits for no collection.
    HeartbeatOutcome sendHeartbeat(const Context& ctx, bool atHand = false);
    // A new collection, waited for heartbeatPatience; past it, or when it
    // failed, the last one, or what is known without one.
    Result<HeartbeatTelemetry> heartbeatTelemetry(const Context& ctx, bool atHand = false);
    // The last collection, or when none has ended the record of what needs
    // no tool, its collection time zero and every list marked unread.
    DataStructures::Telemetry telemetryAtHand();
    // Ends a telemetry collection in flight and waits for it; for the stop,
    // before the areas that it reads go away.
    void StopTelemetry() {
        confirmation_.Join();
        collection_.Join();
    }

    // Cached readings.
    DataStructures::VersionReport versionReport(const Context& ctx);
    Hardware::SMARTReading smartReading(const Context& ctx);
    DataStructures::NetworkState networkState(const Context& ctx);
    std::optional<DataStructures::ScreenCastHealth> screenCastHealth(const Context& ctx);

    // Hands a token the server renewed to the device token's holder.
    Error applyRenewedJWT(const Context& ctx, const std::string& token);

    // The command-channel task: keeps the command stream open.
    void runCommandChannel() { channel_.runCommandChannel(); }
    CommandChannel& Channel() { return channel_; }

    // The server answered now.
    void markBackendReachable() { telemetry_.MarkReachable(runtime_.now()); }
    WakeUp& heartbeatNow() { return heartbeatNow_; }

    // The steps after the server accepted a heartbeat.
    HeartbeatOutcome afterHeartbeat(const Context& ctx, const device::HeartbeatResponse& reply);
    // Clears whole when a version could not be read.
    DataStructures::VersionReport readVersions(const Context& ctx, bool& whole);
    // One collection of the record, its reads side by side.
    Result<DataStructures::Telemetry> collectTelemetry(const Context& ctx);

    Runtime& runtime_;
    const Areas& areas_;
    ServerLinkOptions opts_;
    Duration heartbeatEvery_;
    Time startedAt_;
    WakeUp heartbeatNow_;
    TelemetryCache& telemetry_;
    CommandChannel channel_;
    // A heartbeat went out with an older record; logged once until a new one.
    std::atomic<bool> heartbeatBehind_{false};
    // Last, so that it ends before what its collection reads.
    SharedRead<DataStructures::Telemetry> collection_;
    // The self-update check after a good heartbeat: it reads the package
    // tools, so it runs beside the heartbeat loop, one at a time.
    SharedRead<bool> confirmation_;
};

// The Teleport host id: the file's contents trimmed, empty when unreadable.
std::string readTeleportHostUUID(const std::string& path);

}  // namespace Logic
