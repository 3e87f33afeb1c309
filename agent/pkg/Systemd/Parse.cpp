/*
 * Turns the text that systemctl and loginctl print into typed values, and checks names against
 * fixed patterns. The property readers go line by line: trim, cut at the first "=", then choose
 * the field by exact key, so unknown keys and lines without "=" fall through. Numbers and times
 * that don't parse become zero there, while the two yes-or-no readers return an error for an
 * answer they can't place. Timestamps go through the process's local time zone, so the same text
 * can give another instant on another machine.
 */
#include "agent/pkg/Systemd/Parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <optional>

#include "base/Format.h"

namespace Systemd {
namespace {

// Compiled at first use rather than at every start; RE2 objects are safe for
// concurrent matching.
const RE2& unitPattern() {
    // The 128 bounds only the part before the suffix. The backslash is allowed because escaped
    // names such as dev-disk-by\x2duuid.mount contain one.
    static const RE2 re(R"(^[A-Za-z0-9@:_.\\-]{1,128}\.(service|timer|target|socket|path|mount)$)");
    return re;
}
const RE2& userPattern() {
    // The first character can't be a digit or "-", so ValidateUser needs no separate test for a
    // leading dash; 1 + 31 characters make 32 the longest name.
    static const RE2 re(R"(^[a-z_][a-z0-9_-]{0,31}$)");
    return re;
}
const RE2& sessionPattern() {
    static const RE2 re(R"(^[A-Za-z0-9_-]{1,32}$)");
    return re;
}
const RE2& processPattern() {
    static const RE2 re(R"(^[A-Za-z0-9_.-]{1,15}$)");
    return re;
}

// The view is passed with its length, so it needs no terminating NUL. FullMatch has to use up the
// whole text, so a trailing line feed is a mismatch.
bool matches(const RE2& re, std::string_view s) {
    return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

template <class T>
std::optional<T> parseInt(std::string_view s) {
    // from_chars accepts a minus sign but no plus, so one "+" is dropped first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requiring `end` to reach the end of the text refuses "12x"; a number too large for T is
    // reported through `ec`.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Only digits, between min and max of them.
std::optional<int> digits(std::string_view s, size_t min, size_t max) {
    if (s.size() < min || s.size() > max) return std::nullopt;
    // parseInt would accept a sign, so "+3" has to be stopped here to stay out of a date.
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    return parseInt<int>(s);
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table unchecked; parseTimestamp tests that range
// earlier in the same condition.
int daysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

struct LocalZone {
    std::string name;
    int offset = 0;
};

LocalZone localAt(int64_t unix) {
    time_t t = time_t(unix);
    struct tm tm {};
    if (!localtime_r(&t, &tm) || !tm.tm_zone) return {"UTC", 0};
    // tm_zone points to storage the C library owns, so the name is copied into the struct.
    return {tm.tm_zone, int(tm.tm_gmtoff)};
}

// The offset the local time zone gives the abbreviation near the instant
// `wall` (the civil time read as UTC). A zone that was in effect at that time
// wins; otherwise any offset the zone uses under that name within a year.
std::optional<int> localOffsetOf(std::string_view abbr, int64_t wall) {
    constexpr int64_t kStep = 7 * 86400;
    std::vector<int> offsets;
    for (int i = 0; i <= 53 * 2; i++) {
        // Samples `wall` itself, then a week later, a week earlier, two weeks later and so on to
        // 53 weeks each way (i = 3 gives +2, i = 106 gives -53), so the offsets are collected
        // nearest first.
        int64_t at = wall + (i % 2 ? 1 : -1) * int64_t((i + 1) / 2) * kStep;
        LocalZone z = localAt(at);
        if (z.name == abbr && std::find(offsets.begin(), offsets.end(), z.offset) == offsets.end())
            offsets.push_back(z.offset);
    }
    // `wall` differs from the real instant by the very offset sought, so each candidate is tried
    // at wall - off, where the name must be in force.
    for (int off : offsets) {
        LocalZone z = localAt(wall - off);
        if (z.name == abbr) return z.offset;
    }
    // Reached when the name was not in force then. CET asked for on 4 July 2025 is first met 14
    // weeks back, in March, and its 3600 is used.
    if (!offsets.empty()) return offsets.front();
    return std::nullopt;
}

// Both views point into `line`, which must outlive them; the callers keep a named trimmed copy for
// that.
std::pair<std::string_view, std::string_view> cutLine(std::string_view line, bool& ok) {
    auto eq = line.find('=');
    ok = eq != std::string_view::npos;
    if (!ok) return {};
    return {line.substr(0, eq), line.substr(eq + 1)};
}

}  // namespace

Error ValidateUnit(std::string_view unit) {
    if (unit.starts_with("-") || !matches(unitPattern(), unit))
        return Errorf("{}: {}", kInvalidUnitName, Quote(unit));
    return {};
}

Error ValidateUser(std::string_view user) {
    return matches(userPattern(), user) ? Error() : kInvalidUserName;
}

Error ValidateSessionID(std::string_view id) {
    return !id.starts_with("-") && matches(sessionPattern(), id) ? Error() : kInvalidSessionID;
}

Error ValidateProcessName(std::string_view name) {
    return matches(processPattern(), name) ? Error() : kInvalidUserName;
}

// TrimSpace only decides whether a piece is blank; the piece is moved out with its spaces, so
// callers trim again.
std::vector<std::string> splitNonEmpty(std::string_view text) {
    std::vector<std::string> out;
    for (auto& piece : Split(text, "\n"))
        if (!TrimSpace(piece).empty()) out.push_back(std::move(piece));
    return out;
}

Time parseTimestamp(std::string_view value) {
    auto f = Fields(value);
    if (f.size() != 4) return {};
    static constexpr std::array<const char*, 7> kDays = {"sun", "mon", "tue", "wed",
                                                         "thu", "fri", "sat"};
    if (f[0].size() != 3 ||
        std::none_of(kDays.begin(), kDays.end(), [&](const char* d) { return ToLower(f[0]) == d; }))
        return {};

    auto date = Split(f[1], "-");
    auto clock = Split(f[2], ":");
    if (date.size() != 3 || clock.size() != 3) return {};
    auto year = digits(date[0], 4, 4), month = digits(date[1], 2, 2), day = digits(date[2], 2, 2);
    // Only the hour may have a single digit: "1:02:03" passes, "1:2:03" doesn't.
    auto hour = digits(clock[0], 1, 2), minute = digits(clock[1], 2, 2),
         second = digits(clock[2], 2, 2);
    if (!year || !month || !day || !hour || !minute || !second) return {};
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysIn(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59)
        return {};

    const std::string& zone = f[3];
    // An abbreviation the local zone does not define counts as offset zero.
    if (zone.empty()) return {};
    Time wall = Time::FromCivilUTC(*year, *month, *day, *hour, *minute, *second);
    if (zone == "UTC") return wall;
    int offset = localOffsetOf(zone, wall.Unix()).value_or(0);
    // Offsets count seconds east of UTC, so they are subtracted: 08:00:00 at -18000 becomes
    // 13:00:00.
    return wall.Add(kSecond * -int64_t(offset));
}

// A key that doesn't appear leaves its field at the default, and a repeated key takes the last
// value.
UnitStatus parseUnitStatus(const std::string& unit, std::string_view text) {
    UnitStatus st;
    st.Unit = unit;
    for (const auto& raw : Split(text, "\n")) {
        std::string line = TrimSpace(raw);
        bool ok;
        auto [key, value] = cutLine(line, ok);
        if (!ok) continue;
        if (key == "LoadState") {
            st.Loaded = value == "loaded";
        } else if (key == "ActiveState") {
            st.ActiveState = value;
        } else if (key == "SubState") {
            st.SubState = value;
        } else if (key == "NRestarts") {
            st.NRestarts = parseInt<int64_t>(value).value_or(0);
        } else if (key == "ActiveEnterTimestamp") {
            st.ActiveEnterAt = parseTimestamp(value);
        }
    }
    return st;
}

SessionInfo parseSessionInfo(const std::string& id, std::string_view text) {
    SessionInfo s;
    s.ID = id;
    for (const auto& raw : splitNonEmpty(text)) {
        std::string line = TrimSpace(raw);
        bool ok;
        auto [key, value] = cutLine(line, ok);
        if (!ok) continue;
        if (key == "Id") {
            if (!value.empty()) s.ID = value;
        } else if (key == "Name") {
            s.User = value;
        } else if (key == "Seat") {
            s.Seat = value;
        } else if (key == "Type") {
            s.Type = value;
        } else if (key == "Class") {
            s.Class = value;
        } else if (key == "State") {
            s.State = value;
        } else if (key == "VTNr") {
            s.VTNr = parseInt<int>(value).value_or(0);
        } else if (key == "Active") {
            s.Active = value == "yes";
        }
    }
    return s;
}

std::vector<std::string> parseSessionIDs(std::string_view text) {
    std::vector<std::string> ids;
    for (const auto& line : splitNonEmpty(text)) {
        auto f = Fields(line);
        // An Error is true when it holds a failure, so `!` keeps the valid ids. A malformed first
        // column is skipped without an error.
        if (!f.empty() && !ValidateSessionID(f[0])) ids.push_back(f[0]);
    }
    return ids;
}

Result<bool> classifyUnitState(std::string_view output) {
    std::string state = TrimSpace(output);
    if (state == "active" || state == "reloading" || state == "activating") return true;
    if (state == "failed" || state == "unknown" || state == "inactive" || state == "auto-restart" ||
        state == "deactivating")
        return false;
    // Empty output ends here too, so silence isn't taken for a stopped unit.
    return std::unexpected(Errorf("{}: {}", kUnknownUnitState, Quote(state)));
}

Result<bool> parseJobQueued(std::string_view output) {
    for (const auto& raw : Split(output, "\n")) {
        std::string line = TrimSpace(raw);
        bool ok;
        auto [key, value] = cutLine(line, ok);
        if (!ok || key != "Job") continue;
        if (value.empty()) return false;
        // 42 gives true and 0 gives false, while "x" and -3 go on to the break: the first Job line
        // decides, and later ones aren't read.
        if (auto id = parseInt<int64_t>(value); id && *id >= 0) return *id > 0;
        break;
    }
    // systemctl prints the property asked for, if only as "Job=".
    return std::unexpected(Errorf("{}: systemctl: its answer holds no job", kNoAnswer));
}

}  // namespace Systemd
