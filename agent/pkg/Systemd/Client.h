// Runner over the command-line tools: systemctl, systemd-run, loginctl and
// journalctl. Every name is checked before anything runs; every command is
// bounded by commandTimeout and the caller's context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/Systemd/Runner.h"
#include "base/Exec.h"

namespace Systemd {

class Client final : public Runner {
  public:
    explicit Client(Exec::Runner exec = Exec::DefaultRunner()) : exec_(std::move(exec)) {}

    // Plain program names, found on the search path. loginctl and journalctl
    // always run under their own names.
    std::string systemctlPath = "systemctl";
    std::string systemdRunPath = "systemd-run";
    Duration commandTimeout = kSecond * 30;

    Error ActivateSession(const Context& ctx, const std::string& id) override;
    Error DaemonReload(const Context& ctx) override;
    Error Disable(const Context& ctx, const std::string& unit) override;
    Error Enable(const Context& ctx, const std::string& unit) override;
    TextOutput FailedUnits(const Context& ctx) override;
    Result<SessionInfo> GraphicalSession(const Context& ctx, const std::string& user) override;
    Result<bool> IsActive(const Context& ctx, const std::string& unit) override;
    Result<bool> IsRunning(const Context& ctx, const std::string& unit) override;
    Result<std::vector<std::string>> Journal(const Context& ctx, const std::string& unit,
                                             int seconds, int lines) override;
    Result<std::vector<std::string>> JournalComm(const Context& ctx, const std::string& process,
                                                 int seconds, int lines) override;
    Error Mask(const Context& ctx, const std::string& unit) override;
    Error Poweroff(const Context& ctx) override;
    Error Reboot(const Context& ctx) override;
    Error ResetFailed(const Context& ctx, const std::string& unit) override;
    Error Restart(const Context& ctx, const std::string& unit) override;
    Error RestartUser(const Context& ctx, const std::string& user,
                      const std::string& unit) override;
    Error RunTransient(const Context& ctx, const std::string& unit,
                       const std::vector<std::string>& command) override;
    Result<UnitStatus> Show(const Context& ctx, const std::string& unit) override;
    Result<UnitStatus> ShowUser(const Context& ctx, const std::string& user,
                                const std::string& unit) override;
    Error Start(const Context& ctx, const std::string& unit) override;
    Error Stop(const Context& ctx, const std::string& unit) override;
    Error TerminateUser(const Context& ctx, const std::string& user) override;
    Error Unmask(const Context& ctx, const std::string& unit) override;

    // One session's properties; any failure of loginctl reads as
    // kNoMatchingSession.
    Result<SessionInfo> ShowSession(const Context& ctx, const std::string& id);

  private:
    struct Ran {
        std::string out;
        Error error;
        // The program ran and ended with a non-zero status or a signal.
        bool exitedBadly = false;
    };
    // Queries and configuration: C locale, standard output only, the tool's
    // error unchanged.
    Ran runInC(const Context& ctx, const std::string& program,
               const std::vector<std::string>& args) const;
    // Actions: inherited locale, standard output and error together, and an
    // error that names the command and carries its output.
    Ran run(const Context& ctx, const std::string& program,
            const std::vector<std::string>& args) const;
    Ran exec(const Context& ctx, Exec::Command cmd) const;
    Error unitVerb(const Context& ctx, const std::string& verb, const std::string& unit);
    Error unitConfig(const Context& ctx, const std::vector<std::string>& args,
                     const std::string& unit);
    Result<std::vector<std::string>> journal(const Context& ctx, std::vector<std::string> args,
                                             int seconds, int lines);
    Result<std::vector<std::string>> sessionIDs(const Context& ctx);

    Exec::Runner exec_;
};

std::unique_ptr<Client> New(Exec::Runner exec = Exec::DefaultRunner());

// systemctl's arguments after the program (and the user manager's options)
// that read a unit's status.
std::vector<std::string> showArguments(const std::string& unit);

}  // namespace Systemd
