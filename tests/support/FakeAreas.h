// Test stand-in for the areas that the server link reaches: what the
// commands and the heartbeat ask of them. Records each call in order and
// answers what the test set; what the link never calls stays a stub.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/Logic/Printing/Printing.h"
#include "base/Mutex.h"
#include "tests/support/StubAreas.h"

namespace TestSupport {

// Plays the areas for tests: an override usually writes its name and arguments into one shared
// list through note, then answers from a field or with fixed values. The list and the telemetry
// answers are read under mu, which note takes and releases by itself, so an override that needs
// the lock for its answer takes it a second time. The command errors, flags and hooks are read
// without the lock, which is why they must be in place before another thread calls in. Hooks run
// with mu free and can therefore call back into the fake.
struct FakeAreas : StubAreas {
    Mutex mu;
    // One string for a call: the method's name, then its arguments separated by spaces, so
    // ApplyConfig with version 7 leaves "ApplyConfig 7".
    std::vector<std::string> calls;
    // Answers; an error in a Result field is answered as the failure.
    Result<std::vector<DataStructures::Printer>> printers = std::vector<DataStructures::Printer>{};
    // Starts as a successful empty list, not as a failure; a test has to assign an error to get
    // one.
    Result<std::vector<std::string>> fingerprints = std::vector<std::string>{};
    DataStructures::UpdateStatus updateStatus;
    std::vector<DataStructures::ServiceHealth> services;
    DataStructures::BackupSummary backups;
    Result<std::string> pos = std::string();
    std::vector<DataStructures::AgentConfig> configs;
    // The printer-list signatures, kept as the printer area keeps them.
    Logic::TelemetryCache printerLists;
    // Runs inside ListPrinters, before the answer (a report landing while a
    // collection reads the list).
    std::function<void()> duringListPrinters;
    // Set before the fake is in use.
    Error opErr;                             // answered by every command operation that can fail
    // When both are set, ApplyConfig answers this one; when only opErr is set, it answers opErr.
    Error configErr;                         // answered by ApplyConfig, before opErr
    // Goes out only with a successful answer, next to applied = true; with an error set, the
    // refused fields are not reported.
    std::vector<std::string> configRefused;  // the fields ApplyConfig names as refused
    // Answered by ConfirmSelfUpdate, ReportGuardActivation and CheckRustDeskDrift, in that order.
    // They are apart from opErr, so a test can fail the commands while these steps succeed, or the
    // reverse.
    Error confirmErr, guardErr, driftErr;
    // False still gives a full record, of a calibration that ran and did not pass; opErr gives an
    // error and no record.
    bool calibrationPassed = true;
    // The only error ApplyUpdates answers; it does not look at opErr.
    Error applyUpdatesErr;
    // Runs inside ApplyUpdates, before its answer (work that answers its
    // command by itself).
    std::function<void(const std::string& requestId)> duringApplyUpdates;
    // Blocks RestartService until released (a command still in flight).
    std::atomic<bool> holdRestart{false};

    // Takes mu itself, so the caller must not hold it. The lock is gone on return, and another
    // thread's call may be recorded before the caller's answer is read.
    void note(std::string c) EXCLUDES(mu) {
        MutexLock l(mu);
        calls.push_back(std::move(c));
    }
    // Hands out a copy made under the lock, so a test can walk it while other threads go on
    // recording.
    std::vector<std::string> Calls() EXCLUDES(mu) {
        MutexLock l(mu);
        return calls;
    }
    // Empties the call list only: configs, the set answers and the signatures in printerLists stay
    // as they were.
    void Clear() EXCLUDES(mu) {
        MutexLock l(mu);
        calls.clear();
    }

    // Both the commands and the telemetry.
    Result<std::vector<DataStructures::Printer>> ListPrinters(const Context&) override
        EXCLUDES(mu) {
        note("ListPrinters");
        // Called before mu is taken, so the hook may lock mu and change printers; the answer below
        // then carries the change.
        if (duringListPrinters) duringListPrinters();
        MutexLock l(mu);
        return printers;
    }
    Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context&) override
        EXCLUDES(mu) {
        note("AppliedSSHKeyFingerprints");
        MutexLock l(mu);
        return fingerprints;
    }
    Result<Logic::ConfigPushOutcome> ApplyConfig(const Context&,
                                                 const DataStructures::AgentConfig& c) override
        EXCLUDES(mu) {
        note("ApplyConfig " + std::to_string(c.ConfigVersion));
        MutexLock l(mu);
        // Kept before the errors are looked at, so configs also holds the configurations that were
        // answered with a failure.
        configs.push_back(c);
        if (Error err = configErr ? configErr : opErr) return std::unexpected(err);
        return Logic::ConfigPushOutcome{.applied = true, .refused = configRefused};
    }

    // The commands.
    Result<DataStructures::PrinterTestPageResult> PrintTestTicket(const Context&,
                                                                  const std::string& q) override {
        // Noted before opErr is checked, so a command that fails shows in the calls too.
        note("PrintTestTicket " + q);
        if (opErr) return std::unexpected(opErr);
        return DataStructures::PrinterTestPageResult{.Printer = q, .Bytes = 321};
    }
    Error SetDefaultPrinter(const Context&, const std::string& q) override {
        note("SetDefaultPrinter " + q);
        return opErr;
    }
    Error RemovePrinter(const Context&, const std::string& q) override {
        note("RemovePrinter " + q);
        return opErr;
    }
    Error ClearPrinterJobs(const Context&, const std::string& q) override {
        note("ClearPrinterJobs " + q);
        return opErr;
    }
    Error AddSerialPrinter(const Context&, const std::string& name, const std::string& tty,
                           int64_t baud) override {
        note("AddSerialPrinter " + name + " " + tty + " " + std::to_string(baud));
        return opErr;
    }
    Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(
        const Context&) override {
        note("ListUnknownUSBDevices");
        DataStructures::UnknownUSBDevice d{.Device = "1-2", .VendorId = "0fe6", .Interface = 1};
        // The entry's Number matches the Interface given above, while the alternate setting
        // differs from both, so swapping the two numbers would show.
        d.Interfaces.push_back({.Number = 1,
                                .AlternateSetting = 2,
                                .Endpoints = {{.Address = "0x01", .MaxPacketSize = 64}}});
        return std::vector{d};
    }
    Error AddOtherPrinter(const Context&, const std::string& device, const std::string& name,
                          const std::string& transport, const std::string& iface,
                          const std::string& alt, const std::string& ep) override {
        // The brackets keep an empty transport visible, as "[]", where it would otherwise be just
        // one more space.
        note("AddOtherPrinter " + device + " " + name + " [" + transport + "] " + iface + " " +
             alt + " " + ep);
        return opErr;
    }
    Result<DataStructures::CalibrationRecord> RunCalibration(const Context&, int64_t targets,
                                                             const std::string& dev) override {
        note("RunCalibration " + std::to_string(targets) + " [" + dev + "]");
        if (opErr) return std::unexpected(opErr);
        // The matrix is the identity, x = 1x + 0y + 0 and y = 0x + 1y + 0. Message is filled in
        // whether or not Passed is true.
        return DataStructures::CalibrationRecord{.Passed = calibrationPassed,
                                                 .Matrix = {1, 0, 0, 0, 1, 0},
                                                 .VIDPID = "222a:0001",
                                                 .Message = "taps too far apart"};
    }
    Result<Logic::CaptureSummary> CaptureScreen(const Context&, const std::string& url,
                                                int64_t maxWidth) override {
        note("CaptureScreen " + url + " " + std::to_string(maxWidth));
        // Fixed sizes, half the screen each way; maxWidth is noted but does not change them. The
        // time has a part below the second, 123 ms, so rounding to whole seconds would show.
        return Logic::CaptureSummary{.Bytes = 5,
                                     .Width = 640,
                                     .Height = 400,
                                     .ScreenWidth = 1280,
                                     .ScreenHeight = 800,
                                     .Format = "XR24",
                                     .CapturedAt = Time::FromUnixMilli(1765000000123)};
    }
    Error RestartService(const Context&, const std::string& key) override {
        // Noted before the wait, so a test can see from Calls that the command has started. The
        // wait looks only at holdRestart, every 5 ms, and not at the context: cancelling does not
        // end it, so the test must clear the flag before it joins the calling thread.
        note("RestartService " + key);
        while (holdRestart) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return opErr;
    }
    // Succeeds even with opErr set, and so does Shutdown; the note is the only effect.
    Error Reboot(const Context&) override {
        note("Reboot");
        return {};
    }
    Error Shutdown(const Context&) override {
        note("Shutdown");
        return {};
    }
    Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(
        const Context&, int64_t since, const std::string& url) override {
        note("CollectDiagnosticsBundle " + std::to_string(since) + " " + url);
        return DataStructures::DiagnosticsBundle{.Bytes = 4096, .ObjectKey = "never-sent"};
    }
    Result<std::vector<std::string>> RunNetworkTest(const Context&,
                                                    const std::vector<std::string>& t) override {
        // Only the number of entries is noted, and the same two lines are answered whatever was
        // asked.
        note("RunNetworkTest " + std::to_string(t.size()));
        return std::vector<std::string>{"ping ok", "dns ok"};
    }
    // Does not look at opErr, while UploadBackup does, so one setting gives a backup that is made
    // but fails to upload.
    Result<DataStructures::BackupResult> BackupPoSData(const Context&) override {
        note("BackupPoSData");
        return DataStructures::BackupResult{.Id = "b1",
                                            .Bytes = 77,
                                            .Files = 2,
                                            .SnapshotAt = Time::FromUnix(1765000000),
                                            .TopLevel = {"db", "logs"}};
    }
    Error UploadBackup(const Context&, const std::string& id, const std::string& url) override {
        note("UploadBackup " + id + " " + url);
        return opErr;
    }
    Error DeEnroll(const Context&) override {
        note("DeEnroll");
        return opErr;
    }
    Error Decommission(const Context&, const std::string& h) override {
        note("Decommission " + h);
        return opErr;
    }
    Logic::ApplyUpdatesResult ApplyUpdates(const Context&, const std::string& requestId,
                                           const std::string& source, bool securityOnly,
                                           const std::vector<std::string>& pkgs,
                                           bool allowDowngrades) override {
        // Two packages, security only, with downgrades allowed, end the note in "sec 2 down";
        // without downgrades the last word is missing.
        note("ApplyUpdates " + requestId + " " + source + " " + (securityOnly ? "sec" : "all") +
             " " + std::to_string(pkgs.size()) + (allowDowngrades ? " down" : ""));
        // Runs with mu free and before applyUpdatesErr is read, so the hook can still decide the
        // answer by setting that error.
        if (duringApplyUpdates) duringApplyUpdates(requestId);
        if (applyUpdatesErr) return {.error = applyUpdatesErr};
        return {.exitCode = 0, .applied = {"kestova-pos"}, .rebootRequired = true};
    }
    Error AcceptMaintenanceTicket(const Context&, const std::string& digest, Time at) override {
        // The time is noted in whole seconds; any fraction is dropped.
        note("AcceptMaintenanceTicket " + digest + " " + std::to_string(at.Unix()));
        return opErr;
    }

    // The telemetry and the steps around a heartbeat.
    uint64_t BeginPrinterListing() override { return printerLists.BeginPrinterListing(); }
    Logic::PrinterListChange PrinterListChanged(const std::vector<DataStructures::Printer>& ps,
                                                uint64_t listing) override {
        note("PrinterListChanged");
        // Answered from the signatures in printerLists and not from a field the test sets, so the
        // result depends on the lists passed earlier.
        return printerLists.RecordPrinterSignature(Logic::printerSignature(ps), listing);
    }
    DataStructures::UpdateStatus UpdateStatusNow(const Context&) override EXCLUDES(mu) {
        note("UpdateStatusNow");
        // Held while the status is copied out, so a test that changes updateStatus between
        // heartbeats must hold mu as well.
        MutexLock l(mu);
        return updateStatus;
    }
    std::vector<DataStructures::ServiceHealth> ServiceHealth(const Context&) override EXCLUDES(mu) {
        note("ServiceHealth");
        MutexLock l(mu);
        return services;
    }
    DataStructures::BackupSummary BackupSummary(const Context&) override EXCLUDES(mu) {
        note("BackupSummary");
        MutexLock l(mu);
        return backups;
    }
    Result<std::string> PoSVersion(const Context&) override EXCLUDES(mu) {
        note("PoSVersion");
        MutexLock l(mu);
        return pos;
    }
    // Has nothing to answer, so the note is all a test can check; the same goes for
    // ReconcileSSHKeys.
    void ReconcileAptSources(const Context&) override { note("ReconcileAptSources"); }
    void ReconcileSSHKeys(const Context&) override { note("ReconcileSSHKeys"); }
    Error ConfirmSelfUpdate(const Context&) override {
        note("ConfirmSelfUpdate");
        return confirmErr;
    }
    Error ReportGuardActivation(const Context&) override {
        note("ReportGuardActivation");
        return guardErr;
    }
    Error CheckRustDeskDrift(const Context&) override {
        note("CheckRustDeskDrift");
        return driftErr;
    }
};

}  // namespace TestSupport
