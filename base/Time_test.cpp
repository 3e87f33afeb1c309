/*
 * Pins down how durations and wall-clock times print, parse, compare and behave at the ends of
 * their ranges. Several tests walk a table of inputs and expected results, and accepted text is
 * also taken back through the opposite conversion, so formatter and parser have to change
 * together. Out-of-range arithmetic must stop at the nearest limit, because a wrapped value would
 * land on the wrong side of the present. Expectations are in UTC except in the last test, which
 * sets its own zones and so does not depend on the machine's.
 */
#include "base/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "tests/support/Testing.h"

namespace {

using TestSupport::TestZone;

// As nanoseconds these limits are about 292 years either way, which is why year 1 and the present
// cannot be a Duration apart.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Duration, StringLikeGo) {
    struct Case {
        Duration d;
        const char* want;
    };
    // Below one second a single unit is chosen, with a fraction if needed; from one second up the
    // text runs down to seconds, so an hour keeps its "0m0s". Hours are the largest unit, hence
    // "100h0m0s". The minimum has a magnitude one above the maximum, so a formatter that simply
    // negated it would overflow.
    const Case cases[] = {
        {Duration(0), "0s"},
        {Duration(1), "1ns"},
        {Duration(999), "999ns"},
        {Duration(1100), "1.1\xC2\xB5s"},
        {kMillisecond * 200, "200ms"},
        {Duration(2200000), "2.2ms"},
        {kSecond * 5, "5s"},
        {kMillisecond * 1500, "1.5s"},
        {kMinute, "1m0s"},
        {kSecond * 90, "1m30s"},
        {kHour, "1h0m0s"},
        {kHour + kMinute * 2 + kMillisecond * 3500, "1h2m3.5s"},
        {kHour * 100, "100h0m0s"},
        {-kSecond * 5, "-5s"},
        {-Duration(1), "-1ns"},
        {Duration(kMax), "2562047h47m16.854775807s"},
        {Duration(kMin), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
}

TEST(Duration, ParseLikeGo) {
    struct Case {
        const char* text;
        int64_t ns;
    };
    // Each number may carry a fraction with digits missing on one side of the point, and the terms
    // add up: "1h2m3.5s" is 3600 + 120 + 3.5 = 3723.5 s. The minimum parses only if the magnitude
    // 9223372036854775808 is accepted together with the minus sign.
    const Case good[] = {
        {"0", 0},
        {"-0", 0},
        {"5s", 5000000000},
        {"+5s", 5000000000},
        {"-1.5h", -5400000000000},
        {"1h2m3.5s", 3723500000000},
        {"200ms", 200000000},
        {"1us", 1000},
        {"1\xC2\xB5s", 1000},
        {"3ns", 3},
        {".5s", 500000000},
        {"1.s", 1000000000},
        {"1m0s", 60000000000},
        {"0.000000001s", 1},
        {"9223372036854775807ns", kMax},
        {"-9223372036854775808ns", kMin},
        {"2562047h47m16.854775807s", kMax},
    };
    for (const auto& c : good) {
        auto d = ParseDuration(c.text);
        ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
        EXPECT_EQ(d->Nanoseconds(), c.ns) << c.text;
    }
    struct Bad {
        const char* text;
        const char* err;
    };
    // A unit extends to the next digit or point, so the blank in "1s " becomes part of the unit,
    // while the second point in "1.2.3s" leaves an empty one. The last two overflow: 3000000h is
    // 1.08e19 ns, above the limit of about 9.22e18.
    const Bad bad[] = {
        {"", R"(time: invalid duration "")"},
        {"-", R"(time: invalid duration "-")"},
        {"5", R"(time: missing unit in duration "5")"},
        {"5x", R"(time: unknown unit "x" in duration "5x")"},
        {".s", R"(time: invalid duration ".s")"},
        {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
        {"s", R"(time: invalid duration "s")"},
        {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
        {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        {"3000000h", R"(time: invalid duration "3000000h")"},
    };
    for (const auto& c : bad) {
        auto d = ParseDuration(c.text);
        ASSERT_FALSE(d) << c.text;
        EXPECT_EQ(d.error().Text(), c.err);
    }
    // Every printed duration reads back.
    for (int64_t ns : {int64_t(0), int64_t(1), int64_t(1500), int64_t(3723500000000), kMax, kMin}) {
        EXPECT_EQ(ParseDuration(Duration(ns).String())->Nanoseconds(), ns) << ns;
    }
}

TEST(Time, ZeroTime) {
    Time zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
    EXPECT_EQ(FormatRFC3339Seconds(zero), "0001-01-01T00:00:00Z");
    auto back = ParseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->IsZero());
    EXPECT_EQ(Time::FromCivilUTC(1, 1, 1), zero);
    // Unix second 0 is 1970, a real time that must not be taken for "not set".
    EXPECT_FALSE(Time::FromUnix(0).IsZero());
    EXPECT_FALSE(zero.Add(Duration(1)).IsZero());
}

TEST(Time, RFC3339RoundTrips) {
    struct Case {
        const char* in;
        const char* out;  // UTC, fraction trimmed
    };
    // The offset is subtracted to reach UTC: 05:06:07.5 at -05:30 becomes 10:36:07.5, and 00:30 at
    // +01:00 falls back into the previous year.
    const Case cases[] = {
        {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
        {"2026-03-04T05:06:07.123456789Z", "2026-03-04T05:06:07.123456789Z"},
        {"2026-03-04T05:06:07.000000001Z", "2026-03-04T05:06:07.000000001Z"},
        {"2026-03-04T05:06:07.100Z", "2026-03-04T05:06:07.1Z"},
        {"2026-03-04T05:06:07.000Z", "2026-03-04T05:06:07Z"},
        {"2026-03-04T05:06:07+02:00", "2026-03-04T03:06:07Z"},
        {"2026-03-04T05:06:07.5-05:30", "2026-03-04T10:36:07.5Z"},
        {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
        {"2024-02-29T23:59:59.999999999Z", "2024-02-29T23:59:59.999999999Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        auto t = ParseRFC3339(c.in);
        ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
        EXPECT_EQ(FormatRFC3339(*t), c.out) << c.in;
        // Reading the output again must give the same instant, so neither the trimmed zeros nor
        // the dropped offset lose anything.
        EXPECT_EQ(ParseRFC3339(c.out).value(), *t) << c.in;
    }
    EXPECT_EQ(FormatRFC3339Seconds(ParseRFC3339("2026-03-04T05:06:07.9Z").value()),
              "2026-03-04T05:06:07Z");
    EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:01Z")->Unix(), 1);
    // Negative milliseconds round down to the second: -1 ms is second -1 plus 999 ms. The default
    // comparison looks at seconds first, so it orders correctly only while the nanosecond part
    // stays within 0 to 999999999.
    EXPECT_EQ(FormatRFC3339(Time::FromUnixMilli(-1)), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(FormatRFC3339(Time::FromUnix(1767225600, 5)), "2026-01-01T00:00:00.000000005Z");
}

TEST(Time, RFC3339Rejects) {
    // Fields have fixed widths and ranges, and the day is checked against its month and year.
    // Second 60 and a lower-case "z" are refused too.
    for (const char* bad : {
             "",
             "2026-03-04",
             "2026-03-04T05:06:07",   // no zone
             "2026-03-04 05:06:07Z",  // blank instead of T
             "2026-3-04T05:06:07Z",
             "2026-03-04T05:06:07.Z",  // empty fraction
             "2026-03-04T24:00:00Z",
             "2026-03-04T05:60:00Z",
             "2026-03-04T05:06:60Z",
             "2026-13-01T00:00:00Z",
             "2026-00-01T00:00:00Z",
             "2026-02-29T00:00:00Z",  // not a leap year
             "2026-04-31T00:00:00Z",
             "2026-03-04T05:06:07+24:00",
             "2026-03-04T05:06:07+0200",
             "2026-03-04T05:06:07Zjunk",
             "2026-03-04T05:06:07z",
         }) {
        auto t = ParseRFC3339(bad);
        ASSERT_FALSE(t) << bad;
        EXPECT_EQ(t.error().Text(), "parsing time \"" + std::string(bad) + "\": not RFC 3339");
    }
}

TEST(Time, Arithmetic) {
    Time t = Time::FromCivilUTC(2026, 3, 4, 5, 6, 7, 800000000);
    // 0.8 s + 0.3 s carries into the seconds, giving 8.1.
    EXPECT_EQ(FormatRFC3339(t.Add(kMillisecond * 300)), "2026-03-04T05:06:08.1Z");
    EXPECT_EQ(FormatRFC3339(t.Add(-kHour * 6)), "2026-03-03T23:06:07.8Z");
    EXPECT_EQ(t.Add(kSecond * 90).Sub(t), kSecond * 90);
    EXPECT_EQ(t.Sub(t.Add(kSecond)), -kSecond);
    EXPECT_EQ(FormatRFC3339(t.Truncate(kSecond)), "2026-03-04T05:06:07Z");
    EXPECT_EQ(FormatRFC3339(t.Truncate(kHour)), "2026-03-04T05:00:00Z");
    EXPECT_TRUE(t.Before(t.Add(Duration(1))));
    EXPECT_EQ(t.UnixMilli(), t.Unix() * 1000 + 800);
    EXPECT_EQ(t.UTC().weekday, 3);  // a Wednesday
    // Equality needs the fraction to survive the trip through the system clock as well.
    EXPECT_EQ(Time::FromSystem(t.System()), t);

    // Far-apart times saturate instead of overflowing, as Go's Sub does:
    // "time since a time never set" is simply very long.
    EXPECT_EQ(t.Sub(Time{}), Duration(kMax));
    EXPECT_EQ(Time{}.Sub(t), Duration(kMin));
    EXPECT_GT(Time::Now().Sub(Time{}), kHour * 24 * 365);
    // Time keeps seconds and nanoseconds apart, so it can hold an instant 292 years ahead, and the
    // difference comes back exact.
    EXPECT_EQ(t.Add(Duration(kMax)).Sub(t), Duration(kMax));
    EXPECT_EQ(Time{}.UnixNano(), kMin);
    EXPECT_EQ(t.UnixNano(), t.Unix() * 1000000000 + 800000000);
    // Expects a system clock that counts 64-bit nanoseconds, as libstdc++'s does; year 1 lies far
    // below its range.
    EXPECT_EQ(Time{}.System().time_since_epoch().count(), kMin);
}

// Intervals from outside saturate instead of wrapping into the past.
TEST(Duration, ArithmeticSaturates) {
    // The operand signs pick the limit: 1e9 * 1e10 = 1e19 passes the maximum, and two negative
    // factors also end there. 9223372036 is the largest whole number of seconds that still fits,
    // so that row must stay exact.
    struct Case {
        const char* what;
        Duration got, want;
    } cases[] = {
        {"seconds beyond the range", Duration(kSecond) * 10000000000LL, Duration::Max()},
        {"the largest count of seconds", Duration(kSecond) * kMax, Duration::Max()},
        {"negative beyond the range", Duration(kSecond) * -10000000000LL, Duration::Min()},
        {"negative times negative", Duration(-kSecond) * kMin, Duration::Max()},
        {"within the range", Duration(kSecond) * 9223372036LL, Duration(9223372036000000000)},
        {"sum beyond the range", Duration::Max() + kSecond, Duration::Max()},
        {"sum below the range", Duration::Min() + -kSecond, Duration::Min()},
        {"difference beyond the range", Duration::Max() - -kSecond, Duration::Max()},
        {"difference below the range", Duration::Min() - kSecond, Duration::Min()},
        {"negated minimum", -Duration::Min(), Duration::Max()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    Duration d = Duration::Max();
    d += kSecond;
    EXPECT_EQ(d, Duration::Max());

    Time t = Time::FromUnix(1765000000);
    EXPECT_TRUE(t.Add(Duration::Max()).After(t));
    // Here the seconds count itself is at its limit; a wrapped sum would fall before t and fail
    // the comparison.
    EXPECT_TRUE(Time::FromUnix(kMax).Add(Duration::Max()).After(t));
    EXPECT_TRUE(Time::FromUnix(kMin).Add(Duration::Min()).Before(t));
    auto now = std::chrono::steady_clock::now();
    EXPECT_GT(SteadyAfter(Duration::Max()), now + std::chrono::hours(24 * 365));
    // This duration is 0.85 s short of the maximum, so it is not saturated itself, yet adding it
    // to a clock reading above that would overflow.
    EXPECT_GT(SteadyAfter(Duration(kSecond) * 9223372036LL), now + std::chrono::hours(24 * 365));
    auto past = SteadyAfter(Duration::Min());
    // A negative duration gives the instant of the call, so the clock has to be read again
    // afterwards; the earlier now could be smaller than past.
    EXPECT_LE(past, std::chrono::steady_clock::now());
}

TEST(Time, LocalZone) {
    // POSIX zone strings count westward, so "KST-9" is nine hours east of UTC and 20:06 UTC is
    // already 05:06 the next day.
    TestZone zone("KST-9");  // UTC+9, no daylight saving
    Time t = Time::FromCivilUTC(2026, 3, 4, 20, 6, 7, 250000000);
    EXPECT_EQ(FormatRFC3339Local(t), "2026-03-05T05:06:07.25+09:00");
    EXPECT_EQ(FormatLocalDateTime(t), "2026/03/05 05:06:07");
    Civil c = t.Local();
    EXPECT_EQ(c.offsetSeconds, 9 * 3600);
    EXPECT_EQ(c.day, 5);
    // FromCivilLocal takes no fraction, so the quarter second is cut from t before comparing.
    EXPECT_EQ(Time::FromCivilLocal(2026, 3, 5, 5, 6, 7), t.Truncate(kSecond));

    // The half-hour offset checks the minutes and the sign: 20:06:07 less 3:30 is 16:36:07. Both
    // zone objects live to the end of the test and are destroyed in reverse order, this one first.
    TestZone west("XST+3:30");  // UTC-3:30
    EXPECT_EQ(FormatRFC3339Local(t), "2026-03-04T16:36:07.25-03:30");
    // Parsing keeps the instant, whatever the zone of the text.
    EXPECT_EQ(ParseRFC3339("2026-03-04T16:36:07.25-03:30").value(), t);
}

}  // namespace
