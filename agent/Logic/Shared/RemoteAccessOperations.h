// What the remote-access area offers: the managed SSH keys.
#pragma once

#include <string>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

// The managed SSH keys.
class RemoteAccessOperations {
  public:
    virtual ~RemoteAccessOperations() = default;
    virtual Error ApplySSHKeys(const Context& ctx, const std::vector<std::string>& keys) = 0;
    virtual Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context& ctx) = 0;
    virtual bool sshKeysMatch(const Context& ctx, const std::vector<std::string>& keys) = 0;
};

}  // namespace Logic
