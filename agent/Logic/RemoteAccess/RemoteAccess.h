// Remote access: the managed authorized_keys file whose keys may log in as
// root, and the Teleport node. Provisioning and the configuration pushes
// write the keys; the telemetry and the configuration command report their
// fingerprints. Provisioning installs and joins the Teleport node.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Shared/RemoteAccessOperations.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Artifact/Artifact.h"
#include "agent/pkg/SSHKeys/SSHKeys.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/config/Image.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"
#include "base/Required.h"

namespace Logic {

// The installer is code run as root: fetched over verified https only.
inline const Error kInstallerNotHTTPS = Error::New("the Teleport installer must come over https");
// An empty label key, or a key or value that would add or split labels.
inline const Error kInvalidTeleportLabel = Error::New("invalid teleport label");

struct RemoteAccessOptions {
    std::string authorizedKeysPath;

    Required<std::shared_ptr<Systemd::Client>> systemd;
    // Waits for the package locks before the installer runs.
    Required<std::shared_ptr<Apt::Client>> apt;
    Required<Exec::Runner> runner;
    // The installer's download; httpsOnly is always set.
    Artifact::Options artifact{};
    std::string teleportProgram = std::string(config::kTeleportProgram);
    std::string teleportConfigPath;
    std::string teleportUnit = std::string(config::kTeleportUnit);
    std::string installerShell = std::string(config::kInstallerShell);
    std::vector<std::string> lockFiles = Apt::LockFiles;
    Duration lockWait = 300 * kSecond;
    Duration lockPoll = kSecond;
    // The bounds of the installer script and of "teleport node configure".
    Duration installerTimeout = 20 * kMinute;
    Duration configureTimeout = 2 * kMinute;
    // The join token for the tool and the joining node: 0600 in a 0700
    // directory; a decommission wipes it with the state directory.
    std::string teleportTokenPath;
    // The digest of the node configuration as the agent left it together
    // with the inputs it was made from: a file written by hand is never taken
    // for the agent's, and a payload with another proxy, pin, labels, version
    // or token configures the node again.
    std::string teleportStampPath;
};

class RemoteAccess : public RemoteAccessOperations {
  public:
    explicit RemoteAccess(RemoteAccessOptions opts);

    // Replaces the managed file with these keys; an entry that is not one key
    // line refuses the whole set and leaves the file as it was.
    Error ApplySSHKeys(const Context& ctx, const std::vector<std::string>& keys) override;
    Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context& ctx) override;
    // The managed file holds exactly these key lines.
    bool SSHKeysMatch(const Context& ctx, const std::vector<std::string>& keys) override;

    // Installs the node with the payload's script and joins it. The answer
    // is true when there was nothing to do (no script or no token).
    Result<bool> InstallTeleport(const Context& ctx,
                                 const DataStructures::Provisioning& payload) override;
    // The node was configured by the agent from this payload's inputs and its
    // unit is enabled and running.
    Result<bool> TeleportConfigured(const Context& ctx,
                                    const DataStructures::Provisioning& payload) override;

  private:
    // Tests reach the steps below through their peer.
    friend struct RemoteAccessTestPeer;

    Error configureTeleportNode(const Context& ctx, const DataStructures::Provisioning& payload);
    // The script on bash's standard input, with args as its arguments.
    Error runScript(const Context& ctx, const std::string& script,
                    const std::vector<std::string>& args);

    std::string configDigest() const;
    // What the stamp holds for this payload over the configuration in place;
    // empty when there is none.
    std::string stamp(const DataStructures::Provisioning& payload) const;

    RemoteAccessOptions opts_;
    const SSHKeys::Writer sshKeys_;
    const Artifact::Client artifact_;
};

// "key=value" of every label with a value, sorted by key, joined by ",".
std::string teleportLabelArgument(const std::map<std::string, std::string>& labels);
// kInvalidTeleportLabel for an empty key or a key or value holding "," or "=".
Error checkTeleportLabels(const std::map<std::string, std::string>& labels);

}  // namespace Logic
