/*
 * Puts SSH keys in place and brings up a Teleport node, leaving a record by which a later pass can
 * tell that the node is done. The key calls pass straight to the key writer. For the node, the
 * payload is checked, the installer script is fetched and run, and the tool then writes the node's
 * configuration before the unit is enabled and started. Last, a digest over that configuration and
 * the payload's inputs is stored. The check for a configured node computes the same digest afresh
 * and compares, so both sides must build it through the same function.
 */
#include "agent/Logic/RemoteAccess/RemoteAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/Logic/Commands.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Log.h"
#include "base/Sha256.h"
#include "base/Trace.h"

namespace Logic {

namespace {

// Works on a copy, so the flag is set whatever the caller's options said.
Artifact::Options httpsOnly(Artifact::Options o) {
    o.httpsOnly = true;
    return o;
}

}  // namespace

// {env: prod, role: "", zone: a} gives "env=prod,zone=a". The fixed order matters beyond looks:
// the stamp hashes this string, so equal labels must always give equal text.
std::string teleportLabelArgument(const std::map<std::string, std::string>& labels) {
    std::string out;
    // std::map keeps its keys in ascending byte order.
    for (const auto& [key, value] : labels) {
        if (value.empty()) continue;
        if (!out.empty()) out += ',';
        out += key + "=" + value;
    }
    return out;
}

// Joined unchecked, a value "a,b=c" under the key "k" would read as two labels, k=a and b=c. An
// empty value passes here, since the join leaves that label out.
Error checkTeleportLabels(const std::map<std::string, std::string>& labels) {
    for (const auto& [key, value] : labels) {
        if (key.empty()) return Errorf("{}: a label without a key", kInvalidTeleportLabel);
        if (key.find_first_of(",=") != std::string::npos ||
            value.find_first_of(",=") != std::string::npos)
            return Errorf("{}: {} holds \",\" or \"=\"", kInvalidTeleportLabel, Quote(key));
    }
    return {};
}

// The members are built in the order they are declared, opts_ first. The other two read opts_
// because the parameter has been moved from by then.
RemoteAccess::RemoteAccess(RemoteAccessOptions opts)
    : opts_(std::move(opts)),
      sshKeys_(opts_.authorizedKeysPath),
      artifact_(httpsOnly(opts_.artifact)) {}

// ---- SSH keys ----

Error RemoteAccess::ApplySSHKeys(const Context& ctx, const std::vector<std::string>& keys) {
    auto span = Trace::Start(ctx, "Logic/ApplySSHKeys");
    Error err = sshKeys_.Write(keys);
    span.RecordError(err);
    return err;
}

Result<std::vector<std::string>> RemoteAccess::AppliedSSHKeyFingerprints(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/AppliedSSHKeyFingerprints");
    auto fps = sshKeys_.Fingerprints();
    if (!fps) span.RecordError(fps.error());
    return fps;
}

bool RemoteAccess::SSHKeysMatch(const Context&, const std::vector<std::string>& keys) {
    // The qualifier is needed: the bare name would find this method itself.
    return SSHKeys::SSHKeysMatch(sshKeys_, keys);
}

// ---- Teleport ----

Result<bool> RemoteAccess::InstallTeleport(const Context& ctx,
                                           const DataStructures::Provisioning& payload) {
    if (payload.TeleportInstallScriptURL.empty() || payload.TeleportToken.empty()) return true;
    if (!StartsWith(ToLower(payload.TeleportInstallScriptURL), "https://"))
        return std::unexpected(kInstallerNotHTTPS);
    // Before anything runs as root, not after the installer on every pass.
    if (Error err = checkTeleportLabels(payload.TeleportLabels)) return std::unexpected(err);
    auto script = artifact_.Fetch(ctx, payload.TeleportInstallScriptURL);
    if (!script) return std::unexpected(script.error());

    std::vector<std::string> args;
    // The edition is only ever a second argument after the version; without a version the script
    // gets no arguments.
    if (!payload.TeleportVersion.empty())
        args = {payload.TeleportVersion, std::string(config::kTeleportEdition)};

    Apt::Waited w = opts_.apt->WaitForLocks(ctx, opts_.lockFiles, opts_.lockWait, opts_.lockPoll);
    if (w.error) return std::unexpected(w.error);
    // Rounded to the nearest millisecond: 1234567890 ns plus 500000, divided and multiplied back,
    // logs as 1235000000 ns.
    if (w.waited > Duration{})
        Log::Info("waited for the apt locks before the Teleport installer", "waited",
                  Duration((w.waited.Nanoseconds() + 500000) / 1000000 * 1000000));

    if (Error err = runScript(ctx, *script, args)) return std::unexpected(err);
    if (Error err = configureTeleportNode(ctx, payload)) return std::unexpected(err);
    return false;
}

Error RemoteAccess::runScript(const Context& ctx, const std::string& script,
                              const std::vector<std::string>& args) {
    // "-s" makes the shell read the script from its input, and "--" ends the shell's own options,
    // so an argument that starts with a dash still reaches the script.
    std::vector<std::string> argv = {opts_.installerShell, "-s", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    Exec::Command cmd = Exec::Tool(boundedTool(opts_.installerTimeout), argv, script);
    Exec::Output out = opts_.runner(ctx, cmd);
    if (out.error) return Errorf("teleport install script: {}: {}", out.error, outputTail(out.out));
    return {};
}

Error RemoteAccess::configureTeleportNode(const Context& ctx,
                                          const DataStructures::Provisioning& payload) {
    // Checked here as well because this step can be entered without InstallTeleport, and before
    // the token is written.
    if (Error err = checkTeleportLabels(payload.TeleportLabels)) return err;

    // The token goes to the tool as a file, so it is on no command line
    // (every local user can read /proc/*/cmdline). The file stays: the node
    // reads it when it joins, which may be after its start has returned.
    const std::string& tokenPath = opts_.teleportTokenPath;
    if (Error err = File::MkdirAll(std::filesystem::path(tokenPath).parent_path().string(), 0700))
        return err;
    if (Error err = File::WriteAtomic(tokenPath, payload.TeleportToken, {.mode = 0600})) return err;
    std::vector<std::string> argv = {opts_.teleportProgram, "node", "configure",
                                     "--output=file://" + opts_.teleportConfigPath,
                                     "--proxy=" + payload.TeleportProxyAddr,
                                     // The tool reads the token from a file it is given.
                                     "--token=" + tokenPath, "--join-method=token"};
    if (!payload.TeleportCAPin.empty()) argv.push_back("--ca-pin=" + payload.TeleportCAPin);
    if (std::string labels = teleportLabelArgument(payload.TeleportLabels); !labels.empty())
        argv.push_back("--labels=" + labels);
    Exec::Output out =
        opts_.runner(ctx, Exec::Tool(boundedTool(opts_.configureTimeout), std::move(argv)));
    if (out.error) {
        // No node will read it.
        ::unlink(tokenPath.c_str());
        return Errorf("{}: {}: {}", opts_.teleportProgram, out.error, outputTail(out.out));
    }

    // Reloaded first so that systemd knows the unit files now on disk. An error in any of the
    // three returns before the stamp is written, so these inputs are not recorded for a node that
    // did not start.
    if (Error err = opts_.systemd->DaemonReload(ctx)) return err;
    if (Error err = opts_.systemd->Enable(ctx, opts_.teleportUnit)) return err;
    if (Error err = opts_.systemd->Start(ctx, opts_.teleportUnit)) return err;

    // Without the record the next pass configures the node again; the node
    // itself is up, so that is no failure of this one.
    if (std::string digest = stamp(payload); digest.empty()) {
        Log::Warn("the teleport node configuration is missing after the tool wrote it", "path",
                  opts_.teleportConfigPath);
    } else if (Error err = File::MkdirAll(
                   std::filesystem::path(opts_.teleportStampPath).parent_path().string(), 0700)) {
        Log::Warn("the teleport node configuration could not be recorded", "error", err);
    } else if (Error werr =
                   File::WriteAtomic(opts_.teleportStampPath, digest + "\n", {.mode = 0600})) {
        Log::Warn("the teleport node configuration could not be recorded", "error", werr);
    }
    return {};
}

// A file that is unreadable and one that is empty both give "", so callers have one case to test.
std::string RemoteAccess::configDigest() const {
    auto text = File::Read(opts_.teleportConfigPath);
    if (!text || text->empty()) return "";
    return Sha256::Hex(*text);
}

std::string RemoteAccess::stamp(const DataStructures::Provisioning& payload) const {
    const std::string config = configDigest();
    if (config.empty()) return "";
    std::string inputs;
    for (const std::string& s : {config, payload.TeleportProxyAddr, payload.TeleportCAPin,
                                 teleportLabelArgument(payload.TeleportLabels),
                                 payload.TeleportVersion, Sha256::Hex(payload.TeleportToken)}) {
        // The zero byte after each input keeps the boundaries: proxy "ab" with pin "c" would
        // otherwise hash like proxy "a" with pin "bc".
        inputs += s;
        inputs += '\0';
    }
    return Sha256::Hex(inputs);
}

Result<bool> RemoteAccess::TeleportConfigured(const Context& ctx,
                                              const DataStructures::Provisioning& payload) {
    if (payload.TeleportToken.empty()) return false;
    const std::string digest = stamp(payload);
    // This must come before the comparison: a missing stamp file reads as "", which would equal an
    // empty digest and pass for a match.
    if (digest.empty()) return false;
    // The trim takes off the newline written after the digest. The configuration is hashed as it
    // is now, so an edit made since the stamp was written ends here with false.
    if (TrimSpace(File::Read(opts_.teleportStampPath).value_or("")) != digest) return false;
    // A unit whose state could not be read is neither configured nor not.
    auto enabled = opts_.systemd->IsEnabled(ctx, opts_.teleportUnit);
    // Hands back either the error or the plain false; only an enabled unit is asked whether it
    // runs.
    if (!enabled || !*enabled) return enabled;
    return opts_.systemd->IsRunning(ctx, opts_.teleportUnit);
}

}  // namespace Logic
