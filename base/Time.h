// Wall-clock times that can represent the zero time (year 1, "not set") and
// Go-style durations. Stored times are UTC; the maintenance window and log
// lines use local time through ToLocal.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/Error.h"

class Duration {
  public:
    constexpr Duration() = default;
    constexpr explicit Duration(int64_t ns) : ns_(ns) {}
    template <class R, class P>
    constexpr Duration(std::chrono::duration<R, P> d)  // NOLINT: implicit on purpose
        : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

    constexpr int64_t Nanoseconds() const { return ns_; }
    constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
    constexpr int64_t Seconds() const { return ns_ / 1000000000; }
    constexpr double SecondsF() const { return double(ns_) / 1e9; }
    constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

    // Go's form: "0s", "200ms", "1.5s", "1m0s", "1h2m3.5s".
    std::string String() const;

    // Sums, differences and products saturate: intervals that come from
    // outside must not wrap into the past.
    constexpr auto operator<=>(const Duration&) const = default;
    constexpr Duration operator+(Duration o) const {
        int64_t r = 0;
        if (__builtin_add_overflow(ns_, o.ns_, &r)) return o.ns_ > 0 ? Max() : Min();
        return Duration(r);
    }
    constexpr Duration operator-(Duration o) const {
        int64_t r = 0;
        if (__builtin_sub_overflow(ns_, o.ns_, &r)) return o.ns_ < 0 ? Max() : Min();
        return Duration(r);
    }
    constexpr Duration operator*(int64_t k) const {
        int64_t r = 0;
        if (__builtin_mul_overflow(ns_, k, &r)) return (ns_ < 0) != (k < 0) ? Min() : Max();
        return Duration(r);
    }
    constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
    constexpr Duration operator-() const { return ns_ == Min().ns_ ? Max() : Duration(-ns_); }
    Duration& operator+=(Duration o) { return *this = *this + o; }

    static constexpr Duration Max() { return Duration(INT64_MAX); }
    static constexpr Duration Min() { return Duration(INT64_MIN); }

  private:
    int64_t ns_ = 0;
};

constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * 1000000000LL};
inline constexpr Duration kHour{3600 * 1000000000LL};

// Parses Go's duration syntax ("300ms", "1h2m", "1.5s").
Result<Duration> ParseDuration(std::string_view s);

// Broken-down time in some zone.
struct Civil {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int32_t nanosecond = 0;
    int weekday = 0;        // 0 = Sunday
    int offsetSeconds = 0;  // east of UTC
};

class Time {
  public:
    // The zero time: 0001-01-01T00:00:00Z.
    constexpr Time() = default;

    static Time Now();
    static Time FromUnix(int64_t sec, int64_t nsec = 0);
    static Time FromUnixMilli(int64_t ms);
    static Time FromSystem(std::chrono::system_clock::time_point tp);
    // UTC civil time to a Time.
    static Time FromCivilUTC(int year, int month, int day, int hour = 0, int minute = 0,
                             int second = 0, int32_t nsec = 0);
    // Local civil time to a Time (the zone's rules decide gaps and overlaps).
    static Time FromCivilLocal(int year, int month, int day, int hour, int minute, int second = 0);

    bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
    int64_t Unix() const { return sec_; }
    int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
    // Saturated outside about the years 1678 to 2262, the zero time included.
    int64_t UnixNano() const;
    int32_t Nanosecond() const { return nsec_; }
    // Saturated where the system clock cannot reach, like UnixNano.
    std::chrono::system_clock::time_point System() const;

    Time Add(Duration d) const;
    Duration Sub(Time o) const;
    Time Truncate(Duration d) const;  // toward the zero time, like Go for whole seconds
    bool Before(Time o) const { return *this < o; }
    bool After(Time o) const { return *this > o; }

    Civil UTC() const;
    Civil Local() const;

    auto operator<=>(const Time&) const = default;

    // Seconds of 0001-01-01T00:00:00Z relative to the Unix epoch.
    static constexpr int64_t kZeroSec = -62135596800LL;

  private:
    int64_t sec_ = kZeroSec;
    int32_t nsec_ = 0;
};

// RFC 3339 in UTC with the fraction trimmed (Go's RFC3339Nano); the zero time
// gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Time t);
// RFC 3339 in UTC to the whole second: "2026-01-02T03:04:05Z".
std::string FormatRFC3339Seconds(Time t);
// RFC 3339 with the local zone's offset, fraction trimmed.
std::string FormatRFC3339Local(Time t);
// "YYYY/MM/DD HH:MM:SS" in local time.
std::string FormatLocalDateTime(Time t);
// Any RFC 3339 text (fraction up to nine digits, "Z" or an offset).
Result<Time> ParseRFC3339(std::string_view s);

// The monotonic instant d from now, saturated instead of overflowing the
// clock (negative d gives now).
std::chrono::steady_clock::time_point SteadyAfter(Duration d);

// Injected time sources.
using Clock = std::function<Time()>;
