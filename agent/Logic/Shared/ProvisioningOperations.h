// What the provisioning area offers the others: the run for a claim, the
// completion step's record, and what it reports of the PoS program.
#pragma once

#include <optional>
#include <string>

#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Provisioning.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

class ProvisioningOperations {
  public:
    virtual ~ProvisioningOperations() = default;
    // One provisioning pass for a claim: a stale payload rebuilt by the
    // server, the steps recorded under the payload's hash, then run in order
    // until the first failure. Runs under the enrollment lock.
    virtual Error ApplyProvisioning(const Context& ctx, const std::string& deviceJWT,
                                    DataStructures::Provisioning payload) = 0;
    // Records the completion step ("marker") done and reports it; the
    // enrollment's completion calls it before it publishes the enrolled state.
    virtual void RecordMarkerStep(const Context& ctx) = 0;
    // Repairs a completion step left running by a stop.
    virtual void AssertMarkerStepRecorded(const Context& ctx) = 0;
    // The installed PoS version; empty when no PoS is installed or it printed
    // none, an error when its version run failed.
    virtual Result<std::string> PoSVersion(const Context& ctx) = 0;
    // The PoS download's progress; none while it has nothing to report.
    virtual std::optional<DataStructures::StepProgress> PoSProgress() = 0;
};

}  // namespace Logic
