// Touch panel and screen records: calibration requests, results, the stored
// record, the page's view and the reported panel geometry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/Time.h"

namespace DataStructures {

// Optional body of starting a calibration or a verification.
struct CalibrationStartRequest {
    int64_t Targets = 0;  // 0 (the default) or 9
    std::string DevicePath;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("targets", Targets);
        v("device_path", DevicePath);
    }
};

// A finished calibration posted by the outside calibration program.
struct CalibrationResult {
    bool Passed = false;
    std::vector<double> Matrix;
    std::string VIDPID;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("passed", Passed);
        v("matrix", Matrix);
        v("vid_pid", VIDPID);
    }
};

// "calibration.json": the outcome of the last calibration run.
struct CalibrationRecord {
    bool Passed = false;
    std::vector<double> Matrix;  // six coefficients, or none
    std::string VIDPID;
    std::string DeviceName;
    std::string DevicePath;
    std::string RulePath;
    int64_t Targets = 0;
    double RMSError = 0;
    double MaxError = 0;
    bool Verified = false;
    std::string Mode;
    std::string Message;
    Time CalibratedAt;

    bool HasMatrix() const { return Matrix.size() == 6; }

    template <class V>
    void visit(V& v) {
        v("passed", Passed);
        v("matrix", Matrix);
        v("vid_pid", VIDPID);
        v("device_name", DeviceName);
        v("device_path", DevicePath);
        v("rule_path", RulePath);
        v("targets", Targets);
        v("rms_error", RMSError);
        v("max_error", MaxError);
        v("verified", Verified);
        v("mode", Mode);
        v("message", Message);
        v("calibrated_at", CalibratedAt);
    }
};

// One calibration target, as fractions of the screen.
struct CalibrationTarget {
    int64_t Index = 0;
    double X = 0;
    double Y = 0;

    template <class V>
    void visit(V& v) {
        v("index", Index);
        v("x", X);
        v("y", Y);
    }
};

// The touch device shown on the calibration page.
struct CalibrationDevice {
    std::string Path;
    std::string Name;
    std::string VIDPID;
    bool Multitouch = false;
    bool Direct = false;

    template <class V>
    void visit(V& v) {
        v("path", Path);
        v("name", Name);
        v("vid_pid", VIDPID);
        v("multitouch", Multitouch);
        v("direct", Direct);
    }
};

// What the calibration page sees of a run.
struct CalibrationView {
    std::string RunId;
    std::string Mode;
    std::string State;
    std::string Source;
    std::vector<CalibrationTarget> Targets;
    int64_t Current = 0;
    int64_t Captured = 0;
    std::string Message;
    CalibrationDevice Device;
    Time StartedAt;
    Time DeadlineAt;
    int64_t PollIntervalMS = 0;
    int64_t ResultHoldMS = 0;
    bool Available = false;
    CalibrationRecord Last;

    template <class V>
    void visit(V& v) {
        v("run_id", RunId);
        v("mode", Mode);
        v("state", State);
        v("source", Source);
        v("targets", Targets, Json::kEmptyArray);
        v("current", Current);
        v("captured", Captured);
        v("message", Message);
        v("device", Device);
        v("started_at", StartedAt);
        v("deadline_at", DeadlineAt);
        v("poll_interval_ms", PollIntervalMS);
        v("result_hold_ms", ResultHoldMS);
        v("available", Available);
        v("last", Last);
    }
};

// "<w>x<h>" in decimal, or "" when either is 0 or less.
std::string sizeString(int64_t w, int64_t h);

// The panel geometry a kiosk page reports. Zero means not reported.
struct PanelGeometry {
    int64_t Width = 0;  // the viewport, in CSS pixels
    int64_t Height = 0;
    double DevicePixelRatio = 0;
    int64_t ScreenWidth = 0;
    int64_t ScreenHeight = 0;

    // The viewport in physical pixels.
    std::string Physical() const;

    template <class V>
    void visit(V& v) {
        v("width", Width);
        v("height", Height);
        v("device_pixel_ratio", DevicePixelRatio);
        v("screen_width", ScreenWidth);
        v("screen_height", ScreenHeight);
    }
};

// A kiosk page's report from its query texts "vw", "vh", "dpr" and "screen"
// ("<w>x<h>", text after it ignored); what is no number, or not above 0,
// gives 0 (both screen sides when either fails).
PanelGeometry ParsePanelGeometry(std::string_view vw, std::string_view vh, std::string_view dpr,
                                 std::string_view screen);

}  // namespace DataStructures
