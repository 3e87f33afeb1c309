// What each area offers the others and the rooms above them (the local API,
// the server's commands, the heartbeat): one narrow interface per area,
// implemented by the area itself. The composition root hands them out as
// one Areas record, so no operation passes through a forwarder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Shared/Results.h"
#include "agent/pkg/HTTPServer/Content.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Logic {

// Technician access: codes, portal tickets and the session tokens.
class AccessOperations {
  public:
    virtual ~AccessOperations() = default;
    // A session token for a code or a ticket offered from clientAddr (the
    // connection's "host:port").
    virtual Result<std::string> Login(const Context& ctx, const std::string& code,
                                      const std::string& clientAddr) = 0;
    virtual Result<std::string> LoginWithTicket(const Context& ctx, const std::string& ticket,
                                                const std::string& clientAddr) = 0;
    // The claims of a session token this process signed, unexpired and
    // presented from the host it was issued for; "unauthorized" otherwise.
    virtual Result<DataStructures::SessionClaims> VerifySession(const std::string& token,
                                                                const std::string& clientAddr) = 0;
    // Keeps a one-time ticket (the SHA-256 digest in hex) until its expiry,
    // at most 300 s from now.
    virtual Error AcceptMaintenanceTicket(const Context& ctx, const std::string& digest,
                                          Time expiresAt) = 0;
    virtual Result<DataStructures::LANPing> LANPing(const Context& ctx) = 0;
    // The origin of the operators' portal; empty when none is configured.
    virtual std::string PortalOrigin(const Context& ctx) = 0;
};

// The server link: the telemetry record, reachability, the queued results.
class LinkOperations {
  public:
    virtual ~LinkOperations() = default;
    // Queues a maintenance action as a command result for the server.
    virtual Error RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) = 0;
    virtual Result<DataStructures::Telemetry> CollectTelemetry(const Context& ctx) = 0;
    // A successful exchange with the server less than 300 s ago.
    virtual bool backendReachable() = 0;
};

class EnrollmentOperations {
  public:
    virtual ~EnrollmentOperations() = default;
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
    virtual Error DeEnroll(const Context& ctx) = 0;
    virtual Error Decommission(const Context& ctx, const std::string& confirmHostname) = 0;
};

class PrinterOperations {
  public:
    virtual ~PrinterOperations() = default;
    virtual Result<std::vector<DataStructures::Printer>> ListPrinters(const Context& ctx) = 0;
    virtual Result<DataStructures::PrinterTestPageResult> PrintTestTicket(
        const Context& ctx, const std::string& queue) = 0;
    virtual Error SetDefaultPrinter(const Context& ctx, const std::string& queue) = 0;
    virtual Error RemovePrinter(const Context& ctx, const std::string& queue) = 0;
    virtual Error ClearPrinterJobs(const Context& ctx, const std::string& queue) = 0;
    virtual Error AddSerialPrinter(const Context& ctx, const std::string& name,
                                   const std::string& tty, int64_t baud) = 0;
    virtual Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(
        const Context& ctx) = 0;
    virtual Error AddOtherPrinter(const Context& ctx, const std::string& device,
                                  const std::string& name, const std::string& transport,
                                  const std::string& interfaceNumber,
                                  const std::string& alternateSetting,
                                  const std::string& outEndpoint) = 0;
    // A hot-plug event: checked, then handled on a task of its own.
    virtual Error AcceptPrinterEvent(const Context& ctx, const std::string& action,
                                     const std::string& device) = 0;
    // Numbers a listing about to begin, for printerListChanged.
    virtual uint64_t beginPrinterListing() = 0;
    // Whether the list of the listing numbered listing differs from the one
    // seen before, which it replaces; kOlder when a later listing's is
    // recorded already.
    virtual PrinterListChange printerListChanged(
        const std::vector<DataStructures::Printer>& printers, uint64_t listing) = 0;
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
    virtual std::optional<DataStructures::UpgradeView> bootUpdateView(const Context& ctx,
                                                                      bool enrolled) = 0;
};

// The touch panel and the screen.
class PanelOperations {
  public:
    virtual ~PanelOperations() = default;
    virtual Result<DataStructures::CalibrationRecord> RunCalibration(const Context& ctx,
                                                                     int64_t targets,
                                                                     const std::string& device) = 0;
    virtual Result<CaptureSummary> CaptureScreen(const Context& ctx, const std::string& uploadURL,
                                                 int64_t maxWidth) = 0;
    // The last geometry a kiosk page ("enroll" or "calibrate") reported.
    virtual void NotePanelGeometry(const std::string& page,
                                   const DataStructures::PanelGeometry& g) = 0;
    virtual Result<DataStructures::CalibrationView> GetCalibration(const Context& ctx, bool painted,
                                                                   const std::string& shown,
                                                                   const std::string& held) = 0;
    virtual Result<DataStructures::CalibrationView> StartCalibration(const Context& ctx,
                                                                     int64_t targets,
                                                                     const std::string& device) = 0;
    virtual Result<DataStructures::CalibrationView> VerifyCalibration(
        const Context& ctx, int64_t targets, const std::string& device) = 0;
    virtual Error ResetCalibration(const Context& ctx) = 0;
    virtual Error RecordCalibrationResult(const Context& ctx, bool passed,
                                          const std::vector<double>& matrix,
                                          const std::string& vidPid) = 0;
};

// The supervised services and the power actions.
class SupervisionOperations {
  public:
    virtual ~SupervisionOperations() = default;
    virtual Error RestartService(const Context& ctx, const std::string& key) = 0;
    virtual Error Reboot(const Context& ctx) = 0;
    virtual Error Shutdown(const Context& ctx) = 0;
    virtual std::vector<DataStructures::ServiceHealth> ServiceHealth(const Context& ctx) = 0;
};

// What became of a configuration push.
struct ConfigPushOutcome {
    // Merged and saved; false when the push was not newer.
    bool applied = false;
    // The fields whose pushed values were refused and not applied.
    std::vector<std::string> refused;
};

// The pushes of the agent's configuration and what every heartbeat
// reconciles of it.
class ConfigurationOperations {
  public:
    virtual ~ConfigurationOperations() = default;
    // Applies a push newer than the stored configuration, but for the
    // values that fail their checks; not applied, without an error, when
    // it is not newer.
    virtual Result<ConfigPushOutcome> ApplyConfig(const Context& ctx,
                                                  const DataStructures::AgentConfig& pushed) = 0;
    // Sets the package sources file to the stored configuration's values.
    virtual void ReconcileAptSources(const Context& ctx) = 0;
    // Writes the stored key set again when the managed file no longer holds
    // it, so that a failed apply never leaves a revoked key in place.
    virtual void ReconcileSSHKeys(const Context& ctx) = 0;
};

// The managed SSH keys.
class RemoteAccessOperations {
  public:
    virtual ~RemoteAccessOperations() = default;
    virtual Error ApplySSHKeys(const Context& ctx, const std::vector<std::string>& keys) = 0;
    virtual Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context& ctx) = 0;
    virtual bool sshKeysMatch(const Context& ctx, const std::vector<std::string>& keys) = 0;
};

// The RustDesk client.
class RemoteDesktopOperations {
  public:
    virtual ~RemoteDesktopOperations() = default;
    // The provisioning step "rustdesk": answers whether it was skipped (no
    // password in the payload, or no client on the terminal).
    virtual Result<bool> configureRustDesk(const Context& ctx,
                                           const DataStructures::Provisioning& payload) = 0;
    // The rotation to a newly pushed password.
    virtual Error SetRustDeskPassword(const Context& ctx, const std::string& password) = 0;
    // The client id read last; empty until one was read. Taken under the
    // area's lock, so never call it while a RustDesk operation runs in the
    // same task.
    virtual std::string lastRustDeskId() = 0;
    // Repairs the client's configuration when it drifted from the stored one.
    virtual Error checkRustDeskDrift(const Context& ctx) = 0;
};

// What the provisioning area reports of the PoS program.
class ProvisioningOperations {
  public:
    virtual ~ProvisioningOperations() = default;
    // The installed PoS version; empty when it cannot be read.
    virtual std::string posVersion(const Context& ctx) = 0;
    // The PoS download's progress; none while it has nothing to report.
    virtual std::optional<DataStructures::StepProgress> poSProgress() = 0;
};

class NetworkOperations {
  public:
    virtual ~NetworkOperations() = default;
    virtual Result<DataStructures::NetworkState> GetNetworkState(const Context& ctx) = 0;
    virtual Result<DataStructures::NetworkState> GetNetworkSettings(const Context& ctx) = 0;
    // An empty device brings the active link up again and ignores the rest.
    virtual Error ConfigureInterface(const Context& ctx, const std::string& device,
                                     const std::string& method, const std::string& address,
                                     const std::string& gateway,
                                     const std::vector<std::string>& dns) = 0;
    virtual Result<std::vector<DataStructures::WiFiNetwork>> ScanWiFi(const Context& ctx) = 0;
    virtual Error JoinWiFi(const Context& ctx, const std::string& ssid, const std::string& psk) = 0;
    virtual Result<std::vector<std::string>> RunNetworkTest(
        const Context& ctx, const std::vector<std::string>& targets) = 0;
};

// The journal, the diagnostics bundles and the backups.
// A diagnostics bundle that is being made: its id and since when.
struct BundleUnderWay {
    std::string id;
    Time since;
};

class DiagnosticsOperations {
  public:
    virtual ~DiagnosticsOperations() = default;
    virtual Result<std::vector<std::string>> GetJournal(const Context& ctx, const std::string& unit,
                                                        int64_t sinceS, int64_t maxLines) = 0;
    // On an upload failure the filled record comes with the error.
    virtual Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(
        const Context& ctx, int64_t since, const std::string& url) = 0;
    virtual Result<std::vector<DataStructures::DiagnosticsBundle>> ListDiagnosticsBundles(
        const Context& ctx) = 0;
    virtual Result<DataStructures::DiagnosticsBundle> GetDiagnosticsBundle(
        const Context& ctx, const std::string& id) = 0;
    virtual Result<std::shared_ptr<HTTPServer::File>> OpenDiagnosticsBundle(
        const Context& ctx, const std::string& id) = 0;
    // The bundle that has been under way the longest; none when none is.
    virtual std::optional<BundleUnderWay> BundleInProgress() = 0;
    // A second backup while one runs is refused.
    virtual Result<DataStructures::BackupResult> BackupPoSData(const Context& ctx) = 0;
    virtual Error UploadBackup(const Context& ctx, const std::string& id,
                               const std::string& url) = 0;
    virtual DataStructures::BackupSummary BackupSummary(const Context& ctx) = 0;
    virtual Result<std::vector<DataStructures::BackupResult>> ListBackups(const Context& ctx) = 0;
    // The archive's bytes, read as a download goes.
    virtual Result<std::shared_ptr<HTTPServer::File>> OpenBackup(const Context& ctx,
                                                                 const std::string& id) = 0;
    // Sends an archive to the server in the background.
    virtual Result<DataStructures::BackupSendResult> SendBackupToServer(const Context& ctx,
                                                                        const std::string& id) = 0;
};

// Every area's interface. The composition root fills it once all areas
// stand and before any task starts; an area that reaches another takes a
// reference to it at construction and reads it only from then on. Tests
// fill in the areas they use and leave the rest null.
struct Areas {
    AccessOperations* access = nullptr;
    LinkOperations* link = nullptr;
    EnrollmentOperations* enrollment = nullptr;
    PrinterOperations* printing = nullptr;
    UpdateOperations* updates = nullptr;
    PanelOperations* panel = nullptr;
    SupervisionOperations* supervision = nullptr;
    ConfigurationOperations* configuration = nullptr;
    RemoteAccessOperations* remoteAccess = nullptr;
    RemoteDesktopOperations* remoteDesktop = nullptr;
    ProvisioningOperations* provisioning = nullptr;
    NetworkOperations* network = nullptr;
    DiagnosticsOperations* diagnostics = nullptr;
};

}  // namespace Logic
