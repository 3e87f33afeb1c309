/*
 * Each test lays out a fake sysfs and debugfs tree, points a Reader at it and compares what comes
 * back with values written out by hand. The tests cover the hex form of the display's EDID, the
 * parsed connector list and the text report built from the same files. Trees belong to one test
 * and are filled before the Reader is asked. The last test needs an unprivileged reader, so it
 * does its reading in a forked child and passes the verdict back as an exit status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/pkg/Hardware/TestUtil_test.h"

namespace Hardware {
namespace {

using testing::FakeOptions;
using testing::FakeRoot;

// The report opens with this text even when no connector is found, so both report tests put it in
// front of what they expect. The comparison is byte for byte, and a change of wording in the
// report has to be repeated here.
const char* kHeader =
    "# /sys/class/drm: the display connectors this terminal has and what the kernel makes of "
    "them.\n"
    "# force is the kernel's connector->force, read from "
    "sys/kernel/debug/dri/<minor>/<connector>/force:\n"
    "#   unspecified = the driver's own detect decides; off = kestova-drm-outputs.service "
    "disabled a phantom.\n"
    "# An EDID of 0 bytes on a `connected` connector is either a panel that answers no DDC or a "
    "phantom.\n"
    "\n";

TEST(DisplayEDID, FirstNonEmpty) {
    FakeRoot root;
    std::string edid;
    // Every byte value occurs once, so a byte above 0x7f that got sign-extended on its way to hex
    // would show. 256 bytes give 512 digits, and the last four bytes end the text as fcfdfeff.
    for (int i = 0; i < 256; i++) edid += char(i);
    // DP-1 has no EDID, so the answer has to come from the second connector.
    root.DRMConnector("card0-DP-1", {.id = "70"})
        .DRMConnector("card0-HDMI-A-1", {.id = "77", .edid = edid});
    std::string hex = Reader(FakeOptions(root)).DisplayEDID();
    EXPECT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(504), "fcfdfeff");

    FakeRoot none;
    EXPECT_EQ(Reader(FakeOptions(none)).DisplayEDID(), "");
}

TEST(DRMConnectorReport, ByteForByte) {
    FakeRoot root;
    // One mode more than the report lists: 640x480 is cut off and the ellipsis takes its place.
    std::vector<std::string> nine = {"1920x1080", "1680x1050", "1280x1024", "1440x900", "1280x960",
                                     "1280x800",  "1024x768",  "800x600",   "640x480"};
    // card0, version and renderD128 sit in the same directory but are no connectors and must not
    // appear. The blank mode of HDMI-A-1 has to vanish and the padded one has to lose its spaces.
    root.File("sys/class/drm/card0/dev", "226:0\n")
        .File("sys/class/drm/version", "drm 1.1.0\n")
        .Dir("sys/class/drm/renderD128")
        .DRMConnector(
            "card0-HDMI-A-1",
            {.id = "77", .edid = std::string(256, 'x'), .modes = {"1920x1080", "", " 1280x720 "}})
        .DRMConnector("card0-DP-1", {.id = "70", .modes = nine})
        .DRMConnector("card0-eDP-1", {.status = "disconnected", .id = "", .enabled = "disabled"})
        .DRMConnector("card0-VGA-1", {.status = "unknown", .id = "9", .enabled = "", .modes = {}})
        .File("sys/class/drm/card0-Virtual-1/connector_id", "100\n")  // no status: skipped
        .File("sys/kernel/debug/dri/0/HDMI-A-1/force", "unspecified\n")
        .File("sys/kernel/debug/dri/0/DP-1/force", "off\n")
        .File("sys/kernel/debug/dri/0/VGA-1/force", "\n");

    // The order follows the connector id and not the order of creation: VGA-1 with 9, DP-1 with
    // 70, HDMI-A-1 with 77, then eDP-1, which has no id. Index 1 is therefore DP-1.
    auto cs = Reader(FakeOptions(root)).DRMConnectors();
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(cs[1].Modes.size(), 9u);
    EXPECT_EQ(cs[1].Modes[8], "\u2026");

    // Exactly eight modes are followed by the ellipsis too.
    FakeRoot eight;
    eight.DRMConnector("card0-DP-1", {.id = "70", .modes = {nine.begin(), nine.begin() + 8}});
    auto e = Reader(FakeOptions(eight)).DRMConnectors();
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0].Modes.size(), 9u);
    EXPECT_EQ(e[0].Modes[8], "\u2026");

    // A missing id, an empty enabled file and an empty or absent force file all print as a dash.
    // Three connectors have no EDID, but only DP-1 is also connected, which makes
    // connected_without_edid 1.
    std::string want =
        std::string(kHeader) +
        "connector              id     status        enabled   edid   force        modes\n"
        "card0-VGA-1            9      unknown       -         0      -            -\n"
        "card0-DP-1             70     connected     enabled   0      off          1920x1080 "
        "1680x1050 1280x1024 1440x900 1280x960 1280x800 1024x768 800x600 \u2026\n"
        "card0-HDMI-A-1         77     connected     enabled   256    unspecified  1920x1080 "
        "1280x720\n"
        "card0-eDP-1            -      disconnected  disabled  0      -            -\n"
        "\n"
        "connectors=4 connected=2 connected_without_edid=1\n";
    EXPECT_EQ(Reader(FakeOptions(root)).DRMConnectorReport(), want);
}

TEST(DRMConnectorReport, NoConnectors) {
    FakeRoot root;
    // A card without connectors and a root without any sysfs must give the same closing line.
    root.File("sys/class/drm/card0/dev", "226:0\n");
    EXPECT_EQ(Reader(FakeOptions(root)).DRMConnectorReport(),
              std::string(kHeader) + "no DRM connector in /sys/class/drm\n");
    FakeRoot none;
    EXPECT_EQ(Reader(FakeOptions(none)).DRMConnectorReport(),
              std::string(kHeader) + "no DRM connector in /sys/class/drm\n");
}

TEST(DRMConnectors, SortAndLongValues) {
    FakeRoot root;
    // The sort keys compare as text. An id that is no number sorts as 999999, and 1234567 still
    // comes before it because '1' is less than '9'.
    root.DRMConnector("card1-HDMI-A-2", {.id = "5"})
        .DRMConnector("card0-HDMI-A-1", {.id = "77"})
        .DRMConnector("card0-DP-1", {.id = "70"})
        .DRMConnector("card0-DP-2", {.id = "x"})
        .DRMConnector("card0-DP-3", {.id = "1234567"});
    Reader r(FakeOptions(root));
    std::vector<std::string> names;
    for (const auto& c : r.DRMConnectors()) names.push_back(c.Name);
    // card0:000070, card0:000077, card0:1234567, card0:999999, card1:000005
    EXPECT_EQ(names, (std::vector<std::string>{"card0-DP-1", "card0-HDMI-A-1", "card0-DP-3",
                                               "card0-DP-2", "card1-HDMI-A-2"}));

    FakeRoot wide;
    // The name has 32 characters for a column of 22 and the id 8 for a column of 6. Neither is
    // cut: one space follows each and the rest of the row moves right.
    wide.DRMConnector("card0-Very-Long-Connector-Name-1", {.id = "12345678"});
    std::string report = Reader(FakeOptions(wide)).DRMConnectorReport();
    EXPECT_NE(report.find("\ncard0-Very-Long-Connector-Name-1 12345678 connected     enabled   0  "
                          "    -            -\n"),
              std::string::npos)
        << report;
}

// The force file of a connector that the reader may not read: root reads
// everything, so the check runs as nobody in a child process.
TEST(DRMConnectors, LockedForceFile) {
    FakeRoot root;
    // Mode 0600 keeps other users out of this one file. The chmod of the root directory does the
    // opposite: without search permission there the child could not reach the connectors either.
    root.File("sys/class/drm/card0/dev", "226:0\n")
        .DRMConnector("card0-HDMI-A-1", {.id = "77"})
        .DRMConnector("card0-DP-1", {.id = "70"})
        .File("sys/kernel/debug/dri/0/HDMI-A-1/force", "on\n", 0600);
    ::chmod(root.Path().c_str(), 0755);
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to go first, since after setuid the process may no longer change it.
        // Status 3 tells a failed drop from a wrong reading, which is 1.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
        auto cs = Reader(FakeOptions(root)).DRMConnectors();
        // A force file that does not exist reads as a dash, one that exists but refuses access as
        // "(locked)".
        bool ok = cs.size() == 2 && cs[0].Name == "card0-DP-1" && cs[0].Force == "-" &&
                  cs[1].Force == "(locked)";
        // A failed expectation in the child would not reach the parent, so the result travels in
        // the exit status. _exit also skips the destructors, so the child does not run the one of
        // root.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status only means something if the child was not ended by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace Hardware
