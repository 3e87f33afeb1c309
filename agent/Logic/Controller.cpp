// Construction, start-up steps, background tasks and the forwarding of every
// operation to its area.
#include "agent/Logic/Controller.h"

#include "agent/pkg/SSHKeys/SSHKeys.h"
#include "agent/pkg/config/Image.h"
#include "agent/pkg/config/Paths.h"
#include "agent/pkg/config/config.h"
#include "base/Log.h"

namespace Logic {

namespace {

Options withDefaults(Options o) {
    if (!o.touch)
        o.touch = std::make_shared<evdevPanel>(
            o.touchInputDir.empty() ? std::string(config::kTouchInputDir) : o.touchInputDir);
    if (o.systemdUnitDir.empty()) o.systemdUnitDir = config::kSystemUnitDir;
    if (o.posInstallDir.empty()) o.posInstallDir = config::kPoSDir;
    if (o.aptSourcesPath.empty()) o.aptSourcesPath = config::kAptSourcesPath;
    if (o.authorizedKeysPath.empty()) o.authorizedKeysPath = config::kAuthorizedKeysPath;
    if (o.stateDirPath.empty()) o.stateDirPath = config::kStateDir;
    if (!o.artifacts) o.artifacts = std::make_shared<const Artifact::Client>();
    if (!o.runner) o.runner = Exec::DefaultRunner();
    if (!o.cups) o.cups = std::make_shared<CUPS::Client>(CUPS::Client::Options{.runner = o.runner});
    if (!o.networkManager)
        o.networkManager = std::make_shared<NetworkManager::Client>(
            NetworkManager::Client::Options{.runner = o.runner});
    if (!o.now) o.now = Time::Now;
    return o;
}

// A step whose work answers true when there was nothing to do.
StepResult skippedOrDone(const Result<bool>& skipped) {
    if (!skipped) return std::unexpected(skipped.error());
    return *skipped ? StepOutcome::Skipped : StepOutcome::Done;
}

}  // namespace

Controller::Controller(Options o)
    : opts_(withDefaults(std::move(o))),
      runtime_(opts_.now, opts_.sleep),
      credentials_(std::make_shared<DeviceCredentials>(opts_.stateStore, opts_.managementServer)),
      access_({.sessionSecret = opts_.sessionSecret,
               .now = opts_.now,
               .stateStore = opts_.stateStore.get()}),
      link_(runtime_, *this, *this,
            {.stateStore = opts_.stateStore,
             .managementServer = opts_.managementServer,
             .credentials = credentials_,
             .hardware = opts_.hardware,
             .apt = opts_.apt,
             .screenCast = opts_.screenCast,
             .heartbeatSeconds = opts_.heartbeatSeconds,
             .maintenancePort = opts_.maintenancePort}),
      remoteDesktop_(runtime_, link_,
                     {.stateStore = opts_.stateStore,
                      .systemd = opts_.systemd,
                      .rustDeskConfig = opts_.rustDeskConfig,
                      .runner = opts_.runner}),
      enrollment_(
          runtime_, *this,
          {.stateStore = opts_.stateStore,
           .managementServer = opts_.managementServer,
           .credentials = credentials_,
           .hardware = opts_.hardware,
           .apt = opts_.apt,
           .claimPollSeconds = opts_.claimPollSeconds,
           .preEnrollUpgrade = opts_.preEnrollUpgrade,
           .applyProvisioning =
               [this](const Context& ctx, const std::string& jwt,
                      const DataStructures::Provisioning& payload) {
                   return provisioning_.ApplyProvisioning(ctx, jwt, payload);
               },
           .assertMarkerStepRecorded =
               [this](const Context& ctx) { provisioning_.AssertMarkerStepRecorded(ctx); },
           .agentVersion = config::AgentVersion(),
           .systemd = opts_.systemd,
           .runner = opts_.runner,
           .stateDirPath = opts_.stateDirPath,
           .systemdUnitDir = opts_.systemdUnitDir,
           .hooks = {.noteSessionHandover =
                         [this](const Context& ctx) { supervision_.noteSessionHandover(ctx); },
                     .forgetPrinters = [this] { printing_.rememberPrinterSignature({}); },
                     .afterGrace =
                         [this](std::string_view action, std::function<void(const Context&)> f) {
                             supervision_.afterGrace(action, std::move(f));
                         },
                     .clearSSHKeys =
                         [this](const Context&) {
                             return SSHKeys::Writer(opts_.authorizedKeysPath).Write({});
                         },
                     .recordMarkerStep =
                         [this](const Context& ctx) { provisioning_.recordMarkerStep(ctx); },
                     .wakeHeartbeat = [this] { link_.WakeHeartbeat(); },
                     .startDisplayManager =
                         [this](const Context& ctx) { return Screen().StartDisplayManager(ctx); },
                     .clearKioskSession =
                         [this](const Context& ctx) { Screen().clearKioskSession(ctx); }}}),
      provisioning_(
          runtime_, link_, *credentials_,
          {.applyAptSources =
               [this](const Context& ctx, const std::string& uri, const std::string& suite) {
                   return updates_.ApplyAptSources(ctx, uri, suite).error;
               },
           .applySSHKeys =
               [this](const Context& ctx, const std::vector<std::string>& keys) {
                   return remoteAccess_.ApplySSHKeys(ctx, keys);
               },
           .sshKeysMatch =
               [this](const Context& ctx, const std::vector<std::string>& keys) {
                   return remoteAccess_.sshKeysMatch(ctx, keys);
               },
           .storeTOTPSecret =
               [this](const Context& ctx, const std::string& secret) {
                   return configuration_.storeTOTPSecret(ctx, secret);
               },
           .installTeleport =
               [this](const Context& ctx, const DataStructures::Provisioning& p) {
                   return skippedOrDone(remoteAccess_.installTeleport(ctx, p));
               },
           .teleportConfigured =
               [this](const Context& ctx, const DataStructures::Provisioning& p) {
                   return remoteAccess_.teleportConfigured(ctx, p);
               },
           .configureRustDesk =
               [this](const Context& ctx, const DataStructures::Provisioning& p) {
                   return skippedOrDone(remoteDesktop_.configureRustDesk(ctx, p));
               },
           .lastRustDeskId = [this] { return remoteDesktop_.lastRustDeskId(); },
           .completeEnrollment =
               [this](const Context& ctx) { return enrollment_.CompleteEnrollment(ctx); },
           .noteEnrollmentState =
               [this](const Context& ctx, const std::string& state) {
                   enrollment_.NoteEnrollmentState(ctx, state);
               },
           .invalidateVersions = [this] { link_.invalidateVersions(); }},
          {.stateStore = opts_.stateStore,
           .managementServer = opts_.managementServer,
           .systemd = opts_.systemd,
           .apt = opts_.apt,
           .artifacts = opts_.artifacts,
           .runner = opts_.runner,
           .posInstallDir = opts_.posInstallDir,
           .systemdUnitDir = opts_.systemdUnitDir,
           .aptSourcesPath = opts_.aptSourcesPath,
           .authorizedKeysPath = opts_.authorizedKeysPath,
           .teleportConfigPath = std::string(config::kTeleportConfigFile)}),
      remoteAccess_({.authorizedKeysPath = opts_.authorizedKeysPath,
                     .systemd = opts_.systemd,
                     .apt = opts_.apt,
                     .runner = opts_.runner,
                     .teleportTokenPath = opts_.stateDirPath + "/teleport-join-token",
                     .teleportStampPath = opts_.stateDirPath + "/teleport-node.sha256"}),
      configuration_(*this, runtime_.configMutex(), {.stateStore = opts_.stateStore}),
      supervision_(runtime_, link_, link_.Telemetry(),
                   {.stateStore = opts_.stateStore,
                    .systemd = opts_.systemd,
                    .calibrationInProgress = [this] { return panel_.CalibrationInProgress(); }}),
      printing_(runtime_, link_, link_.Telemetry(),
                {.stateStore = opts_.stateStore, .cups = opts_.cups, .hardware = opts_.hardware}),
      updates_(
          runtime_,
          {.stateStore = opts_.stateStore,
           .systemd = opts_.systemd,
           .apt = opts_.apt,
           .hardware = opts_.hardware,
           .aptSourcesPath = opts_.aptSourcesPath,
           .debCacheDir = opts_.debCacheDir,
           .hooks = {.events = &link_,
                     .wakeHeartbeat = [this] { link_.WakeHeartbeat(); },
                     .agentVersion =
                         [this](const Context& ctx) { return link_.versionReport(ctx).Agent; },
                     .reboot = [this](const Context& ctx) { return supervision_.Reboot(ctx); },
                     .afterGrace =
                         [this](std::string_view action, std::function<void(const Context&)> f) {
                             supervision_.afterGrace(action, std::move(f));
                         }}}),
      panel_(runtime_, link_, supervision_,
             {.stateStore = opts_.stateStore,
              .hardware = opts_.hardware,
              .udev = opts_.udev,
              .touch = opts_.touch,
              .systemd = opts_.systemd}),
      network_(runtime_,
               {.stateStore = opts_.stateStore,
                .networkManager = opts_.networkManager,
                .hardware = opts_.hardware,
                .rollbackSeconds = opts_.rollbackSeconds,
                .backendReachable = [this] { return link_.backendReachable(); },
                .sendHeartbeat = [this](const Context& ctx) { return link_.SendHeartbeat(ctx); }}),
      diagnostics_(runtime_, {.stateStore = opts_.stateStore,
                              .managementServer = opts_.managementServer,
                              .systemd = opts_.systemd,
                              .apt = opts_.apt,
                              .cups = opts_.cups,
                              .hardware = opts_.hardware,
                              .bundleDir = opts_.bundleDir,
                              .stateDirPath = opts_.stateDirPath,
                              .posDataDir = opts_.posDataDir,
                              .backupDir = opts_.backupDir,
                              .backupMaxMB = opts_.backupMaxMB,
                              .agentVersion = config::AgentVersion(),
                              .panelGeometry = [this]() -> std::optional<ReportedGeometry> {
                                  auto g = panel_.PanelGeometry();
                                  if (g.page.empty()) return std::nullopt;
                                  return ReportedGeometry{g.page, g.loggedAt, g.geometry};
                              }}) {}

Controller::~Controller() {
    Stop();
    Join();
}

std::unique_ptr<Controller> New(Options opts) {
    return std::make_unique<Controller>(std::move(opts));
}

void Controller::Stop() {
    runtime_.Stop();
    supervision_.Stop();
}

void Controller::Join() {
    link_.StopTelemetry();
    panel_.Stop();
    for (auto& t : tasks_)
        if (t.joinable()) t.join();
    tasks_.clear();
    supervision_.Join();
    network_.Join();
    diagnostics_.Join();
    updates_.Join();
    printing_.Join();
}

Error Controller::StartBackgroundTasks() {
    Context ctx = Context::Background();
    if (Error err = recordBootId(ctx)) return err;
    enrollment_.restoreDeviceIdentity(ctx);
    updates_.moveLegacyHolds(ctx);
    enrollment_.retireLegacyPoSUnit(ctx);
    updates_.restartEnrollmentKioskAfterUpgrade(ctx);
    updates_.resumeTransaction(ctx);
    updates_.reportBootUpdate(ctx);
    updates_.removeStalePolicyRc(ctx);

    tasks_.emplace_back([this] { enrollment_.runEnrollmentLoop(); });
    tasks_.emplace_back([this] { link_.runHeartbeatLoop(); });
    tasks_.emplace_back([this] { link_.runCommandChannel(); });
    tasks_.emplace_back([this] { supervision_.runWatchdog(); });
    tasks_.emplace_back([this] { updates_.runUpdateLoop(); });
    tasks_.emplace_back([this] { printing_.reconcilePrintersAtStart(); });
    return {};
}

Error Controller::recordBootId(const Context& ctx) {
    std::string id = opts_.hardware ? opts_.hardware->BootId() : "";
    if (id.empty()) return {};
    return opts_.stateStore->Save(ctx, DB::records::kBootId, id);
}

// ---- Local maintenance API ----

Error Controller::RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) {
    return link_.RecordLocalAction(ctx, requestId, action, outcome);
}

Result<std::string> Controller::Login(const Context& ctx, const std::string& code,
                                      const std::string& clientAddr) {
    return access_.Login(ctx, code, clientAddr);
}

Result<std::string> Controller::LoginWithTicket(const Context& ctx, const std::string& ticket,
                                                const std::string& clientAddr) {
    return access_.LoginWithTicket(ctx, ticket, clientAddr);
}

Result<DataStructures::LANPing> Controller::LANPing(const Context& ctx) {
    return access_.LANPing(ctx);
}

std::string Controller::PortalOrigin(const Context& ctx) { return access_.PortalOrigin(ctx); }

Error Controller::AcceptMaintenanceTicket(const Context& ctx, const std::string& digest,
                                          Time expiresAt) {
    return access_.AcceptMaintenanceTicket(ctx, digest, expiresAt);
}

// ---- Enrollment ----

Result<DataStructures::EnrollmentView> Controller::GetEnrollmentView(const Context& ctx) {
    return enrollment_.GetEnrollmentView(ctx);
}

void Controller::NoteEnrollmentShown(bool panel, const std::string& shown, const std::string& held,
                                     bool local) {
    enrollment_.NoteEnrollmentShown(panel, shown, held, local);
}

Error Controller::RequestReadopt(const Context& ctx) { return enrollment_.RequestReadopt(ctx); }

bool Controller::waitForEnrollmentShown(const Context& ctx, const std::string& state, Time since) {
    return enrollment_.waitForEnrollmentShown(ctx, state, since);
}

std::optional<DataStructures::UpgradeView> Controller::bootUpdateView(const Context& ctx,
                                                                      bool enrolled) {
    return updates_.bootUpdateView(ctx, enrolled);
}

std::optional<DataStructures::StepProgress> Controller::poSProgress() {
    return provisioning_.poSProgress();
}

// ---- Printing ----

Result<std::vector<DataStructures::Printer>> Controller::ListPrinters(const Context& ctx) {
    return printing_.ListPrinters(ctx);
}

Result<DataStructures::PrinterTestPageResult> Controller::PrintTestTicket(
    const Context& ctx, const std::string& queue) {
    return printing_.PrintTestTicket(ctx, queue);
}

Error Controller::SetDefaultPrinter(const Context& ctx, const std::string& queue) {
    return printing_.SetDefaultPrinter(ctx, queue);
}

Error Controller::RemovePrinter(const Context& ctx, const std::string& queue) {
    return printing_.RemovePrinter(ctx, queue);
}

Error Controller::ClearPrinterJobs(const Context& ctx, const std::string& queue) {
    return printing_.ClearPrinterJobs(ctx, queue);
}

Error Controller::AddSerialPrinter(const Context& ctx, const std::string& name,
                                   const std::string& tty, int64_t baud) {
    return printing_.AddSerialPrinter(ctx, name, tty, baud);
}

Result<std::vector<DataStructures::UnknownUSBDevice>> Controller::ListUnknownUSBDevices(
    const Context& ctx) {
    return printing_.ListUnknownUSBDevices(ctx);
}

Error Controller::AddOtherPrinter(const Context& ctx, const std::string& device,
                                  const std::string& name, const std::string& transport,
                                  const std::string& interfaceNumber,
                                  const std::string& alternateSetting,
                                  const std::string& outEndpoint) {
    return printing_.AddOtherPrinter(ctx, device, name, transport, interfaceNumber,
                                     alternateSetting, outEndpoint);
}

bool Controller::printerListChanged(const std::vector<DataStructures::Printer>& printers) {
    return printing_.printerListChanged(printers);
}

Error Controller::AcceptPrinterEvent(const Context& ctx, const std::string& action,
                                     const std::string& device) {
    return printing_.AcceptPrinterEvent(ctx, action, device);
}

// ---- Updates ----

DataStructures::UpdateStatus Controller::UpdateStatusNow(const Context& ctx) {
    return updates_.UpdateStatusNow(ctx);
}

Error Controller::ConfirmSelfUpdate(const Context& ctx) { return updates_.ConfirmSelfUpdate(ctx); }

Error Controller::ReportGuardActivation(const Context& ctx) {
    return updates_.ReportGuardActivation(ctx);
}

ApplyUpdatesResult Controller::ApplyUpdates(const Context& ctx, const std::string& requestId,
                                            const std::string& source, bool securityOnly,
                                            const std::vector<std::string>& packages,
                                            bool allowDowngrades) {
    return updates_.ApplyUpdates(ctx, requestId, source, securityOnly, packages, allowDowngrades);
}

ApplyAptSourcesResult Controller::ApplyAptSources(const Context& ctx, const std::string& uri,
                                                  const std::string& suite) {
    return updates_.ApplyAptSources(ctx, uri, suite);
}

void Controller::RunUpdateCycle(const Context& ctx) { updates_.RunUpdateCycle(ctx); }

Result<DataStructures::UpdateOverview> Controller::UpdateOverview(const Context& ctx) {
    return updates_.UpdateOverview(ctx);
}

Result<DataStructures::UpdateApplyStart> Controller::StartUpdateApply(
    const Context& ctx, const std::string& requestId, const std::string& source, bool securityOnly,
    const std::vector<std::string>& packages) {
    return updates_.StartUpdateApply(ctx, requestId, source, securityOnly, packages);
}

Error Controller::RebootForUpdates(const Context& ctx) { return updates_.RebootForUpdates(ctx); }

// ---- Touch panel and screen ----

Result<DataStructures::CalibrationRecord> Controller::RunCalibration(const Context& ctx,
                                                                     int64_t targets,
                                                                     const std::string& device) {
    return panel_.RunCalibration(ctx, targets, device);
}

Result<CaptureSummary> Controller::CaptureScreen(const Context& ctx, const std::string& uploadURL,
                                                 int64_t maxWidth) {
    return panel_.CaptureScreen(ctx, uploadURL, maxWidth);
}

void Controller::NotePanelGeometry(const std::string& page,
                                   const DataStructures::PanelGeometry& g) {
    panel_.NotePanelGeometry(page, g);
}

Result<DataStructures::CalibrationView> Controller::GetCalibration(const Context& ctx, bool painted,
                                                                   const std::string& shown,
                                                                   const std::string& held) {
    return panel_.GetCalibration(ctx, painted, shown, held);
}

Result<DataStructures::CalibrationView> Controller::StartCalibration(const Context& ctx,
                                                                     int64_t targets,
                                                                     const std::string& device) {
    return panel_.StartCalibration(ctx, targets, device);
}

Result<DataStructures::CalibrationView> Controller::VerifyCalibration(const Context& ctx,
                                                                      int64_t targets,
                                                                      const std::string& device) {
    return panel_.VerifyCalibration(ctx, targets, device);
}

Error Controller::ResetCalibration(const Context& ctx) { return panel_.ResetCalibration(ctx); }

Error Controller::RecordCalibrationResult(const Context& ctx, bool passed,
                                          const std::vector<double>& matrix,
                                          const std::string& vidPid) {
    return panel_.RecordCalibrationResult(ctx, passed, matrix, vidPid);
}

// ---- Supervision ----

Error Controller::RestartService(const Context& ctx, const std::string& key) {
    return supervision_.RestartService(ctx, key);
}

Error Controller::Reboot(const Context& ctx) { return supervision_.Reboot(ctx); }

Error Controller::Shutdown(const Context& ctx) { return supervision_.Shutdown(ctx); }

std::vector<DataStructures::ServiceHealth> Controller::ServiceHealth(const Context& ctx) {
    return supervision_.ServiceHealth(ctx);
}

void Controller::noteSessionHandover(const Context& ctx) { supervision_.noteSessionHandover(ctx); }

void Controller::RunWatchdogPass(const Context& ctx) { supervision_.RunWatchdogPass(ctx); }

bool Controller::StartDisplayManager(const Context& ctx) {
    return supervision_.StartDisplayManager(ctx);
}

bool Controller::RestoreTillScreen(const Context& ctx, const Systemd::SessionInfo& till) {
    return supervision_.RestoreTillScreen(ctx, till);
}

void Controller::clearKioskSession(const Context& ctx) { supervision_.clearKioskSession(ctx); }

// ---- Configuration and lifecycle ----

Error Controller::ApplyConfig(const Context& ctx, const DataStructures::AgentConfig& cfg) {
    auto applied = configuration_.ApplyConfig(ctx, cfg);
    return applied ? Error{} : applied.error();
}

Error Controller::storeTOTPSecret(const Context& ctx, const std::string& secret) {
    return configuration_.storeTOTPSecret(ctx, secret);
}

Result<std::vector<std::string>> Controller::AppliedSSHKeyFingerprints(const Context& ctx) {
    return remoteAccess_.AppliedSSHKeyFingerprints(ctx);
}

Error Controller::ApplySSHKeys(const Context& ctx, const std::vector<std::string>& keys) {
    return remoteAccess_.ApplySSHKeys(ctx, keys);
}

bool Controller::sshKeysMatch(const Context& ctx, const std::vector<std::string>& keys) {
    return remoteAccess_.sshKeysMatch(ctx, keys);
}

void Controller::ReconcileSSHKeys(const Context& ctx) { configuration_.ReconcileSSHKeys(ctx); }

Result<bool> Controller::installTeleport(const Context& ctx,
                                         const DataStructures::Provisioning& payload) {
    return remoteAccess_.installTeleport(ctx, payload);
}

bool Controller::teleportConfigured(const Context& ctx,
                                    const DataStructures::Provisioning& payload) {
    return remoteAccess_.teleportConfigured(ctx, payload);
}

Error Controller::SetRustDeskPassword(const Context& ctx, const std::string& password) {
    return remoteDesktop_.SetRustDeskPassword(ctx, password);
}

Error Controller::DeEnroll(const Context& ctx) { return enrollment_.DeEnroll(ctx); }

Error Controller::Decommission(const Context& ctx, const std::string& confirmHostname) {
    return enrollment_.Decommission(ctx, confirmHostname);
}

void Controller::ReconcileAptSources(const Context& ctx) {
    configuration_.ReconcileAptSources(ctx);
}

Error Controller::checkRustDeskDrift(const Context& ctx) {
    return remoteDesktop_.checkRustDeskDrift(ctx);
}

std::string Controller::posVersion(const Context& ctx) { return provisioning_.posVersion(ctx); }

// ---- Network, diagnostics and backups ----

Result<DataStructures::NetworkState> Controller::GetNetworkState(const Context& ctx) {
    return network_.GetNetworkState(ctx);
}

Result<DataStructures::NetworkState> Controller::GetNetworkSettings(const Context& ctx) {
    return network_.GetNetworkSettings(ctx);
}

Error Controller::ConfigureInterface(const Context& ctx, const std::string& device,
                                     const std::string& method, const std::string& address,
                                     const std::string& gateway,
                                     const std::vector<std::string>& dns) {
    return network_.ConfigureInterface(ctx, device, method, address, gateway, dns);
}

Result<std::vector<DataStructures::WiFiNetwork>> Controller::ScanWiFi(const Context& ctx) {
    return network_.ScanWiFi(ctx);
}

Error Controller::JoinWiFi(const Context& ctx, const std::string& ssid, const std::string& psk) {
    return network_.JoinWiFi(ctx, ssid, psk);
}

Result<std::vector<std::string>> Controller::RunNetworkTest(
    const Context& ctx, const std::vector<std::string>& targets) {
    return network_.RunNetworkTest(ctx, targets);
}

DataStructures::BackupSummary Controller::BackupSummary(const Context& ctx) {
    return diagnostics_.BackupSummary(ctx);
}

Result<DataStructures::DiagnosticsBundle> Controller::CollectDiagnosticsBundle(
    const Context& ctx, int64_t since, const std::string& url) {
    return diagnostics_.CollectDiagnosticsBundle(ctx, since, url);
}

Result<DataStructures::BackupResult> Controller::BackupPoSData(const Context& ctx) {
    return diagnostics_.BackupPoSData(ctx);
}

Error Controller::UploadBackup(const Context& ctx, const std::string& id, const std::string& url) {
    return diagnostics_.UploadBackup(ctx, id, url);
}

Result<std::vector<DataStructures::BackupResult>> Controller::ListBackups(const Context& ctx) {
    return diagnostics_.ListBackups(ctx);
}

Result<std::shared_ptr<HTTPServer::File>> Controller::OpenBackup(const Context& ctx,
                                                                 const std::string& id) {
    return diagnostics_.OpenBackup(ctx, id);
}

Result<DataStructures::BackupSendResult> Controller::SendBackupToServer(const Context& ctx,
                                                                        const std::string& id) {
    return diagnostics_.SendBackupToServer(ctx, id);
}

Result<std::vector<std::string>> Controller::GetJournal(const Context& ctx, const std::string& unit,
                                                        int64_t sinceS, int64_t maxLines) {
    return diagnostics_.GetJournal(ctx, unit, sinceS, maxLines);
}

Result<std::vector<DataStructures::DiagnosticsBundle>> Controller::ListDiagnosticsBundles(
    const Context& ctx) {
    return diagnostics_.ListDiagnosticsBundles(ctx);
}

Result<DataStructures::DiagnosticsBundle> Controller::GetDiagnosticsBundle(const Context& ctx,
                                                                           const std::string& id) {
    return diagnostics_.GetDiagnosticsBundle(ctx, id);
}

Result<std::shared_ptr<HTTPServer::File>> Controller::OpenDiagnosticsBundle(const Context& ctx,
                                                                            const std::string& id) {
    return diagnostics_.OpenDiagnosticsBundle(ctx, id);
}

}  // namespace Logic
