// The daily maintenance window "HH:MM-HH:MM" of the terminal's local clock.
// Plain functions over the configured text, which may be empty or malformed;
// nothing here fails, an invalid text acts as the default window where a
// window is needed.
#pragma once

#include <string>
#include <string_view>

#include "base/Time.h"

namespace MaintenanceWindow {

inline constexpr std::string_view kDefault = "02:00-04:00";

struct Window {
    int start = 0;  // minute of day
    int end = 0;
    bool valid = false;
};

// Start and end minute; {0, 0, false} for an invalid text. start == end is
// invalid; start > end wraps over midnight.
Window Parse(std::string_view text);
// Whether t's local minute of day lies inside the window; false when invalid.
bool Contains(std::string_view text, Time t);
// t itself when inside, else the next start after t (the default window for
// an invalid text).
Time NextStart(std::string_view text, Time t);
// The start of the occurrence that contains t; false when invalid or outside.
struct Occurrence {
    Time start;
    bool found = false;
};
Occurrence CurrentStart(std::string_view text, Time t);
// The trimmed text when valid, else the default.
std::string Effective(std::string_view text);

// "HH:MM-HH:MM".
std::string spell(int start, int end);
// Minute of day as "HH:MM".
std::string clock(int minute);
// Decimal digits, "0" in front below 10.
std::string pad(int n);
// "H:M" with optional blanks and plus signs; -1 when invalid.
int parseClock(std::string_view text);

}  // namespace MaintenanceWindow
