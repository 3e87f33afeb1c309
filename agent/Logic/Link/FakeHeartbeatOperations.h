// Test stand-in for what the heartbeat asks of the other areas: records each
// call in order and answers what the test set.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/Logic/Link/HeartbeatOperations.h"
#include "agent/Logic/Printing/Printing.h"

namespace Logic {

// Each override first notes its own name and then, where it has an answer, takes the lock again to
// read it. The two steps lock separately because std::mutex is not recursive. A test that changes
// an answer while another thread may be calling has to hold mu itself.
struct FakeHeartbeatOperations : HeartbeatOperations {
    std::mutex mu;
    std::vector<std::string> calls;
    // Answers; an error in a Result field is answered as the failure.
    Result<std::vector<DataStructures::Printer>> printers = std::vector<DataStructures::Printer>{};
    // Starts as a success with an empty list, so a test that sets nothing gets no failure.
    Result<std::vector<std::string>> fingerprints = std::vector<std::string>{};
    DataStructures::UpdateStatus updateStatus;
    std::vector<DataStructures::ServiceHealth> services;
    DataStructures::BackupSummary backups;
    std::string pos;
    // Unset errors mean success; a test sets only the one it wants to see fail.
    Error confirmErr, guardErr, configErr, driftErr;
    // The configs ApplyConfig was given, in order of arrival.
    std::vector<DataStructures::AgentConfig> configs;
    std::string printerSignature;

    // Takes the lock itself, so it must not be called while mu is held.
    void note(std::string c) {
        std::lock_guard l(mu);
        calls.push_back(std::move(c));
    }
    // Returns a copy made under the lock, so the caller can read it while further calls are being
    // noted.
    std::vector<std::string> Calls() {
        std::lock_guard l(mu);
        return calls;
    }
    // Forgets the noted names only; the answers, the received configs and the printer signature
    // stay.
    void Clear() {
        std::lock_guard l(mu);
        calls.clear();
    }

    Result<std::vector<DataStructures::Printer>> ListPrinters(const Context&) override {
        note("ListPrinters");
        std::lock_guard l(mu);
        return printers;
    }
    bool printerListChanged(const std::vector<DataStructures::Printer>& ps) override {
        note("printerListChanged");
        std::lock_guard l(mu);
        // The qualification is needed: inside the struct the plain name means the member, not the
        // function.
        std::string sig = Logic::printerSignature(ps);
        bool changed = sig != printerSignature;
        // The signature is stored on each call, so the same list given twice in a row is unchanged
        // the second time.
        printerSignature = sig;
        return changed;
    }
    Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context&) override {
        note("AppliedSSHKeyFingerprints");
        std::lock_guard l(mu);
        return fingerprints;
    }
    DataStructures::UpdateStatus UpdateStatusNow(const Context&) override {
        note("UpdateStatusNow");
        std::lock_guard l(mu);
        return updateStatus;
    }
    std::vector<DataStructures::ServiceHealth> ServiceHealth(const Context&) override {
        note("ServiceHealth");
        std::lock_guard l(mu);
        return services;
    }
    DataStructures::BackupSummary BackupSummary(const Context&) override {
        note("BackupSummary");
        std::lock_guard l(mu);
        return backups;
    }
    std::string posVersion(const Context&) override {
        note("posVersion");
        std::lock_guard l(mu);
        return pos;
    }
    void ReconcileAptSources(const Context&) override { note("ReconcileAptSources"); }
    void ReconcileSSHKeys(const Context&) override { note("ReconcileSSHKeys"); }
    Error ConfirmSelfUpdate(const Context&) override {
        note("ConfirmSelfUpdate");
        std::lock_guard l(mu);
        return confirmErr;
    }
    Error ReportGuardActivation(const Context&) override {
        note("ReportGuardActivation");
        std::lock_guard l(mu);
        return guardErr;
    }
    Error ApplyConfig(const Context&, const DataStructures::AgentConfig& cfg) override {
        note("ApplyConfig");
        std::lock_guard l(mu);
        // Recorded before the error is answered, so a config that the test has refused is in the
        // list too.
        configs.push_back(cfg);
        return configErr;
    }
    Error checkRustDeskDrift(const Context&) override {
        note("checkRustDeskDrift");
        std::lock_guard l(mu);
        return driftErr;
    }
};

}  // namespace Logic
