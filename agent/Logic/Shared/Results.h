// What an area's operation answers where the answer reaches other rooms too
// (the command handlers, the local API): the records below the areas.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/DataStructures/Calibration.h"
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

// What an update run answers.
struct ApplyUpdatesResult {
    int64_t exitCode = 0;
    std::vector<std::string> applied;
    bool rebootRequired = false;
    Error error;
    // The transaction ended and the fields above are its outcome, also
    // beside an error (a self-update that the guard undid).
    bool ended = false;
};

// The geometry a kiosk page ("enroll" or "calibrate") reported last, and
// when it was first reported (again after a while without change).
struct ReportedGeometry {
    std::string page;
    Time reportedAt;
    DataStructures::PanelGeometry geometry;
};

// What a change of the package sources answers.
struct ApplyAptSourcesResult {
    bool changed = false;
    Error error;
};

// How a printer list compares with the one recorded.
enum class PrinterListChange {
    kUnchanged,
    kChanged,
    // Read before the recorded list: not recorded, and not to be sent.
    kOlder,
};

}  // namespace Logic
