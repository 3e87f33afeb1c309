// Network, diagnostics and backups.
#include "agent/Logic/Controller.h"
#include "base/Trace.h"

namespace Logic {

// Answers the controller's network, diagnostics and backup calls with the not-implemented error,
// which carries the name of the call. The arguments go unused except for the context, which opens
// a trace span; GetNetworkState does without one. Callers find the error in the returned Result or
// Error, so they must check it before they use a value.
Result<DataStructures::NetworkState> Controller::GetNetworkState(const Context&) {
    return std::unexpected(notImplemented("GetNetworkState"));
}

DataStructures::BackupSummary Controller::BackupSummary(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/BackupSummary");
    // The return type has no place for an error, so what notImplemented returns is dropped and the
    // caller gets a value-initialized summary.
    notImplemented("BackupSummary");
    return {};
}

Result<DataStructures::DiagnosticsBundle> Controller::CollectDiagnosticsBundle(const Context& ctx,
                                                                               int64_t,
                                                                               const std::string&) {
    auto span = Trace::Start(ctx, "Logic/CollectDiagnosticsBundle");
    return std::unexpected(notImplemented("CollectDiagnosticsBundle"));
}

Result<std::vector<std::string>> Controller::RunNetworkTest(const Context& ctx,
                                                            const std::vector<std::string>&) {
    auto span = Trace::Start(ctx, "Logic/RunNetworkTest");
    return std::unexpected(notImplemented("RunNetworkTest"));
}

Result<DataStructures::BackupResult> Controller::BackupPoSData(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/BackupPoSData");
    return std::unexpected(notImplemented("BackupPoSData"));
}

Error Controller::UploadBackup(const Context& ctx, const std::string&, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/UploadBackup");
    return notImplemented("UploadBackup");
}

}  // namespace Logic
