// What the local API needs of the central controller. The controller
// implements all of it; tests hand in their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/DataStructures/DataStructures.h"
#include "agent/pkg/HTTPServer/Content.h"
#include "agent/pkg/enums/error.h"
#include "base/Context.h"
#include "base/Error.h"

namespace HTTP_API {

class Backend {
  public:
    virtual ~Backend() = default;
    // Queues a maintenance action as a command result for the server.
    virtual Error RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) = 0;

    // Technician access: a session token for a code or a ticket offered from
    // clientAddr (the connection's "host:port").
    virtual Result<std::string> Login(const Context& ctx, const std::string& code,
                                      const std::string& clientAddr) = 0;
    virtual Result<std::string> LoginWithTicket(const Context& ctx, const std::string& ticket,
                                                const std::string& clientAddr) = 0;
    virtual Result<DataStructures::LANPing> LANPing(const Context& ctx) = 0;
    // The origin of the operators' portal; empty when none is configured.
    virtual std::string PortalOrigin(const Context& ctx) = 0;

    // ---- Enrollment ----
    // The enrollment screen's view: open on TCP and on both sockets.
    virtual Result<DataStructures::EnrollmentView> GetEnrollmentView(const Context& ctx) = 0;
    // What the kiosk page's poll reports: panel when its query "panel" is
    // exactly "1", with its "shown" and "held" texts; local when the peer is
    // on this machine (loopback or a socket). Other peers' reports are
    // ignored, so nothing on the LAN can steer the panel hand-over.
    virtual void NoteEnrollmentShown(bool panel, const std::string& shown, const std::string& held,
                                     bool local) = 0;
    // A fresh join code for a terminal that is not enrolled.
    virtual Error RequestReadopt(const Context& ctx) = 0;
    virtual Error DeEnroll(const Context&) = 0;

    // ---- Touch panel ----
    // The last geometry a kiosk page ("enroll" or "calibrate") reported.
    virtual void NotePanelGeometry(const std::string&, const DataStructures::PanelGeometry&) = 0;
    virtual Result<DataStructures::CalibrationView> GetCalibration(const Context&, bool,
                                                                   const std::string&,
                                                                   const std::string&) = 0;
    virtual Result<DataStructures::CalibrationView> StartCalibration(const Context&, int64_t,
                                                                     const std::string&) = 0;
    virtual Result<DataStructures::CalibrationView> VerifyCalibration(const Context&, int64_t,
                                                                      const std::string&) = 0;
    virtual Error ResetCalibration(const Context&) = 0;
    virtual Error RecordCalibrationResult(const Context&, bool, const std::vector<double>&,
                                          const std::string&) = 0;

    // ---- Status and supervision ----
    virtual Result<DataStructures::Telemetry> CollectTelemetry(const Context&) = 0;
    virtual Error RestartService(const Context&, const std::string&) = 0;
    virtual Error Reboot(const Context&) = 0;
    virtual Error Shutdown(const Context&) = 0;

    // ---- Network ----
    virtual Result<DataStructures::NetworkState> GetNetworkState(const Context&) = 0;
    virtual Result<DataStructures::NetworkState> GetNetworkSettings(const Context&) = 0;
    // An empty device brings the active link up again and ignores the rest.
    virtual Error ConfigureInterface(const Context&, const std::string&, const std::string&,
                                     const std::string&, const std::string&,
                                     const std::vector<std::string>&) = 0;
    virtual Result<std::vector<DataStructures::WiFiNetwork>> ScanWiFi(const Context&) = 0;
    virtual Error JoinWiFi(const Context&, const std::string&, const std::string&) = 0;
    virtual Result<std::vector<std::string>> RunNetworkTest(const Context&,
                                                            const std::vector<std::string>&) = 0;

    // ---- Printing ----
    virtual Result<std::vector<DataStructures::Printer>> ListPrinters(const Context&) = 0;
    virtual Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(
        const Context&) = 0;
    virtual Error AddSerialPrinter(const Context&, const std::string&, const std::string&,
                                   int64_t) = 0;
    virtual Error AddOtherPrinter(const Context&, const std::string&, const std::string&,
                                  const std::string&, const std::string&, const std::string&,
                                  const std::string&) = 0;
    virtual Result<DataStructures::PrinterTestPageResult> PrintTestTicket(const Context&,
                                                                          const std::string&) = 0;
    virtual Error SetDefaultPrinter(const Context&, const std::string&) = 0;
    virtual Error ClearPrinterJobs(const Context&, const std::string&) = 0;
    virtual Error RemovePrinter(const Context&, const std::string&) = 0;
    // A hot-plug event: checked, then handled on a task of its own.
    virtual Error AcceptPrinterEvent(const Context&, const std::string&, const std::string&) = 0;

    // ---- Updates ----
    virtual Result<DataStructures::UpdateOverview> UpdateOverview(const Context&) = 0;
    // Starts (or joins, for a repeated request id) a package transaction and
    // answers once its unit runs.
    virtual Result<DataStructures::UpdateApplyStart> StartUpdateApply(
        const Context&, const std::string&, const std::string&, bool,
        const std::vector<std::string>&) = 0;
    virtual Error RebootForUpdates(const Context&) = 0;

    // ---- Backups ----
    virtual Result<std::vector<DataStructures::BackupResult>> ListBackups(const Context&) = 0;
    virtual Result<DataStructures::BackupResult> BackupPoSData(const Context&) = 0;
    virtual Result<std::shared_ptr<HTTPServer::File>> OpenBackup(const Context&,
                                                                 const std::string&) = 0;
    virtual Result<DataStructures::BackupSendResult> SendBackupToServer(const Context&,
                                                                        const std::string&) = 0;

    // ---- Diagnostics ----
    virtual Result<std::vector<std::string>> GetJournal(const Context&, const std::string&, int64_t,
                                                        int64_t) = 0;
    virtual Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(
        const Context&, int64_t, const std::string&) = 0;
    virtual Result<std::vector<DataStructures::DiagnosticsBundle>> ListDiagnosticsBundles(
        const Context&) = 0;
    virtual Result<DataStructures::DiagnosticsBundle> GetDiagnosticsBundle(const Context&,
                                                                           const std::string&) = 0;
    virtual Result<std::shared_ptr<HTTPServer::File>> OpenDiagnosticsBundle(const Context&,
                                                                            const std::string&) = 0;
};

}  // namespace HTTP_API
