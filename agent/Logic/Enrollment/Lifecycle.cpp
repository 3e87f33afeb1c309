// De-enrolment and decommissioning: the terminal back on the enrollment
// kiosk, with its installed software kept or removed.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Commands.h"
#include "agent/Logic/Enrollment/Enrollment.h"
#include "agent/pkg/ManagementServer/Errors.h"
#include "agent/pkg/config/Image.h"
#include "agent/pkg/enums/EventType.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

namespace fs = std::filesystem;

constexpr Duration kDeEnrolReportLimit = 5 * kSecond;

struct DecommissionUnit {
    std::string_view unit;
    bool mask;
};
constexpr std::array<DecommissionUnit, 4> kDecommissionUnits{{
    {config::kDisplayManagerUnit, false},
    {config::kPoSUnit, false},
    {config::kTeleportUnit, true},
    {config::kRustDeskUnit, true},
}};

// Removed recursively, in this order.
std::array<const std::string*, 6> decommissionPaths(const config::Paths& p) {
    return {&p.PoSDir,
            &p.TeleportDataDir,
            &p.TeleportConfigFile,
            &p.CalibrationRulesPath,
            &p.RustDeskConfigDir,
            &p.TillHomeDir};
}

// Never a state directory: the root's system directories and their system
// children, which a decommission would wipe.
constexpr std::array<std::string_view, 45> kSystemDirectories{
    "/bin",         "/boot",        "/dev",         "/etc",        "/home",      "/lib",
    "/lib32",       "/lib64",       "/libx32",      "/lost+found", "/media",     "/mnt",
    "/opt",         "/proc",        "/root",        "/run",        "/sbin",      "/srv",
    "/sys",         "/tmp",         "/usr",         "/var",        "/usr/bin",   "/usr/include",
    "/usr/lib",     "/usr/lib64",   "/usr/libexec", "/usr/local",  "/usr/sbin",  "/usr/share",
    "/usr/src",     "/var/backups", "/var/cache",   "/var/lib",    "/var/local", "/var/lock",
    "/var/log",     "/var/mail",    "/var/opt",     "/var/run",    "/var/spool", "/var/tmp",
    "/etc/systemd", "/run/user",    "/snap",
};

// The names left in dir after a wipe failed part-way, a bounded list.
std::string leftIn(const std::string& dir) {
    constexpr size_t kMaxNames = 20;
    std::string out;
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (n++ == kMaxNames) {
            out += " ...";
            break;
        }
        if (!out.empty()) out += " ";
        out += it->path().filename().string();
    }
    return out;
}

// Each call of the PoS's own binary at the decommission.
constexpr Duration kPoSUninstallLimit = 2 * kMinute;

}  // namespace

std::string stateDirectoryProblem(const std::string& dir) {
    if (dir.empty()) return "the state directory is not set";
    if (dir.front() != '/') return "the state directory is not an absolute path";
    std::string bare = dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    if (bare == "/") return "the state directory is the root directory";
    for (const auto& part : Split(std::string_view(bare).substr(1), "/")) {
        if (part.empty()) return "the state directory holds an empty path component";
        if (part == "." || part == "..")
            return "the state directory holds a \".\" or \"..\" component";
    }
    if (std::find(kSystemDirectories.begin(), kSystemDirectories.end(), bare) !=
        kSystemDirectories.end())
        return "the state directory is a system directory";
    // The path as written must be the real one: a link anywhere on the way
    // would carry the wipe elsewhere. What does not exist yet is made later.
    std::string prefix;
    for (const auto& part : Split(std::string_view(bare).substr(1), "/")) {
        prefix += "/" + part;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            if (errno == ENOENT) break;
            return "the state directory cannot be checked: " + prefix + ": " + std::strerror(errno);
        }
        if (S_ISLNK(st.st_mode))
            return prefix == bare ? "the state directory is a symlink"
                                  : "the state directory lies behind the symlink " + prefix;
        if (!S_ISDIR(st.st_mode)) return prefix + " is not a directory";
    }
    return "";
}

void Enrollment::afterKioskReturn(const Context& ctx) {
    forgetEnrollmentPanel();
    others_.printing.RememberPrinterSignature({});
    others_.supervision.NoteSessionHandover(ctx);
}

void Enrollment::reportDeEnrolled(const Context& ctx) {
    // The caller's values, not its cancellation: a command whose stream drops
    // still tells the server.
    auto [bounded, cancel] = WithTimeout(WithoutCancel(ctx), kDeEnrolReportLimit);
    device::ReportEventRequest req;
    req.set_schema_version(device::SCHEMA_VERSION_V1);
    req.set_event_type(std::string(EventType::kDeEnrolled));
    req.set_event_type_enum(
        static_cast<device::EventType>(EventType::ToProto(EventType::kDeEnrolled)));
    req.set_occurred_at(runtime_.now().Unix());
    Error err = opts_.managementServer->ReportEvent(bounded, req);
    cancel();
    if (err) {
        Log::Warn(
            "the de-enrol could not be reported; the server will revoke on JWT expiry instead",
            "error", err);
        return;
    }
    Log::Info("de-enrol reported, the server may revoke this terminal's identity");
}

Error Enrollment::DeEnroll(const Context& caller) {
    auto span = Trace::Start(caller, "Logic/DeEnroll");
    TimedMutexLock l(enrollmentMutex_);
    // Begun, it finishes: a caller that gave up while a pass held the lock (a
    // local request past its deadline) must not leave a terminal without its
    // identity on the till session, with the kiosk never started.
    const Context ctx = WithoutCancel(caller);
    // While the terminal still holds its identity and token.
    reportDeEnrolled(ctx);
    // The server client keeps its token: heartbeats carry it until a restart
    // or a new claim, whereas a decommission drops it.
    if (Error err = viewChanged(opts_.credentials->ClearStored(ctx))) return err;
    if (Error err = viewChanged(opts_.stateStore->Clear(ctx, StateStore::records::kEnrollment)))
        return err;
    const std::string kiosk(config::kEnrollmentKioskUnit);
    if (Error err = opts_.systemd->Stop(ctx, std::string(config::kDisplayManagerUnit)))
        Log::Warn("stopping the display manager on de-enroll", "error", err);
    if (Error err = opts_.systemd->ResetFailed(ctx, kiosk))
        Log::Debug("resetting the enrollment kiosk's failure state", "error", err);
    if (Error err = opts_.systemd->Start(ctx, kiosk))
        Log::Warn("starting the enrollment kiosk on de-enroll", "error", err);
    afterKioskReturn(ctx);
    WakeEnrollment();
    return {};
}

Error Enrollment::Decommission(const Context& ctx, const std::string& confirmHostname) {
    auto span = Trace::Start(ctx, "Logic/Decommission");
    auto [id, err] = opts_.stateStore->GetIdentity(ctx);
    if (err) return err;
    // Exact, case included: a terminal without a stored name cannot be wiped.
    if (confirmHostname.empty() || confirmHostname != id.Hostname)
        return error::kHostnameConfirmationMismatch;
    // Confirmed, it runs to its end, as the de-enrolment does: a command
    // stream that drops half-way must not leave a terminal without its
    // identity and with its units still running.
    return decommission(WithoutCancel(ctx));
}

Error Enrollment::decommission(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/decommission");
    TimedMutexLock l(enrollmentMutex_);
    Log::Warn("decommission accepted, wiping this terminal");
    if (Error err = viewChanged(opts_.credentials->Clear(ctx))) return err;
    uninstallPoS(ctx);
    stopUnitsForDecommission(ctx);
    if (Error keysErr = others_.remoteAccess.ApplySSHKeys(ctx, {}))
        Log::Warn("decommission: clearing authorized_keys failed", "error", keysErr);
    for (const std::string* p : decommissionPaths(opts_.paths)) {
        const std::string& path = *p;
        std::error_code ec;
        // remove_all takes a symlink away without following it.
        fs::remove_all(path, ec);
        if (ec)
            Log::Warn("decommission: wiping a path failed", "path", path, "error",
                      Error::New(ec.message()));
    }
    Log::Warn(
        "decommission complete, showing the decommissioned screen after the result has been "
        "reported",
        "grace", 5 * kSecond);
    others_.supervision.AfterGrace("decommission wipe", [this](const Context& c) {
        // A stop that came while the grace ran out keeps the directory.
        if (runtime_.Stopping()) return;
        TimedMutexLock gl(enrollmentMutex_);
        if (runtime_.Stopping()) return;
        wipeStateDirectory(c);
        forgetView();
        showDecommissionedScreen(c);
    });
    return {};
}

void Enrollment::uninstallPoS(const Context& ctx) {
    const std::string& dir = opts_.paths.PoSDir;
    std::string program = (fs::path(dir) / config::kPoSProgram).string();
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        Log::Debug("decommission: no PoS binary to uninstall", "path", program);
        return;
    }
    auto runIn = [&](std::string_view arg) -> Error {
        // The decommission runs to its end whatever the caller does, so each
        // call of the PoS's own binary has a limit of its own.
        Exec::Command cmd =
            Exec::Tool(boundedTool(kPoSUninstallLimit), {program, std::string(arg)});
        cmd.dir = dir;
        Exec::Output out = opts_.runner(ctx, cmd);
        if (!out.error) return {};
        return Errorf("{}: {}: {}", program, out.error, outputTail(out.out));
    };
    if (Error err = runIn(config::kPoSArgStopService))
        Log::Warn("decommission: stopping the PoS through its own binary failed", "error", err);
    if (Error err = runIn(config::kPoSArgUninstall))
        Log::Warn("decommission: the PoS uninstaller failed", "error", err);
}

void Enrollment::stopUnitsForDecommission(const Context& ctx) {
    for (const auto& row : kDecommissionUnits) {
        std::string unit(row.unit);
        auto status = opts_.systemd->Show(ctx, unit);
        if (status && !status->Loaded) {
            Log::Debug("decommission: unit is not installed on this terminal, nothing to stop",
                       "unit", unit);
            continue;
        }
        if (Error err = opts_.systemd->Stop(ctx, unit))
            Log::Warn("decommission: stopping a unit failed", "unit", unit, "error", err);
        if (Error err = opts_.systemd->Disable(ctx, unit))
            Log::Debug("decommission: the unit had no enablement to remove", "unit", unit, "error",
                       err);
        if (row.mask)
            if (Error err = opts_.systemd->Mask(ctx, unit))
                Log::Warn("decommission: masking a unit failed", "unit", unit, "error", err);
    }
}

void Enrollment::wipeStateDirectory(const Context&) {
    const std::string& dir = opts_.paths.StateDir;
    if (dir.empty()) return;
    if (std::string problem = stateDirectoryProblem(dir); !problem.empty()) {
        Log::Warn("decommission: wiping the state directory failed", "path", dir, "error",
                  Error::New(problem));
        return;
    }
    std::error_code ec;
    // remove_all takes links inside away without following them.
    fs::remove_all(dir, ec);
    if (ec)
        Log::Warn("decommission: wiping the state directory failed", "path", dir, "error",
                  Error::New(ec.message()), "left", leftIn(dir));
    ec.clear();
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec)
        Log::Error(
            "decommission: the state directory could not be recreated, the terminal cannot "
            "re-enrol",
            "path", dir, "error", Error::New(ec.message()));
}

void Enrollment::showDecommissionedScreen(const Context& ctx) {
    const std::string kiosk(config::kEnrollmentKioskUnit);
    if (Error err = opts_.systemd->ResetFailed(ctx, kiosk))
        Log::Debug("decommission: resetting the enrollment kiosk's failure state", "error", err);
    if (Error err = opts_.systemd->Start(ctx, kiosk))
        Log::Error("decommission: starting the enrollment kiosk failed, the terminal has no screen",
                   "unit", kiosk, "error", err);
    afterKioskReturn(ctx);
    WakeEnrollment();
    Log::Warn(
        "decommission complete, the terminal is on the enrolment kiosk awaiting the server's "
        "verdict",
        "unit", kiosk);
}

void Enrollment::retireLegacyPoSUnit(const Context& ctx) {
    fs::path dir(opts_.paths.SystemUnitDir);
    const std::string legacy(config::kLegacyPoSUnit), current(config::kPoSUnit);
    std::string legacyPath = (dir / legacy).string();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(legacyPath, ec))) return;
    if (!fs::exists(fs::symlink_status(dir / current, ec))) {
        Log::Info("this terminal's PoS still registers the pre-rename unit, leaving it alone",
                  "unit", legacy, "path", legacyPath);
        return;
    }
    Log::Warn("retiring the pre-rename PoS unit", "legacy_unit", legacy, "unit", current);
    if (Error err = opts_.systemd->Disable(ctx, legacy))
        Log::Warn("stopping the pre-rename PoS unit failed", "unit", legacy, "error", err);
    ec.clear();
    if (!fs::remove(legacyPath, ec) && ec)
        Log::Warn("removing the pre-rename PoS unit file failed", "path", legacyPath, "error",
                  Error::New(ec.message()));
    if (Error err = opts_.systemd->DaemonReload(ctx))
        Log::Warn("reloading systemd after retiring the pre-rename PoS unit failed", "error", err);
    if (Error err = opts_.systemd->Enable(ctx, current))
        Log::Error("starting the PoS under its current unit name failed", "unit", current, "error",
                   err);
}

}  // namespace Logic
