// The one central object of the agent. Every operation that a server command,
// a request of the local API or a background loop starts enters through one
// of its methods. It builds the areas (one directory each beside this file),
// hands each the clients and settings it uses, and forwards every operation
// to its area; it holds no area's state itself.
//
// Lock order, where one task holds two locks at once (outer before inner;
// no path takes a pair the other way round):
// - Enrollment::enrollmentMutex_ (a whole pass, a readopt, a de-enrolment, a
//   decommission and its wipe) before Runtime::configMutex_ (the stored TOTP
//   secret), RemoteDesktop::rustDeskMutex_ (the rustdesk step and its id),
//   DeviceCredentials::mutex_ (the stored token), Updates::pendingMutex_ (the
//   apt sources step), Provisioning::refreshedMutex_,
//   Provisioning::posProgressMutex_, Enrollment::upgradeMutex_,
//   Enrollment::shownMutex_, Supervision::sessionHandoverMutex_,
//   Supervision::graceMutex_, the supervision Tasks::mu_, WakeUp::mu_ (its
//   own and the heartbeat's wake-up) and every innermost lock below.
// - Runtime::configMutex_ before RemoteDesktop::rustDeskMutex_ (a pushed
//   password rotation), Updates::pendingMutex_ (a rewrite of the apt
//   sources) and FileStore::lock_.
// - RemoteDesktop::rustDeskMutex_, Printing::printerMutex_ and
//   Updates::bootReportMutex_ before the innermost locks their records and
//   events take; Updates::bootReportMutex_ also before Updates::pendingMutex_.
// - Network::networkMutex_ before TelemetryCache::telemetryMutex_ (the
//   reachability read) and Network::watchesMutex_ (arming the rollback).
// - DeviceCredentials::mutex_ before FileStore::lock_ and
//   ManagementServer::Client::jwtMutex_.
// - CommandChannel::streamMutex_ before GrpcCommandStream::sendMutex_.
// - Panel::calibrationMutex_ before calibrationRun::mutex.
// - Diagnostics::backupMutex_ and sessionGuard::mu before FileStore::lock_.
// - Hardware::Reader::lookupsMutex_ before Reader::Lookup::mu.
// Innermost, holding no other lock of the agent: the state store's
// FileStore::lock_, TelemetryCache::telemetryMutex_ (an event the server took
// marks it reachable), ManagementServer::Client::jwtMutex_ (read by every call
// to the server), a call's Target::mu and the apt client's Probes::mu; the
// contexts' and the log's own locks come after all of them. Every other lock
// is held alone.
// Held across a remote call or a command: the enrollment, configuration,
// RustDesk, printer, network, boot-report and backup locks and the screen
// capture's; every other lock only around its own area's state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/DataStructures.h"
#include "agent/HTTP_API/Backend.h"
#include "agent/Logic/Access/TechnicianAccess.h"
#include "agent/Logic/Configuration/Configuration.h"
#include "agent/Logic/Diagnostics/Diagnostics.h"
#include "agent/Logic/Enrollment/Enrollment.h"
#include "agent/Logic/Link/CommandOperations.h"
#include "agent/Logic/Link/HeartbeatOperations.h"
#include "agent/Logic/Link/ServerLink.h"
#include "agent/Logic/Network/Network.h"
#include "agent/Logic/Panel/Panel.h"
#include "agent/Logic/Panel/TouchPanel.h"
#include "agent/Logic/Printing/Printing.h"
#include "agent/Logic/Provisioning/Provisioning.h"
#include "agent/Logic/RemoteAccess/RemoteAccess.h"
#include "agent/Logic/RemoteDesktop/RemoteDesktop.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/ScreenCastProbe.h"
#include "agent/Logic/Supervision/Supervision.h"
#include "agent/Logic/Updates/Updates.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Artifact/Artifact.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "agent/pkg/NetworkManager/NetworkManager.h"
#include "agent/pkg/RustDeskConfig/RustDeskConfig.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/Udev/Udev.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"
#include "base/Time.h"

namespace Logic {

// What the entry hands to New. Fields left empty take their defaults.
struct Options {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<ManagementServer::Client> managementServer;
    std::shared_ptr<Systemd::Client> systemd;
    std::shared_ptr<Hardware::Reader> hardware;
    std::shared_ptr<Apt::Client> apt;
    std::shared_ptr<CUPS::Client> cups;
    std::shared_ptr<Udev::Writer> udev;
    std::shared_ptr<NetworkManager::Client> networkManager;
    // The evdev panel over touchInputDir when empty.
    std::shared_ptr<TouchPanel> touch;
    // The session-bus probe of the screen cast; may be absent.
    std::shared_ptr<ScreenCastProbe> screenCast;
    // The RustDesk client's configuration files; the store on the image's
    // paths when empty.
    std::shared_ptr<RustDeskConfig::RustDeskPasswordStore> rustDeskConfig;
    // The downloads of the PoS archive; a client with its defaults when empty.
    std::shared_ptr<const Artifact::Client> artifacts;
    // Runs the tools the controller calls itself (the RustDesk client, the
    // PoS program, the Teleport tool and installer); Exec::Run when empty.
    Exec::Runner runner;

    std::string sessionSecret;  // 32 bytes
    int64_t heartbeatSeconds = 0;
    Clock now;  // the system clock when empty
    int64_t claimPollSeconds = 0;
    bool preEnrollUpgrade = false;
    std::string posInstallDir;
    std::string systemdUnitDir;  // config::kSystemUnitDir when empty
    std::string aptSourcesPath;
    std::string authorizedKeysPath;  // config::kAuthorizedKeysPath when empty
    std::string stateDirPath;        // config::kStateDir when empty
    std::string bundleDir;
    std::string debCacheDir;
    std::string posDataDir;
    std::string backupDir;
    int64_t backupMaxMB = 0;
    int64_t rollbackSeconds = 0;  // the network code's own default when 0
    int64_t maintenancePort = 0;
    std::string touchInputDir;  // config::kTouchInputDir when empty

    // The waits of the controller's loops: answers false when the stop cut it
    // short. A wait on the stop signal when empty; tests shorten it.
    SleepFn sleep;
};

class Controller final : public HTTP_API::Backend,
                         public CommandOperations,
                         public HeartbeatOperations,
                         public EnrollmentViewSources,
                         public ConfigurationEffects {
  public:
    explicit Controller(Options opts);
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The start-up steps, then the six background tasks. Fails only when the
    // boot id was read but could not be recorded; no task is started then.
    Error StartBackgroundTasks();
    // Closes the stop signal; every loop and wait ends at its next check. A
    // reboot or power-off still in its grace is dropped and logged before
    // this returns.
    void Stop();
    // Waits for the background tasks to return (tests; the entry never waits).
    void Join();

    // Wake-ups of the heartbeat and the enrollment loop; never block.
    void WakeHeartbeat() { link_.WakeHeartbeat(); }
    void WakeEnrollment() { enrollment_.WakeEnrollment(); }

    // ---- Local maintenance API ----
    Error RecordLocalAction(const Context& ctx, const std::string& requestId,
                            const std::string& action, const Error& outcome) override;
    Result<std::string> Login(const Context& ctx, const std::string& code,
                              const std::string& clientAddr) override;
    Result<std::string> LoginWithTicket(const Context& ctx, const std::string& ticket,
                                        const std::string& clientAddr) override;
    Result<DataStructures::LANPing> LANPing(const Context& ctx) override;
    std::string PortalOrigin(const Context& ctx) override;
    // Keeps a one-time ticket (the SHA-256 digest in hex) until its expiry,
    // at most 300 s from now.
    Error AcceptMaintenanceTicket(const Context& ctx, const std::string& digest,
                                  Time expiresAt) override;

    // ---- Enrollment ----
    Result<DataStructures::EnrollmentView> GetEnrollmentView(const Context& ctx) override;
    void NoteEnrollmentShown(bool panel, const std::string& shown, const std::string& held,
                             bool local) override;
    Error RequestReadopt(const Context& ctx) override;
    bool waitForEnrollmentShown(const Context& ctx, const std::string& state, Time since);

    // ---- Printing ----
    Result<std::vector<DataStructures::Printer>> ListPrinters(const Context& ctx) override;
    Result<DataStructures::PrinterTestPageResult> PrintTestTicket(
        const Context& ctx, const std::string& queue) override;
    Error SetDefaultPrinter(const Context& ctx, const std::string& queue) override;
    Error RemovePrinter(const Context& ctx, const std::string& queue) override;
    Error ClearPrinterJobs(const Context& ctx, const std::string& queue) override;
    Error AddSerialPrinter(const Context& ctx, const std::string& name, const std::string& tty,
                           int64_t baud) override;
    Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(
        const Context& ctx) override;
    Error AddOtherPrinter(const Context& ctx, const std::string& device, const std::string& name,
                          const std::string& transport, const std::string& interfaceNumber,
                          const std::string& alternateSetting,
                          const std::string& outEndpoint) override;
    bool printerListChanged(const std::vector<DataStructures::Printer>& printers) override;
    Error AcceptPrinterEvent(const Context& ctx, const std::string& action,
                             const std::string& device) override;

    // ---- Updates ----
    DataStructures::UpdateStatus UpdateStatusNow(const Context& ctx) override;
    Error ConfirmSelfUpdate(const Context& ctx) override;
    Error ReportGuardActivation(const Context& ctx) override;
    ApplyUpdatesResult ApplyUpdates(const Context& ctx, const std::string& requestId,
                                    const std::string& source, bool securityOnly,
                                    const std::vector<std::string>& packages,
                                    bool allowDowngrades) override;
    ApplyAptSourcesResult ApplyAptSources(const Context& ctx, const std::string& uri,
                                          const std::string& suite) override;
    void RunUpdateCycle(const Context& ctx);
    Result<DataStructures::UpdateOverview> UpdateOverview(const Context& ctx) override;
    Result<DataStructures::UpdateApplyStart> StartUpdateApply(
        const Context& ctx, const std::string& requestId, const std::string& source,
        bool securityOnly, const std::vector<std::string>& packages) override;
    Error RebootForUpdates(const Context& ctx) override;

    // ---- Touch panel and screen ----
    Result<DataStructures::CalibrationRecord> RunCalibration(const Context& ctx, int64_t targets,
                                                             const std::string& device) override;
    Result<CaptureSummary> CaptureScreen(const Context& ctx, const std::string& uploadURL,
                                         int64_t maxWidth) override;
    void NotePanelGeometry(const std::string& page,
                           const DataStructures::PanelGeometry& g) override;
    Result<DataStructures::CalibrationView> GetCalibration(const Context& ctx, bool painted,
                                                           const std::string& shown,
                                                           const std::string& held) override;
    Result<DataStructures::CalibrationView> StartCalibration(const Context& ctx, int64_t targets,
                                                             const std::string& device) override;
    Result<DataStructures::CalibrationView> VerifyCalibration(const Context& ctx, int64_t targets,
                                                              const std::string& device) override;
    Error ResetCalibration(const Context& ctx) override;
    Error RecordCalibrationResult(const Context& ctx, bool passed,
                                  const std::vector<double>& matrix,
                                  const std::string& vidPid) override;

    // ---- Supervision ----
    Error RestartService(const Context& ctx, const std::string& key) override;
    Error Reboot(const Context& ctx) override;
    Error Shutdown(const Context& ctx) override;
    std::vector<DataStructures::ServiceHealth> ServiceHealth(const Context& ctx) override;
    void noteSessionHandover(const Context& ctx);
    void RunWatchdogPass(const Context& ctx);
    // The panel back to the till: the display manager's start, the till
    // session a calibration saved, the kiosk user's sessions.
    bool StartDisplayManager(const Context& ctx);
    bool RestoreTillScreen(const Context& ctx, const Systemd::SessionInfo& till);
    void clearKioskSession(const Context& ctx);

    // ---- Configuration and lifecycle ----
    Error ApplyConfig(const Context& ctx, const DataStructures::AgentConfig& cfg) override;
    Error storeTOTPSecret(const Context& ctx, const std::string& secret);
    Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context& ctx) override;
    Error ApplySSHKeys(const Context& ctx, const std::vector<std::string>& keys) override;
    bool sshKeysMatch(const Context& ctx, const std::vector<std::string>& keys) override;
    void ReconcileSSHKeys(const Context& ctx) override;
    // The "teleport" provisioning step: true when skipped.
    Result<bool> installTeleport(const Context& ctx, const DataStructures::Provisioning& payload);
    bool teleportConfigured(const Context& ctx, const DataStructures::Provisioning& payload);
    Error SetRustDeskPassword(const Context& ctx, const std::string& password) override;
    Error DeEnroll(const Context& ctx) override;
    Error Decommission(const Context& ctx, const std::string& confirmHostname) override;
    void ReconcileAptSources(const Context& ctx) override;
    Error checkRustDeskDrift(const Context& ctx) override;
    std::string posVersion(const Context& ctx) override;

    // What an area that takes the panel from the till takes at construction.
    TillScreen& Screen() { return supervision_; }

    // ---- The server link ----
    ServerLink& Link() { return link_; }
    // What an area that reports events takes at construction.
    EventReporter& Events() { return link_; }
    Error reportEvent(const Context& ctx, std::string_view name,
                      const google::protobuf::Message* payload) {
        return link_.reportEvent(ctx, name, payload);
    }
    // The telemetry record; the local API's status answers it too.
    Result<DataStructures::Telemetry> CollectTelemetry(const Context& ctx) override {
        return link_.CollectTelemetry(ctx);
    }
    // One heartbeat now with its follow-up steps.
    Error SendHeartbeat(const Context& ctx) { return link_.SendHeartbeat(ctx); }
    DataStructures::VersionReport versionReport(const Context& ctx) {
        return link_.versionReport(ctx);
    }
    void invalidateVersions() { link_.invalidateVersions(); }
    bool backendReachable() override { return link_.backendReachable(); }

    // ---- Network, diagnostics and backups ----
    Result<DataStructures::NetworkState> GetNetworkState(const Context& ctx) override;
    Result<DataStructures::NetworkState> GetNetworkSettings(const Context& ctx) override;
    Error ConfigureInterface(const Context& ctx, const std::string& device,
                             const std::string& method, const std::string& address,
                             const std::string& gateway,
                             const std::vector<std::string>& dns) override;
    Result<std::vector<DataStructures::WiFiNetwork>> ScanWiFi(const Context& ctx) override;
    Error JoinWiFi(const Context& ctx, const std::string& ssid, const std::string& psk) override;
    Result<std::vector<std::string>> GetJournal(const Context& ctx, const std::string& unit,
                                                int64_t sinceS, int64_t maxLines) override;
    Result<std::vector<DataStructures::DiagnosticsBundle>> ListDiagnosticsBundles(
        const Context& ctx) override;
    Result<DataStructures::DiagnosticsBundle> GetDiagnosticsBundle(const Context& ctx,
                                                                   const std::string& id) override;
    Result<std::shared_ptr<HTTPServer::File>> OpenDiagnosticsBundle(const Context& ctx,
                                                                    const std::string& id) override;
    Result<std::vector<DataStructures::BackupResult>> ListBackups(const Context& ctx) override;
    Result<std::shared_ptr<HTTPServer::File>> OpenBackup(const Context& ctx,
                                                         const std::string& id) override;
    Result<DataStructures::BackupSendResult> SendBackupToServer(const Context& ctx,
                                                                const std::string& id) override;
    DataStructures::BackupSummary BackupSummary(const Context& ctx) override;
    Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(
        const Context& ctx, int64_t since, const std::string& url) override;
    Result<std::vector<std::string>> RunNetworkTest(
        const Context& ctx, const std::vector<std::string>& targets) override;
    Result<DataStructures::BackupResult> BackupPoSData(const Context& ctx) override;
    Error UploadBackup(const Context& ctx, const std::string& id, const std::string& url) override;

  private:
    friend struct ControllerTestPeer;

    // Waits d; true when the agent is stopping and the caller must return.
    bool sleep(Duration d) { return runtime_.sleep(d); }
    // What the enrollment view reads of the updates and provisioning areas.
    std::optional<DataStructures::UpgradeView> bootUpdateView(const Context& ctx,
                                                              bool enrolled) override;
    std::optional<DataStructures::StepProgress> poSProgress() override;

    // Start-up step: records the boot id the hardware reader gives.
    Error recordBootId(const Context& ctx);

    // The inputs as New received them, with their defaults filled in.
    Options opts_;
    // The clock, the stop signal, the loops' wait, the log-once of stubs.
    Runtime runtime_;

    // The device token's one holder, which several areas share.
    std::shared_ptr<DeviceCredentials> credentials_;

    // The areas, built in this order (the printer area uses the link's
    // telemetry caches, the remote desktop its events).
    TechnicianAccess access_;
    ServerLink link_;
    RemoteDesktop remoteDesktop_;
    Enrollment enrollment_;
    Provisioning provisioning_;
    RemoteAccess remoteAccess_;
    // Its effects reach the other areas through this controller.
    Configuration configuration_;
    Supervision supervision_;
    Printing printing_;
    Updates updates_;
    Panel panel_;
    Network network_;
    Diagnostics diagnostics_;

    // The started background tasks.
    std::vector<std::thread> tasks_;
};

// Builds the controller; starts nothing and never fails.
std::unique_ptr<Controller> New(Options opts);

}  // namespace Logic
