// A stand-in for every area, for tests of what reaches the areas (the local
// API's routes, the server's commands, the heartbeat, an area's calls into
// the others): each operation a test does not override answers "not
// implemented" or does nothing; session tokens signed with sessionSecret are
// accepted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DataStructures/Telemetry.h"
#include "agent/Logic/Shared/Areas.h"
#include "agent/pkg/SessionToken/SessionToken.h"
#include "agent/pkg/enums/error.h"

namespace TestSupport {

// The server link's part: events and heartbeats go nowhere.
struct StubLink : Logic::LinkOperations {
    // Unlike the other calls of this struct that return an Error, this one answers an empty Error,
    // which means success. Code that checks whether its action was recorded therefore carries on,
    // and the test sees the outcome of the action itself.
    Error RecordLocalAction(const Context&, const std::string&, const std::string&,
                            const Error&) override {
        return {};
    }
    // std::unexpected puts the error on the failure side of the Result, so a caller that checks it
    // gets no telemetry to read. The same form is used below wherever a Result has nothing to
    // give.
    Result<DataStructures::Telemetry> CollectTelemetry(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // Fixed at false, in keeping with SendHeartbeat below, which fails: code that asks first takes
    // its offline path unless a test overrides this.
    bool BackendReachable() override { return false; }
    // The message is neither read nor kept, so a null pointer does as well as a real one here, and
    // ownership stays with the caller.
    Error ReportEvent(const Context&, std::string_view, const google::protobuf::Message*) override {
        return error::kNotImplemented;
    }
    // Fails at once and keeps nothing, so no later result follows for the command. A test that
    // waits for one has to override this and note the arguments itself.
    Error FinishCommandLater(const Context&, const std::string&, const google::protobuf::Message*,
                             const Error&) override {
        return error::kNotImplemented;
    }
    // Does not lead to SendHeartbeat: the two are independent here, so a test that expects a
    // heartbeat after a wake must connect them in its own overrides.
    void WakeHeartbeat() override {}
    Error SendHeartbeat(const Context&) override { return error::kNotImplemented; }
    Logic::ServerProbe ProbeServer(const Context&) override {
        // Names just the err member; the others keep their defaults, so a caller has to look at
        // err before it reads anything else of the probe.
        return {.err = error::kNotImplemented};
    }
    // Succeeds with an empty version instead of failing, so callers go down their normal path and
    // must cope with the empty text.
    Result<std::string> AgentVersion(const Context&) override { return std::string(); }
    void InvalidateVersions() override {}
};

// One object that implements all thirteen area interfaces, the link's by way of StubLink. A test
// derives from it and overrides the operations it cares about; since they are virtual, calls made
// through areas reach those overrides. Where two interfaces declare a function of the same
// signature, one definition here serves both. Operations whose return type has no room for an
// error answer false, an empty value or a neutral constant instead, and void ones do nothing.
struct StubAreas : Logic::AccessOperations,
                   StubLink,
                   Logic::EnrollmentOperations,
                   Logic::PrinterOperations,
                   Logic::UpdateOperations,
                   Logic::PanelOperations,
                   Logic::SupervisionOperations,
                   Logic::ConfigurationOperations,
                   Logic::RemoteAccessOperations,
                   Logic::RemoteDesktopOperations,
                   Logic::ProvisioningOperations,
                   Logic::NetworkOperations,
                   Logic::DiagnosticsOperations {
    // The secret the session tokens are checked with; none is accepted when empty.
    std::string sessionSecret;
    // Every area answered by this object.
    Logic::Areas areas{this, this, this, this, this, this, this,
                       this, this, this, this, this, this};

    // Has to be spelled out: declaring a copy constructor, even a deleted one, takes away the
    // implicit default constructor.
    StubAreas() = default;
    // areas is filled with this object's own address, so a member-wise copy would hold areas that
    // still lead to the original, and would dangle once that is gone. Deleting the copy operations
    // also leaves the type without a move.
    StubAreas(const StubAreas&) = delete;
    StubAreas& operator=(const StubAreas&) = delete;

    // Access
    Result<std::string> Login(const Context&, const std::string&, const std::string&) override {
        // Setting sessionSecret does not make logins work: no token is handed out here. A test
        // that needs a session signs a token with the same secret, or overrides this.
        return std::unexpected(error::kNotImplemented);
    }
    Result<std::string> LoginWithTicket(const Context&, const std::string&,
                                        const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // The one operation here with real logic, so that tests can pass through session checks
    // without an access area behind them. The outcome depends on the secret, the current time and
    // the client's address, as SessionToken::Verify judges them.
    Result<DataStructures::SessionClaims> VerifySession(const std::string& token,
                                                        const std::string& clientAddr) override {
        // Without this check an empty secret would be handed to Verify as the key. The answer is
        // kUnauthorized and not kNotImplemented, so a test that sets no secret sees the same error
        // as for a refused session.
        if (sessionSecret.empty()) return std::unexpected(error::kUnauthorized);
        // Uses the real clock, so a token made by a test has to be valid at the moment of the
        // call, and for the clientAddr the caller passes.
        return SessionToken::Verify(token, sessionSecret, Time::Now(), clientAddr);
    }
    Error AcceptMaintenanceTicket(const Context&, const std::string&, Time) override {
        return error::kNotImplemented;
    }
    Result<DataStructures::LANPing> LANPing(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // The return type is a plain string, so there is no way to report an error; empty stands for
    // no origin.
    std::string PortalOrigin(const Context&) override { return {}; }
    // Enrollment
    Result<DataStructures::EnrollmentView> GetEnrollmentView(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // Drops what it is told. GetEnrollmentView above does not change after it, so a test of the
    // link between the two has to override both.
    void NoteEnrollmentShown(bool, const std::string&, const std::string&, bool) override {}
    Error RequestReadopt(const Context&) override { return error::kNotImplemented; }
    Error DeEnroll(const Context&) override { return error::kNotImplemented; }
    Error Decommission(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    Error CompleteEnrollment(const Context&) override { return error::kNotImplemented; }
    void NoteEnrollmentState(const Context&, const std::string&) override {}
    // Printer
    Result<std::vector<DataStructures::Printer>> ListPrinters(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::PrinterTestPageResult> PrintTestTicket(const Context&,
                                                                  const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error SetDefaultPrinter(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    Error RemovePrinter(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    Error ClearPrinterJobs(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    Error AddSerialPrinter(const Context&, const std::string&, const std::string&,
                           int64_t) override {
        return error::kNotImplemented;
    }
    Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(
        const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error AddOtherPrinter(const Context&, const std::string&, const std::string&,
                          const std::string&, const std::string&, const std::string&,
                          const std::string&) override {
        return error::kNotImplemented;
    }
    Error AcceptPrinterEvent(const Context&, const std::string&, const std::string&) override {
        return error::kNotImplemented;
    }
    // Hands out the same number each time, so listings cannot be told apart by it. That does no
    // harm here because PrinterListChanged ignores its number.
    uint64_t BeginPrinterListing() override { return 0; }
    Logic::PrinterListChange PrinterListChanged(const std::vector<DataStructures::Printer>&,
                                                uint64_t) override {
        // A fixed answer whatever the list holds: even a first listing, or one with a printer
        // added, counts as unchanged. A test of what follows a change overrides this.
        return Logic::PrinterListChange::kUnchanged;
    }
    // Nothing is remembered, and PrinterListChanged above does not depend on it, so the order of
    // the two calls makes no difference in the stub.
    void RememberPrinterSignature(const std::vector<DataStructures::Printer>&) override {}
    // Update
    DataStructures::UpdateStatus UpdateStatusNow(const Context&) override { return {}; }
    Error ConfirmSelfUpdate(const Context&) override { return error::kNotImplemented; }
    Error ReportGuardActivation(const Context&) override { return error::kNotImplemented; }
    Logic::ApplyUpdatesResult ApplyUpdates(const Context&, const std::string&, const std::string&,
                                           bool, const std::vector<std::string>&, bool) override {
        // The result is a struct and not a Result, so the failure travels in its error member
        // while the rest keeps its defaults. ApplyAptSources below answers in the same way.
        return {.error = error::kNotImplemented};
    }
    Logic::ApplyAptSourcesResult ApplyAptSources(const Context&, const std::string&,
                                                 const std::string&) override {
        return {.error = error::kNotImplemented};
    }
    Result<DataStructures::UpdateOverview> UpdateOverview(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::UpdateApplyStart> StartUpdateApply(
        const Context&, const std::string&, const std::string&, bool,
        const std::vector<std::string>&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error RebootForUpdates(const Context&) override { return error::kNotImplemented; }
    std::optional<DataStructures::UpgradeView> BootUpdateView(const Context&, bool) override {
        // An empty optional, meaning there is no view to show; this is not an error, and callers
        // must test it before use.
        return {};
    }
    // Panel
    Result<DataStructures::CalibrationRecord> RunCalibration(const Context&, int64_t,
                                                             const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<Logic::CaptureSummary> CaptureScreen(const Context&, const std::string&,
                                                int64_t) override {
        return std::unexpected(error::kNotImplemented);
    }
    // The geometry is not stored: ReportedPanelGeometry below stays empty even after a call to
    // this one.
    void NotePanelGeometry(const std::string&, const DataStructures::PanelGeometry&) override {}
    Result<DataStructures::CalibrationView> GetCalibration(const Context&, bool, const std::string&,
                                                           const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::CalibrationView> StartCalibration(const Context&, int64_t,
                                                             const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::CalibrationView> VerifyCalibration(const Context&, int64_t,
                                                              const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error ResetCalibration(const Context&) override { return error::kNotImplemented; }
    Error RecordCalibrationResult(const Context&, bool, const std::vector<double>&,
                                  const std::string&) override {
        return error::kNotImplemented;
    }
    // Fixed at false, also after StartCalibration, which fails here and so leaves nothing running.
    bool CalibrationInProgress() override { return false; }
    std::optional<Logic::ReportedGeometry> ReportedPanelGeometry() override { return std::nullopt; }
    // Supervision
    Error RestartService(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    Error Reboot(const Context&) override { return error::kNotImplemented; }
    Error Shutdown(const Context&) override { return error::kNotImplemented; }
    // An empty list, which a caller cannot tell from a machine with no services to report, since
    // the type carries no error.
    std::vector<DataStructures::ServiceHealth> ServiceHealth(const Context&) override { return {}; }
    void NoteSessionHandover(const Context&) override {}
    // False tells the caller that nothing was started; no display manager is touched, so tests can
    // run on a machine in use. RestoreTillScreen below answers likewise.
    bool StartDisplayManager(const Context&) override { return false; }
    bool RestoreTillScreen(const Context&, const Systemd::SessionInfo&, Time) override {
        return false;
    }
    void ClearKioskSession(const Context&) override {}
    // The action is dropped, as at a stop within the grace.
    void AfterGrace(std::string_view, std::function<void(const Context&)>) override {}
    // Configuration
    Result<Logic::ConfigPushOutcome> ApplyConfig(const Context&,
                                                 const DataStructures::AgentConfig&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // Returns without an error to pass on, so a caller runs on as though the work were done; a
    // test that must know it was called counts the calls in an override.
    void ReconcileAptSources(const Context&) override {}
    void ReconcileSSHKeys(const Context&) override {}
    Error StoreTOTPSecret(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    // RemoteAccess
    Error ApplySSHKeys(const Context&, const std::vector<std::string>&) override {
        return error::kNotImplemented;
    }
    Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // Does not compare anything: even two empty lists count as a mismatch, so code that applies
    // keys on a mismatch goes on to ApplySSHKeys, which fails unless overridden.
    bool SSHKeysMatch(const Context&, const std::vector<std::string>&) override { return false; }
    Result<bool> InstallTeleport(const Context&, const DataStructures::Provisioning&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<bool> TeleportConfigured(const Context&, const DataStructures::Provisioning&) override {
        // A successful Result that holds false, not a failure. Testing the Result itself gives
        // true, and the answer is in its value. Code that asks first thus learns that Teleport is
        // not configured and may go on to InstallTeleport, which does fail.
        return false;
    }
    // RemoteDesktop
    Result<bool> ConfigureRustDesk(const Context&, const DataStructures::Provisioning&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error SetRustDeskPassword(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    // Empty means no id is known, and it stays so after ConfigureRustDesk, which fails here.
    std::string LastRustDeskId() override { return {}; }
    Error CheckRustDeskDrift(const Context&) override { return error::kNotImplemented; }
    // Provisioning
    Error ApplyProvisioning(const Context&, const std::string&,
                            DataStructures::Provisioning) override {
        return error::kNotImplemented;
    }
    void RecordMarkerStep(const Context&) override {}
    // Checks nothing, so it passes whether or not RecordMarkerStep was called before it. A test of
    // that order keeps its own flag in overrides of both.
    void AssertMarkerStepRecorded(const Context&) override {}
    // Like AgentVersion, a success with empty text, so code that gathers versions is not stopped
    // by an error from the stub.
    Result<std::string> PoSVersion(const Context&) override { return std::string(); }
    std::optional<DataStructures::StepProgress> PoSProgress() override { return {}; }
    // Network
    Result<DataStructures::NetworkState> GetNetworkState(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // Goes through the virtual GetNetworkState, so a test that overrides that one alone gets the
    // same state from both. No last state is kept: if GetNetworkState fails, its error comes back
    // from here as well.
    Result<DataStructures::NetworkState> GetNetworkStateOrLast(const Context& ctx) override {
        return GetNetworkState(ctx);
    }
    Result<DataStructures::NetworkState> GetNetworkSettings(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error ConfigureInterface(const Context&, const std::string&, const std::string&,
                             const std::string&, const std::string&,
                             const std::vector<std::string>&) override {
        return error::kNotImplemented;
    }
    Result<std::vector<DataStructures::WiFiNetwork>> ScanWiFi(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error JoinWiFi(const Context&, const std::string&, const std::string&) override {
        return error::kNotImplemented;
    }
    Result<std::vector<std::string>> RunNetworkTest(const Context&,
                                                    const std::vector<std::string>&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // Diagnostics
    Result<std::vector<std::string>> GetJournal(const Context&, const std::string&, int64_t,
                                                int64_t) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(
        const Context&, int64_t, const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<std::vector<DataStructures::DiagnosticsBundle>> ListDiagnosticsBundles(
        const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::DiagnosticsBundle> GetDiagnosticsBundle(const Context&,
                                                                   const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<std::shared_ptr<Logic::ArchiveFile>> OpenDiagnosticsBundle(const Context&,
                                                                      const std::string&) override {
        // The failure is in the Result and not a null pointer inside a successful one, so checking
        // the Result is enough before using the file.
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::BackupResult> BackupPoSData(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error UploadBackup(const Context&, const std::string&, const std::string&) override {
        return error::kNotImplemented;
    }
    // Nothing is under way, also after CollectDiagnosticsBundle, which fails at once here.
    std::optional<Logic::BundleUnderWay> BundleInProgress() override { return std::nullopt; }
    // A default summary, with no error to show that it is made up. It is not derived from
    // ListBackups, so overriding one leaves the other as it is.
    DataStructures::BackupSummary BackupSummary(const Context&) override { return {}; }
    Result<std::vector<DataStructures::BackupResult>> ListBackups(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<std::shared_ptr<Logic::ArchiveFile>> OpenBackup(const Context&,
                                                           const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::BackupSendResult> SendBackupToServer(const Context&,
                                                                const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
};

// The areas of stub, which accepts the session tokens signed with secret.
inline Logic::Areas WithSecret(StubAreas& stub, std::string secret) {
    // Kept in the stub and not in the returned areas, so it also takes effect for areas handed out
    // earlier, and a second call replaces the first secret. An empty one makes VerifySession
    // refuse every token.
    stub.sessionSecret = std::move(secret);
    // Returned by value, but what it holds still leads to stub, so stub must outlive every use of
    // the result.
    return stub.areas;
}

}  // namespace TestSupport
