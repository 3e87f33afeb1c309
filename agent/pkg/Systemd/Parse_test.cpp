/*
 * Pins down which input the validators and text readers accept, mostly as tables of cases run in a
 * loop. EXPECT lets a loop go on after a failing row, while ASSERT stands before reads of a result
 * that are undefined if it holds the other alternative. Parsed structs are compared whole, so
 * fields that should have kept their defaults are checked as well. Tests that depend on the time
 * zone share a fixture that sets it and puts it back afterwards.
 */
#include "agent/pkg/Systemd/Parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "tests/support/Testing.h"

namespace Systemd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two long names sit on either side of the limit: a stem of 128 characters passes with its
// suffix on top, one of 129 fails. "a.service\n" shows that a final line feed isn't forgiven, and
// "x.SERVICE" that the suffix is case-sensitive.
TEST(Validate, UnitNames) {
    const std::string stem128(128 - 8, 'a');  // with ".service" the stem is 128 long
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"kestova-pos.service", true},
        {"user@1000.service", true},
        {"graphical-session.target", true},
        {"dev-disk-by\\x2duuid.mount", true},
        {"cups.socket", true},
        {"apt-daily.timer", true},
        {"a:b_c.path", true},
        {std::string(128, 'a') + ".service", true},
        {std::string(129, 'a') + ".service", false},
        {"kestova-pos", false},
        {"user.slice", false},
        {".service", false},
        {"", false},
        {"a b.service", false},
        {"a/b.service", false},
        {"a.service\n", false},
        {"x.SERVICE", false},
        // systemctl would take these for options (-H connects to another host).
        {"-Hhost.service", false},
        {"--user.service", false},
    };
    for (const auto& c : cases) {
        Error err = ValidateUnit(c.name);
        // Comparing `!err` with `ok` catches a wrong refusal as well as a wrong pass.
        EXPECT_EQ(!err, c.ok) << c.name;
        if (err) {
            // The error text also carries the name, so the kind is tested with Is and not by
            // comparing whole errors.
            EXPECT_TRUE(Is(err, kInvalidUnitName)) << c.name;
        }
    }
    EXPECT_EQ(ValidateUnit("kestova-pos").Text(), "invalid systemd unit name: \"kestova-pos\"");
    // The quote mark and the line feed must come out escaped, which keeps this message on one
    // line.
    EXPECT_EQ(ValidateUnit("a\"b\n").Text(), "invalid systemd unit name: \"a\\\"b\\n\"");
}

// Each limit is tried at the last accepted and the first refused length: 32 and 33 characters for
// users and session ids, 15 and 16 for process names.
TEST(Validate, UserNamesSessionIDsAndProcessNames) {
    struct Case {
        // The validators share one signature, so a function pointer lets a single table drive all
        // three.
        Error (*check)(std::string_view);
        std::string value;
        bool ok;
    } cases[] = {
        {ValidateUser, "pos", true},
        {ValidateUser, "kestova-kiosk", true},
        {ValidateUser, "_apt", true},
        {ValidateUser, "a" + std::string(31, 'b'), true},
        {ValidateUser, "a" + std::string(32, 'b'), false},
        {ValidateUser, "Pos", false},
        {ValidateUser, "1pos", false},
        {ValidateUser, "-pos", false},
        {ValidateUser, "", false},
        {ValidateUser, "pos@", false},
        {ValidateSessionID, "c1", true},
        {ValidateSessionID, "12", true},
        {ValidateSessionID, "A_b-3", true},
        {ValidateSessionID, std::string(32, 'x'), true},
        {ValidateSessionID, std::string(33, 'x'), false},
        {ValidateSessionID, "", false},
        {ValidateSessionID, "a b", false},
        {ValidateSessionID, "a/b", false},
        {ValidateSessionID, "-H", false},
        {ValidateProcessName, "KestovaPoS", true},
        {ValidateProcessName, "gnome-shell", true},
        {ValidateProcessName, "a.b_c-d", true},
        {ValidateProcessName, std::string(15, 'p'), true},
        {ValidateProcessName, std::string(16, 'p'), false},
        {ValidateProcessName, "usr/bin", false},
        {ValidateProcessName, "", false},
    };
    for (const auto& c : cases) {
        Error err = c.check(c.value);
        EXPECT_EQ(!err, c.ok) << c.value;
    }
    // These three are bare errors; a process name is refused as a user name.
    EXPECT_TRUE(ValidateUser("Pos").SameAs(kInvalidUserName));
    EXPECT_TRUE(ValidateSessionID("").SameAs(kInvalidSessionID));
    EXPECT_TRUE(ValidateProcessName(std::string(16, 'p')).SameAs(kInvalidUserName));
}

TEST(SplitNonEmpty, DropsBlankLinesAndKeepsTheOthersUntrimmed) {
    // Of the pieces here only two hold more than white space. The carriage return stays on "second
    // \r", which is why readers of such text must trim each line themselves.
    EXPECT_THAT(splitNonEmpty("  first\n\n \t \nsecond \r\n\n"),
                ElementsAre("  first", "second \r"));
    EXPECT_THAT(splitNonEmpty(""), IsEmpty());
    EXPECT_THAT(splitNonEmpty("\n\n"), IsEmpty());
}

// Runs with a POSIX TZ rule, so no time-zone database is needed.
class LocalZone : public ::testing::Test {
  protected:
    // Each zone in turn; the one before the test comes back at its end.
    void Use(const char* tz) {
        // The old guard is destroyed before the new one is built, so two of them never overlap.
        zone_.reset();
        zone_.emplace(tz);
    }

  private:
    // Empty until the first Use. As a member it lives until the fixture is destroyed, so the zone
    // is also restored when an ASSERT leaves the test early.
    std::optional<TestSupport::TestZone> zone_;
};

// Covers three outcomes of the zone lookup. CET in March is in force and takes its own offset. EDT
// on 29 February is not, but the sample two weeks later finds it at -4 hours, so 23:59:59 becomes
// 03:59:59 on 1 March. EST under the CET rule is unknown, and the clock time stays as it is. The
// remaining rows are UTC itself or malformed values, such as 29 February in 2025, which is no leap
// year.
TEST_F(LocalZone, TimestampsTakeTheOffsetOfTheLocalZone) {
    struct Case {
        // POSIX counts these offsets westward, so "CET-1" is one hour ahead of UTC and "EST5" five
        // hours behind. "<+03>" needs its brackets because the name holds a sign and digits.
        const char* tz;
        std::string value;
        std::string want;  // RFC 3339 UTC, or "" for the zero time
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Tue 2025-03-04 10:20:30 CET", "2025-03-04T09:20:30Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Fri 2025-07-04 10:20:30 CEST", "2025-07-04T08:20:30Z"},
        // A name the zone uses, though not in effect then: still its offset.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Fri 2025-07-04 10:20:30 CET", "2025-07-04T09:20:30Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Fri 2025-07-04 10:20:30 UTC", "2025-07-04T10:20:30Z"},
        // A name the zone does not know counts as UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Fri 2025-07-04 10:20:30 EST", "2025-07-04T10:20:30Z"},
        {"EST5EDT,M3.2.0,M11.1.0", "Mon 2025-11-03 08:00:00 EST", "2025-11-03T13:00:00Z"},
        {"EST5EDT,M3.2.0,M11.1.0", "Thu 2024-02-29 23:59:59 EDT", "2024-03-01T03:59:59Z"},
        {"UTC0", "Tue 2025-03-04 10:20:30 UTC", "2025-03-04T10:20:30Z"},
        {"UTC0", "tue 2025-03-04 1:02:03 UTC", "2025-03-04T01:02:03Z"},
        {"<+03>-3", "Tue 2025-03-04 10:20:30 +03", "2025-03-04T07:20:30Z"},
        {"UTC0", "", ""},
        {"UTC0", "n/a", ""},
        {"UTC0", "2025-03-04 10:20:30 UTC", ""},
        {"UTC0", "Tue 2025-03-04 10:20:30", ""},
        {"UTC0", "Tue 2025-03-04 10:20:30 UTC extra", ""},
        {"UTC0", "Tue 2025-02-29 10:20:30 UTC", ""},
        {"UTC0", "Tue 2025-3-04 10:20:30 UTC", ""},
        {"UTC0", "Tue 2025-03-04 24:00:00 UTC", ""},
        // An abbreviation the zone does not define counts as offset zero.
        {"UTC0", "Tue 2025-03-04 10:20:30 cet", "2025-03-04T10:20:30Z"},
        {"UTC0", "Tue 2025-03-04 10:20:30 ChST", "2025-03-04T10:20:30Z"},
        {"UTC0", "Xyz 2025-03-04 10:20:30 UTC", ""},
    };
    for (const auto& c : cases) {
        // parseTimestamp consults the process's zone during the call, so the zone has to be set
        // before it.
        Use(c.tz);
        Time t = parseTimestamp(c.value);
        // A refused value is recognised by IsZero; the formatted time appears only in the failure
        // message.
        if (c.want.empty()) {
            EXPECT_TRUE(t.IsZero()) << c.value << " gave " << FormatRFC3339(t);
        } else {
            EXPECT_EQ(FormatRFC3339(t), c.want) << c.tz << " " << c.value;
        }
    }
}

TEST_F(LocalZone, UnitStatusFromShowOutput) {
    // The timestamp below ends in CET, so the local zone must define that name. In a zone without
    // it the time would stay 10:20:30 and miss the expected 09:20:30.
    Use("CET-1CEST,M3.5.0,M10.5.0/3");
    UnitStatus running = parseUnitStatus("kestova-pos.service",
                                         "LoadState=loaded\n"
                                         "ActiveState=active\n"
                                         "SubState=running\n"
                                         "NRestarts=3\n"
                                         "ActiveEnterTimestamp=Tue 2025-03-04 10:20:30 CET\n");
    EXPECT_EQ(running, (UnitStatus{.Unit = "kestova-pos.service",
                                   .ActiveState = "active",
                                   .SubState = "running",
                                   .NRestarts = 3,
                                   .ActiveEnterAt = Time::FromCivilUTC(2025, 3, 4, 9, 20, 30),
                                   .Loaded = true}));
    EXPECT_TRUE(running.Healthy());

    struct Case {
        std::string text;
        // Fields not named in a row keep their defaults, so "NRestarts=many" is expected to read
        // as 0 and the misspelt "activestate" to leave no trace.
        UnitStatus want;
        // The same "failed" state is healthy for a unit that is not-found and unhealthy for one
        // that is loaded, so Loaded has to be parsed correctly for this answer to hold. Empty
        // output, which leaves Loaded false, counts as healthy.
        bool healthy;
    } cases[] = {
        // systemctl's answer for a unit it has no file for.
        {"LoadState=not-found\nActiveState=inactive\nSubState=dead\nNRestarts=0\n"
         "ActiveEnterTimestamp=\n",
         {.Unit = "u.service", .ActiveState = "inactive", .SubState = "dead"},
         true},
        {"LoadState=not-found\nActiveState=failed\n",
         {.Unit = "u.service", .ActiveState = "failed"},
         true},
        {"LoadState=loaded\nActiveState=failed\nSubState=failed\nNRestarts=12\n",
         {.Unit = "u.service",
          .ActiveState = "failed",
          .SubState = "failed",
          .NRestarts = 12,
          .Loaded = true},
         false},
        {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\n",
         {.Unit = "u.service",
          .ActiveState = "activating",
          .SubState = "auto-restart",
          .Loaded = true},
         false},
        // Trimmed lines, a value holding "=", keys matched exactly, junk ignored.
        {"  LoadState=loaded  \r\nactivestate=active\nActiveState=a=b\nnot a property\n"
         "NRestarts=many\nSubState=\n",
         {.Unit = "u.service", .ActiveState = "a=b", .Loaded = true},
         false},
        {"LoadState=masked\nActiveState=inactive\nNRestarts=-2\n",
         {.Unit = "u.service", .ActiveState = "inactive", .NRestarts = -2},
         true},
        {"", {.Unit = "u.service"}, true},
    };
    for (const auto& c : cases) {
        // The unit name comes from the argument alone, as none of the texts carries it.
        UnitStatus got = parseUnitStatus("u.service", c.text);
        EXPECT_EQ(got, c.want) << c.text;
        EXPECT_EQ(got.Healthy(), c.healthy) << c.text;
    }
}

TEST(SessionInfo, FromShowSessionOutput) {
    // A complete answer with every key the reader knows, so a key tied to the wrong field shows up
    // in the comparison.
    SessionInfo till = parseSessionInfo("2",
                                        "Id=2\n"
                                        "Name=pos\n"
                                        "Seat=seat0\n"
                                        "Type=wayland\n"
                                        "Class=user\n"
                                        "State=active\n"
                                        "VTNr=2\n"
                                        "Active=yes\n");
    EXPECT_EQ(till, (SessionInfo{.ID = "2",
                                 .User = "pos",
                                 .Seat = "seat0",
                                 .Type = "wayland",
                                 .Class = "user",
                                 .State = "active",
                                 .VTNr = 2,
                                 .Active = true}));
    EXPECT_TRUE(till.Graphical());

    struct Case {
        std::string text;
        SessionInfo want;
        // The rows that are not graphical each lack something: a greeter class, no seat, or a
        // terminal number of 0. The last row has no Type, State or Active and is graphical all the
        // same, so those three aren't required.
        bool graphical;
    } cases[] = {
        {"Id=c1\nName=gdm\nSeat=seat0\nType=wayland\nClass=greeter\nState=online\nVTNr=1\n"
         "Active=no\n",
         {.ID = "c1",
          .User = "gdm",
          .Seat = "seat0",
          .Type = "wayland",
          .Class = "greeter",
          .State = "online",
          .VTNr = 1},
         false},
        // An ssh login: no seat, no terminal.
        {"Id=7\nName=pos\nSeat=\nType=tty\nClass=user\nState=active\nVTNr=0\nActive=yes\n",
         {.ID = "7",
          .User = "pos",
          .Type = "tty",
          .Class = "user",
          .State = "active",
          .Active = true},
         false},
        {"Name=pos\nSeat=seat0\nClass=user\nVTNr=0\n",
         {.ID = "x", .User = "pos", .Seat = "seat0", .Class = "user"},
         false},
        // An empty Id leaves the asked one; junk numbers read as 0; only "yes" is active.
        {"Id=\nName=pos\nSeat=seat0\nClass=user\nVTNr=two\nActive=true\n\n  \n",
         {.ID = "x", .User = "pos", .Seat = "seat0", .Class = "user"},
         false},
        {"Id=9\nSeat=seat0\nClass=user\nVTNr=3\n",
         {.ID = "9", .Seat = "seat0", .Class = "user", .VTNr = 3},
         true},
    };
    for (const auto& c : cases) {
        // "x" differs from each Id in the table, so an "x" in the result proves that the text gave
        // no usable Id.
        SessionInfo got = parseSessionInfo("x", c.text);
        EXPECT_EQ(got, c.want) << c.text;
        EXPECT_EQ(got.Graphical(), c.graphical) << c.text;
    }
}

TEST(SessionIDs, FromListSessionsOutput) {
    // loginctl list-sessions --no-legend of systemd 252.
    std::string text =
        "      2 1000 pos           seat0 tty2\n"
        "     c1  128 gdm           seat0 tty1\n"
        "\n"
        "     14    0 root                pts/0\n"
        "  bad/id 0 x\n";
    // Only the first column counts, so the root line without a seat reads like the others. The
    // blank line is dropped, and "bad/id" fails ValidateSessionID because of its slash without
    // spoiling the ids before it.
    EXPECT_THAT(parseSessionIDs(text), ElementsAre("2", "c1", "14"));
    EXPECT_THAT(parseSessionIDs(""), IsEmpty());
}

// White space around the state is ignored, but its letter case is not: " activating \n" is known
// and "Active\n" isn't. An error message from the tool must not pass for a stopped unit either.
TEST(ClassifyUnitState, KnownStatesAndTheRest) {
    struct Case {
        std::string output;
        std::optional<bool> running;  // nullopt: the unknown-state error
    } cases[] = {
        {"active\n", true},
        {"reloading", true},
        {" activating \n", true},
        {"failed\n", false},
        {"unknown\n", false},
        {"inactive\n", false},
        {"auto-restart\n", false},
        {"deactivating\n", false},
        {"", std::nullopt},
        {"Failed to connect to bus: No such file or directory\n", std::nullopt},
        {"Active\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = classifyUnitState(c.output);
        // This asks whether a value is expected, not whether it is true: a row with `false` takes
        // this branch too, and only nullopt goes to the other.
        if (c.running) {
            // Reading *got without a value is undefined, so the test has to stop here if there is
            // none.
            ASSERT_TRUE(got.has_value()) << c.output;
            EXPECT_EQ(*got, *c.running) << c.output;
        } else {
            ASSERT_FALSE(got.has_value()) << c.output;
            EXPECT_TRUE(Is(got.error(), kUnknownUnitState));
        }
    }
    // The message quotes the trimmed output, so an empty answer still shows as a pair of quote
    // marks.
    EXPECT_EQ(classifyUnitState("").error().Text(), "systemd did not name a unit state: \"\"");
    EXPECT_EQ(classifyUnitState("  weird state\n").error().Text(),
              "systemd did not name a unit state: \"weird state\"");
}

// "Job=" and "Job=0" both mean that nothing is queued, while a missing Job line, "Job=x" and
// "Job=-3" are no answer at all. The row with LoadState first shows that other properties are
// passed over until Job turns up.
TEST(ParseJobQueued, AJobIdAboveZeroAndOnlyAPrintedJobIsAnAnswer) {
    struct Case {
        const char* output;
        std::optional<bool> queued;  // nullopt: no answer
    } cases[] = {
        {"Job=42\n", true},        {"Job=\n", false},
        {"Job=0\n", false},        {"LoadState=loaded\nJob=7\n", true},
        {"", std::nullopt},        {"LoadState=loaded\n", std::nullopt},
        {"Job=x\n", std::nullopt}, {"Job=-3\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseJobQueued(c.output);
        if (c.queued) {
            ASSERT_TRUE(got.has_value()) << c.output;
            // The value is compared only after the check above, so "Job=\n" has to give a real
            // false and not an error.
            EXPECT_EQ(*got, *c.queued) << c.output;
        } else {
            ASSERT_FALSE(got.has_value()) << c.output;
            // Both ways to fail, no Job line and an unusable id, must give the same kind of error,
            // so a caller can test for one.
            EXPECT_TRUE(Is(got.error(), kNoAnswer)) << c.output;
        }
    }
}

}  // namespace
}  // namespace Systemd
