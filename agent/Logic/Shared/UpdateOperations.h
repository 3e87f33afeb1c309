// What the updates area offers: the package transactions, the sources and
// the self-update's hand-shake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Update.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

// What an update run answers.
struct ApplyUpdatesResult {
    int64_t exitCode = 0;
    std::vector<std::string> applied;
    bool rebootRequired = false;
    Error error;
    // The transaction ended and the fields above are its outcome, also
    // beside an error (a self-update that the guard undid).
    bool ended = false;
};

// What a change of the package sources answers.
struct ApplyAptSourcesResult {
    bool changed = false;
    Error error;
};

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
