// The agent's only way to the service manager, logind and the journal, over
// their command-line tools: systemctl, systemd-run, loginctl and journalctl.
// Every name is checked before anything runs; every command is bounded by
// commandTimeout and the caller's context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/Systemd/Systemd.h"
#include "base/Exec.h"
#include "base/Partial.h"

namespace Systemd {

class Client {
  public:
    struct Options {
        Exec::Runner runner = Exec::DefaultRunner();
        // Plain program names, found on the search path. loginctl and
        // journalctl always run under their own names.
        std::string systemctlPath = "systemctl";
        std::string systemdRunPath = "systemd-run";
        Duration commandTimeout = kSecond * 30;
    };
    explicit Client(Options o);

    Error ActivateSession(const Context& ctx, const std::string& id);
    Error DaemonReload(const Context& ctx);
    Error Disable(const Context& ctx, const std::string& unit);
    Error Enable(const Context& ctx, const std::string& unit);
    // The listing is kept as printed, even when systemctl fails.
    Partial<std::string> FailedUnits(const Context& ctx);
    // The user's active graphical session, else the first graphical one.
    Result<SessionInfo> GraphicalSession(const Context& ctx, const std::string& user);
    // A unit state printed by a tool that ran to its end is the answer (exit
    // status 3 with "inactive" is false); anything else is kNoAnswer.
    Result<bool> IsActive(const Context& ctx, const std::string& unit);
    // True only for "enabled" (a unit enabled for this boot alone is not);
    // false for a printed state or a unit file systemd says is missing;
    // anything else is kNoAnswer.
    Result<bool> IsEnabled(const Context& ctx, const std::string& unit);
    // True for "active", "activating" and "reloading"; judges the printed
    // state whatever the exit status, but not that of a killed or cut run.
    Result<bool> IsRunning(const Context& ctx, const std::string& unit);
    // Whether a job for the unit waits in the manager's queue: a unit
    // started with --no-block reads "inactive" until its start job runs.
    // An answer without the Job property is kNoAnswer.
    Result<bool> JobQueued(const Context& ctx, const std::string& unit);
    // Non-blank lines; unit may be empty (whole journal); seconds and lines
    // of 0 or less leave that bound out.
    Result<std::vector<std::string>> Journal(const Context& ctx, const std::string& unit,
                                             int seconds, int lines);
    Result<std::vector<std::string>> JournalComm(const Context& ctx, const std::string& process,
                                                 int seconds, int lines);
    // As Journal and JournalComm, with the lines joined by line feeds (no
    // final one) written to fd as they arrive instead of held in memory, at
    // most kJournalFileBytes of journalctl's output; answers the bytes
    // written.
    Result<int64_t> JournalTo(const Context& ctx, const std::string& unit, int seconds, int lines,
                              int fd);
    Result<int64_t> JournalCommTo(const Context& ctx, const std::string& process, int seconds,
                                  int lines, int fd);
    Error Mask(const Context& ctx, const std::string& unit);
    Error Poweroff(const Context& ctx);
    Error Reboot(const Context& ctx);
    Error ResetFailed(const Context& ctx, const std::string& unit);
    Error Restart(const Context& ctx, const std::string& unit);
    Error RestartUser(const Context& ctx, const std::string& user, const std::string& unit);
    // Queues a transient oneshot service and returns without waiting for it.
    Error RunTransient(const Context& ctx, const std::string& unit,
                       const std::vector<std::string>& command);
    Result<UnitStatus> Show(const Context& ctx, const std::string& unit);
    // A user manager that systemctl says is not running (the till user is
    // not logged in) reads as an inactive, dead unit; any other failure is
    // kNoAnswer.
    Result<UnitStatus> ShowUser(const Context& ctx, const std::string& user,
                                const std::string& unit);
    Error Start(const Context& ctx, const std::string& unit);
    Error Stop(const Context& ctx, const std::string& unit);
    Error TerminateUser(const Context& ctx, const std::string& user);
    Error Unmask(const Context& ctx, const std::string& unit);

    // One session's properties; a session loginctl says it does not know
    // reads as kNoMatchingSession, any other failure is kNoAnswer.
    Result<SessionInfo> ShowSession(const Context& ctx, const std::string& id);

  private:
    // Queries and configuration: C locale, standard output only, the tool's
    // error unchanged.
    Exec::Output runInC(const Context& ctx, std::vector<std::string> argv) const;
    // Actions: inherited locale, standard output and error together, and an
    // error that names the command and carries its output.
    Exec::Output run(const Context& ctx, std::vector<std::string> argv) const;
    Error unitVerb(const Context& ctx, const std::string& verb, const std::string& unit);
    Error unitConfig(const Context& ctx, const std::vector<std::string>& args,
                     const std::string& unit);
    Result<std::vector<std::string>> journal(const Context& ctx, std::vector<std::string> args,
                                             int seconds, int lines);
    Result<int64_t> journalTo(const Context& ctx, std::vector<std::string> args, int seconds,
                              int lines, int fd);
    Result<std::vector<std::string>> sessionIDs(const Context& ctx);

    Options o_;
    Exec::ToolRule query_, action_, journal_;
};

// What a journal read into memory keeps: its newest lines; at most ten
// thousand are asked for.
inline constexpr size_t kJournalBytes = 2 << 20;
// What one journal extract written to a file takes of journalctl's output.
inline constexpr size_t kJournalFileBytes = 32 << 20;
// An extract that could not be written to its file: the writer's failure, not
// the journal's.
inline const Error kExtractNotWritten = Error::New("the journal extract could not be written");

// systemctl's arguments after the program (and the user manager's options)
// that read a unit's status.
std::vector<std::string> showArguments(const std::string& unit);

}  // namespace Systemd
