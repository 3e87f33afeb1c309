// Provisioning: the runner and its steps, the PoS software install,
// Teleport, SSH keys, RustDesk and the configuration pushes. Nothing of it
// is reached from outside yet; the area holds the clients and paths its
// steps use.
#pragma once

#include <memory>
#include <string>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Runtime.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "agent/pkg/Systemd/Client.h"

namespace Logic {

struct ProvisioningOptions {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<ManagementServer::Client> managementServer;
    std::shared_ptr<Systemd::Client> systemd;
    std::shared_ptr<Apt::Client> apt;
    std::string posInstallDir;
    std::string systemdUnitDir;
    std::string aptSourcesPath;
};

class Provisioning {
  public:
    Provisioning(Runtime& runtime, ProvisioningOptions opts);

    const ProvisioningOptions& options() const { return opts_; }

    // Runs the provisioning steps for a claim. For now only the device token
    // is kept (in the identity and for the server calls); the other steps
    // answer "not implemented".
    Error ApplyProvisioning(const Context& ctx, const std::string& deviceJWT,
                            const DataStructures::Provisioning& payload);

  private:
    Runtime& runtime_;
    ProvisioningOptions opts_;
};

}  // namespace Logic
