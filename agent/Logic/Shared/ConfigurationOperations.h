// What the configuration area offers: the pushes and the reconciling.
#pragma once

#include <string>
#include <vector>

#include "agent/DataStructures/Provisioning.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

// What became of a configuration push.
struct ConfigPushOutcome {
    // Merged and saved; false when the push was not newer.
    bool applied = false;
    // The fields whose pushed values were refused and not applied.
    std::vector<std::string> refused;
};

// The pushes of the agent's configuration and what every heartbeat
// reconciles of it.
class ConfigurationOperations {
  public:
    virtual ~ConfigurationOperations() = default;
    // Applies a push newer than the stored configuration, but for the
    // values that fail their checks; not applied, without an error, when
    // it is not newer.
    virtual Result<ConfigPushOutcome> ApplyConfig(const Context& ctx,
                                                  const DataStructures::AgentConfig& pushed) = 0;
    // Sets the package sources file to the stored configuration's values.
    virtual void ReconcileAptSources(const Context& ctx) = 0;
    // Writes the stored key set again when the managed file no longer holds
    // it, so that a failed apply never leaves a revoked key in place.
    virtual void ReconcileSSHKeys(const Context& ctx) = 0;
    // The provisioning step "totp": stores the maintenance login secret, the
    // one it replaces kept as the previous one; the same secret again writes
    // nothing.
    virtual Error StoreTOTPSecret(const Context& ctx, const std::string& secret) = 0;
};

}  // namespace Logic
