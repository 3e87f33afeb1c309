#include "agent/pkg/Systemd/Client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/pkg/Systemd/Parse.h"
#include "base/Format.h"

namespace Systemd {

std::unique_ptr<Client> New(Exec::Runner exec) { return std::make_unique<Client>(std::move(exec)); }

std::vector<std::string> showArguments(const std::string& unit) {
    return {"show",     "-p", "LoadState", "-p", "ActiveState",          "-p",
            "SubState", "-p", "NRestarts", "-p", "ActiveEnterTimestamp", unit};
}

Client::Ran Client::exec(const Context& ctx, Exec::Command cmd) const {
    cmd.timeout = commandTimeout;
    // A whole journal must not take the agent's memory with it.
    cmd.maxOutput = 32 << 20;
    Exec::Output o = exec_(ctx, cmd);
    Ran r;
    r.out = std::move(o.out);
    r.error = o.error;
    r.exitedBadly = o.error && (o.exitCode > 0 || o.signal != 0);
    return r;
}

Client::Ran Client::runInC(const Context& ctx, const std::string& program,
                           const std::vector<std::string>& args) const {
    Exec::Command cmd;
    cmd.argv.push_back(program);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // Replaces any inherited locale entries: a duplicate would leave the
    // first one in force and the tools would print localised text.
    cmd.env = Exec::CLocale();
    cmd.captureStderr = false;
    return exec(ctx, std::move(cmd));
}

Client::Ran Client::run(const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args) const {
    Exec::Command cmd;
    cmd.argv.push_back(program);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.mergeOutput = true;
    Ran r = exec(ctx, std::move(cmd));
    if (r.error)
        r.error = Errorf("{} {}: {}: {}", program, fmt::join(args, " "), r.error, TrimSpace(r.out));
    return r;
}

Error Client::unitVerb(const Context& ctx, const std::string& verb, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return err;
    return run(ctx, systemctlPath, {verb, unit}).error;
}

Error Client::unitConfig(const Context& ctx, const std::vector<std::string>& args,
                         const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return err;
    std::vector<std::string> a = args;
    a.push_back(unit);
    return runInC(ctx, systemctlPath, a).error;
}

Error Client::ActivateSession(const Context& ctx, const std::string& id) {
    if (auto err = ValidateSessionID(id)) return err;
    return runInC(ctx, "loginctl", {"activate", id}).error;
}

Error Client::DaemonReload(const Context& ctx) {
    return runInC(ctx, systemctlPath, {"daemon-reload"}).error;
}

Error Client::Disable(const Context& ctx, const std::string& unit) {
    return unitConfig(ctx, {"disable", "--now"}, unit);
}

Error Client::Enable(const Context& ctx, const std::string& unit) {
    return unitConfig(ctx, {"enable", "--now"}, unit);
}

Error Client::Mask(const Context& ctx, const std::string& unit) {
    return unitConfig(ctx, {"mask", "--now"}, unit);
}

Error Client::Unmask(const Context& ctx, const std::string& unit) {
    return unitConfig(ctx, {"unmask"}, unit);
}

TextOutput Client::FailedUnits(const Context& ctx) {
    Ran r = runInC(ctx, systemctlPath, {"list-units", "--failed", "--no-pager", "--no-legend"});
    return {std::move(r.out), r.error};
}

Result<std::vector<std::string>> Client::sessionIDs(const Context& ctx) {
    Ran r = runInC(ctx, "loginctl", {"list-sessions", "--no-legend", "--no-pager"});
    if (r.error) return std::unexpected(r.error);
    return parseSessionIDs(r.out);
}

Result<SessionInfo> Client::ShowSession(const Context& ctx, const std::string& id) {
    if (auto err = ValidateSessionID(id)) return std::unexpected(err);
    Ran r = runInC(ctx, "loginctl",
                   {"show-session", id, "-p", "Id", "-p", "Name", "-p", "Seat", "-p", "Type", "-p",
                    "Class", "-p", "State", "-p", "VTNr", "-p", "Active"});
    if (r.error) return std::unexpected(kNoMatchingSession);
    return parseSessionInfo(id, r.out);
}

Result<SessionInfo> Client::GraphicalSession(const Context& ctx, const std::string& user) {
    if (auto err = ValidateUser(user)) return std::unexpected(err);
    auto ids = sessionIDs(ctx);
    if (!ids) return std::unexpected(ids.error());
    std::optional<SessionInfo> first;
    for (const auto& id : *ids) {
        auto s = ShowSession(ctx, id);
        if (!s || s->User != user || !s->Graphical()) continue;
        if (s->Active) return *s;
        if (!first) first = *s;
    }
    if (first) return *first;
    return std::unexpected(kNoMatchingSession);
}

Result<bool> Client::IsActive(const Context& ctx, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    Ran r = run(ctx, systemctlPath, {"is-active", unit});
    if (r.exitedBadly) return false;
    if (r.error) return std::unexpected(r.error);
    return TrimSpace(r.out) == "active";
}

Result<bool> Client::IsRunning(const Context& ctx, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    // is-active exits non-zero for every state but active: only the printed
    // state tells running from not running.
    Ran r = run(ctx, systemctlPath, {"is-active", unit});
    return classifyUnitState(r.out);
}

Result<std::vector<std::string>> Client::journal(const Context& ctx, std::vector<std::string> args,
                                                 int seconds, int lines) {
    if (seconds > 0) {
        args.push_back("--since");
        args.push_back(fmt::format("-{}s", seconds));
    }
    if (lines > 0) {
        args.push_back("-n");
        args.push_back(std::to_string(lines));
    }
    Ran r = runInC(ctx, "journalctl", args);
    if (r.error) return std::unexpected(r.error);
    return splitNonEmpty(r.out);
}

Result<std::vector<std::string>> Client::Journal(const Context& ctx, const std::string& unit,
                                                 int seconds, int lines) {
    std::vector<std::string> args = {"--no-pager", "--output=short-iso"};
    if (!unit.empty()) {
        if (auto err = ValidateUnit(unit)) return std::unexpected(err);
        args.push_back("-u");
        args.push_back(unit);
    }
    return journal(ctx, std::move(args), seconds, lines);
}

Result<std::vector<std::string>> Client::JournalComm(const Context& ctx, const std::string& process,
                                                     int seconds, int lines) {
    if (auto err = ValidateProcessName(process)) return std::unexpected(err);
    return journal(ctx, {"--no-pager", "--output=short-iso", "_COMM=" + process}, seconds, lines);
}

Error Client::Poweroff(const Context& ctx) {
    return runInC(ctx, systemctlPath, {"poweroff"}).error;
}

Error Client::Reboot(const Context& ctx) { return run(ctx, systemctlPath, {"reboot"}).error; }

Error Client::ResetFailed(const Context& ctx, const std::string& unit) {
    return unitVerb(ctx, "reset-failed", unit);
}

Error Client::Restart(const Context& ctx, const std::string& unit) {
    return unitVerb(ctx, "restart", unit);
}

Error Client::Start(const Context& ctx, const std::string& unit) {
    return unitVerb(ctx, "start", unit);
}

Error Client::Stop(const Context& ctx, const std::string& unit) {
    return unitVerb(ctx, "stop", unit);
}

Error Client::RestartUser(const Context& ctx, const std::string& user, const std::string& unit) {
    if (auto err = ValidateUser(user)) return err;
    if (auto err = ValidateUnit(unit)) return err;
    return runInC(ctx, systemctlPath, {"--user", "-M", user + "@", "restart", unit}).error;
}

Error Client::RunTransient(const Context& ctx, const std::string& unit,
                           const std::vector<std::string>& command) {
    if (auto err = ValidateUnit(unit)) return err;
    if (command.empty()) return kInvalidUnitName;
    std::vector<std::string> args = {"--unit=" + unit, "--collect", "--no-block",
                                     "--property=Type=oneshot",
                                     "--setenv=DEBIAN_FRONTEND=noninteractive"};
    args.insert(args.end(), command.begin(), command.end());
    return run(ctx, systemdRunPath, args).error;
}

Result<UnitStatus> Client::Show(const Context& ctx, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    Ran r = runInC(ctx, systemctlPath, showArguments(unit));
    if (r.error) return std::unexpected(r.error);
    return parseUnitStatus(unit, r.out);
}

Result<UnitStatus> Client::ShowUser(const Context& ctx, const std::string& user,
                                    const std::string& unit) {
    if (auto err = ValidateUser(user)) return std::unexpected(err);
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    std::vector<std::string> args = {"--user", "-M", user + "@"};
    for (auto& a : showArguments(unit)) args.push_back(std::move(a));
    Ran r = runInC(ctx, systemctlPath, args);
    // No user manager (no session yet, or it is going away) is the normal
    // case before the till user logs in: an inactive unit, not an error.
    if (r.error) {
        UnitStatus st;
        st.Unit = unit;
        st.ActiveState = "inactive";
        st.SubState = "dead";
        return st;
    }
    return parseUnitStatus(unit, r.out);
}

Error Client::TerminateUser(const Context& ctx, const std::string& user) {
    if (auto err = ValidateUser(user)) return err;
    return runInC(ctx, "loginctl", {"terminate-user", user}).error;
}

}  // namespace Systemd
