// Updates: the start-up steps of the update code, the update loop, package
// transactions with the self-update hand-shake, legacy holds, and the
// operations that the heartbeat, the commands and provisioning call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Update.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/SupervisionOperations.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/Logic/Shared/UpdateOperations.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/Systemd/Client.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Required.h"

namespace Logic {

inline constexpr std::string_view kAgentPackage = "kestova-pos-agent";
// How a rollback by the guard opens its report, and the exit code that a
// self-update it undid ends with: apt's 0 would read as a success.
inline constexpr std::string_view kGuardRestored = "guard restored ";
inline constexpr int64_t kRolledBackExitCode = -1;

// What the area reaches; each outlives it.
struct UpdatesAreas {
    // The events, the heartbeat's wake-up, the agent's version and the
    // commands that finish later.
    LinkOperations& link;
    // The reboots after their grace.
    SupervisionOperations& supervision;
};

struct UpdatesOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<Systemd::Client>> systemd;
    Required<std::shared_ptr<Apt::Client>> apt;
    Required<std::shared_ptr<Hardware::Reader>> hardware;
    // The rollback guard's cache of the outgoing agent archive; none when empty.
    std::string debCacheDir;
    // The built-in version; config::AgentVersion() when empty.
    std::string builtInVersion;
    // How often a waiting apply reads the result file; 5 s when zero.
    Duration transactionPoll{};
};

// The three results of a transaction start.
struct StartedTransaction {
    std::string unit;
    std::vector<std::string> packages;
    Time startedAt;
};

// What reportFinishedTransaction found.
struct FinishedTransaction {
    bool finished = false;
    DataStructures::UpdateApplyResult result;
    // A self-update that the guard undid: the guard's report.
    Error failure;
};

class Updates : public UpdateOperations {
  public:
    Updates(Runtime& runtime, UpdatesAreas others, UpdatesOptions opts);
    ~Updates() { Join(); }

    DataStructures::UpdateStatus UpdateStatusNow(const Context& ctx) override;
    Error ConfirmSelfUpdate(const Context& ctx) override;
    Error ReportGuardActivation(const Context& ctx) override;
    ApplyUpdatesResult ApplyUpdates(const Context& ctx, const std::string& requestId,
                                    const std::string& source, bool securityOnly,
                                    const std::vector<std::string>& packages,
                                    bool allowDowngrades) override;
    ApplyAptSourcesResult ApplyAptSources(const Context& ctx, const std::string& uri,
                                          const std::string& suite) override;
    // The update page's data, a local package apply, and the technician's
    // reboot for a pending kernel.
    Result<DataStructures::UpdateOverview> UpdateOverview(const Context& ctx) override;
    Result<DataStructures::UpdateApplyStart> StartUpdateApply(
        const Context& ctx, const std::string& requestId, const std::string& source,
        bool securityOnly, const std::vector<std::string>& packages) override;
    Error RebootForUpdates(const Context& ctx) override;
    // The boot-time install as the enrollment screen shows it.
    std::optional<DataStructures::UpgradeView> BootUpdateView(const Context& ctx,
                                                              bool enrolled) override;

  private:
    // The controller starts and stops the tasks; tests reach the steps below
    // through their peer.
    friend class Controller;
    friend struct UpdatesTestPeer;

    // Start-up steps, in the order the controller runs them.
    void moveLegacyHolds(const Context& ctx);
    void restartEnrollmentKioskAfterUpgrade(const Context& ctx);
    void resumeTransaction(const Context& ctx);
    void reportBootUpdate(const Context& ctx) EXCLUDES(bootReportMutex_);
    void removeStalePolicyRc(const Context& ctx);

    // The update task: one cycle every 15 min.
    void runUpdateLoop();
    void RunUpdateCycle(const Context& ctx);

    // ---- Legacy holds ----
    void ReleaseLegacyHolds(const Context& ctx);

    // ---- Pending set and gates ----
    Result<std::vector<DataStructures::PendingPackage>> PendingUpdates(const Context& ctx)
        EXCLUDES(pendingMutex_);
    void invalidatePending() EXCLUDES(pendingMutex_);
    Result<DataStructures::UpdateGates> EvaluateGates(const Context& ctx);
    bool transactionRunning(const Context& ctx, const DataStructures::UpdateState& st);

    // ---- Transactions ----
    Result<StartedTransaction> startTransaction(const Context& ctx, const std::string& requestId,
                                                const std::string& source, bool securityOnly,
                                                const std::vector<std::string>& packages,
                                                bool allowDowngrades);
    Result<FinishedTransaction> waitForTransaction(const Context& ctx, const std::string& unit);
    Result<FinishedTransaction> reportFinishedTransaction(const Context& ctx,
                                                          const DataStructures::UpdateState& st);
    void followTransaction(const std::string& unit);
    Apt::Transaction transactionRequest(const DataStructures::UpdateState& st);

    // ---- Self-update ----
    Result<std::string> recordLastGoodBeforeSelfUpdate(const Context& ctx);
    // The last recorded end set up an agent version that dpkg no longer
    // holds: the record then tells what is installed (with the guard's
    // reason) and owes no hand-shake. Answers whether it changed the record.
    Result<bool> recordUndoneSelfUpdate(const Context& ctx, const std::string& reason);
    void preserveLastGoodDeb(const Context& ctx, const std::string& version);
    std::optional<std::string> findArchivedDeb(const std::string& package,
                                               const std::string& version);

    // ---- The update policy ----
    Partial<DataStructures::UpdateState> trackRebootRequired(const Context& ctx);
    void reportRebootOwed(const Context& ctx, Time owedSince);
    void rebootForOwedReboot(const Context& ctx, const std::string& window);
    void installInWindow(const Context& ctx, const std::string& window, Time now);
    void downloadIfDue(const Context& ctx, Time now);
    void markDownloadDue(const Context& ctx);
    Duration downloadJitter();
    void armLastGoodForStagedAgent(const Context& ctx);

    // Waits for the tasks this area started (tests; the entry never waits).
    void Join() { tasks_.Join(); }

    // The one road to "update.json": fn changes the record and answers
    // whether it is to be written; read, change and write happen under the
    // store's lock, so fn runs no tool and probes no unit.
    Partial<DataStructures::UpdateState> readUpdateState(const Context& ctx);
    Error updateUpdateState(const Context& ctx,
                            const std::function<bool(DataStructures::UpdateState&)>& fn);

    // A transaction without a result is stale once systemd reports its unit
    // ended (or never knew it); a unit it cannot be asked about is given
    // the 2 hours. A unit this process is handing to systemd runs.
    bool staleWithoutResult(const Context& ctx, const DataStructures::UpdateState& st)
        EXCLUDES(commandsMutex_);
    void sendEvent(const Context& ctx, std::string_view name,
                   const google::protobuf::Message& payload, const char* failureLog);
    std::string builtInVersion() const;
    // Whether the guard's cache holds the archive of this agent version, or
    // there is nothing it could hold.
    bool debCacheHolds(const std::string& version);

    Runtime& runtime_;
    LinkOperations& link_;
    SupervisionOperations& supervision_;
    UpdatesOptions opts_;
    // The last pending set and when it was stored; a zero time is empty.
    Mutex pendingMutex_;
    std::vector<DataStructures::PendingPackage> cachedPending_ GUARDED_BY(pendingMutex_);
    Time pendingAt_ GUARDED_BY(pendingMutex_);
    // One boot-time update report at a time.
    Mutex bootReportMutex_ ACQUIRED_BEFORE(pendingMutex_);
    // The download pass found the refresh unit's state unreadable and said
    // so; cleared by the next reading.
    std::atomic<bool> refreshUnread_{false};
    // Units recorded but not yet handed to systemd.
    Mutex commandsMutex_;
    std::multiset<std::string> starting_ GUARDED_BY(commandsMutex_);
    // The follower of a resumed transaction.
    Tasks tasks_;
};

// Plain helpers of the update code.

// "kestova-apt-" and the request id's letters, digits and hyphens (others
// become "-"), at most 48 of them ("anonymous" for none); an id that this
// changed or cut is followed by "_" and 32 hex digits of its SHA-256.
std::string transactionUnitName(std::string_view requestId);
// The version that an applied list gives the package, "" when none.
std::string appliedVersion(const std::vector<std::string>& applied, std::string_view package);
// The record's text for a self-update the guard undid: "guard restored ",
// the applied and the installed version, and ": " and the reason if any.
std::string undoneText(std::string_view from, std::string_view to, std::string_view reason);
// Every entry of the agent package at version `from` names `to` instead.
void replaceAgentVersion(std::vector<std::string>& applied, std::string_view from,
                         std::string_view to);
// "ok" or "failed (apt exit N)".
std::string applyResultText(int64_t exitCode);
// The guard's report when the record's last end is a self-update it undid.
Error recordedFailure(const DataStructures::UpdateState& st);
// The error line of a failed apply's log tail.
std::string applyErrorLine(int64_t exitCode, std::string_view log);
// A random UUID text; a time-based id when the random source fails.
std::string newLocalRequestId();
// Copies a file through a temporary ".deb.tmp*" beside the target.
Error copyFile(const std::string& from, const std::string& to);
// Removes every ".deb" of dir that is not `keep`.
void pruneDebCache(const std::string& dir, const std::string& keep);
// Whether an applied entry ("name=version" or "name") names the package.
bool appliedContains(const std::vector<std::string>& applied, std::string_view package);
// The owed reboot's planned time and whether it is due now.
Time rebootAt(Time owedSince, const std::string& window);
bool rebootDue(Time owedSince, const std::string& window, Time now);

}  // namespace Logic
