// Update records: the durable update state, the status for telemetry and the
// update page, pending packages, the rollback guard's record and the page's
// transaction, gates and apply results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Time.h"

namespace DataStructures {

// "update.json". Every writer reads it, changes its own fields and writes it
// back whole; the outside rollback guard reads the hand-shake fields.
struct UpdateState {
    std::string Unit;
    std::string RequestId;
    std::string Source;
    Time StartedAt;
    std::vector<std::string> Packages;
    bool Running = false;
    bool SelfUpdate = false;
    std::string PreviousAgentVersion;
    bool AwaitingHandshake = false;
    Time HandshakeDeadlineAt;
    std::string LastApplyResult;
    Time LastApplyAt;
    int64_t LastApplyExitCode = 0;
    std::vector<std::string> LastApplied;
    std::string LastApplyError;
    std::string LastApplySource;
    Time RebootScheduledAt;
    Time RebootRequiredSince;
    std::string RebootRequiredBootId;
    Time LastWindowInstallAt;
    Time LastDownloadStartedAt;

    template <class V>
    void visit(V& v) {
        v("unit", Unit);
        v("request_id", RequestId);
        v("source", Source);
        v("started_at", StartedAt);
        v("packages", Packages);
        v("running", Running);
        v("self_update", SelfUpdate);
        v("previous_agent_version", PreviousAgentVersion);
        v("awaiting_handshake", AwaitingHandshake);
        v("handshake_deadline_at", HandshakeDeadlineAt);
        v("last_apply_result", LastApplyResult);
        v("last_apply_at", LastApplyAt);
        v("last_apply_exit_code", LastApplyExitCode);
        v("last_applied", LastApplied);
        v("last_apply_error", LastApplyError);
        v("last_apply_source", LastApplySource);
        v("reboot_scheduled_at", RebootScheduledAt);
        v("reboot_required_since", RebootRequiredSince);
        v("reboot_required_boot_id", RebootRequiredBootId);
        v("last_window_install_at", LastWindowInstallAt);
        v("last_download_started_at", LastDownloadStartedAt);
    }
};

// One upgradable package.
struct PendingPackage {
    std::string Name;
    std::string CurrentVersion;  // empty for a new package
    std::string CandidateVersion;
    std::string Origin;
    bool Security = false;
    bool Downloaded = false;

    template <class V>
    void visit(V& v) {
        v("name", Name);
        v("current_version", CurrentVersion);
        v("candidate_version", CandidateVersion);
        v("origin", Origin);
        v("security", Security);
        v("downloaded", Downloaded);
    }
};

// The update status for telemetry and the update page.
struct UpdateStatus {
    std::vector<PendingPackage> Pending;
    std::string LastApplyResult;
    Time LastApplyAt;
    int64_t LastApplyExitCode = 0;
    std::string LastApplyError;
    std::string LastApplySource;
    bool RebootRequired = false;
    Time RebootRequiredSince;
    Time RebootScheduledAt;
    Time IndexRefreshedAt;
    bool Installing = false;

    // The name of each pending package, in list order.
    std::vector<std::string> PendingNames() const;

    template <class V>
    void visit(V& v) {
        v("pending", Pending, Json::kEmptyArray);
        v("last_apply_result", LastApplyResult);
        v("last_apply_at", LastApplyAt);
        v("last_apply_exit_code", LastApplyExitCode);
        v("last_apply_error", LastApplyError);
        v("last_apply_source", LastApplySource);
        v("reboot_required", RebootRequired);
        v("reboot_required_since", RebootRequiredSince);
        v("reboot_scheduled_at", RebootScheduledAt);
        v("index_refreshed_at", IndexRefreshedAt);
        v("installing", Installing);
    }
};

// "guard-activated", left by the outside rollback guard after a rollback.
struct GuardActivation {
    Time OccurredAt;
    std::string FromVersion;
    std::string ToVersion;
    std::string Reason;

    template <class V>
    void visit(V& v) {
        v("occurred_at", OccurredAt);
        v("from_version", FromVersion);
        v("to_version", ToVersion);
        v("reason", Reason);
    }
};

// The running (or last) package transaction on the update page.
struct UpdateTransaction {
    std::string Unit;
    std::string RequestId;
    std::string Source;
    Time StartedAt;
    std::vector<std::string> Packages;
    bool SelfUpdate = false;
    bool AwaitingHandshake = false;
    bool Running = false;

    template <class V>
    void visit(V& v) {
        v("unit", Unit);
        v("request_id", RequestId);
        v("source", Source);
        v("started_at", StartedAt);
        v("packages", Packages, Json::kEmptyArray);
        v("self_update", SelfUpdate);
        v("awaiting_handshake", AwaitingHandshake);
        v("running", Running);
    }
};

// The update gates; only Blocked decides whether a transaction may start.
struct UpdateGates {
    bool NoTransaction = false;
    bool AptLockFree = false;
    bool InWindow = false;
    std::string Blocked;
    std::string MaintenanceWindow;
    std::string LockHolder;

    template <class V>
    void visit(V& v) {
        v("no_transaction", NoTransaction);
        v("apt_lock_free", AptLockFree);
        v("in_window", InWindow);
        v("blocked", Blocked);
        v("maintenance_window", MaintenanceWindow);
        v("lock_holder", LockHolder);
    }
};

// The outcome of a package apply.
struct UpdateApplyResult {
    int64_t ExitCode = 0;
    std::vector<std::string> Applied;
    bool RebootRequired = false;
    std::string Unit;
    std::string Log;

    template <class V>
    void visit(V& v) {
        v("exit_code", ExitCode);
        v("applied", Applied, Json::kEmptyArray);
        v("reboot_required", RebootRequired);
        v("unit", Unit);
        v("log", Log);
    }
};

// Answer when a local package apply starts.
struct UpdateApplyStart {
    std::string Unit;
    std::vector<std::string> Packages;
    Time StartedAt;

    template <class V>
    void visit(V& v) {
        v("unit", Unit);
        v("packages", Packages);
        v("started_at", StartedAt);
    }
};

// The update page's data.
struct UpdateOverview {
    std::vector<std::string> Items;
    UpdateStatus Status;
    UpdateGates Gates;
    std::string MaintenanceWindow;
    std::vector<std::string> RebootPackages;
    bool Running = false;
    UpdateTransaction Transaction;
    UpdateApplyResult LastApply;
    Time LastApplyAt;
    std::string Wave;
    std::string AgentVersion;

    template <class V>
    void visit(V& v) {
        v("items", Items, Json::kEmptyArray);
        v("status", Status);
        v("gates", Gates);
        v("maintenance_window", MaintenanceWindow);
        v("reboot_packages", RebootPackages, Json::kEmptyArray);
        v("running", Running);
        v("transaction", Transaction);
        v("last_apply", LastApply);
        v("last_apply_at", LastApplyAt);
        v("wave", Wave);
        v("agent_version", AgentVersion);
    }
};

}  // namespace DataStructures
