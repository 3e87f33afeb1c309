#include "agent/pkg/MaintenanceWindow/MaintenanceWindow.h"

#include <fmt/format.h>

#include "base/Format.h"

namespace MaintenanceWindow {
namespace {

// Digits, optionally led by "+"; leading zeros allowed. -1 when not a number
// or above `max`.
int parseBounded(std::string_view s, int max) {
    std::string t = TrimSpace(s);
    std::string_view v = t;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return -1;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
        if (n > max) return -1;
    }
    return n;
}

int minuteOfDay(Time t) {
    Civil c = t.Local();
    return c.hour * 60 + c.minute;
}

bool inside(const Window& w, int minute) {
    if (w.start < w.end) return w.start <= minute && minute < w.end;
    return minute >= w.start || minute < w.end;
}

// The first instant whose local wall clock reads the given date at `minute`
// of the day (zero seconds). When the clock is set back that wall time occurs
// twice and the earlier one is the window's start; a wall time skipped by a
// forward change comes out as the normalised later time. Day numbers out of
// range roll into the neighbouring month.
Time localAt(int year, int month, int day, int minute) {
    Time t = Time::FromCivilLocal(year, month, day, minute / 60, minute % 60, 0);
    Civil at = t.Local();
    Civil before = t.Add(kHour * -3).Local();
    if (before.offsetSeconds > at.offsetSeconds) {
        Time earlier = t.Add(kSecond * -(before.offsetSeconds - at.offsetSeconds));
        Civil e = earlier.Local();
        if (e.year == at.year && e.month == at.month && e.day == at.day && e.hour == at.hour &&
            e.minute == at.minute)
            return earlier;
    }
    return t;
}

}  // namespace

std::string pad(int n) { return n <= 9 && n >= 0 ? fmt::format("0{}", n) : fmt::format("{}", n); }

std::string clock(int minute) { return pad(minute / 60) + ":" + pad(minute % 60); }

std::string spell(int start, int end) { return clock(start) + "-" + clock(end); }

int parseClock(std::string_view text) {
    std::string t = TrimSpace(text);
    size_t colon = t.find(':');
    if (colon == std::string::npos) return -1;
    int hour = parseBounded(std::string_view(t).substr(0, colon), 23);
    int minute = parseBounded(std::string_view(t).substr(colon + 1), 59);
    if (hour < 0 || minute < 0) return -1;
    return hour * 60 + minute;
}

Window Parse(std::string_view text) {
    std::string t = TrimSpace(text);
    size_t dash = t.find('-');
    if (t.empty() || dash == std::string::npos) return {};
    int start = parseClock(std::string_view(t).substr(0, dash));
    int end = parseClock(std::string_view(t).substr(dash + 1));
    if (start < 0 || end < 0 || start == end) return {};
    return {start, end, true};
}

bool Contains(std::string_view text, Time t) {
    Window w = Parse(text);
    return w.valid && inside(w, minuteOfDay(t));
}

Time NextStart(std::string_view text, Time t) {
    Window w = Parse(text);
    if (!w.valid) w = Parse(kDefault);
    if (Contains(spell(w.start, w.end), t)) return t;
    Civil c = t.Local();
    Time candidate = localAt(c.year, c.month, c.day, w.start);
    if (candidate.After(t)) return candidate;
    // The next calendar day's start, not 24 hours on: across a change of the
    // clock those differ by the shift, and only the former is a start.
    return localAt(c.year, c.month, c.day + 1, w.start);
}

Occurrence CurrentStart(std::string_view text, Time t) {
    Window w = Parse(text);
    if (!w.valid || !Contains(text, t)) return {};
    Civil c = t.Local();
    int minute = c.hour * 60 + c.minute;
    // A window over midnight asked after midnight began the day before; the
    // calendar day, not 24 hours back, so a change of the clock in between
    // does not move the start.
    int day = w.start > w.end && minute < w.end ? c.day - 1 : c.day;
    Time candidate = localAt(c.year, c.month, day, w.start);
    if (candidate.After(t)) {
        // The start's wall time was skipped by a forward change: the window
        // opened when the clock jumped into it.
        Time s = Time::FromUnix(t.Unix() - c.second);
        for (int i = 0; i < 24 * 60 && inside(w, minuteOfDay(s.Add(-kMinute))); i++)
            s = s.Add(-kMinute);
        candidate = s;
    }
    return {candidate, true};
}

std::string Effective(std::string_view text) {
    if (Parse(text).valid) return TrimSpace(text);
    return std::string(kDefault);
}

}  // namespace MaintenanceWindow
