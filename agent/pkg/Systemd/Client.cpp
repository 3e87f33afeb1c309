#include "agent/pkg/Systemd/Client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/pkg/Systemd/Parse.h"
#include "base/Format.h"

namespace Systemd {

Client::Client(Options o)
    : o_(std::move(o)),
      // Properties and listings are kilobytes; of an action only the state it
      // prints or an error's tail is read.
      query_{.cLocale = true, .timeout = o_.commandTimeout, .maxOutput = 256 << 10},
      action_{.cLocale = false,
              .timeout = o_.commandTimeout,
              .mergeOutput = true,
              .maxOutput = 64 << 10,
              .keepTail = true},
      // A whole journal must not take the agent's memory with it: the newest
      // lines are what a reader wants.
      journal_{.cLocale = true,
               .timeout = o_.commandTimeout,
               .maxOutput = kJournalBytes,
               .keepTail = true} {}

std::vector<std::string> showArguments(const std::string& unit) {
    return {"show",     "-p", "LoadState", "-p", "ActiveState",          "-p",
            "SubState", "-p", "NRestarts", "-p", "ActiveEnterTimestamp", unit};
}

Exec::Output Client::runInC(const Context& ctx, std::vector<std::string> argv) const {
    return o_.runner(ctx, Exec::Tool(query_, std::move(argv)));
}

Exec::Output Client::run(const Context& ctx, std::vector<std::string> argv) const {
    Exec::Command cmd = Exec::Tool(action_, std::move(argv));
    Exec::Output out = o_.runner(ctx, cmd);
    out.error = Exec::Failure(cmd, out);
    return out;
}

Error Client::unitVerb(const Context& ctx, const std::string& verb, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return err;
    return run(ctx, {o_.systemctlPath, verb, unit}).error;
}

Error Client::unitConfig(const Context& ctx, const std::vector<std::string>& args,
                         const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return err;
    std::vector<std::string> argv = {o_.systemctlPath};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(unit);
    return runInC(ctx, std::move(argv)).error;
}

Error Client::ActivateSession(const Context& ctx, const std::string& id) {
    if (auto err = ValidateSessionID(id)) return err;
    return runInC(ctx, {"loginctl", "activate", id}).error;
}

Error Client::DaemonReload(const Context& ctx) {
    return runInC(ctx, {o_.systemctlPath, "daemon-reload"}).error;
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

Partial<std::string> Client::FailedUnits(const Context& ctx) {
    Exec::Output r =
        runInC(ctx, {o_.systemctlPath, "list-units", "--failed", "--no-pager", "--no-legend"});
    return {std::move(r.out), r.error};
}

Result<std::vector<std::string>> Client::sessionIDs(const Context& ctx) {
    Exec::Output r = runInC(ctx, {"loginctl", "list-sessions", "--no-legend", "--no-pager"});
    if (r.error) return std::unexpected(r.error);
    return parseSessionIDs(r.out);
}

namespace {

// Why a run's output is no answer: killed at its limit or by the caller, not
// started, refused by the output budget, or cut at its cap. Empty when the
// tool ran to its own end and all it printed was kept.
Error noAnswer(const Exec::Command& cmd, const Exec::Output& r) {
    bool ended = r.exitCode >= 0 && !r.timedOut && r.signal == 0;
    bool whole = !Is(r.error, Exec::kOutputOverBudget) &&
                 (cmd.maxOutput == 0 || std::max(r.out.size(), r.err.size()) < cmd.maxOutput);
    if (ended && whole) return {};
    if (r.error) return Errorf("{}: {}", kNoAnswer, Exec::Failure(cmd, r));
    return Errorf("{}: {}: the output reached its cap of {} bytes", kNoAnswer, cmd.argv.front(),
                  cmd.maxOutput);
}

// The tool's failure as no answer.
Error failedRead(const Exec::Command& cmd, const Exec::Output& r) {
    if (Error why = noAnswer(cmd, r)) return why;
    return Errorf("{}: {}", kNoAnswer, Exec::Failure(cmd, r));
}

// What systemctl says when the manager it was pointed at is not there (no
// bus socket, or nothing listening on it): for a user manager, the user is
// not logged in.
bool managerAbsent(std::string_view err) {
    for (const std::string& raw : Split(err, "\n")) {
        std::string line = TrimSpace(raw);
        bool connect = line.starts_with("Failed to connect to") ||
                       line.starts_with("Failed to get D-Bus connection");
        if (!connect) continue;
        for (std::string_view why :
             {"No such file or directory", "Connection refused", "No medium found", "Host is down"})
            if (line.ends_with(why)) return true;
    }
    return false;
}

// One word systemctl prints for a unit's active state, alone on its line.
bool activeStateWord(std::string_view s) {
    for (std::string_view w : {"active", "reloading", "inactive", "failed", "activating",
                               "deactivating", "maintenance", "refreshing"})
        if (s == w) return true;
    return false;
}

// systemctl prints every property asked for, of any unit name (one that does
// not exist is "not-found" and "inactive"): an answer without the unit's state
// is no reading.
Result<UnitStatus> unitStatusIn(const Exec::Command& cmd, const std::string& unit,
                                std::string_view out) {
    UnitStatus st = parseUnitStatus(unit, out);
    if (!activeStateWord(st.ActiveState))
        return std::unexpected(
            Errorf("{}: {}: its answer holds no unit state", kNoAnswer, cmd.argv.front()));
    return st;
}

bool enabledStateWord(std::string_view s) {
    for (std::string_view w : {"enabled", "enabled-runtime", "linked", "linked-runtime", "alias",
                               "masked", "masked-runtime", "static", "indirect", "disabled",
                               "generated", "transient", "bad", "not-found"})
        if (s == w) return true;
    return false;
}

}  // namespace

Result<SessionInfo> Client::ShowSession(const Context& ctx, const std::string& id) {
    if (auto err = ValidateSessionID(id)) return std::unexpected(err);
    Exec::Command cmd = Exec::Tool(
        query_, {"loginctl", "show-session", id, "-p", "Id", "-p", "Name", "-p", "Seat", "-p",
                 "Type", "-p", "Class", "-p", "State", "-p", "VTNr", "-p", "Active"});
    // logind's own refusal is on standard error.
    cmd.captureStderr = true;
    Exec::Output r = o_.runner(ctx, cmd);
    if (!r.error) {
        SessionInfo s = parseSessionInfo(id, r.out);
        // loginctl prints every property asked for: without the owner and
        // the state it gave no reading.
        if (s.User.empty() || s.State.empty())
            return std::unexpected(
                Errorf("{}: loginctl: its answer holds no session state", kNoAnswer));
        return s;
    }
    if (!noAnswer(cmd, r) && r.exitCode > 0 && r.err.find("No session") != std::string::npos)
        return std::unexpected(kNoMatchingSession);
    return std::unexpected(failedRead(cmd, r));
}

Result<SessionInfo> Client::GraphicalSession(const Context& ctx, const std::string& user) {
    if (auto err = ValidateUser(user)) return std::unexpected(err);
    auto ids = sessionIDs(ctx);
    if (!ids) return std::unexpected(ids.error());
    std::optional<SessionInfo> first;
    Error unread;
    for (const auto& id : *ids) {
        auto s = ShowSession(ctx, id);
        if (!s) {
            // One that ended since the listing is gone; one that could not be
            // read may be the till's.
            if (!Is(s.error(), kNoMatchingSession) && !unread) unread = s.error();
            continue;
        }
        if (s->User != user || !s->Graphical()) continue;
        if (s->Active) return *s;
        if (!first) first = *s;
    }
    if (first) return *first;
    if (unread) return std::unexpected(unread);
    return std::unexpected(kNoMatchingSession);
}

Result<bool> Client::IsActive(const Context& ctx, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    // is-active exits 3 for every state but active: the printed state is the
    // answer, and a run that printed none gave no answer.
    Exec::Command cmd = Exec::Tool(action_, {o_.systemctlPath, "is-active", unit});
    Exec::Output r = o_.runner(ctx, cmd);
    std::string state = TrimSpace(r.out);
    if (noAnswer(cmd, r) || !activeStateWord(state)) return std::unexpected(failedRead(cmd, r));
    return state == "active";
}

Result<bool> Client::IsEnabled(const Context& ctx, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    Exec::Command cmd = Exec::Tool(query_, {o_.systemctlPath, "is-enabled", unit});
    cmd.captureStderr = true;
    Exec::Output r = o_.runner(ctx, cmd);
    std::string state = TrimSpace(r.out);
    if (!noAnswer(cmd, r)) {
        if (enabledStateWord(state)) return state == "enabled";
        // Older systemctl says only on standard error that the unit file is
        // missing.
        if (r.exitCode > 0 && state.empty() &&
            r.err.find("No such file or directory") != std::string::npos)
            return false;
    }
    return std::unexpected(failedRead(cmd, r));
}

Result<bool> Client::IsRunning(const Context& ctx, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    // is-active exits non-zero for every state but active: only the printed
    // state tells running from not running.
    Exec::Command cmd = Exec::Tool(action_, {o_.systemctlPath, "is-active", unit});
    Exec::Output r = o_.runner(ctx, cmd);
    // What a killed or cut run printed is no state, whatever it says; one
    // that never started printed nothing.
    bool started = r.exitCode >= 0 || r.timedOut || r.signal != 0;
    if (Error why = noAnswer(cmd, r); why && started)
        return std::unexpected(Errorf("{}: {}: {}", kUnknownUnitState, Quote(""), why));
    return classifyUnitState(r.out);
}

Result<bool> Client::JobQueued(const Context& ctx, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    Exec::Command cmd = Exec::Tool(query_, {o_.systemctlPath, "show", "-p", "Job", unit});
    Exec::Output r = o_.runner(ctx, cmd);
    if (r.error) return std::unexpected(r.error);
    if (Error cut = noAnswer(cmd, r)) return std::unexpected(cut);
    return parseJobQueued(r.out);
}

namespace {

std::vector<std::string> journalArguments(std::vector<std::string> args, int seconds, int lines) {
    if (seconds > 0) {
        args.push_back("--since");
        args.push_back(fmt::format("-{}s", seconds));
    }
    if (lines > 0) {
        args.push_back("-n");
        args.push_back(std::to_string(lines));
    }
    args.insert(args.begin(), "journalctl");
    return args;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The newest n non-blank lines of text: journalctl prints at most the lines
// it was asked for, and a longer answer is cut before any copy of its lines.
std::string_view newestLines(std::string_view text, int n) {
    size_t end = text.size();
    while (end > 0 && n > 0) {
        size_t start = text.rfind('\n', end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        if (std::any_of(text.begin() + ptrdiff_t(start), text.begin() + ptrdiff_t(end),
                        [](char c) { return c != '\n' && !blank(c); }))
            n--;
        if (n == 0 || start == 0) return text.substr(start);
        end = start - 1;
    }
    return text.substr(end);
}

// Writes the non-blank lines of a stream to a file, joined by line feeds, as
// the pieces arrive; only the white space that opens a line waits, and only
// up to kHeldSpace.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}

    void Add(std::string_view chunk) {
        std::string out;
        for (char c : chunk) {
            if (c == '\n') {
                if (inLine_) wrote_ = true;
                inLine_ = false;
                held_.clear();
                continue;
            }
            if (!inLine_ && blank(c) && held_.size() < kHeldSpace) {
                held_ += c;
                continue;
            }
            if (!inLine_) {
                if (wrote_) out += '\n';
                out += held_;
                held_.clear();
                inLine_ = true;
            }
            out += c;
        }
        put(out);
    }

    Result<int64_t> Done() const {
        if (err_) return std::unexpected(err_);
        return bytes_;
    }

  private:
    static constexpr size_t kHeldSpace = 64 << 10;

    void put(std::string_view s) {
        while (!err_ && !s.empty()) {
            ssize_t w = ::write(fd_, s.data(), s.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err_ = Error::FromErrno(w < 0 ? errno : EIO, "writing the journal extract");
                return;
            }
            bytes_ += w;
            s.remove_prefix(size_t(w));
        }
    }

    int fd_;
    std::string held_;
    bool inLine_ = false, wrote_ = false;
    int64_t bytes_ = 0;
    Error err_;
};

}  // namespace

Result<std::vector<std::string>> Client::journal(const Context& ctx, std::vector<std::string> args,
                                                 int seconds, int lines) {
    Exec::Output r =
        o_.runner(ctx, Exec::Tool(journal_, journalArguments(std::move(args), seconds, lines)));
    if (r.error) return std::unexpected(r.error);
    // Cut to its newest bytes: the first line is a piece of one.
    if (r.out.size() >= kJournalBytes) r.out.erase(0, std::min(r.out.size(), r.out.find('\n')));
    return splitNonEmpty(lines > 0 ? newestLines(r.out, lines) : std::string_view(r.out));
}

Result<int64_t> Client::journalTo(const Context& ctx, std::vector<std::string> args, int seconds,
                                  int lines, int fd) {
    LineWriter lw(fd);
    Exec::Command cmd =
        Exec::Tool({.cLocale = true, .timeout = o_.commandTimeout, .maxOutput = kJournalFileBytes},
                   journalArguments(std::move(args), seconds, lines));
    cmd.outputSink = [&lw](std::string_view chunk) { lw.Add(chunk); };
    Exec::Output r = o_.runner(ctx, cmd);
    // A write of our own that failed (a full disk) is no quiet journal,
    // whatever the tool did meanwhile.
    auto written = lw.Done();
    if (!written)
        return std::unexpected(
            Error::Make(written.error().Text(), {kExtractNotWritten, written.error()}));
    if (r.error) return std::unexpected(r.error);
    return written;
}

Result<int64_t> Client::JournalTo(const Context& ctx, const std::string& unit, int seconds,
                                  int lines, int fd) {
    std::vector<std::string> args = {"--no-pager", "--output=short-iso"};
    if (!unit.empty()) {
        if (auto err = ValidateUnit(unit)) return std::unexpected(err);
        args.push_back("-u");
        args.push_back(unit);
    }
    return journalTo(ctx, std::move(args), seconds, lines, fd);
}

Result<int64_t> Client::JournalCommTo(const Context& ctx, const std::string& process, int seconds,
                                      int lines, int fd) {
    if (auto err = ValidateProcessName(process)) return std::unexpected(err);
    return journalTo(ctx, {"--no-pager", "--output=short-iso", "_COMM=" + process}, seconds, lines,
                     fd);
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
    return runInC(ctx, {o_.systemctlPath, "poweroff"}).error;
}

Error Client::Reboot(const Context& ctx) { return run(ctx, {o_.systemctlPath, "reboot"}).error; }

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
    return runInC(ctx, {o_.systemctlPath, "--user", "-M", user + "@", "restart", unit}).error;
}

Error Client::RunTransient(const Context& ctx, const std::string& unit,
                           const std::vector<std::string>& command) {
    if (auto err = ValidateUnit(unit)) return err;
    if (command.empty()) return kInvalidUnitName;
    std::vector<std::string> argv = {
        o_.systemdRunPath, "--unit=" + unit,          "--collect",
        "--no-block",      "--property=Type=oneshot", "--setenv=DEBIAN_FRONTEND=noninteractive"};
    argv.insert(argv.end(), command.begin(), command.end());
    return run(ctx, std::move(argv)).error;
}

Result<UnitStatus> Client::Show(const Context& ctx, const std::string& unit) {
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    std::vector<std::string> argv = showArguments(unit);
    argv.insert(argv.begin(), o_.systemctlPath);
    Exec::Command cmd = Exec::Tool(query_, std::move(argv));
    Exec::Output r = o_.runner(ctx, cmd);
    if (r.error) return std::unexpected(r.error);
    if (Error cut = noAnswer(cmd, r)) return std::unexpected(cut);
    return unitStatusIn(cmd, unit, r.out);
}

Result<UnitStatus> Client::ShowUser(const Context& ctx, const std::string& user,
                                    const std::string& unit) {
    if (auto err = ValidateUser(user)) return std::unexpected(err);
    if (auto err = ValidateUnit(unit)) return std::unexpected(err);
    std::vector<std::string> argv = {o_.systemctlPath, "--user", "-M", user + "@"};
    for (auto& a : showArguments(unit)) argv.push_back(std::move(a));
    Exec::Command cmd = Exec::Tool(query_, std::move(argv));
    // Only standard error tells a user manager that is not running from a
    // tool that failed.
    cmd.captureStderr = true;
    Exec::Output r = o_.runner(ctx, cmd);
    if (!r.error && !noAnswer(cmd, r)) return unitStatusIn(cmd, unit, r.out);
    // No user manager (no session yet, or it is going away) is the normal
    // case before the till user logs in: an inactive unit, not an error.
    if (!noAnswer(cmd, r) && r.exitCode > 0 && managerAbsent(r.err)) {
        UnitStatus st;
        st.Unit = unit;
        st.ActiveState = "inactive";
        st.SubState = "dead";
        return st;
    }
    return std::unexpected(failedRead(cmd, r));
}

Error Client::TerminateUser(const Context& ctx, const std::string& user) {
    if (auto err = ValidateUser(user)) return err;
    return runInC(ctx, {"loginctl", "terminate-user", user}).error;
}

}  // namespace Systemd
