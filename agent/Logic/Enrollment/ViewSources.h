// What the enrollment area reads of the other areas for the enrollment
// view: the network state, the server's reachability, the boot-time update's
// box and the PoS download's progress. The controller implements it.
#pragma once

#include <optional>

#include "agent/DataStructures/DataStructures.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

class EnrollmentViewSources {
  public:
    virtual ~EnrollmentViewSources() = default;
    virtual Result<DataStructures::NetworkState> GetNetworkState(const Context& ctx) = 0;
    // A successful exchange with the server less than 300 s ago.
    virtual bool backendReachable() = 0;
    // The box of a boot-time update; none unless enrolled and installing.
    virtual std::optional<DataStructures::UpgradeView> bootUpdateView(const Context& ctx,
                                                                      bool enrolled) = 0;
    // The PoS download's progress; none while it has nothing to report.
    virtual std::optional<DataStructures::StepProgress> poSProgress() = 0;
};

}  // namespace Logic
