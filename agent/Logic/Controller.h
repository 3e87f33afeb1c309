// The one central object of the agent. Every operation that a server command,
// a request of the local API or a background loop starts enters through one
// of its methods. It owns every client and the state store for the life of
// the process, the telemetry caches, and one lock per area; the methods of
// each area live in the file of that area.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/DataStructures.h"
#include "agent/HTTP_API/Backend.h"
#include "agent/Logic/Signals.h"
#include "agent/Logic/TechnicianAccess.h"
#include "agent/Logic/TouchPanel.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "agent/pkg/NetworkManager/NetworkManager.h"
#include "agent/pkg/Systemd/Runner.h"
#include "agent/pkg/Udev/Udev.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Logic {

// What the entry hands to New. Fields left empty take their defaults.
struct Options {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<ManagementServer::Client> managementServer;
    std::shared_ptr<Systemd::Runner> systemd;
    std::shared_ptr<Hardware::Reader> hardware;
    std::shared_ptr<Apt::Client> apt;
    std::shared_ptr<CUPS::Client> cups;
    std::shared_ptr<Udev::Writer> udev;
    std::shared_ptr<NetworkManager::Client> networkManager;
    // The evdev panel over touchInputDir when empty.
    std::shared_ptr<TouchPanel> touch;

    std::string sessionSecret;  // 32 bytes
    int64_t heartbeatSeconds = 0;
    Clock now;  // the system clock when empty
    int64_t claimPollSeconds = 0;
    bool preEnrollUpgrade = false;
    std::string posInstallDir;
    std::string systemdUnitDir;  // "/etc/systemd/system" when empty
    std::string aptSourcesPath;
    std::string stateDirPath;
    std::string bundleDir;
    std::string debCacheDir;
    std::string posDataDir;
    std::string backupDir;
    int64_t backupMaxMB = 0;
    int64_t rollbackSeconds = 0;  // the network code's own default when 0
    int64_t maintenancePort = 0;
    std::string touchInputDir;  // "/dev/input" when empty

    // The waits of the controller's loops: answers false when the stop cut it
    // short. A wait on the stop signal when empty; tests shorten it.
    SleepFn sleep;
};

// What a screen capture answers.
struct CaptureSummary {
    int64_t Bytes = 0;
    int64_t Width = 0;
    int64_t Height = 0;
    int64_t ScreenWidth = 0;
    int64_t ScreenHeight = 0;
    std::string Format;
    Time CapturedAt;
};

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

class Controller final : public HTTP_API::Backend {
  public:
    explicit Controller(Options opts);
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The start-up steps, then the six background tasks. Fails only when the
    // boot id was read but could not be recorded; no task is started then.
    Error StartBackgroundTasks();
    // Closes the stop signal; every loop and wait ends at its next check.
    void Stop();
    // Waits for the background tasks to return (tests; the entry never waits).
    void Join();

    // Wake-ups of the heartbeat and the enrollment loop; never block.
    void WakeHeartbeat() { heartbeatNow.Send(); }
    void WakeEnrollment() { enrollmentNow.Send(); }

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
    Error AcceptMaintenanceTicket(const Context& ctx, const std::string& digest, Time expiresAt);

    // ---- Printing ----
    Result<std::vector<DataStructures::Printer>> ListPrinters(const Context& ctx);
    Result<DataStructures::PrinterTestPageResult> PrintTestTicket(const Context& ctx,
                                                                  const std::string& queue);
    Error SetDefaultPrinter(const Context& ctx, const std::string& queue);
    Error RemovePrinter(const Context& ctx, const std::string& queue);
    Error ClearPrinterJobs(const Context& ctx, const std::string& queue);
    Error AddSerialPrinter(const Context& ctx, const std::string& name, const std::string& tty,
                           int64_t baud);
    Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(const Context& ctx);
    Error AddOtherPrinter(const Context& ctx, const std::string& device, const std::string& name,
                          const std::string& transport, const std::string& interfaceNumber,
                          const std::string& alternateSetting, const std::string& outEndpoint);

    // ---- Updates ----
    DataStructures::UpdateStatus UpdateStatusNow(const Context& ctx);
    Error ConfirmSelfUpdate(const Context& ctx);
    Error ReportGuardActivation(const Context& ctx);
    ApplyUpdatesResult ApplyUpdates(const Context& ctx, const std::string& requestId,
                                    const std::string& source, bool securityOnly,
                                    const std::vector<std::string>& packages, bool allowDowngrades);
    ApplyAptSourcesResult ApplyAptSources(const Context& ctx, const std::string& uri,
                                          const std::string& suite);
    void RunUpdateCycle(const Context& ctx);

    // ---- Touch panel and screen ----
    Result<DataStructures::CalibrationRecord> RunCalibration(const Context& ctx, int64_t targets,
                                                             const std::string& device);
    Result<CaptureSummary> CaptureScreen(const Context& ctx, const std::string& uploadURL,
                                         int64_t maxWidth);
    void NotePanelGeometry(const std::string& page, const DataStructures::PanelGeometry& g);

    // ---- Network, diagnostics and backups ----
    Result<DataStructures::NetworkState> GetNetworkState(const Context& ctx);
    DataStructures::BackupSummary BackupSummary(const Context& ctx);
    Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(const Context& ctx,
                                                                       int64_t since,
                                                                       const std::string& url);
    Result<std::vector<std::string>> RunNetworkTest(const Context& ctx,
                                                    const std::vector<std::string>& targets);
    Result<DataStructures::BackupResult> BackupPoSData(const Context& ctx);
    Error UploadBackup(const Context& ctx, const std::string& id, const std::string& url);

  private:
    friend struct ControllerTestPeer;

    // Waits d; true when the agent is stopping and the caller must return.
    bool sleep(Duration d);
    // Answers "not implemented" for an operation whose area is not built
    // yet, logging that once per operation.
    Error notImplemented(const char* operation);

    // Start-up steps.
    Error recordBootId(const Context& ctx);
    void restoreDeviceIdentity(const Context& ctx);
    void moveLegacyHolds(const Context& ctx);
    void retireLegacyPoSUnit(const Context& ctx);
    void restartEnrollmentKioskAfterUpgrade(const Context& ctx);
    void resumeTransaction(const Context& ctx);
    void reportBootUpdate(const Context& ctx);

    // The six background tasks.
    void runEnrollmentLoop();
    void runHeartbeatLoop();
    void runCommandChannel();
    void runWatchdog();
    void runUpdateLoop();
    void reconcilePrintersAtStart();

    // Printing helpers.
    bool printerListChanged(const std::vector<DataStructures::Printer>& printers);
    void rememberPrinterSignature(const std::vector<DataStructures::Printer>& printers);
    void migrateLegacyPortQueuesAtStart(const Context& ctx);
    Error AddUSBPrinter(const Context& ctx, const Hardware::USBDevice& device);

    // Updates helpers.
    std::optional<DataStructures::UpgradeView> bootUpdateView(const Context& ctx, bool enrolled);

    // Clients and probes.
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<ManagementServer::Client> managementServer;
    std::shared_ptr<Systemd::Runner> systemd;
    std::shared_ptr<Hardware::Reader> hardware;
    std::shared_ptr<Apt::Client> apt;
    std::shared_ptr<CUPS::Client> cups;
    std::shared_ptr<Udev::Writer> udev;
    std::shared_ptr<NetworkManager::Client> networkManager;
    std::shared_ptr<TouchPanel> touch;

    // Settings.
    std::string sessionSecret;
    int64_t heartbeatSeconds;
    Clock now;
    int64_t claimPollSeconds;
    bool preEnrollUpgrade;
    std::string posInstallDir;
    std::string systemdUnitDir;
    std::shared_mutex posProgressMutex;
    DataStructures::StepProgress posProgress;
    std::string aptSourcesPath;
    std::string stateDirPath;
    std::string bundleDir;
    std::string debCacheDir;
    std::string posDataDir;
    std::string backupDir;
    int64_t backupMaxMB;
    int64_t rollbackSeconds;
    Time startedAt;
    std::once_flag posVersionSilentOnce;

    // RustDesk.
    std::string lastRustDeskId;
    std::mutex rustDeskMutex;
    Duration rustDeskDriftConfirm;
    Time rustDeskDriftRetryAt;

    // Enrollment, telemetry caches and the boot-time update report.
    std::mutex enrollmentMutex;
    std::mutex telemetryMutex;
    std::mutex bootReportMutex;
    std::string lastInventoryHash;
    std::string lastPrinterSignature;
    std::map<std::string, std::string> lastServiceStates;
    std::map<std::string, bool> lastCertified;
    Time lastRPCOK;
    std::optional<DataStructures::VersionReport> cachedVersions;
    Time versionsAt;
    std::string cachedSMARTHealth;
    int64_t cachedSMARTRealloc = 0;
    Time smartAt;
    std::optional<std::vector<DataStructures::PendingPackage>> cachedPending;
    Time pendingAt;
    std::optional<DataStructures::ScreenCastHealth> cachedScreenCast;
    Time screenCastAt;

    // The command stream.
    std::mutex streamMutex;
    std::mutex inFlightMutex;
    std::map<std::string, bool> inFlight;

    // Printers, backups, calibration, network.
    std::mutex printerMutex;
    std::mutex backupMutex;
    std::mutex backupSendMutex;
    std::map<std::string, DataStructures::BackupSendResult> backupSends;
    std::mutex calibrationMutex;
    std::mutex sessionHandoverMutex;
    Time sessionHandoverAt;
    std::mutex networkMutex;
    std::mutex watchdogMutex;
    std::vector<Time> posRestarts;
    Time frontendRestart;

    StopSignal stopBackgroundTasks;

    // The enrollment page's shown state.
    std::mutex shownMutex;
    std::string shownState;
    std::string heldState;
    Time shownStateAt;
    Time shownPolledAt;

    // The panel geometry.
    std::mutex panelMutex;
    DataStructures::PanelGeometry panelGeometry;
    std::string panelGeometryPage;
    Time panelGeometryAt;

    // The pre-enrolment upgrade's progress.
    std::mutex upgradeMutex;
    int64_t upgradeTotal = 0;
    int64_t upgradeDone = 0;

    WakeUp heartbeatNow;
    WakeUp enrollmentNow;
    int64_t maintenancePort;
    // Codes, tickets (with their lock) and session tokens.
    TechnicianAccess technicianAccess;

    // Not part of any area: the loops' wait, the started tasks, and the
    // operations already reported as not implemented.
    SleepFn sleepFn;
    std::vector<std::thread> tasks;
    std::mutex notImplementedMutex;
    std::set<std::string> notImplementedLogged;
};

// Builds the controller; starts nothing and never fails.
std::unique_ptr<Controller> New(Options opts);

// The printer signature: "name|uri|state" per queue, sorted, joined by line
// feeds; "" for no queues.
std::string printerSignature(const std::vector<DataStructures::Printer>& printers);

}  // namespace Logic
