// The agent's only way to the service manager, logind and the journal.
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

// A tool's output together with the error of its run (the output is kept on
// failure too).
struct TextOutput {
    std::string text;
    Error error;
};

class Runner {
  public:
    virtual ~Runner() = default;

    virtual Error ActivateSession(const Context& ctx, const std::string& id) = 0;
    virtual Error DaemonReload(const Context& ctx) = 0;
    virtual Error Disable(const Context& ctx, const std::string& unit) = 0;
    virtual Error Enable(const Context& ctx, const std::string& unit) = 0;
    virtual TextOutput FailedUnits(const Context& ctx) = 0;
    // The user's active graphical session, else the first graphical one.
    virtual Result<SessionInfo> GraphicalSession(const Context& ctx, const std::string& user) = 0;
    // A non-zero exit status is the answer false, not an error.
    virtual Result<bool> IsActive(const Context& ctx, const std::string& unit) = 0;
    // Judges the printed state whatever the exit status.
    virtual Result<bool> IsRunning(const Context& ctx, const std::string& unit) = 0;
    // Non-blank lines; unit may be empty (whole journal); seconds and lines
    // of 0 or less leave that bound out.
    virtual Result<std::vector<std::string>> Journal(const Context& ctx, const std::string& unit,
                                                     int seconds, int lines) = 0;
    virtual Result<std::vector<std::string>> JournalComm(const Context& ctx,
                                                         const std::string& process, int seconds,
                                                         int lines) = 0;
    virtual Error Mask(const Context& ctx, const std::string& unit) = 0;
    virtual Error Poweroff(const Context& ctx) = 0;
    virtual Error Reboot(const Context& ctx) = 0;
    virtual Error ResetFailed(const Context& ctx, const std::string& unit) = 0;
    virtual Error Restart(const Context& ctx, const std::string& unit) = 0;
    virtual Error RestartUser(const Context& ctx, const std::string& user,
                              const std::string& unit) = 0;
    // Queues a transient oneshot service and returns without waiting for it.
    virtual Error RunTransient(const Context& ctx, const std::string& unit,
                               const std::vector<std::string>& command) = 0;
    virtual Result<UnitStatus> Show(const Context& ctx, const std::string& unit) = 0;
    // A user manager that cannot be asked reads as an inactive, dead unit.
    virtual Result<UnitStatus> ShowUser(const Context& ctx, const std::string& user,
                                        const std::string& unit) = 0;
    virtual Error Start(const Context& ctx, const std::string& unit) = 0;
    virtual Error Stop(const Context& ctx, const std::string& unit) = 0;
    virtual Error TerminateUser(const Context& ctx, const std::string& user) = 0;
    virtual Error Unmask(const Context& ctx, const std::string& unit) = 0;
};

}  // namespace Systemd
