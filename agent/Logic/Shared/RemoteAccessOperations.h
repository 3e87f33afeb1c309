// What the remote-access area offers: the managed SSH keys and the Teleport
// node.
#pragma once

#include <string>
#include <vector>

#include "agent/DataStructures/Provisioning.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

class RemoteAccessOperations {
  public:
    virtual ~RemoteAccessOperations() = default;
    virtual Error ApplySSHKeys(const Context& ctx, const std::vector<std::string>& keys) = 0;
    virtual Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context& ctx) = 0;
    virtual bool SSHKeysMatch(const Context& ctx, const std::vector<std::string>& keys) = 0;
    // The provisioning step "teleport": installs the node with the payload's
    // script and joins it; true when there was nothing to do (no script or
    // no token).
    virtual Result<bool> InstallTeleport(const Context& ctx,
                                         const DataStructures::Provisioning& payload) = 0;
    // The node was configured by the agent from this payload's inputs and its
    // unit is enabled and running; an error when the unit's state could not
    // be read.
    virtual Result<bool> TeleportConfigured(const Context& ctx,
                                            const DataStructures::Provisioning& payload) = 0;
};

}  // namespace Logic
