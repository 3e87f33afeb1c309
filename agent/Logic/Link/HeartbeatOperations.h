// What the heartbeat and its telemetry ask of the other areas: the reads of
// the telemetry record and the steps that follow a heartbeat the server
// accepted. The controller implements it by forwarding to the area that owns
// each operation.
#pragma once

#include <string>
#include <vector>

#include "agent/DataStructures/DataStructures.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

class HeartbeatOperations {
  public:
    virtual ~HeartbeatOperations() = default;

    // Telemetry reads.
    virtual Result<std::vector<DataStructures::Printer>> ListPrinters(const Context& ctx) = 0;
    // True when the list differs from the one seen before, which it replaces.
    virtual bool printerListChanged(const std::vector<DataStructures::Printer>& printers) = 0;
    virtual Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context& ctx) = 0;
    virtual DataStructures::UpdateStatus UpdateStatusNow(const Context& ctx) = 0;
    virtual std::vector<DataStructures::ServiceHealth> ServiceHealth(const Context& ctx) = 0;
    virtual DataStructures::BackupSummary BackupSummary(const Context& ctx) = 0;
    // The installed PoS version; empty when it cannot be read.
    virtual std::string posVersion(const Context& ctx) = 0;

    // Steps around a heartbeat.
    virtual void ReconcileAptSources(const Context& ctx) = 0;
    // Writes the pushed SSH keys again when the managed file lost them.
    virtual void ReconcileSSHKeys(const Context& ctx) = 0;
    virtual Error ConfirmSelfUpdate(const Context& ctx) = 0;
    virtual Error ReportGuardActivation(const Context& ctx) = 0;
    virtual Error ApplyConfig(const Context& ctx, const DataStructures::AgentConfig& cfg) = 0;
    virtual Error checkRustDeskDrift(const Context& ctx) = 0;
};

}  // namespace Logic
