#include "agent/Logic/Provisioning/Provisioning.h"

namespace Logic {

Provisioning::Provisioning(Runtime& runtime, ProvisioningOptions opts)
    : runtime_(runtime), opts_(std::move(opts)) {}

Error Provisioning::ApplyProvisioning(const Context& ctx, const std::string& deviceJWT,
                                      const DataStructures::Provisioning&) {
    if (!deviceJWT.empty()) {
        auto [id, err] = opts_.stateStore->GetIdentity(ctx);
        if (err) return err;
        if (id.DeviceJWT != deviceJWT) {
            id.DeviceJWT = deviceJWT;
            if (Error e = opts_.stateStore->SaveIdentity(ctx, id)) return e;
        }
        if (opts_.managementServer) opts_.managementServer->SetDeviceJWT(deviceJWT);
    }
    return runtime_.notImplemented("ApplyProvisioning");
}

}  // namespace Logic
