// The server link with what its tests drive beside its interface: the
// heartbeat and its steps, the readings. The statics reach a link the
// controller built.
#pragma once

#include "agent/Logic/Link/ServerLink.h"

namespace Logic {

struct ServerLinkTestPeer : ServerLink {
    using ServerLink::heartbeatTelemetry;
    using ServerLink::runHeartbeatLoop;
    using ServerLink::screenCastHealth;
    using ServerLink::sendHeartbeat;
    using ServerLink::ServerLink;
    using ServerLink::smartReading;
    using ServerLink::versionReport;

    static WakeUp& heartbeatWakeUp(ServerLink& link) { return link.heartbeatNow_; }
    static CommandChannel& channel(ServerLink& link) { return link.channel_; }
};

}  // namespace Logic
