/*
 * Checks how the window functions read a configured text and place its occurrences on the local
 * clock, largely through tables of text, instant and expected answer. Parsing, formatting and the
 * fallback text need no time zone and run as plain tests, while the tests that take an instant use
 * the fixture that fixes the zone. Instants around the two clock changes are given in UTC, because
 * a local time there can be missing or occur twice.
 */
#include "agent/pkg/MaintenanceWindow/MaintenanceWindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/Testing.h"

namespace MaintenanceWindow {
namespace {

// Every case reads the wall clock of Europe/Berlin: CET in winter, CEST in
// summer, with the changes of 2026 on 29 March (02:00 -> 03:00) and
// 25 October (03:00 -> 02:00).
class WindowTest : public ::testing::Test {
  private:
    // Lives as long as the fixture, which is constructed before the test body runs, so the local()
    // calls in the tables already convert in this zone.
    TestSupport::TestZone zone_{"Europe/Berlin"};
};

// Converts through the same FromCivilLocal that localAt starts from, so it suits dates on which
// the wall time is unique; rows at a clock change use utc().
Time local(int y, int mo, int d, int h, int mi, int s = 0) {
    return Time::FromCivilLocal(y, mo, d, h, mi, s);
}
// Names one instant even in the repeated hour: 00:30 and 01:30 UTC on 25 October 2026 both read
// 02:30 in Berlin.
Time utc(int y, int mo, int d, int h, int mi, int s = 0) {
    return Time::FromCivilUTC(y, mo, d, h, mi, s);
}

TEST(Format, PadClockSpell) {
    EXPECT_EQ(pad(0), "00");
    EXPECT_EQ(pad(7), "07");
    EXPECT_EQ(pad(9), "09");
    EXPECT_EQ(pad(10), "10");
    EXPECT_EQ(clock(0), "00:00");
    // The last minute of a day: 1439 / 60 = 23 and 1439 % 60 = 59.
    EXPECT_EQ(clock(1439), "23:59");
    EXPECT_EQ(spell(120, 240), "02:00-04:00");
    // spell does not order its arguments: 1320 is 22 * 60 and 125 is 2 * 60 + 5, so a wrapping
    // window keeps its later start in front.
    EXPECT_EQ(spell(1320, 125), "22:00-02:05");
}

// Parse splits at the first dash and parseClock at the first colon, so surplus parts land in a
// field that must be all digits. "02:00:00" leaves "00:00" as its minute and fails on the colon;
// "-1:00-02:00" has an empty start. "99999999999" is given up at its second digit, 99 being above
// 23, long before an int could overflow.
TEST(Parse, ValidAndInvalidTexts) {
    struct Case {
        std::string text;
        bool valid;
        int start, end;
    } cases[] = {
        {"02:00-04:00", true, 120, 240},
        {"2:00-4:00", true, 120, 240},
        {" 22:30 - 5:15 ", true, 1350, 315},
        {"22:00-02:00", true, 1320, 120},
        {" 2:5-4:00 ", true, 125, 240},
        {"+02:+05-004:00", true, 125, 240},
        {"00:00-23:59", true, 0, 1439},
        {"", false, 0, 0},
        {"   ", false, 0, 0},
        {"02:00", false, 0, 0},
        {"0200-0400", false, 0, 0},
        {"24:00-01:00", false, 0, 0},
        {"25:00-01:00", false, 0, 0},
        {"01:60-02:00", false, 0, 0},
        {"03:00-03:00", false, 0, 0},
        {"02:00:00-04:00", false, 0, 0},
        {"02:00-04:00-06:00", false, 0, 0},
        {"-1:00-02:00", false, 0, 0},
        {"02:-04:00", false, 0, 0},
        {"2 0:00-04:00", false, 0, 0},
        {"++2:00-04:00", false, 0, 0},
        {"99999999999:00-04:00", false, 0, 0},
    };
    for (const auto& c : cases) {
        Window w = Parse(c.text);
        EXPECT_EQ(w.valid, c.valid) << '"' << c.text << '"';
        // Compared for the invalid rows too: "03:00-03:00" must give zeros and not the 180 that
        // both halves parse to.
        EXPECT_EQ(w.start, c.start) << '"' << c.text << '"';
        EXPECT_EQ(w.end, c.end) << '"' << c.text << '"';
    }
}

TEST(Effective, TrimsValidTextsAndDefaultsTheRest) {
    // Only the outer blanks go; "2:5" is not rewritten as "02:05".
    EXPECT_EQ(Effective(" 2:5-4:00 "), "2:5-4:00");
    EXPECT_EQ(Effective("22:00-02:00"), "22:00-02:00");
    for (std::string bad : {"", "03:00-03:00", "25:00-01:00", "02:00", "02:00-04:00-06:00"})
        EXPECT_EQ(Effective(bad), "02:00-04:00") << bad;
}

// The end minute is outside and seconds do not count: with an end of 04:00, 03:59:59 is minute 239
// and inside, 04:00 is minute 240 and outside. For the same reason "00:00-23:59" leaves out the
// last minute of the day.
TEST_F(WindowTest, Contains) {
    struct Case {
        std::string window;
        Time at;
        bool inside;
    } cases[] = {
        {"02:00-04:00", local(2026, 1, 15, 1, 59, 59), false},
        {"02:00-04:00", local(2026, 1, 15, 2, 0), true},
        {"02:00-04:00", local(2026, 1, 15, 3, 59, 59), true},
        {"02:00-04:00", local(2026, 1, 15, 4, 0), false},
        {"22:00-02:00", local(2026, 1, 15, 21, 59), false},
        {"22:00-02:00", local(2026, 1, 15, 22, 0), true},
        {"22:00-02:00", local(2026, 1, 15, 23, 30), true},
        {"22:00-02:00", local(2026, 1, 16, 0, 0), true},
        {"22:00-02:00", local(2026, 1, 16, 1, 59), true},
        {"22:00-02:00", local(2026, 1, 16, 2, 0), false},
        {"00:00-23:59", local(2026, 1, 15, 0, 0), true},
        {"00:00-23:59", local(2026, 1, 15, 23, 58, 59), true},
        {"00:00-23:59", local(2026, 1, 15, 23, 59), false},
        {" 2:5-4:00 ", local(2026, 1, 15, 2, 5), true},
        {" 2:5-4:00 ", local(2026, 1, 15, 2, 4), false},
        // The local clock, not UTC: 01:30 UTC in winter is 02:30 in Berlin.
        {"02:00-04:00", utc(2026, 1, 15, 1, 30), true},
        {"02:00-04:00", utc(2026, 7, 15, 1, 30), true},
        {"02:00-04:00", utc(2026, 7, 15, 2, 30), false},
        // The repeated hour of 25 October lies inside twice.
        {"02:00-04:00", utc(2026, 10, 25, 0, 59), true},
        {"02:00-04:00", utc(2026, 10, 25, 1, 30), true},
        // 01:59 CET is followed by 03:00 CEST on 29 March.
        {"02:00-04:00", utc(2026, 3, 29, 0, 59), false},
        {"02:00-04:00", utc(2026, 3, 29, 1, 0), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Contains(c.window, c.at), c.inside)
            << c.window << " at " << FormatRFC3339Local(c.at);
}

TEST_F(WindowTest, InvalidWindowsContainNothing) {
    for (std::string bad : {"", "03:00-03:00", "25:00-01:00", "02:00", "02:00-04:00-06:00"}) {
        // The hours include 02:30 and 03:30, which the default window contains, so a fallback to
        // it inside Contains would show here.
        for (int h = 0; h < 24; h++)
            EXPECT_FALSE(Contains(bad, local(2026, 1, 15, h, 30))) << bad << " " << h;
        EXPECT_FALSE(CurrentStart(bad, local(2026, 1, 15, 3, 0)).found) << bad;
        // NextStart does fall back to 02:00-04:00: 05:00 is past its end, which gives the next
        // day's start, while 03:00 below is inside and comes back unchanged.
        EXPECT_EQ(NextStart(bad, local(2026, 1, 15, 5, 0)), local(2026, 1, 16, 2, 0)) << bad;
        EXPECT_EQ(NextStart(bad, local(2026, 1, 15, 3, 0)), local(2026, 1, 15, 3, 0)) << bad;
    }
}

// In the repeated-start row 02:30 is still to come twice, at 00:30 and 01:30 UTC. Should the
// conversion give the later one, localAt sees an offset 3600 s larger three hours before, steps
// back by that much and finds 02:30 again. In the row where the clock jumps, 02:00 does not exist
// on 29 March, so the start comes out as 03:00 CEST, which is 01:00 UTC.
TEST_F(WindowTest, NextStart) {
    struct Case {
        std::string name;
        std::string window;
        Time at;
        Time want;
    } cases[] = {
        {"before the start", "02:00-04:00", local(2026, 1, 15, 1, 0), local(2026, 1, 15, 2, 0)},
        {"inside: the time itself", "02:00-04:00", local(2026, 1, 15, 3, 0, 17),
         local(2026, 1, 15, 3, 0, 17)},
        {"after the end", "02:00-04:00", local(2026, 1, 15, 5, 0), local(2026, 1, 16, 2, 0)},
        {"at the end minute", "02:00-04:00", local(2026, 1, 15, 4, 0), local(2026, 1, 16, 2, 0)},
        {"over the month's end", "02:00-04:00", local(2026, 1, 31, 5, 0), local(2026, 2, 1, 2, 0)},
        {"over the year's end", "02:00-04:00", local(2026, 12, 31, 5, 0), local(2027, 1, 1, 2, 0)},
        {"wrapping, inside after midnight", "22:00-02:00", local(2026, 1, 15, 1, 0),
         local(2026, 1, 15, 1, 0)},
        {"wrapping, later that day", "22:00-02:00", local(2026, 1, 15, 3, 0),
         local(2026, 1, 15, 22, 0)},
        // Daylight-saving changes: the start is the window's wall time on the
        // next calendar day, never 24 elapsed hours on.
        {"day after the spring change", "02:00-04:00", utc(2026, 3, 29, 3, 0),
         utc(2026, 3, 30, 0, 0)},
        {"spring change: the clock jumps into the window", "02:00-04:00", utc(2026, 3, 28, 4, 0),
         utc(2026, 3, 29, 1, 0)},
        {"spring change, window before it", "01:00-01:30", utc(2026, 3, 29, 3, 0),
         utc(2026, 3, 29, 23, 0)},
        {"autumn change, window before it", "01:00-02:00", utc(2026, 10, 25, 4, 0),
         utc(2026, 10, 26, 0, 0)},
        {"autumn change: the earlier of the repeated start", "02:30-04:00",
         utc(2026, 10, 24, 23, 0), utc(2026, 10, 25, 0, 30)},
        {"the day before the autumn change", "02:00-04:00", utc(2026, 10, 24, 3, 0),
         utc(2026, 10, 25, 0, 0)},
        {"after the autumn change", "02:00-04:00", utc(2026, 10, 25, 4, 0),
         utc(2026, 10, 26, 1, 0)},
    };
    // RFC 3339 text carries the UTC offset, so the two 02:30s of 25 October, +02:00 and +01:00,
    // compare as different.
    for (const auto& c : cases)
        EXPECT_EQ(FormatRFC3339Local(NextStart(c.window, c.at)), FormatRFC3339Local(c.want))
            << c.name;
}

// For the skipped start, 01:10 UTC reads 03:10 CEST, while the missing 02:30 is normalised to
// 03:30 and so lies after it. CurrentStart then walks back by minutes from 03:10 and stops at
// 03:00, since the minute before reads 01:59. On 1 February at 00:30 the start's day is 1 - 1 = 0,
// which rolls to 31 January.
TEST_F(WindowTest, CurrentStart) {
    struct Case {
        std::string name;
        std::string window;
        Time at;
        bool found;
        Time want;
    } cases[] = {
        {"wrapping, before midnight", "22:00-02:00", local(2026, 1, 15, 23, 0), true,
         local(2026, 1, 15, 22, 0)},
        {"wrapping, after midnight", "22:00-02:00", local(2026, 1, 16, 1, 0), true,
         local(2026, 1, 15, 22, 0)},
        {"outside", "22:00-02:00", local(2026, 1, 16, 3, 0), false, Time{}},
        {"at the start minute: seconds dropped", "02:00-04:00", local(2026, 1, 15, 2, 0, 42), true,
         local(2026, 1, 15, 2, 0)},
        {"after midnight on the first of a month", "22:00-02:00", local(2026, 2, 1, 0, 30), true,
         local(2026, 1, 31, 22, 0)},
        {"wrapping over the spring change", "22:00-02:00", utc(2026, 3, 29, 0, 0), true,
         utc(2026, 3, 28, 21, 0)},
        {"wrapping over the autumn change", "22:00-02:00", utc(2026, 10, 24, 23, 0), true,
         utc(2026, 10, 24, 20, 0)},
        {"wrapping, the night after the autumn change", "22:00-02:00", utc(2026, 10, 26, 0, 0),
         true, utc(2026, 10, 25, 21, 0)},
        {"in the repeated hour", "02:00-04:00", utc(2026, 10, 25, 1, 30), true,
         utc(2026, 10, 25, 0, 0)},
        {"start skipped by the spring change", "02:30-04:00", utc(2026, 3, 29, 1, 10), true,
         utc(2026, 3, 29, 1, 0)},
    };
    for (const auto& c : cases) {
        Occurrence o = CurrentStart(c.window, c.at);
        EXPECT_EQ(o.found, c.found) << c.name;
        // Checked for the row without an occurrence as well: its start must be the default Time{}.
        EXPECT_EQ(FormatRFC3339Local(o.start), FormatRFC3339Local(c.want)) << c.name;
    }
}

}  // namespace
}  // namespace MaintenanceWindow
