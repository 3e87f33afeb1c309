#include "agent/Logic/Diagnostics/Diagnostics.h"

#include "base/Trace.h"

namespace Logic {

Diagnostics::Diagnostics(Runtime& runtime, DiagnosticsOptions opts)
    : runtime_(runtime), opts_(std::move(opts)) {}

DataStructures::BackupSummary Diagnostics::BackupSummary(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/BackupSummary");
    runtime_.notImplemented("BackupSummary");
    return {};
}

Result<DataStructures::DiagnosticsBundle> Diagnostics::CollectDiagnosticsBundle(
    const Context& ctx, int64_t, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/CollectDiagnosticsBundle");
    return std::unexpected(runtime_.notImplemented("CollectDiagnosticsBundle"));
}

Result<DataStructures::BackupResult> Diagnostics::BackupPoSData(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/BackupPoSData");
    return std::unexpected(runtime_.notImplemented("BackupPoSData"));
}

Error Diagnostics::UploadBackup(const Context& ctx, const std::string&, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/UploadBackup");
    return runtime_.notImplemented("UploadBackup");
}

Result<std::vector<DataStructures::BackupResult>> Diagnostics::ListBackups(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListBackups");
    return std::unexpected(runtime_.notImplemented("ListBackups"));
}

Result<std::shared_ptr<HTTPServer::File>> Diagnostics::OpenBackup(const Context& ctx,
                                                                  const std::string&) {
    auto span = Trace::Start(ctx, "Logic/OpenBackup");
    return std::unexpected(runtime_.notImplemented("OpenBackup"));
}

Result<DataStructures::BackupSendResult> Diagnostics::SendBackupToServer(const Context& ctx,
                                                                         const std::string&) {
    auto span = Trace::Start(ctx, "Logic/SendBackupToServer");
    return std::unexpected(runtime_.notImplemented("SendBackupToServer"));
}

Result<std::vector<std::string>> Diagnostics::GetJournal(const Context& ctx, const std::string&,
                                                         int64_t, int64_t) {
    auto span = Trace::Start(ctx, "Logic/GetJournal");
    return std::unexpected(runtime_.notImplemented("GetJournal"));
}

Result<std::vector<DataStructures::DiagnosticsBundle>> Diagnostics::ListDiagnosticsBundles(
    const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListDiagnosticsBundles");
    return std::unexpected(runtime_.notImplemented("ListDiagnosticsBundles"));
}

Result<DataStructures::DiagnosticsBundle> Diagnostics::GetDiagnosticsBundle(const Context& ctx,
                                                                            const std::string&) {
    auto span = Trace::Start(ctx, "Logic/GetDiagnosticsBundle");
    return std::unexpected(runtime_.notImplemented("GetDiagnosticsBundle"));
}

Result<std::shared_ptr<HTTPServer::File>> Diagnostics::OpenDiagnosticsBundle(const Context& ctx,
                                                                             const std::string&) {
    auto span = Trace::Start(ctx, "Logic/OpenDiagnosticsBundle");
    return std::unexpected(runtime_.notImplemented("OpenDiagnosticsBundle"));
}

}  // namespace Logic
