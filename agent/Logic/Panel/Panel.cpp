#include "agent/Logic/Panel/Panel.h"

#include "base/Trace.h"

namespace Logic {

Panel::Panel(Runtime& runtime, PanelOptions opts) : runtime_(runtime), opts_(std::move(opts)) {}

Result<DataStructures::CalibrationRecord> Panel::RunCalibration(const Context& ctx, int64_t,
                                                                const std::string&) {
    auto span = Trace::Start(ctx, "Logic/RunCalibration");
    return std::unexpected(runtime_.notImplemented("RunCalibration"));
}

Result<CaptureSummary> Panel::CaptureScreen(const Context& ctx, const std::string&, int64_t) {
    auto span = Trace::Start(ctx, "Logic/CaptureScreen");
    return std::unexpected(runtime_.notImplemented("CaptureScreen"));
}

void Panel::NotePanelGeometry(const std::string&, const DataStructures::PanelGeometry&) {
    runtime_.notImplemented("NotePanelGeometry");
}

}  // namespace Logic
