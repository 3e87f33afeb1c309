// Step "pos": the PoS software downloaded, checked, unpacked beside its
// install directory, swapped in entry by entry with its data kept, its unit
// registered by the program itself and enabled; the progress record the
// enrollment screen reads; the installed version.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/Logic/Commands.h"
#include "agent/Logic/Provisioning/Provisioning.h"
#include "agent/Logic/Provisioning/Unpack.h"
#include "agent/pkg/UploadURL/UploadURL.h"
#include "agent/pkg/config/Image.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Log.h"
#include "base/ScopeExit.h"

namespace Logic {

namespace {

// The install directory's own data, which no install replaces.
constexpr std::string_view kKeptEntry = "data";

// Gives "/opt" for "/opt/pos" and "." for a bare "pos".
std::string parentOf(const std::string& path) {
    std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : ".";
}

// Versions as printed and as given, compared without a leading "v".
std::string bareVersion(std::string v) {
    v = TrimSpace(v);
    // The "v" goes only before a digit: "v3.1.0" becomes "3.1.0", while "version 3" stays whole.
    if (v.size() > 1 && (v[0] == 'v' || v[0] == 'V') && v[1] >= '0' && v[1] <= '9') v.erase(0, 1);
    return v;
}

}  // namespace

std::string Provisioning::posProgram() const {
    return opts_.posInstallDir + "/" + std::string(config::kPoSProgram);
}

std::string Provisioning::posUnitFile() const {
    return opts_.systemdUnitDir + "/" + std::string(kPoSUnit);
}

// Puts the download, the swap, the unit's registration and its start under a single time limit.
// The guards run in reverse order on the way out: archive removed, progress cleared, context
// cancelled.
StepResult Provisioning::installPoS(const Context& parent,
                                    const DataStructures::Provisioning& payload) {
    if (payload.PoSDownloadURL.empty()) return StepOutcome::Skipped;
    auto [ctx, cancel] = WithTimeout(parent, opts_.posInstallTimeout);
    ScopeExit cancelled{[&] { cancel(); }};

    // The download is written into this directory, so it has to exist first.
    if (Error err = File::MkdirAll(opts_.posInstallDir, 0755)) return std::unexpected(err);
    ScopeExit cleared{[this] { clearPoSProgress(); }};

    auto archive = downloadPoS(ctx, payload);
    if (!archive) return std::unexpected(archive.error());
    ScopeExit removed{[&] { (void)File::Remove(*archive); }};

    setPoSProgress("installing", 0, 0);
    if (Error err = unpackPoS(ctx, *archive))
        return std::unexpected(
            Errorf("unpacking {}: {}", UploadURL::Shown(payload.PoSDownloadURL), err));
    if (Error err = registerPoSUnit(ctx, posProgram())) return std::unexpected(err);
    // systemd must reread its unit files before it can enable the one just registered.
    if (Error err = opts_.systemd->DaemonReload(ctx)) return std::unexpected(err);
    // "enable --now": the unit also starts.
    if (Error err = opts_.systemd->Enable(ctx, std::string(kPoSUnit))) return std::unexpected(err);
    others_.link.InvalidateVersions();
    // Read for the log line only: an unread version does not fail the install.
    auto version = PoSVersion(ctx);
    Log::Info("PoS installed", "component", "pos", "unit", kPoSUnit, "source",
              UploadURL::Shown(payload.PoSDownloadURL), "version",
              version ? *version : "unread (" + version.error().Text() + ")");
    return StepOutcome::Done;
}

Result<std::string> Provisioning::downloadPoS(const Context& ctx,
                                              const DataStructures::Provisioning& payload) {
    setPoSProgress("downloading", 0, 0);
    // Each callback repeats the phase, so the clock behind the download rate keeps running.
    return opts_.artifacts->DownloadWith(
        ctx, payload.PoSDownloadURL, opts_.posInstallDir, payload.PoSChecksum, true,
        [this](Artifact::Progress p) { setPoSProgress("downloading", p.DoneBytes, p.TotalBytes); });
}

// Nothing in the install directory changes until the archive has unpacked whole and its program
// has proved to be a regular file.
Error Provisioning::unpackPoS(const Context& ctx, const std::string& archive) {
    // Beside the install directory, not in a system-wide temporary one, because rename cannot
    // cross file systems. mkdtemp writes the real name over the X's.
    std::string pattern = parentOf(opts_.posInstallDir) + "/.pos-unpack-XXXXXX";
    if (!::mkdtemp(pattern.data())) return Error::FromErrno(errno, "creating " + pattern);
    const std::string staging = pattern;
    ScopeExit removed{[&] {
        std::error_code ec;
        std::filesystem::remove_all(staging, ec);
    }};

    if (Error err = unpackTarGz(ctx, archive, staging, opts_.posUnpackLimits, opts_.env))
        return err;

    // Root runs it: a link could name whatever the install directory holds.
    const std::string program(config::kPoSProgram);
    struct stat st {};
    // lstat, not stat: a link must show as a link here instead of as its target.
    if (::lstat((staging + "/" + program).c_str(), &st) != 0)
        return Errorf("the PoS archive carries no {}: {}", program,
                      Error::FromErrno(errno, staging + "/" + program));
    if (!S_ISREG(st.st_mode))
        return Errorf("the PoS archive carries no {}: {} is not a regular file", program,
                      staging + "/" + program);
    // The archive's mode may lack the execute bit.
    if (::chmod((staging + "/" + program).c_str(), 0755) != 0)
        return Error::FromErrno(errno, "chmod " + staging + "/" + program);

    auto names = File::Env::Default().List(staging);
    if (!names) return names.error();
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        // The archive's own "data" stays in staging and goes away with it. Installed entries that
        // the archive does not name are left alone.
        if (name == kKeptEntry) continue;
        if (Error err = replacePath(staging + "/" + name, opts_.posInstallDir + "/" + name))
            return err;
    }
    // Makes the renames last through a power cut.
    return Fsync::Dir(opts_.posInstallDir);
}

// Removes first, because rename does not replace a directory that has content. A target that is
// absent is no error to remove_all. Both paths must lie on one file system.
Error replacePath(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    if (ec) return Errorf("removing {}: {}", to, Error::FromErrno(ec.value()));
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Error::FromErrno(errno, "rename " + from + " " + to);
    return {};
}

// Lets the program register its own unit. A non-zero exit is forgiven when the unit file is on
// disk or the error text holds "unit already exists"; exit 3 with "cannot write" and no file is
// returned.
Error Provisioning::registerPoSUnit(const Context& ctx, const std::string& program) {
    Error err =
        runCommandIn(opts_.runner, ctx, opts_.posInstallDir, program,
                     {std::string(config::kPoSArgInstall)}, boundedTool(opts_.posInstallerTimeout));
    if (!err) return {};
    // Only an installer that ran and answered can have registered the unit.
    if (!Is(err, Exec::kExitError)) return err;
    bool onDisk = File::Exists(posUnitFile());
    if (!onDisk && err.Text().find("unit already exists") == std::string::npos) return err;
    Log::Warn("the PoS installer failed over a unit it had already registered, continuing", "unit",
              kPoSUnit, "path", posUnitFile(), "unit_on_disk", onDisk, "error", err);
    return {};
}

// Tells "not installed" (false) from "could not find out" (an error), so that an unanswered
// question does not set off a new install over a working one. Program, loaded unit, enablement and
// version are asked in turn.
Result<bool> Provisioning::posInstalled(const Context& ctx,
                                        const DataStructures::Provisioning& payload) {
    if (!File::Exists(posProgram())) return false;
    auto status = opts_.systemd->Show(ctx, std::string(kPoSUnit));
    if (!status) return std::unexpected(status.error());
    if (!status->Loaded) return false;
    // A failed enable must not pass for an install, nor an old version for
    // the one the payload names.
    auto enabled = opts_.systemd->IsEnabled(ctx, std::string(kPoSUnit));
    if (!enabled) return std::unexpected(enabled.error());
    if (!*enabled) return false;
    // A payload without a version accepts whatever is installed.
    if (payload.PoSVersion.empty()) return true;
    // A version that could not be read is no other version.
    auto installed = PoSVersion(ctx);
    if (!installed) return std::unexpected(installed.error());
    return bareVersion(*installed) == bareVersion(payload.PoSVersion);
}

// An absent program gives an empty version, not an error.
Result<std::string> Provisioning::PoSVersion(const Context& ctx) {
    if (!File::Exists(posProgram())) return "";
    auto read = opts_.apt->BinaryVersion(ctx, posProgram(), {std::string(config::kPoSArgVersion)});
    if (!read) return std::unexpected(read.error());
    std::string v = TrimSpace(*read);
    // The flag is set only by an empty answer, so the warning appears once per object however
    // often the version is asked.
    if (v.empty() && !posVersionSilentOnce_.exchange(true))
        Log::Warn("the Kestova PoS printed no version", "binary", posProgram());
    return v;
}

void Provisioning::setPoSProgress(const std::string& phase, int64_t done, int64_t total) {
    WriterLock lock(posProgressMutex_);
    // The same phase updates the counts but keeps startedAt, which the rate is measured from; a
    // new phase starts a new clock.
    if (posProgress_ && posProgress_->phase == phase) {
        posProgress_->doneBytes = done;
        posProgress_->totalBytes = total;
        return;
    }
    posProgress_ = PoSProgressState{
        .phase = phase, .doneBytes = done, .totalBytes = total, .startedAt = runtime_.now()};
}

void Provisioning::clearPoSProgress() {
    WriterLock lock(posProgressMutex_);
    posProgress_.reset();
}

std::optional<DataStructures::StepProgress> Provisioning::PoSProgress() {
    ReaderLock lock(posProgressMutex_);
    if (!posProgress_) return std::nullopt;
    DataStructures::StepProgress p{.Phase = posProgress_->phase,
                                   .DoneBytes = posProgress_->doneBytes,
                                   .TotalBytes = posProgress_->totalBytes};
    // The rate is the average since the phase began: 500 bytes after 2 seconds give 250. With no
    // time passed it keeps its default, which avoids a division by zero.
    double seconds = double(runtime_.now().Sub(posProgress_->startedAt).Nanoseconds()) / 1e9;
    if (seconds > 0) p.BytesPerSecond = int64_t(double(p.DoneBytes) / seconds);
    return p;
}

}  // namespace Logic
