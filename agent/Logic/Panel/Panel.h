// The touch panel and the screen: calibration runs, the panel geometry that
// the kiosk pages report, and screen captures.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Calibration.h"
#include "agent/Logic/Panel/CalibrationRun.h"
#include "agent/Logic/Panel/TouchPanel.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/LogWindow.h"
#include "agent/Logic/Shared/PanelOperations.h"
#include "agent/Logic/Shared/SupervisionOperations.h"
#include "agent/pkg/ScreenGrab/ScreenGrab.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/Udev/Udev.h"
#include "agent/pkg/Upload/Upload.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Required.h"
#include "base/Time.h"

namespace Logic {

// How the controller grabs the screen; tests put their own in its place.
class ScreenGrabber {
  public:
    virtual ~ScreenGrabber() = default;
    virtual Result<ScreenGrab::Frame> Capture() = 0;
};

// The kernel's display driver.
class KernelScreen : public ScreenGrabber {
  public:
    Result<ScreenGrab::Frame> Capture() override { return ScreenGrab::Capture(); }
};

// What the area reaches; each outlives it.
struct PanelAreas {
    // Where "calibration_finished" goes.
    LinkOperations& link;
    // The hand-back of the panel to the till.
    SupervisionOperations& supervision;
};

struct PanelOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<Udev::Writer>> udev;
    Required<std::shared_ptr<TouchPanel>> touch;
    Required<std::shared_ptr<Systemd::Client>> systemd;
    // What the captures read (the kernel's display driver).
    Required<std::shared_ptr<ScreenGrabber>> screen;
    // The screen capture's upload; tests point it at their own authorities.
    Upload::Options upload{.timeout = 60 * kSecond};
    CalibrationTimings timings{};
};

class Panel : public PanelOperations {
  public:
    Panel(Runtime& runtime, PanelAreas others, PanelOptions opts);
    // Cancels a run still going and joins its tasks.
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    Result<DataStructures::CalibrationRecord> RunCalibration(const Context& ctx, int64_t targets,
                                                             const std::string& device) override;
    Result<CaptureSummary> CaptureScreen(const Context& ctx, const std::string& uploadURL,
                                         int64_t maxWidth) override;
    void NotePanelGeometry(const std::string& page,
                           const DataStructures::PanelGeometry& g) override;
    // The last valid report, the page that made it and when it was last logged.
    // None until a page reported one.
    std::optional<ReportedGeometry> ReportedPanelGeometry() override EXCLUDES(panelMutex_);

    // The calibration page's poll, the local start, verification and reset
    // of a run, and a result posted by the outside calibration program.
    Result<DataStructures::CalibrationView> GetCalibration(const Context& ctx, bool painted,
                                                           const std::string& shown,
                                                           const std::string& held) override;
    Result<DataStructures::CalibrationView> StartCalibration(const Context& ctx, int64_t targets,
                                                             const std::string& device) override;
    Result<DataStructures::CalibrationView> VerifyCalibration(const Context& ctx, int64_t targets,
                                                              const std::string& device) override;
    Error ResetCalibration(const Context& ctx) override;
    Error RecordCalibrationResult(const Context& ctx, bool passed,
                                  const std::vector<double>& matrix,
                                  const std::string& vidPid) override;

    // Whether a run holds the panel (until its finish has handed it back).
    bool CalibrationInProgress() override EXCLUDES(calibrationMutex_);

  private:
    // The controller stops the area and waits for its tasks; so do the
    // tests, through their peer.
    friend class Controller;
    friend struct PanelTestPeer;

    // Cancels a run and waits for its tasks (the agent's stop; tests).
    void Stop();

    using RunPtr = std::shared_ptr<CalibrationRun>;

    Result<RunPtr> beginCalibration(const Context& ctx, const std::string& mode,
                                    const std::string& source, int64_t targets,
                                    const std::string& device) EXCLUDES(calibrationMutex_);
    void runCalibration(RunPtr run, Context ctx);
    void watchCalibrationKiosk(RunPtr run, Context ctx);
    void waitForCalibrationPage(const RunPtr& run, const Context& ctx);
    Result<std::vector<Calibration::Pair>> captureTargets(const RunPtr& run, const Context& ctx,
                                                          TouchReader& reader,
                                                          std::vector<Calibration::Pair>& pairs);
    void completeCalibration(const RunPtr& run, const Context& ctx,
                             const std::vector<Calibration::Pair>& pairs);
    void completeVerification(const RunPtr& run, const Context& ctx,
                              const std::vector<Calibration::Pair>& pairs);
    // wrote: the rule this run replaced, when it wrote one; a record that
    // cannot be saved puts it back and fails the run.
    void settleCalibration(const RunPtr& run, DataStructures::CalibrationRecord rec,
                           std::string state, const Udev::Previous* wrote = nullptr);
    void failCalibration(const RunPtr& run, const std::string& state, const std::string& message);
    void reportCalibrationFinished(const Context& ctx,
                                   const DataStructures::CalibrationRecord& rec);
    void finishCalibration(const RunPtr& run);
    void waitForCalibrationShown(const RunPtr& run);
    // Writes the rule and makes udev apply it; sets rec.Verified. A failure
    // leaves the earlier rule in place; previous, when given, receives it.
    Error writeMatrix(const Context& ctx, DataStructures::CalibrationRecord& rec,
                      const std::string& vendor, const std::string& product,
                      const std::string& name, const std::string& node,
                      const Calibration::Matrix& m, Udev::Previous* previous = nullptr);
    DataStructures::CalibrationView viewOf(CalibrationRun& run);

    Runtime& runtime_;
    LinkOperations& link_;
    SupervisionOperations& supervision_;
    PanelOptions opts_;

    Mutex calibrationMutex_ ACQUIRED_BEFORE(CalibrationRun::mutex);
    RunPtr calibration_ GUARDED_BY(calibrationMutex_);
    // The run tasks, joined at stop.
    std::vector<std::thread> tasks_ GUARDED_BY(calibrationMutex_);

    Mutex panelMutex_;
    DataStructures::PanelGeometry panelGeometry_ GUARDED_BY(panelMutex_);
    std::string panelGeometryPage_ GUARDED_BY(panelMutex_);
    Time panelGeometryAt_ GUARDED_BY(panelMutex_);
    // Each poll's query may report another geometry: its lines are bounded.
    LogWindow panelGeometryLog_ GUARDED_BY(panelMutex_);
};

}  // namespace Logic
