// Remote access: the managed authorized_keys file whose keys may log in as
// root, and the Teleport node. Provisioning and the configuration pushes
// write the keys; the telemetry and the configuration command report their
// fingerprints.
#pragma once

#include <string>
#include <vector>

#include "agent/Logic/Runtime.h"
#include "agent/pkg/SSHKeys/SSHKeys.h"
#include "agent/pkg/config/Paths.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

struct RemoteAccessOptions {
    std::string authorizedKeysPath = std::string(config::kAuthorizedKeysPath);
};

class RemoteAccess {
  public:
    RemoteAccess(Runtime&, RemoteAccessOptions opts);

    // Replaces the managed file with these keys; an entry that is not one key
    // line refuses the whole set and leaves the file as it was.
    Error ApplySSHKeys(const Context& ctx, const std::vector<std::string>& keys);
    Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context& ctx);
    // The managed file holds exactly these key lines.
    bool sshKeysMatch(const Context& ctx, const std::vector<std::string>& keys);

  private:
    RemoteAccessOptions opts_;
    const SSHKeys::Writer sshKeys_;
};

}  // namespace Logic
