// The agent's side of the hand-shake with the outside rollback guard: the
// last-good version and the outgoing archive before an upgrade, the new
// version's confirmation, the report of a rollback, and the enrolment kiosk's
// restart after a version change.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agent/DataStructures/Update.h"
#include "agent/Logic/Updates/Updates.h"
#include "agent/pkg/config/Image.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Log.h"
#include "base/Trace.h"
#include "proto/device.pb.h"

namespace Logic {

namespace {

namespace fs = std::filesystem;

const std::string kEnrollmentKioskUnit(config::kEnrollmentKioskUnit);

// The names of a directory's entries, sorted; empty when it cannot be read.
std::vector<std::string> sortedEntries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The guard installs what lies in its cache as root: a directory that another
// user owns or may write into could hand it someone else's package.
Error checkDebCacheDir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "lstat " + dir);
    if (!S_ISDIR(st.st_mode)) return Error::New(dir + " is not a directory");
    if (st.st_uid != ::geteuid()) return Error::New(dir + " is not owned by the agent's user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return Error::New(dir + " is writable by others");
    return {};
}

// The start of an archive's name for this version: "name_version_", every
// ":" written "%3a" as apt does.
std::string debPrefix(const std::string& version, std::string_view package = kAgentPackage) {
    std::string escaped;
    for (char c : version) escaped += c == ':' ? std::string("%3a") : std::string(1, c);
    return std::string(package) + "_" + escaped + "_";
}

// Removes every ".deb" of dir whose name does not begin with keepPrefix.
void pruneDebCacheExcept(const std::string& dir, const std::string& keepPrefix) {
    for (const auto& name : sortedEntries(dir)) {
        if (StartsWith(name, keepPrefix) || !EndsWith(name, ".deb") ||
            isDirectory(dir + "/" + name))
            continue;
        ::unlink((dir + "/" + name).c_str());
    }
}

}  // namespace

Result<std::string> Updates::recordLastGoodBeforeSelfUpdate(const Context& ctx) {
    auto installed = opts_.apt->InstalledVersion(ctx, std::string(kAgentPackage));
    if (!installed && Is(installed.error(), Apt::kNotInstalled)) {
        Log::Warn("the agent is not installed as a package, the guard has nothing to pin");
        return std::string();
    }
    // Without the version the guard could not restore it: no self-update.
    if (!installed)
        return std::unexpected(
            Errorf("the installed agent version could not be read: {}", installed.error()));
    const std::string& version = *installed;
    if (Error err =
            opts_.stateStore->Save(ctx, StateStore::records::kLastGoodAgentVersion, version))
        return std::unexpected(err);
    preserveLastGoodDeb(ctx, version);
    Log::Info("last-good agent version recorded before a self-update", "version", version);
    return version;
}

std::optional<std::string> Updates::findArchivedDeb(const std::string& package,
                                                    const std::string& version) {
    const std::string prefix = debPrefix(version, package);
    const std::string dir = opts_.apt->options().archivesDir;
    for (const auto& name : sortedEntries(dir)) {
        if (name.rfind(prefix, 0) != 0 || !EndsWith(name, ".deb")) continue;
        if (isDirectory(dir + "/" + name)) continue;
        return dir + "/" + name;
    }
    return std::nullopt;
}

void Updates::preserveLastGoodDeb(const Context&, const std::string& version) {
    const std::string& dir = opts_.debCacheDir;
    if (dir.empty()) return;
    // Whatever else the cache holds is an older agent: the guard must not
    // install it in place of the version recorded as last-good.
    auto dropOthers = [&] { pruneDebCacheExcept(dir, debPrefix(version)); };
    auto from = findArchivedDeb(std::string(kAgentPackage), version);
    if (!from) {
        Log::Info("no cached .deb for the outgoing agent, the guard will pin from the repository",
                  "version", version);
        dropOthers();
        return;
    }
    Error err = File::MkdirAll(dir, 0755);
    if (!err) err = checkDebCacheDir(dir);
    if (err) {
        Log::Warn("the guard's deb cache could not be created", "dir", dir, "error", err);
        return;
    }
    const std::string to = dir + "/" + fs::path(*from).filename().string();
    if (Error cerr = copyFile(*from, to)) {
        Log::Warn("caching the outgoing agent .deb failed", "from", *from, "to", to, "error", cerr);
        dropOthers();
        return;
    }
    pruneDebCache(dir, to);
    Log::Info("the outgoing agent .deb is cached for the guard", "path", to);
}

Error copyFile(const std::string& from, const std::string& to) {
    // Reserved under a name that does not end with ".deb", so a leftover is
    // never taken for an archive.
    std::string tmp = fs::path(to).parent_path().string() + "/.deb.tmpXXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno, "create a temporary file beside " + to);
    ::close(fd);
    auto fail = [&](Error err) {
        ::unlink(tmp.c_str());
        return err;
    };
    std::error_code ec;
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error::New("copy " + from + " to " + tmp + ": " + ec.message()));
    if (::chmod(tmp.c_str(), 0644) != 0) return fail(Error::FromErrno(errno, "chmod " + tmp));
    // The guard may install it after a power cut: the bytes and the name
    // are on disk before the outgoing agent is replaced.
    if (Error err = Fsync::File(tmp)) return fail(err);
    if (::rename(tmp.c_str(), to.c_str()) != 0)
        return fail(Error::FromErrno(errno, "rename " + tmp));
    return Fsync::Dir(fs::path(to).parent_path().string());
}

void pruneDebCache(const std::string& dir, const std::string& keep) {
    const std::string kept = fs::path(keep).filename().string();
    for (const auto& name : sortedEntries(dir)) {
        if (name == kept || !EndsWith(name, ".deb") || isDirectory(dir + "/" + name)) continue;
        ::unlink((dir + "/" + name).c_str());
    }
}

Error Updates::ConfirmSelfUpdate(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ConfirmSelfUpdate");
    auto [st, err] = readUpdateState(ctx);
    if (err) return err;
    auto [lastGood, lerr] = opts_.stateStore->Get(ctx, StateStore::records::kLastGoodAgentVersion);
    if (lerr) return lerr;
    if (st.AwaitingHandshake) {
        // Only the new agent itself vouches for the new agent: a program
        // that is not the installed version (the old one, left running by
        // scripts that restarted nothing) or that is the outgoing version
        // (rolled back) proves nothing about it.
        const std::string builtIn = builtInVersion();
        auto installed = opts_.apt->InstalledVersion(ctx, std::string(kAgentPackage));
        if (!installed) return installed.error();
        if (builtIn != *installed) return {};
        if (builtIn == st.PreviousAgentVersion) {
            if (st.Running) return {};
            // The outgoing agent is back, installed and running: the new one
            // is gone (or never came), and this one closes the hand-shake.
            std::string reason;
            if (auto g = opts_.stateStore->GetGuardActivation(ctx); g && *g) reason = (*g)->Reason;
            auto undone = recordUndoneSelfUpdate(ctx, reason);
            if (!undone) return undone.error();
            if (*undone) return {};
            return updateUpdateState(ctx, [&](DataStructures::UpdateState& cur) {
                if (!cur.AwaitingHandshake || cur.Running || cur.Unit != st.Unit) return false;
                cur.AwaitingHandshake = false;
                return true;
            });
        }
    }
    // A version that could not be read confirms nothing: the next good
    // heartbeat reads again.
    auto read = link_.AgentVersion(ctx);
    if (!read) return read.error();
    const std::string& running = *read;
    if (!st.AwaitingHandshake && lastGood == running) return {};
    if (!running.empty()) {
        if (running != lastGood) {
            if (Error serr = opts_.stateStore->Save(ctx, StateStore::records::kLastGoodAgentVersion,
                                                    running))
                return serr;
        }
        if (st.AwaitingHandshake)
            Log::Info("self-update confirmed by the server", "from", st.PreviousAgentVersion, "to",
                      running, "deadline", st.HandshakeDeadlineAt);
    }
    return updateUpdateState(ctx, [](DataStructures::UpdateState& cur) {
        if (!cur.AwaitingHandshake) return false;
        cur.AwaitingHandshake = false;
        return true;
    });
}

Result<bool> Updates::recordUndoneSelfUpdate(const Context& ctx, const std::string& reason) {
    auto [st, err] = readUpdateState(ctx);
    if (err) return std::unexpected(err);
    // A running transaction's end judges what is installed itself.
    if (st.Running || StartsWith(st.LastApplyResult, kGuardRestored)) return false;
    const std::string applied = appliedVersion(st.LastApplied, kAgentPackage);
    if (applied.empty()) return false;
    auto installed = opts_.apt->InstalledVersion(ctx, std::string(kAgentPackage));
    if (!installed)
        return std::unexpected(
            Errorf("the installed agent version could not be read: {}", installed.error()));
    if (*installed == applied) return false;
    const std::string text = undoneText(applied, *installed, reason);
    bool changed = false;
    Error werr = updateUpdateState(ctx, [&](DataStructures::UpdateState& cur) {
        // Another end recorded since the read is not the one judged here.
        if (cur.Running || cur.Unit != st.Unit || cur.LastApplyAt != st.LastApplyAt ||
            cur.LastApplied != st.LastApplied)
            return false;
        cur.LastApplyExitCode = kRolledBackExitCode;
        cur.LastApplyResult = text;
        cur.LastApplyError = text;
        replaceAgentVersion(cur.LastApplied, applied, *installed);
        cur.AwaitingHandshake = false;
        changed = true;
        return true;
    });
    if (werr) return std::unexpected(werr);
    if (changed)
        Log::Warn("the last agent upgrade was undone, the update record now says what is installed",
                  "result", text);
    return changed;
}

Error Updates::ReportGuardActivation(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ReportGuardActivation");
    auto got = opts_.stateStore->GetGuardActivation(ctx);
    if (!got) return got.error();
    if (!*got) return {};
    const DataStructures::GuardActivation& g = **got;
    // The record and the status say what is installed before the server
    // hears of the rollback, whenever the guard acted; the breadcrumb stays
    // until they can.
    if (auto undone = recordUndoneSelfUpdate(ctx, g.Reason); !undone) return undone.error();
    Log::Warn("reporting a guard activation", "from", g.FromVersion, "to", g.ToVersion, "reason",
              g.Reason, "occurred_at", g.OccurredAt);
    device::VersionReport report;
    report.set_agent(g.ToVersion);
    report.set_last_apply_result(std::string(kGuardRestored) + g.FromVersion + " -> " +
                                 g.ToVersion + ": " + g.Reason);
    if (Error err = link_.ReportEvent(ctx, "guard_activated", &report)) return err;
    return opts_.stateStore->Clear(ctx, StateStore::records::kGuardActivated);
}

void Updates::restartEnrollmentKioskAfterUpgrade(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/restartEnrollmentKioskAfterUpgrade");
    auto [previous, err] = opts_.stateStore->Get(ctx, StateStore::records::kRanAgentVersion);
    if (err) {
        Log::Warn("could not read the last-run agent version", "error", err);
        return;
    }
    const std::string version = builtInVersion();
    if (previous == version) return;
    if (previous.empty()) {
        Log::Info("first recorded start of the agent on this terminal", "version", version);
    } else if (auto active = opts_.systemd->IsActive(ctx, kEnrollmentKioskUnit); !active) {
        Log::Warn("could not read the enrolment kiosk's state after an upgrade", "unit",
                  kEnrollmentKioskUnit, "error", active.error());
    } else if (!*active) {
        Log::Info("agent version changed and the enrolment kiosk is not running, nothing to reload",
                  "previous_version", previous, "version", version);
    } else if (Error rerr = opts_.systemd->Restart(ctx, kEnrollmentKioskUnit)) {
        Log::Error("could not restart the enrolment kiosk after an agent upgrade", "unit",
                   kEnrollmentKioskUnit, "error", rerr);
    } else {
        Log::Info("enrolment kiosk restarted onto the new agent's bundle", "previous_version",
                  previous, "version", version);
    }
    if (Error serr = opts_.stateStore->Save(ctx, StateStore::records::kRanAgentVersion, version))
        Log::Warn("could not record the running agent version", "error", serr);
}

std::string newLocalRequestId() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        Time now = Time::Now();
        auto c = now.UTC();
        return fmt::format("kestova-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}", c.year, c.month,
                           c.day, c.hour, c.minute, c.second, now.Nanosecond());
    }
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

}  // namespace Logic
