#include "agent/Logic/Provisioning/Provisioning.h"

namespace Logic {

Provisioning::Provisioning(Runtime& runtime, ProvisioningOptions opts)
    : runtime_(runtime), opts_(std::move(opts)) {}

}  // namespace Logic
