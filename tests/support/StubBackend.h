// A backend of the local API for route tests: every operation a test does
// not give answers "not implemented".
#pragma once

#include "agent/HTTP_API/Backend.h"

namespace TestSupport {

// Gives route tests a complete backend that does no work: calls that can report an error answer
// kNotImplemented, and the one void call does nothing. A test derives from it and overrides the
// operations its route reaches, so a route that strays to another operation shows up as that
// error. It keeps no state, so calls may come in any order and none affects a later one. It stands
// apart from StubAreas: it implements the single HTTP_API::Backend interface, and no call is
// passed on to an area.
struct StubBackend : HTTP_API::Backend {
    Error DeEnroll(const Context&) override { return error::kNotImplemented; }
    // Returns nothing, so a route that calls it cannot see that the geometry was dropped; a test
    // that checks what was passed stores the arguments in an override.
    void NotePanelGeometry(const std::string&, const DataStructures::PanelGeometry&) override {}
    Result<DataStructures::CalibrationView> GetCalibration(const Context&, bool, const std::string&,
                                                           const std::string&) override {
        // Answered the same for any arguments, which are left unnamed because they are not looked
        // at. A test of how a route parses its input has to capture them in an override.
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
    // An Error is returned as it is, while the calls with a Result wrap it in std::unexpected; a
    // route sees the same kNotImplemented either way.
    Error ResetCalibration(const Context&) override { return error::kNotImplemented; }
    Error RecordCalibrationResult(const Context&, bool, const std::vector<double>&,
                                  const std::string&) override {
        return error::kNotImplemented;
    }
    Result<DataStructures::Telemetry> CollectTelemetry(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error RestartService(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    // Nothing is run, so a test may call the reboot and shutdown routes without harm to the
    // machine it runs on.
    Error Reboot(const Context&) override { return error::kNotImplemented; }
    Error Shutdown(const Context&) override { return error::kNotImplemented; }
    Result<DataStructures::NetworkState> GetNetworkState(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // Separate from GetNetworkState: overriding one does not change the other, so a test of routes
    // that use both gives both.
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
    // Fails instead of giving an empty list, so a test can tell a missing override from a machine
    // without printers.
    Result<std::vector<DataStructures::Printer>> ListPrinters(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(
        const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error AddSerialPrinter(const Context&, const std::string&, const std::string&,
                           int64_t) override {
        return error::kNotImplemented;
    }
    // Six strings in a row look alike to the compiler, so an override that mixes up their order
    // still builds; take the order from the interface.
    Error AddOtherPrinter(const Context&, const std::string&, const std::string&,
                          const std::string&, const std::string&, const std::string&,
                          const std::string&) override {
        return error::kNotImplemented;
    }
    Result<DataStructures::PrinterTestPageResult> PrintTestTicket(const Context&,
                                                                  const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error SetDefaultPrinter(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    Error ClearPrinterJobs(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    Error RemovePrinter(const Context&, const std::string&) override {
        return error::kNotImplemented;
    }
    Error AcceptPrinterEvent(const Context&, const std::string&, const std::string&) override {
        return error::kNotImplemented;
    }
    // The method has the same name as its result type, so the type needs its DataStructures
    // qualifier here and in classes that derive from this one.
    Result<DataStructures::UpdateOverview> UpdateOverview(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::UpdateApplyStart> StartUpdateApply(
        const Context&, const std::string&, const std::string&, bool,
        const std::vector<std::string>&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Error RebootForUpdates(const Context&) override { return error::kNotImplemented; }
    Result<std::vector<DataStructures::BackupResult>> ListBackups(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::BackupResult> BackupPoSData(const Context&) override {
        return std::unexpected(error::kNotImplemented);
    }
    // Gives an HTTPServer::File, where the area operation of the same name in StubAreas gives a
    // Logic::ArchiveFile, so an override written for one does not fit the other.
    Result<std::shared_ptr<HTTPServer::File>> OpenBackup(const Context&,
                                                         const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<DataStructures::BackupSendResult> SendBackupToServer(const Context&,
                                                                const std::string&) override {
        return std::unexpected(error::kNotImplemented);
    }
    Result<std::vector<std::string>> GetJournal(const Context&, const std::string&, int64_t,
                                                int64_t) override {
        return std::unexpected(error::kNotImplemented);
    }
    // Fails at once and leaves no bundle behind; the listing, lookup and opening below fail on
    // their own account, not because this did.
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
    Result<std::shared_ptr<HTTPServer::File>> OpenDiagnosticsBundle(const Context&,
                                                                    const std::string&) override {
        // The error comes in place of a file, so a route has to check the Result before it reads;
        // no null pointer is ever passed as a success here.
        return std::unexpected(error::kNotImplemented);
    }
};

}  // namespace TestSupport
