// Updates: the start-up steps of the update code, the update loop, and the
// operations that the heartbeat, the commands and provisioning call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Runtime.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Systemd/Client.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"

namespace Logic {

struct ApplyUpdatesResult {
    int64_t exitCode = 0;
    std::vector<std::string> applied;
    bool rebootRequired = false;
    Error error;
};

struct ApplyAptSourcesResult {
    bool changed = false;
    Error error;
};

struct UpdatesOptions {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<Systemd::Client> systemd;
    std::shared_ptr<Apt::Client> apt;
    std::string aptSourcesPath;
    std::string debCacheDir;
};

class Updates {
  public:
    Updates(Runtime& runtime, UpdatesOptions opts);

    // Start-up steps, in the order the controller runs them.
    void moveLegacyHolds(const Context& ctx);
    void restartEnrollmentKioskAfterUpgrade(const Context& ctx);
    void resumeTransaction(const Context& ctx);
    void reportBootUpdate(const Context& ctx) EXCLUDES(bootReportMutex_);
    void removeStalePolicyRc(const Context& ctx);

    // The update task: one cycle every 15 min.
    void runUpdateLoop();
    void RunUpdateCycle(const Context& ctx);

    DataStructures::UpdateStatus UpdateStatusNow(const Context& ctx);
    Error ConfirmSelfUpdate(const Context& ctx);
    Error ReportGuardActivation(const Context& ctx);
    ApplyUpdatesResult ApplyUpdates(const Context& ctx, const std::string& requestId,
                                    const std::string& source, bool securityOnly,
                                    const std::vector<std::string>& packages, bool allowDowngrades);
    ApplyAptSourcesResult ApplyAptSources(const Context& ctx, const std::string& uri,
                                          const std::string& suite);
    // The update page's data, a local package apply, and the technician's
    // reboot for a pending kernel.
    Result<DataStructures::UpdateOverview> UpdateOverview(const Context& ctx);
    Result<DataStructures::UpdateApplyStart> StartUpdateApply(
        const Context& ctx, const std::string& requestId, const std::string& source,
        bool securityOnly, const std::vector<std::string>& packages);
    Error RebootForUpdates(const Context& ctx);
    // The boot-time install as the enrollment screen shows it.
    std::optional<DataStructures::UpgradeView> bootUpdateView(const Context& ctx, bool enrolled);

  private:
    Runtime& runtime_;
    UpdatesOptions opts_;
    // One boot-time update report at a time.
    Mutex bootReportMutex_;
};

}  // namespace Logic
