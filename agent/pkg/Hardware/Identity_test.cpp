/*
 * The tests write small identity files into a fake root and check the text that a Reader derives
 * from them. The serial gets the closest look: its three sources are tried in turn, and each test
 * removes or spoils the earlier ones to reach the next. Host name, release and boot id follow with
 * their trimming rules and their answers for missing files.
 */
#include <gtest/gtest.h>

#include <regex>

#include "agent/pkg/Hardware/TestUtil_test.h"

namespace Hardware {
namespace {

using testing::FakeOptions;
using testing::FakeRoot;

TEST(Serial, DMISerialRules) {
    // The root holds no network interface and no machine id, so a refused serial shows as an empty
    // result. "1234567890" is on the placeholder list, while one digit more makes it a serial.
    struct Case {
        const char* dmi;
        const char* want;  // "" = refused, the next rule answers
    } cases[] = {
        {"ABC-1234\n", "ABC-1234"},
        {"  ABC-1234  \n", "ABC-1234"},
        {"To Be Filled By O.E.M.\n", ""},
        {"Default string", ""},
        {"System Serial Number", ""},
        {"N/A", ""},
        {"0000000", ""},
        {"ff:ff:ff:ff", ""},  // one character repeated once normalised
        {"A-1", ""},          // shorter than 4 once normalised
        {"1234567890", ""},
        {"12345678901", "12345678901"},
        {"", ""},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        root.File("sys/class/dmi/id/product_serial", c.dmi);
        Reader r(FakeOptions(root));
        EXPECT_EQ(r.Serial(), c.want) << "dmi " << c.dmi;
    }
}

TEST(Serial, FallsBackToFirstPhysicalMAC) {
    FakeRoot root;
    // lo, br0 and eth0 each drop out for a reason of their own, which leaves eth1 ahead of wlan0.
    // The machine id is there to show that it is not reached.
    root.File("sys/class/dmi/id/product_serial", "To Be Filled By O.E.M.\n")
        .NetInterface("lo", "00:00:00:00:00:00", false)
        .NetInterface("br0", "02:00:00:00:00:01", false)  // no device: virtual
        .NetInterface("eth0", "00:00:00:00:00:00")        // zero address passed over
        .NetInterface("eth1", "00:11:22:AA:BB:CC")
        .NetInterface("wlan0", "00:11:22:33:44:55")
        .File("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    Reader r(FakeOptions(root));
    EXPECT_EQ(r.Serial(), "mac-001122aabbcc");
}

TEST(Serial, FallsBackToMachineId) {
    FakeRoot root;
    // tun0 has a plausible address but no device behind it, so it must not become the serial.
    root.NetInterface("tun0", "aa:bb:cc:dd:ee:ff", false)
        .File("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    Reader r(FakeOptions(root));
    std::string s = r.Serial();
    // SHA-256 of "kestova-serial:" + the machine id, first 12 hex digits.
    EXPECT_EQ(s, "mid-86e2b1188dc4");
    // The same reader has to give the same serial again.
    EXPECT_EQ(r.Serial(), s);

    // With the last source gone the same Reader answers with nothing, so the earlier serial was
    // not kept.
    root.Remove("etc/machine-id");
    EXPECT_EQ(r.Serial(), "");
}

TEST(Hostname, FileFirstThenSystem) {
    FakeRoot root;
    root.File("etc/hostname", "  till-07\n");
    EXPECT_EQ(Reader(FakeOptions(root)).Hostname(), "till-07");

    root.File("etc/hostname", "\n");
    // A file with only a newline counts as no name. The expected value is then whatever the
    // running system reports.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    EXPECT_EQ(Reader(FakeOptions(root)).Hostname(), buf);
}

TEST(KestovaRelease, KeysAndQuotes) {
    // In the second row KESTOVA_RELEASE wins because it stands first. In the fifth, VERSION has no
    // equals sign and is passed over.
    struct Case {
        const char* file;
        const char* want;
    } cases[] = {
        {"VERSION=\"2.4.1\"\n", "2.4.1"},
        {"# comment\nKESTOVA_RELEASE = 3.0 \nVERSION=9\n", "3.0"},
        {"NAME=kestova\nKESTOVA_VERSION='1.2'\n", "'1.2'"},
        {" VERSION = \"\"\"x\"\" \n", "x"},
        {"VERSION_ID=5\nVERSION\n", ""},
        {"VERSION=\"\"\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        root.File("etc/kestova-release", c.file);
        EXPECT_EQ(Reader(FakeOptions(root)).KestovaRelease(), c.want) << c.file;
    }
    // A missing file must read like an empty one.
    FakeRoot empty;
    EXPECT_EQ(Reader(FakeOptions(empty)).KestovaRelease(), "");
}

TEST(BootId, Trimmed) {
    FakeRoot root;
    // A boot id that cannot be read is empty and not an error.
    EXPECT_EQ(Reader(FakeOptions(root)).BootId(), "");
    root.File("proc/sys/kernel/random/boot_id", "2b93b1f6-56c6-41a2-8334-b2fe3f83eb0d\n");
    EXPECT_EQ(Reader(FakeOptions(root)).BootId(), "2b93b1f6-56c6-41a2-8334-b2fe3f83eb0d");
}

}  // namespace
}  // namespace Hardware
