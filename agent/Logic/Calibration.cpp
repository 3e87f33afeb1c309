// Touch panel and screen: calibration runs, screen captures and the panel
// geometry that the kiosk pages report.
#include "agent/Logic/Controller.h"
#include "base/Trace.h"

namespace Logic {

Result<DataStructures::CalibrationRecord> Controller::RunCalibration(const Context& ctx, int64_t,
                                                                     const std::string&) {
    auto span = Trace::Start(ctx, "Logic/RunCalibration");
    return std::unexpected(notImplemented("RunCalibration"));
}

Result<CaptureSummary> Controller::CaptureScreen(const Context& ctx, const std::string&, int64_t) {
    auto span = Trace::Start(ctx, "Logic/CaptureScreen");
    return std::unexpected(notImplemented("CaptureScreen"));
}

void Controller::NotePanelGeometry(const std::string&, const DataStructures::PanelGeometry&) {
    notImplemented("NotePanelGeometry");
}

}  // namespace Logic
