/*
 * Runs the spooler parsers on string literals, so the expectations need no spooler or printer. The
 * inputs mix usable lines with foreign or malformed ones; as the parsers report no errors, a bad
 * line has to show up as an absent entry or a default value. The IPP tests follow attribute lines
 * as they collect into a set that becomes one queue. The lpstat and lpinfo tests work line by
 * line, except for queue states, where an indented line belongs to the printer line above it. The
 * tests share only the constant report, so their order does not matter.
 */
#include "agent/pkg/CUPS/Parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace CUPS {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// ipptool -t -v of two queues, trimmed to the attributes that matter; the
// operation's own attributes run straight into the first printer's.
constexpr std::string_view kReport = R"("/usr/share/cups/ipptool/get-printers.test":
    CUPS-Get-Printers:
        attributes-charset (charset) = utf-8
        attributes-natural-language (naturalLanguage) = en
    CUPS-Get-Printers                                                    [PASS]
        RECEIVED: 17577 bytes in response
        status-code = successful-ok (successful-ok)
        attributes-charset (charset) = utf-8
        attributes-natural-language (naturalLanguage) = en
        printer-is-accepting-jobs (boolean) = false
        printer-state (enum) = idle
        printer-state-change-time (integer) = 1797369342
        printer-state-message (textWithoutLanguage) = closed
        printer-state-reasons (keyword) = none
        queued-job-count (integer) = 0
        printer-name (nameWithoutLanguage) = bar
        device-uri (uri) = serial:/dev/ttyS0?baud=9600
        -- separator --
        printer-is-accepting-jobs (boolean) = true
        printer-state (enum) = stopped
        printer-state-message (textWithoutLanguage) = Paper out
        printer-state-reasons (keyword) = paused
        queued-job-count (integer) = 2
        printer-name (nameWithoutLanguage) = kitchen-printer
        device-uri (uri) = usb://Kestova/TM-T88V?serial=J3FK012345
)";

// The operation's attributes must not leak into the first queue or form one of their own, and the
// separator line must end "bar" before the second printer's attributes begin. The name comes after
// the state and job count, so a parser cannot wait for printer-name before it starts collecting.
TEST(ParseIPPReport, RealReport) {
    auto queues = parseIPPReport(kReport);
    // Fatal on purpose: the checks below index both elements and would read past the vector if a
    // queue were missing.
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_EQ(queues[0].name, "bar");
    EXPECT_EQ(queues[0].deviceURI, "serial:/dev/ttyS0?baud=9600");
    EXPECT_EQ(queues[0].state, "idle");
    // The keyword "none" stands for no reason at all, so it leaves the list empty instead of
    // becoming an entry.
    EXPECT_THAT(queues[0].reasons, IsEmpty());
    EXPECT_EQ(queues[0].message, "closed");
    // The flag is the inverse of the attribute: printer-is-accepting-jobs = false gives rejecting
    // = true.
    EXPECT_TRUE(queues[0].rejecting);
    EXPECT_EQ(queues[0].queuedJobs, 0);
    EXPECT_EQ(queues[1].name, "kitchen-printer");
    EXPECT_EQ(queues[1].state, "stopped");
    EXPECT_THAT(queues[1].reasons, ElementsAre("paused"));
    EXPECT_EQ(queues[1].message, "Paper out");
    EXPECT_FALSE(queues[1].rejecting);
    EXPECT_EQ(queues[1].queuedJobs, 2);
}

// Covers where one printer's set ends and when a set is dropped. In the "junk = 1" case the line
// has no "(type)" part, so it closes the set of "a"; the device-uri after it falls into a new set
// that has no name and yields no queue. Only names are compared, so a wrongly split or kept set
// shows as an extra or missing name.
TEST(ParseIPPReport, Sets) {
    struct Case {
        std::string name, report;
        std::vector<std::string> names;
    } cases[] = {
        {"a repeated name splits two printers without a separator",
         "  printer-name (nameWithoutLanguage) = a\n"
         "  device-uri (uri) = usb://x\n"
         "  printer-name (nameWithoutLanguage) = b\n"
         "  device-uri (uri) = usb://y\n",
         {"a", "b"}},
        {"a set without printer-name yields nothing",
         "  attributes-charset (charset) = utf-8\n  status-message (text) = x\n\n",
         {}},
        {"an empty printer-name yields nothing", "  printer-name (nameWithoutLanguage) =\n", {}},
        {"a line without a type annotation closes the set",
         "  printer-name (name) = a\n  junk = 1\n  device-uri (uri) = usb://z\n",
         {"a"}},
        {"nothing usable", "ipptool: Unable to connect to \"localhost\" on port 631\n", {}},
        {"an empty report", "", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& q : parseIPPReport(c.report)) got.push_back(q.name);
        EXPECT_EQ(got, c.names) << c.name;
    }
}

// Pins how raw values map to fields. The numeric states 3, 4 and 5 read as idle, processing and
// stopped, and an unknown 9 falls back to idle. Reasons can then override the state: 3 with
// "paused" becomes stopped, and idle with "offline-report" becomes offline. The boolean match is
// case-sensitive, so "FALSE" leaves rejecting at false, and a count that is not a number, such as
// "x7", stays 0. Commas, blanks, tabs and quotes all separate reasons.
TEST(ParseIPPReport, Attributes) {
    struct Case {
        std::string attrs;
        std::string state;
        std::vector<std::string> reasons;
        bool rejecting;
        int64_t jobs;
        std::string message;
    } cases[] = {
        {"printer-state (enum) = idle\nprinter-state-reasons (keyword) = offline-report\n",
         "offline",
         {"offline-report"},
         false,
         0,
         ""},
        {"printer-state (enum) = 3\nprinter-state-reasons (1setOf keyword) = paused,media-empty\n",
         "stopped",
         {"paused", "media-empty"},
         false,
         0,
         ""},
        {"printer-state (enum) = 4\n", "processing", {}, false, 0, ""},
        {"printer-state (enum) = processing\n", "processing", {}, false, 0, ""},
        {"printer-state (enum) = 5\n", "stopped", {}, false, 0, ""},
        {"printer-state (enum) = 9\n", "idle", {}, false, 0, ""},
        {"printer-is-accepting-jobs (boolean) = FALSE\n", "idle", {}, false, 0, ""},
        {"printer-is-accepting-jobs (boolean) = false\n", "idle", {}, true, 0, ""},
        {"queued-job-count (integer) = x7\n", "idle", {}, false, 0, ""},
        {"queued-job-count (integer) = 12\n", "idle", {}, false, 12, ""},
        {"printer-state-reasons (keyword) = \"none\", \"toner-low\"\tcover-open\n",
         "idle",
         {"toner-low", "cover-open"},
         false,
         0,
         ""},
        {"printer-state-message (textWithoutLanguage) = \"Out of paper\" \r\n",
         "idle",
         {},
         false,
         0,
         "Out of paper"},
    };
    for (const auto& c : cases) {
        // The name line comes first because a set without printer-name yields no queue. Each case
        // then gives only the attributes it is about, and the remaining expectations check the
        // defaults: idle, no reasons, not rejecting, 0 jobs and an empty message.
        auto queues = parseIPPReport("printer-name (nameWithoutLanguage) = q\n" + c.attrs);
        ASSERT_EQ(queues.size(), 1u) << c.attrs;
        EXPECT_EQ(queues[0].state, c.state) << c.attrs;
        EXPECT_EQ(queues[0].reasons, c.reasons) << c.attrs;
        EXPECT_EQ(queues[0].rejecting, c.rejecting) << c.attrs;
        EXPECT_EQ(queues[0].queuedJobs, c.jobs) << c.attrs;
        EXPECT_EQ(queues[0].message, c.message) << c.attrs;
    }
}

// The name ends at the first colon, since the URI has colons of its own: "bar: serial:/dev/ttyS0"
// must not be split after "serial". A URI without a scheme is kept as it stands, while the "device
// for broken" line has no URI and gives no entry.
TEST(ParseLpstat, DeviceURIs) {
    auto got = parseDeviceURIs(
        "device for bar: serial:/dev/ttyS0?baud=9600\n"
        "device for kitchen-printer: usb://Kestova/TM-T88V?serial=J3FK012345\n"
        "device for f1: ///tmp/f1.out\n"
        "lpstat: No destinations added.\n"
        "device for broken\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "bar");
    EXPECT_EQ(got[0].uri, "serial:/dev/ttyS0?baud=9600");
    EXPECT_EQ(got[1].name, "kitchen-printer");
    EXPECT_EQ(got[1].uri, "usb://Kestova/TM-T88V?serial=J3FK012345");
    EXPECT_EQ(got[2].uri, "///tmp/f1.out");
    EXPECT_THAT(parseDeviceURIs("lpstat: No destinations added.\n"), IsEmpty());
}

// "disabled" maps to stopped, "now printing" to processing, and wording that fits neither, as for
// "odd", to idle. Indented lines set the reason of the latest printer, and a later one replaces an
// earlier one, so "Cover open" wins over "Paper out". The blank line after "busy" must not count
// as a reason.
TEST(ParseLpstat, States) {
    auto got = parseQueueStates(
        "printer bar is idle.  enabled since Tue Dec 15 21:15:42 2026\n"
        "\tclosed\n"
        "printer kitchen-printer disabled since Tue Dec 15 21:15:42 2026 -\n"
        "\tPaper out\n"
        "\tCover open\n"
        "printer busy now printing busy-7.  enabled since Tue Dec 15 21:15:42 2026\n"
        "\n"
        "printer odd is something else\n");
    // Indexing the map inserts an empty entry for a missing queue, so it is the state check that
    // proves a queue was parsed; an empty reason alone would not.
    EXPECT_EQ(got["bar"].state, "idle");
    EXPECT_EQ(got["bar"].reason, "closed");
    EXPECT_EQ(got["kitchen-printer"].state, "stopped");
    EXPECT_EQ(got["kitchen-printer"].reason, "Cover open");
    EXPECT_EQ(got["busy"].state, "processing");
    EXPECT_EQ(got["busy"].reason, "");
    EXPECT_EQ(got["odd"].state, "idle");
    // With no printer line before it, an indented line has no queue to belong to and must not
    // create one.
    EXPECT_THAT(parseQueueStates("\tstray line before any printer\n"), IsEmpty());
}

// A job id is the queue name, a dash and a number, and queue names may hold dashes themselves, so
// the split is at the last one: "kitchen-printer-3" counts for "kitchen-printer". An empty name
// ("-5"), a non-numeric id ("bar-x1") and a missing dash are skipped.
TEST(ParseLpstat, JobCounts) {
    auto got = parseJobCounts(
        "kitchen-printer-3       root              1024   Tue Dec 15 21:15:42 2026\n"
        "kitchen-printer-4       root              1024   Tue Dec 15 21:15:42 2026\n"
        "bar-12                  root                 1   Tue Dec 15 21:15:42 2026\n"
        "-5                      root                 1   Tue Dec 15 21:15:42 2026\n"
        "bar-x1                  root                 1   Tue Dec 15 21:15:42 2026\n"
        "nodash                  root                 1   Tue Dec 15 21:15:42 2026\n");
    // Comparing the whole map also catches stray entries, such as one with an empty name, and
    // shows that "bar-x1" did not raise the count of "bar" to 2.
    EXPECT_EQ(got, (std::map<std::string, int64_t>{{"kitchen-printer", 2}, {"bar", 1}}));
}

// The indented reason under a rejecting queue must not be taken for a queue name. For the default
// destination, unrelated lines before and after are passed over, and blanks and the carriage
// return around "q1" are trimmed.
TEST(ParseLpstat, RejectingAndDefault) {
    EXPECT_THAT(parseRejecting("bar not accepting requests since Tue Dec 15 21:15:42 2026 -\n"
                               "\tclosed\n"
                               "kitchen-printer accepting requests since Tue Dec 15 2026\n"),
                ElementsAre("bar"));
    EXPECT_EQ(parseDefault("system default destination: kitchen-printer\n"), "kitchen-printer");
    EXPECT_EQ(parseDefault("no system default destination\n"), "");
    EXPECT_EQ(parseDefault("junk\nsystem default destination:  q1 \r\nlater: x\n"), "q1");
}

TEST(ParseLpinfo, OnlyUSBURIsOfTheThreeKinds) {
    auto got = parseAvailableURIs(
        "network beh\n"
        "direct usb://Kestova/TM-T88V?serial=J3FK012345\n"
        "direct usb://Kestova/TM%20T20III\n"
        "serial serial:/dev/ttyS0?baud=115200\n"
        "file usb://not/offered\n"
        "network usb://net/printer\n"
        "serial usb://serial/kind\n"
        "direct\n"
        "direct hp:/usb/x\n");
    EXPECT_THAT(got,
                ElementsAre("usb://Kestova/TM-T88V?serial=J3FK012345", "usb://Kestova/TM%20T20III",
                            "usb://net/printer", "usb://serial/kind"));
}

}  // namespace
}  // namespace CUPS
