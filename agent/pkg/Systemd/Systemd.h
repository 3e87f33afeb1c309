// What the service manager, logind and the journal report, and the errors of
// the client that asks them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Systemd {

inline const Error kInvalidUnitName = Error::New("invalid systemd unit name");
inline const Error kInvalidUserName = Error::New("invalid user name");
inline const Error kInvalidSessionID = Error::New("invalid logind session id");
inline const Error kNoMatchingSession = Error::New("no matching logind session");
inline const Error kUnknownUnitState = Error::New("systemd did not name a unit state");
// Wrapped with the tool's failure: it failed, was killed at its limit, or its
// output was cut, so what it printed is no answer.
inline const Error kNoAnswer = Error::New("the service manager's tool gave no answer");

// The state of one unit as systemctl show prints it.
struct UnitStatus {
    std::string Unit;
    std::string ActiveState;  // empty when not reported
    std::string SubState;
    int64_t NRestarts = 0;
    Time ActiveEnterAt;  // UTC; zero when unknown
    bool Loaded = false;

    // A unit that systemd does not have loaded never counts as unhealthy.
    bool Healthy() const { return !Loaded || ActiveState == "active"; }
    bool operator==(const UnitStatus&) const = default;
};

// One logind session.
struct SessionInfo {
    std::string ID;
    std::string User;
    std::string Seat;
    std::string Type;
    std::string Class;
    std::string State;
    int VTNr = 0;
    bool Active = false;

    bool Graphical() const { return !ID.empty() && !Seat.empty() && Class == "user" && VTNr > 0; }
    bool operator==(const SessionInfo&) const = default;
};

}  // namespace Systemd
