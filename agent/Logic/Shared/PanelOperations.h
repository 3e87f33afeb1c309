// What the panel area offers: calibration and the screen capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/DataStructures/Calibration.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Logic {

// What a screen capture answers.
struct CaptureSummary {
    int64_t Bytes = 0;
    int64_t Width = 0;
    int64_t Height = 0;
    // The cropped capture before scaling.
    int64_t ScreenWidth = 0;
    int64_t ScreenHeight = 0;
    std::string Format;
    Time CapturedAt;
};

// The geometry a kiosk page ("enroll" or "calibrate") reported last, and
// when it was first reported (again after a while without change).
struct ReportedGeometry {
    std::string page;
    Time reportedAt;
    DataStructures::PanelGeometry geometry;
};

// The touch panel and the screen.
class PanelOperations {
  public:
    virtual ~PanelOperations() = default;
    virtual Result<DataStructures::CalibrationRecord> RunCalibration(const Context& ctx,
                                                                     int64_t targets,
                                                                     const std::string& device) = 0;
    virtual Result<CaptureSummary> CaptureScreen(const Context& ctx, const std::string& uploadURL,
                                                 int64_t maxWidth) = 0;
    // The last geometry a kiosk page ("enroll" or "calibrate") reported.
    virtual void NotePanelGeometry(const std::string& page,
                                   const DataStructures::PanelGeometry& g) = 0;
    virtual Result<DataStructures::CalibrationView> GetCalibration(const Context& ctx, bool painted,
                                                                   const std::string& shown,
                                                                   const std::string& held) = 0;
    virtual Result<DataStructures::CalibrationView> StartCalibration(const Context& ctx,
                                                                     int64_t targets,
                                                                     const std::string& device) = 0;
    virtual Result<DataStructures::CalibrationView> VerifyCalibration(
        const Context& ctx, int64_t targets, const std::string& device) = 0;
    virtual Error ResetCalibration(const Context& ctx) = 0;
    virtual Error RecordCalibrationResult(const Context& ctx, bool passed,
                                          const std::vector<double>& matrix,
                                          const std::string& vidPid) = 0;
    // Whether a run holds the panel (until its finish has handed it back).
    virtual bool CalibrationInProgress() = 0;
    // The last valid geometry a page reported, the page that made it and
    // when it was last logged; none until a page reported one.
    virtual std::optional<ReportedGeometry> ReportedPanelGeometry() = 0;
};

}  // namespace Logic
