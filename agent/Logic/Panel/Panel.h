// The touch panel and the screen: calibration runs, the panel geometry that
// the kiosk pages report, and screen captures.
#pragma once

#include <memory>
#include <string>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Panel/TouchPanel.h"
#include "agent/Logic/Runtime.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/Udev/Udev.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Logic {

// What a screen capture answers.
struct CaptureSummary {
    int64_t Bytes = 0;
    int64_t Width = 0;
    int64_t Height = 0;
    int64_t ScreenWidth = 0;
    int64_t ScreenHeight = 0;
    std::string Format;
    Time CapturedAt;
};

struct PanelOptions {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<Hardware::Reader> hardware;
    std::shared_ptr<Udev::Writer> udev;
    std::shared_ptr<TouchPanel> touch;
};

class Panel {
  public:
    Panel(Runtime& runtime, PanelOptions opts);

    Result<DataStructures::CalibrationRecord> RunCalibration(const Context& ctx, int64_t targets,
                                                             const std::string& device);
    Result<CaptureSummary> CaptureScreen(const Context& ctx, const std::string& uploadURL,
                                         int64_t maxWidth);
    void NotePanelGeometry(const std::string& page, const DataStructures::PanelGeometry& g);

    // The calibration page's poll, the local start, verification and reset
    // of a run, and a result posted by the outside calibration program.
    Result<DataStructures::CalibrationView> GetCalibration(const Context& ctx, bool painted,
                                                           const std::string& shown,
                                                           const std::string& held);
    Result<DataStructures::CalibrationView> StartCalibration(const Context& ctx, int64_t targets,
                                                             const std::string& device);
    Result<DataStructures::CalibrationView> VerifyCalibration(const Context& ctx, int64_t targets,
                                                              const std::string& device);
    Error ResetCalibration(const Context& ctx);
    Error RecordCalibrationResult(const Context& ctx, bool passed,
                                  const std::vector<double>& matrix, const std::string& vidPid);

  private:
    Runtime& runtime_;
    PanelOptions opts_;
};

}  // namespace Logic
