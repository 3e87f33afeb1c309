// What the server's commands ask of the other areas. The controller
// implements it by forwarding to the area that owns each operation; the
// command handlers see nothing else of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Shared/Results.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Logic {

// Every method is pure, so an operation added here must be written in each concrete implementer
// before that compiles. Apart from ApplyUpdates, a method that yields data returns a Result and
// one that only acts returns an Error.
class CommandOperations {
  public:
    // Lets an implementer be destroyed through a pointer to this interface.
    virtual ~CommandOperations() = default;

    // Printing.
    virtual Result<std::vector<DataStructures::Printer>> ListPrinters(const Context& ctx) = 0;
    virtual Result<DataStructures::PrinterTestPageResult> PrintTestTicket(
        const Context& ctx, const std::string& queue) = 0;
    // The queue may be empty: a command without a payload passes an empty name on, and the
    // implementer has to deal with it.
    virtual Error SetDefaultPrinter(const Context& ctx, const std::string& queue) = 0;
    virtual Error RemovePrinter(const Context& ctx, const std::string& queue) = 0;
    virtual Error ClearPrinterJobs(const Context& ctx, const std::string& queue) = 0;
    // The name is the display name, such as "Kitchen Printer"; the queue name is made from it
    // behind this call.
    virtual Error AddSerialPrinter(const Context& ctx, const std::string& name,
                                   const std::string& tty, int64_t baud) = 0;
    virtual Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(
        const Context& ctx) = 0;
    // Six strings in a row, so swapped arguments still compile: keep the order. The interface,
    // setting and endpoint stay text, as in "0", "1" and "0x02".
    virtual Error AddOtherPrinter(const Context& ctx, const std::string& device,
                                  const std::string& name, const std::string& transport,
                                  const std::string& interfaceNumber,
                                  const std::string& alternateSetting,
                                  const std::string& outEndpoint) = 0;

    // Touch panel and screen.
    virtual Result<DataStructures::CalibrationRecord> RunCalibration(const Context& ctx,
                                                                     int64_t targets,
                                                                     const std::string& device) = 0;
    virtual Result<CaptureSummary> CaptureScreen(const Context& ctx, const std::string& uploadURL,
                                                 int64_t maxWidth) = 0;

    // Supervision.
    virtual Error RestartService(const Context& ctx, const std::string& key) = 0;
    virtual Error Reboot(const Context& ctx) = 0;
    virtual Error Shutdown(const Context& ctx) = 0;

    // Diagnostics, network and backups.
    virtual Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(
        const Context& ctx, int64_t since, const std::string& url) = 0;
    // The targets come as the server sent them. Padded and empty entries are still in the list,
    // since the handler trims only for its own check.
    virtual Result<std::vector<std::string>> RunNetworkTest(
        const Context& ctx, const std::vector<std::string>& targets) = 0;
    // Runs before UploadBackup, which takes the id of the backup made here.
    virtual Result<DataStructures::BackupResult> BackupPoSData(const Context& ctx) = 0;
    virtual Error UploadBackup(const Context& ctx, const std::string& id,
                               const std::string& url) = 0;

    // Configuration and lifecycle.
    virtual Error ApplyConfig(const Context& ctx, const DataStructures::AgentConfig& cfg) = 0;
    // Asked straight after ApplyConfig, so it has to reflect the configuration just applied.
    virtual Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context& ctx) = 0;
    // Takes no hostname, because the handler has already compared a given one with the stored
    // identity. Decommission gets the name passed along.
    virtual Error DeEnroll(const Context& ctx) = 0;
    virtual Error Decommission(const Context& ctx, const std::string& confirmHostname) = 0;

    // Updates.
    virtual ApplyUpdatesResult ApplyUpdates(const Context& ctx, const std::string& requestId,
                                            const std::string& source, bool securityOnly,
                                            const std::vector<std::string>& packages,
                                            bool allowDowngrades) = 0;

    // Technician access.
    virtual Error AcceptMaintenanceTicket(const Context& ctx, const std::string& digest,
                                          Time expiresAt) = 0;
};

}  // namespace Logic
