// Configuration: the pushes of the agent's configuration (from a heartbeat
// reply or a configuration command), their merge into "config.json", the
// effects a push has on the terminal, and the reconciliation of the package
// sources and the managed SSH keys that every heartbeat starts.
//
// Every read-change-save of "config.json" happens under configMutex_ (the
// pushes, the provisioning step that stores the TOTP secret), and so do the
// effects and the reconciliations, so that two pushes can never leave the
// older one's keys or sources on the terminal.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/ConfigurationOperations.h"
#include "agent/Logic/Shared/RemoteAccessOperations.h"
#include "agent/Logic/Shared/RemoteDesktopOperations.h"
#include "agent/Logic/Shared/UpdateOperations.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Required.h"

namespace Logic {

// The areas that carry out a push's effects: the SSH keys, the package
// sources, the RustDesk password; each outlives the area.
struct ConfigurationAreas {
    // The managed SSH keys.
    RemoteAccessOperations& remoteAccess;
    // The package sources.
    UpdateOperations& updates;
    // The RustDesk password's rotation.
    RemoteDesktopOperations& remoteDesktop;
};

struct ConfigurationOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
};

class Configuration : public ConfigurationOperations {
  public:
    // The runtime's configuration lock is the one lock of every
    // read-change-save of "config.json", shared with the provisioning step
    // that stores the TOTP secret. A push's effects are carried out by the
    // areas that own them.
    Configuration(Runtime& runtime, ConfigurationAreas others, ConfigurationOptions opts);

    // Applies a push newer than the stored configuration: true when it was
    // merged and saved; false without an error when it is not newer.
    Result<ConfigPushOutcome> ApplyConfig(const Context& ctx,
                                          const DataStructures::AgentConfig& pushed) override
        EXCLUDES(configMutex_);
    // Sets the package sources file to the stored configuration's values.
    void ReconcileAptSources(const Context& ctx) override EXCLUDES(configMutex_);
    // Writes the stored key set again when the managed file no longer holds
    // it, so that a failed apply never leaves a revoked key in place.
    void ReconcileSSHKeys(const Context& ctx) override EXCLUDES(configMutex_);
    // Stores the maintenance login secret, the one it replaces kept as the
    // previous one; the same secret again writes nothing.
    Error StoreTOTPSecret(const Context& ctx, const std::string& secret) override
        EXCLUDES(configMutex_);

  private:
    void applySideEffects(const Context& ctx, const DataStructures::AgentConfig& old,
                          const DataStructures::AgentConfig& merged) REQUIRES(configMutex_);

    ConfigurationAreas others_;
    ConfigurationOptions opts_;
    // Held around each read-change-save of "config.json" and the effects.
    Mutex& configMutex_;
};

// The push merged field by field into the stored configuration; the names of
// the changed items are appended to `changed`. Of the pushed SSH keys only
// the valid entries are kept (the refused ones are logged by their index).
DataStructures::AgentConfig mergeConfig(std::vector<std::string>& changed,
                                        const DataStructures::AgentConfig& old,
                                        const DataStructures::AgentConfig& pushed);

// The pushed values that their users would refuse, each replaced by the
// stored one; answers their fields, in a fixed order. Of the registry only
// the refused entries stay out; refused SSH keys are named here and left out
// by the merge. A list's entries are named with their place from 0.
std::vector<std::string> refuseInvalid(DataStructures::AgentConfig& pushed,
                                       const DataStructures::AgentConfig& old);
// A scheme (http or https), a host and an optional port, and nothing else.
bool validOrigin(std::string_view origin);

// The longest heartbeat interval a push may set.
inline constexpr int64_t kMaxHeartbeatIntervalSeconds = 24 * 3600;

// The same entries as often, in any order.
bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace Logic
