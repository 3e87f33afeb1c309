// What the provisioning area offers the others.
#pragma once

#include <optional>
#include <string>

#include "agent/DataStructures/DataStructures.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

// What the provisioning area reports of the PoS program.
class ProvisioningOperations {
  public:
    virtual ~ProvisioningOperations() = default;
    // The installed PoS version; empty when it cannot be read.
    virtual std::string posVersion(const Context& ctx) = 0;
    // The PoS download's progress; none while it has nothing to report.
    virtual std::optional<DataStructures::StepProgress> poSProgress() = 0;
};

}  // namespace Logic
