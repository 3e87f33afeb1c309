/*
 * Answers the panel's operations with the error that the runtime's notImplemented builds from the
 * operation's name. Methods that return a Result wrap that error in std::unexpected, and those
 * that return an Error pass it on directly. The arguments other than the context are left unnamed
 * and unread, and no panel state is touched.
 */
#include "agent/Logic/Panel/Panel.h"

#include "base/Trace.h"

namespace Logic {

// The runtime is kept by reference and must outlive the panel; the options are moved in.
Panel::Panel(Runtime& runtime, PanelOptions opts) : runtime_(runtime), opts_(std::move(opts)) {}

Result<DataStructures::CalibrationRecord> Panel::RunCalibration(const Context& ctx, int64_t,
                                                                const std::string&) {
    // The span is a named local so that it lasts until the method returns and covers the call
    // below.
    auto span = Trace::Start(ctx, "Logic/RunCalibration");
    return std::unexpected(runtime_.notImplemented("RunCalibration"));
}

Result<CaptureSummary> Panel::CaptureScreen(const Context& ctx, const std::string&, int64_t) {
    auto span = Trace::Start(ctx, "Logic/CaptureScreen");
    return std::unexpected(runtime_.notImplemented("CaptureScreen"));
}

void Panel::NotePanelGeometry(const std::string&, const DataStructures::PanelGeometry&) {
    // With a void return the caller gets no error from this one.
    runtime_.notImplemented("NotePanelGeometry");
}

Result<DataStructures::CalibrationView> Panel::GetCalibration(const Context&, bool,
                                                              const std::string&,
                                                              const std::string&) {
    return std::unexpected(runtime_.notImplemented("GetCalibration"));
}

Result<DataStructures::CalibrationView> Panel::StartCalibration(const Context&, int64_t,
                                                                const std::string&) {
    return std::unexpected(runtime_.notImplemented("StartCalibration"));
}

Result<DataStructures::CalibrationView> Panel::VerifyCalibration(const Context&, int64_t,
                                                                 const std::string&) {
    return std::unexpected(runtime_.notImplemented("VerifyCalibration"));
}

Error Panel::ResetCalibration(const Context&) {
    return runtime_.notImplemented("ResetCalibration");
}

Error Panel::RecordCalibrationResult(const Context&, bool, const std::vector<double>&,
                                     const std::string&) {
    return runtime_.notImplemented("RecordCalibrationResult");
}

}  // namespace Logic
