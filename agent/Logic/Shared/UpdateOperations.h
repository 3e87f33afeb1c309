// What the updates area offers: the package transactions, the sources and
// the self-update's hand-shake.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Update.h"
#include "agent/Logic/Shared/Results.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

class UpdateOperations {
  public:
    virtual ~UpdateOperations() = default;
    virtual DataStructures::UpdateStatus UpdateStatusNow(const Context& ctx) = 0;
    virtual Error ConfirmSelfUpdate(const Context& ctx) = 0;
    virtual Error ReportGuardActivation(const Context& ctx) = 0;
    virtual ApplyUpdatesResult ApplyUpdates(const Context& ctx, const std::string& requestId,
                                            const std::string& source, bool securityOnly,
                                            const std::vector<std::string>& packages,
                                            bool allowDowngrades) = 0;
    virtual ApplyAptSourcesResult ApplyAptSources(const Context& ctx, const std::string& uri,
                                                  const std::string& suite) = 0;
    virtual Result<DataStructures::UpdateOverview> UpdateOverview(const Context& ctx) = 0;
    // Starts (or joins, for a repeated request id) a package transaction and
    // answers once its unit runs.
    virtual Result<DataStructures::UpdateApplyStart> StartUpdateApply(
        const Context& ctx, const std::string& requestId, const std::string& source,
        bool securityOnly, const std::vector<std::string>& packages) = 0;
    virtual Error RebootForUpdates(const Context& ctx) = 0;
    // The box of a boot-time update; none unless enrolled and installing.
    virtual std::optional<DataStructures::UpgradeView> BootUpdateView(const Context& ctx,
                                                                      bool enrolled) = 0;
};

}  // namespace Logic
