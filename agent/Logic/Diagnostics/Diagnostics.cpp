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

}  // namespace Logic
