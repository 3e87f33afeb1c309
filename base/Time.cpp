/*
 * Converts between instants, calendar fields and text. An instant is whole seconds since 1970 plus
 * nanoseconds from 0 to 999999999; FromUnix brings its input into that form, and the other
 * constructors go through it. For output, civilAt adds a zone offset and splits the sum into a
 * date and a time of day; ParseRFC3339 goes the other way through FromCivilUTC. Local time comes
 * from the C library and so follows TZ. UnixNano, Add and Sub clamp results that do not fit.
 */
#include "base/Time.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "base/Format.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000;

// Howard Hinnant's civil-date algorithms.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11; the 153/5 slope reproduces the run of 31 and 30
    // day months. For 4 March this gives 2 / 5 + 4 - 1 = 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 1 March of year 0 and 1970-01-01.
    // 2026-03-04 gives 5 * 146097 + 9499 - 719468 = 20516.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based year.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
    // spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February go back to the civil year they open.
    y = int(yy + (m <= 2));
}

// Rounds toward negative infinity, where the plain operator rounds toward zero: floorDiv(-1,
// 86400) is -1. Times before 1970 depend on it.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Second -1 at offset 0 is day -1 with 86399 seconds left, that is 1969-12-31 23:59:59.
Civil civilAt(int64_t sec, int32_t nsec, int offset) {
    Civil c;
    int64_t local = sec + offset;
    int64_t days = floorDiv(local, 86400);
    int64_t rem = local - days * 86400;
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = int(rem / 3600);
    c.minute = int(rem % 3600 / 60);
    c.second = int(rem % 60);
    c.nanosecond = nsec;
    // Sunday is 0. Adding 11, which is 4 + 7, keeps the sum positive for days before 1970: day -1
    // gives 10 % 7 = 3, a Wednesday.
    c.weekday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    c.offsetSeconds = offset;
    return c;
}

// Seconds east of UTC in force at that very instant, so daylight saving is taken into account. If
// the C library cannot convert the time, UTC is used.
int localOffset(int64_t sec) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return 0;
    return int(tm.tm_gmtoff);
}

std::string fraction(int32_t nsec) {
    // Besides giving no fraction for zero, this guarantees the loop below a non-zero digit to stop
    // at. 250000000 becomes .25.
    if (nsec == 0) return "";
    std::string s = fmt::format(".{:09d}", nsec);
    while (s.back() == '0') s.pop_back();
    return s;
}

std::string rfc3339(const Civil& c, bool withFraction) {
    std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
    if (withFraction) s += fraction(c.nanosecond);
    if (c.offsetSeconds == 0) {
        s += "Z";
    } else {
        int off = c.offsetSeconds;
        char sign = off < 0 ? '-' : '+';
        // The sign is taken off first, so that hours and minutes divide as positive numbers:
        // -12600 gives -03:30.
        if (off < 0) off = -off;
        s += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
    }
    return s;
}

}  // namespace

std::string Duration::String() const {
    // Go's time.Duration.String.
    int64_t d = ns_;
    if (d == 0) return "0s";
    bool neg = d < 0;
    // Adding 1 before negating avoids overflow for the smallest int64_t, whose magnitude does not
    // fit in one.
    uint64_t u = neg ? uint64_t(-(d + 1)) + 1 : uint64_t(d);
    std::string out;
    // Digits come off the low end, and zeros are dropped until the first other digit. 1500 with
    // prec 3 puts .5 before the unit and returns 1, the whole part.
    auto fmtFrac = [](uint64_t v, int prec, std::string& tail) {
        // Writes v's fractional digits (prec of them), trimming zeros.
        std::string digits;
        bool print = false;
        for (int i = 0; i < prec; i++) {
            int digit = int(v % 10);
            print = print || digit != 0;
            if (print) digits.insert(digits.begin(), char('0' + digit));
            v /= 10;
        }
        if (print) tail = "." + digits + tail;
        return v;
    };
    if (u < uint64_t(kNsPerSec)) {
        int prec = 0;
        std::string unit;
        if (u < 1000) {
            return (neg ? "-" : "") + std::to_string(u) + "ns";
        } else if (u < 1000000) {
            prec = 3;
            unit = "\xC2\xB5s";
        } else {
            prec = 6;
            unit = "ms";
        }
        std::string tail = unit;
        uint64_t whole = fmtFrac(u, prec, tail);
        return (neg ? "-" : "") + std::to_string(whole) + tail;
    }
    std::string tail = "s";
    // For 3723500000000 ns this leaves 3723 whole seconds and the tail .5s; the steps below peel
    // off 3.5s, then 2m, then 1h. Zero seconds are kept after minutes, as in 1m0s.
    uint64_t v = fmtFrac(u, 9, tail);
    std::string res = std::to_string(v % 60) + tail;
    v /= 60;
    if (v > 0) {
        res = std::to_string(v % 60) + "m" + res;
        v /= 60;
        if (v > 0) res = std::to_string(v) + "h" + res;
    }
    return (neg ? "-" : "") + res;
}

// Go's time.ParseDuration, in integers so that every nanosecond counts.
Result<Duration> ParseDuration(std::string_view s) {
    const std::string orig(s);
    auto invalid = [&] {
        return std::unexpected(Error::New("time: invalid duration " + Quote(orig)));
    };
    // The magnitude of the smallest int64_t, one more than the largest positive value; the sign
    // decides at the end whether it is allowed.
    constexpr uint64_t kLimit = uint64_t(1) << 63;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number that may come without a unit, with or without a sign.
    if (s == "0") return Duration(0);
    if (s.empty()) return invalid();
    uint64_t total = 0;
    // Each round consumes one number with its unit, so 1h2m3.5s takes three.
    while (!s.empty()) {
        if (!(s[0] == '.' || digit(s[0]))) return invalid();
        uint64_t whole = 0;
        size_t i = 0;
        for (; i < s.size() && digit(s[i]); i++) {
            // Tested before multiplying, so the product cannot wrap around.
            if (whole > kLimit / 10) return invalid();
            whole = whole * 10 + uint64_t(s[i] - '0');
            if (whole > kLimit) return invalid();
        }
        bool pre = i > 0;
        s.remove_prefix(i);
        uint64_t frac = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            for (i = 0; i < s.size() && digit(s[i]); i++) {
                // Digits beyond what 63 bits hold are still consumed, but no longer change the
                // value.
                if (overflow) continue;
                if (frac > (kLimit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                uint64_t next = frac * 10 + uint64_t(s[i] - '0');
                if (next > kLimit) {
                    overflow = true;
                    continue;
                }
                frac = next;
                scale *= 10;
            }
            post = i > 0;
            s.remove_prefix(i);
        }
        // Digits on one side of the point are enough: .5s and 1.s pass, a lone point does not.
        if (!pre && !post) return invalid();
        // The unit runs up to the next digit or point, so in 1h2m the first unit is h.
        for (i = 0; i < s.size() && !(s[i] == '.' || digit(s[i])); i++) {
        }
        if (i == 0) {
            return std::unexpected(Error::New("time: missing unit in duration " + Quote(orig)));
        }
        std::string_view unitText = s.substr(0, i);
        s.remove_prefix(i);
        uint64_t unit;
        if (unitText == "ns")
            unit = 1;
        else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs")
            unit = 1000;
        else if (unitText == "ms")
            unit = 1000000;
        else if (unitText == "s")
            unit = uint64_t(kNsPerSec);
        else if (unitText == "m")
            unit = 60 * uint64_t(kNsPerSec);
        else if (unitText == "h")
            unit = 3600 * uint64_t(kNsPerSec);
        else {
            return std::unexpected(Error::New("time: unknown unit " + Quote(unitText) +
                                              " in duration " + Quote(orig)));
        }
        // Dividing the limit avoids an overflow in the product on the next line.
        if (whole > kLimit / unit) return invalid();
        uint64_t v = whole * unit;
        if (frac > 0) {
            // 1.5h arrives as whole 1, frac 5 and scale 10, which adds 5 * 360000000000 ns to the
            // hour. Only the fraction passes through floating point.
            v += uint64_t(double(frac) * (double(unit) / scale));
            if (v > kLimit) return invalid();
        }
        total += v;
        if (total > kLimit) return invalid();
    }
    // Negated while unsigned, so a magnitude of 2^63 becomes the smallest int64_t; the next line
    // refuses it for positive input.
    if (neg) return Duration(int64_t(0 - total));
    if (total > kLimit - 1) return invalid();
    return Duration(int64_t(total));
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int64_t nsec) {
    Time t;
    // Moves whole seconds out of nsec, rounding down: (0, -1) becomes second -1 with 999999999 ns.
    sec += floorDiv(nsec, kNsPerSec);
    nsec -= floorDiv(nsec, kNsPerSec) * kNsPerSec;
    t.sec_ = sec;
    t.nsec_ = int32_t(nsec);
    return t;
}

Time Time::FromUnixMilli(int64_t ms) {
    // The remainder is never negative: -1500 ms is second -2 plus 500 ms.
    return FromUnix(floorDiv(ms, 1000), (ms - floorDiv(ms, 1000) * 1000) * 1000000);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return FromUnix(0, ns);
}

// Does not check the fields; ParseRFC3339 does so before it calls this.
Time Time::FromCivilUTC(int year, int month, int day, int hour, int minute, int second,
                        int32_t nsec) {
    int64_t days = daysFromCivil(year, unsigned(month), unsigned(day));
    return FromUnix(days * 86400 + hour * 3600 + minute * 60 + second, nsec);
}

Time Time::FromCivilLocal(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime work out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    return FromUnix(int64_t(mktime(&tm)));
}

int64_t Time::UnixNano() const {
    // 64 bits of nanoseconds reach only about 292 years either side of 1970, so the sum is formed
    // in 128 bits and then clamped.
    __int128 ns = (__int128)sec_ * kNsPerSec + nsec_;
    if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(ns);
}

std::chrono::system_clock::time_point Time::System() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(UnixNano())));
}

Time Time::Add(Duration d) const {
    __int128 total = (__int128)sec_ * kNsPerSec + nsec_ + d.Nanoseconds();
    __int128 sec = total / kNsPerSec, nsec = total % kNsPerSec;
    // The remainder takes the sign of the total, and a second is borrowed to make it positive:
    // -500000000 ns becomes second -1 plus 500000000.
    if (nsec < 0) sec--, nsec += kNsPerSec;
    Time t;
    if (sec > std::numeric_limits<int64_t>::max()) {
        t.sec_ = std::numeric_limits<int64_t>::max();
        t.nsec_ = int32_t(kNsPerSec - 1);
    } else if (sec < std::numeric_limits<int64_t>::min()) {
        t.sec_ = std::numeric_limits<int64_t>::min();
        t.nsec_ = 0;
    } else {
        t.sec_ = int64_t(sec);
        t.nsec_ = int32_t(nsec);
    }
    return t;
}

std::chrono::steady_clock::time_point SteadyAfter(Duration d) {
    // A century is "for ever" and stays clear of the clock's own limits.
    constexpr Duration kCentury = kHour * 24 * 36525;
    // Clamped at both ends: 36525 days is a hundred years, and a negative wait means now.
    if (d > kCentury) d = kCentury;
    if (d < Duration()) d = Duration();
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(d.Chrono());
}

// Saturates like Go's, so "now minus a time never set" stays a huge duration
// instead of overflowing.
Duration Time::Sub(Time o) const {
    __int128 d = (__int128)(sec_ - o.sec_) * kNsPerSec + (nsec_ - o.nsec_);
    if (d > std::numeric_limits<int64_t>::max())
        return Duration(std::numeric_limits<int64_t>::max());
    if (d < std::numeric_limits<int64_t>::min())
        return Duration(std::numeric_limits<int64_t>::min());
    return Duration(int64_t(d));
}

Time Time::Truncate(Duration d) const {
    // A step of zero or less leaves the time unchanged, which also keeps the remainder below from
    // dividing by zero.
    if (d.Nanoseconds() <= 0) return *this;
    // Steps are counted from kZeroSec and not from 1970, which matters for steps that do not
    // divide the distance between the two.
    __int128 rel = (__int128)(sec_ - kZeroSec) * kNsPerSec + nsec_;
    rel -= rel % d.Nanoseconds();
    return FromUnix(kZeroSec + int64_t(rel / kNsPerSec), int64_t(rel % kNsPerSec));
}

Civil Time::UTC() const { return civilAt(sec_, nsec_, 0); }
Civil Time::Local() const { return civilAt(sec_, nsec_, localOffset(sec_)); }

std::string FormatRFC3339(Time t) { return rfc3339(t.UTC(), true); }
std::string FormatRFC3339Seconds(Time t) { return rfc3339(t.UTC(), false); }
std::string FormatRFC3339Local(Time t) { return rfc3339(t.Local(), true); }

std::string FormatLocalDateTime(Time t) {
    Civil c = t.Local();
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

Result<Time> ParseRFC3339(std::string_view s) {
    std::string orig(s);
    auto bad = [&] {
        return std::unexpected(Error::New("parsing time \"" + orig + "\": not RFC 3339"));
    };
    // Reads exactly n digits; on a short input or another character it returns false and leaves
    // out untouched.
    auto num = [&](size_t pos, size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (size_t i = pos; i < pos + n; i++) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        out = v;
        return true;
    };
    int y, mo, d, h, mi, se;
    // The length is tested before any separator is indexed; 20 is the shortest valid form, as in
    // 2026-03-04T05:06:07Z.
    if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
        !num(8, 2, d) || s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
        s[16] != ':' || !num(17, 2, se))
        return bad();
    size_t pos = 19;
    int64_t nsec = 0;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        pos++;
        size_t start = pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are skipped without rounding.
            if (digits < 9) {
                nsec = nsec * 10 + (s[pos] - '0');
                digits++;
            }
            pos++;
        }
        if (pos == start) return bad();
        // Scales a short fraction up to nanoseconds: .25 is read as 25 and becomes 250000000.
        for (; digits < 9; digits++) nsec *= 10;
    }
    if (pos >= s.size()) return bad();
    int offset = 0;
    if (s[pos] == 'Z') {
        pos++;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !num(pos + 4, 2, om))
            return bad();
        if (oh > 23 || om > 59) return bad();
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    // Text after the zone makes the whole input invalid.
    if (pos != s.size()) return bad();
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is tested first because it indexes the table of month lengths. A leap second,
    // written as 60, is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] + (mo == 2 && leap) || h > 23 || mi > 59 ||
        se > 59)
        return bad();
    Time t = Time::FromCivilUTC(y, mo, d, h, mi, se, int32_t(nsec));
    // The fields were taken as UTC, so the offset is subtracted: 05:06:07+01:00 is 04:06:07 UTC.
    return t.Add(Duration(-int64_t(offset) * kNsPerSec));
}
