// Short foreground commands: the upgrade simulation, versions, holds, the
// kernel restart check and the index refresh.
#include <unordered_set>

#include "agent/pkg/Apt/Apt.h"
#include "base/Format.h"
#include "base/Fsync.h"

namespace Apt {
namespace {

constexpr Duration kQueryTimeout = kSecond * 10;
constexpr Duration kRefreshTimeout = kSecond * 120;
// What a whole upgrade's simulation or the package list prints on a full
// image, with room to spare.
constexpr size_t kListing = 2 << 20;

std::string firstLine(std::string_view text) {
    size_t lf = text.find('\n');
    return TrimSpace(lf == std::string_view::npos ? text : text.substr(0, lf));
}

}  // namespace

Exec::Output Client::run(const Context& ctx, Duration limit, std::vector<std::string> argv,
                         size_t cap) const {
    return o_.runner(
        ctx, Exec::Tool({.cLocale = true, .timeout = limit, .maxOutput = cap}, std::move(argv)));
}

bool Client::downloaded(const std::string& name, const std::string& version,
                        const std::string& arch) const {
    std::string v;
    for (char c : version) {
        if (c == ':')
            v += "%3a";
        else
            v += c;
    }
    std::vector<std::string> archs =
        arch.empty() ? std::vector<std::string>{"amd64", "all"} : std::vector<std::string>{arch};
    for (const auto& a : archs)
        if (File::Exists(o_.archivesDir + "/" + name + "_" + v + "_" + a + ".deb")) return true;
    return false;
}

::Result<std::vector<DataStructures::PendingPackage>> Client::Pending(const Context& ctx) const {
    Exec::Output r = run(ctx, kQueryTimeout,
                         {"apt-get", "-s", "-o", "Debug::NoLocking=1", "dist-upgrade"}, kListing);
    if (r.error) return std::unexpected(r.error);
    std::vector<DataStructures::PendingPackage> out;
    for (const auto& raw : Split(r.out, "\n")) {
        InstLine line;
        if (!parseInstLine(TrimSpace(raw), line)) continue;
        line.pkg.Downloaded = downloaded(line.pkg.Name, line.pkg.CandidateVersion, line.arch);
        out.push_back(std::move(line.pkg));
    }
    return out;
}

namespace {
constexpr size_t kVersionCap = 4 << 10;
}  // namespace

::Result<std::string> Client::InstalledVersion(const Context& ctx,
                                               const std::string& package) const {
    // "--": the name comes from the caller and must never read as an option.
    Exec::Command cmd =
        Exec::Tool({.cLocale = true, .timeout = kQueryTimeout, .maxOutput = kVersionCap},
                   {"dpkg-query", "-W", "-f=${Version}", "--", package});
    // Only standard error tells a name dpkg does not know from a failed run.
    cmd.captureStderr = true;
    Exec::Output r = o_.runner(ctx, cmd);
    const bool ended = r.exitCode >= 0 && !r.timedOut && r.signal == 0;
    if (ended && r.exitCode == 1 && r.err.find("no packages found matching") != std::string::npos)
        return std::unexpected(Errorf("{}: {}", kNotInstalled, package));
    if (r.error) return std::unexpected(Errorf("dpkg-query {}: {}", package, r.error));
    if (r.out.size() >= kVersionCap)
        return std::unexpected(Errorf("dpkg-query {}: the answer reached its cap", package));
    std::string version = TrimSpace(r.out);
    // A name dpkg knows of without an installed version.
    if (version.empty()) return std::unexpected(Errorf("{}: {}", kNotInstalled, package));
    return version;
}

std::string Client::InstalledPackages(const Context& ctx) const {
    Exec::Output r = run(ctx, kQueryTimeout, {"dpkg", "-l"}, kListing);
    return r.error ? "" : r.out;
}

::Result<std::string> Client::BinaryVersion(const Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    Exec::Output r = run(ctx, kQueryTimeout, std::move(argv));
    // A failed run gave no answer, whatever it printed.
    if (r.error) return std::unexpected(Errorf("{} version: {}", program, r.error));
    std::string line = firstLine(r.out);
    for (const auto& w : Fields(line))
        if (w.size() >= 2 && w[0] == 'v' && w[1] >= '0' && w[1] <= '9') return w.substr(1);
    return line;
}

HeldResult Client::HeldPackages(const Context& ctx) const {
    Exec::Output r = run(ctx, kQueryTimeout, {"apt-mark", "showhold"});
    if (r.error) return {};
    HeldResult h{.ok = true};
    for (const auto& raw : Split(r.out, "\n")) {
        std::string name = TrimSpace(raw);
        if (!name.empty()) h.names.push_back(std::move(name));
    }
    return h;
}

Error Client::ReleaseHold(const Context& ctx, const std::string& name) const {
    if (!validPackageName(name)) return Errorf("{}: {}", kUnsafePackageName, Quote(name));
    return run(ctx, kQueryTimeout, {"apt-mark", "unhold", name}).error;
}

bool Client::NeedsRestartKernel(const Context& ctx) const {
    Exec::Output r = run(ctx, kQueryTimeout, {"needrestart", "-b"});
    if (r.error) return false;
    constexpr std::string_view kKey = "NEEDRESTART-KSTA:";
    for (const auto& raw : Split(r.out, "\n")) {
        std::string line = TrimSpace(raw);
        if (StartsWith(line, kKey)) return TrimSpace(line.substr(kKey.size())) == "3";
    }
    return false;
}

Error Client::RefreshIndex(const Context& ctx) const {
    return run(ctx, kRefreshTimeout, {"apt-get", "-o", "DPkg::Lock::Timeout=300", "update"}).error;
}

bool Client::RebootRequired() const { return File::Exists(o_.rebootPath); }

std::vector<std::string> Client::RebootRequiredPackages() const {
    auto content = File::Read(o_.rebootPath + ".pkgs");
    if (!content) return {};
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& raw : Split(*content, "\n")) {
        std::string name = TrimSpace(raw);
        if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
    }
    return out;
}

}  // namespace Apt
