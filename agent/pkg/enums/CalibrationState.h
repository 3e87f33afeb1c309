// States of a touch calibration run and of its view.
#pragma once

#include <string_view>

namespace CalibrationState {

// Live states: the run is in progress.
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kCapturing = "capturing";
inline constexpr std::string_view kSolving = "solving";
inline constexpr std::string_view kVerifying = "verifying";
// Results.
inline constexpr std::string_view kPassed = "passed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kAborted = "aborted";
// View only: no run exists.
inline constexpr std::string_view kIdle = "idle";

inline constexpr bool IsLive(std::string_view s) {
    return s == kStarting || s == kCapturing || s == kSolving || s == kVerifying;
}

}  // namespace CalibrationState
