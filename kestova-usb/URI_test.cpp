/*
 * Checks how a URI is turned into a device and then into a usbfs request. The tests work on device
 * records built in memory, so no USB hardware is needed. They cover the order of port paths, the
 * choice among matching devices together with the exact note text, and the rule for selecting an
 * alternate setting.
 */
#include "kestova-usb/URI.h"

#include <gtest/gtest.h>

namespace KestovaUSB {
namespace {

// Each pair is compared in both directions, since sorting needs the swapped call to give the
// opposite sign.
TEST(ComparePortPaths, OrdersByPortNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] =
        {
            {"1-1.2", "1-1.10", -1}, {"1-1", "1-1.2", -1},    {"1-1.4", "2-1", -1},
            {"1-1.2", "1-1.2", 0},   {"3-2.4.1", "3-2.4", 1}, {"1-x", "1-1", -1},
            {"1-01", "1-1", -1},  // equal numbers: byte order decides
        };
    for (const auto& c : cases) {
        int got = ComparePortPaths(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so only its sign matters.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
        int back = ComparePortPaths(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

// The default ids make devices that differ only by name, which is what the ambiguous cases need.
SysFS::Device dev(std::string name, std::string vid = "0fe6", std::string pid = "811e",
                  std::string serial = "") {
    SysFS::Device d;
    d.Name = std::move(name);
    d.VendorId = std::move(vid);
    d.ProductId = std::move(pid);
    d.Serial = std::move(serial);
    return d;
}

TEST(Resolve, PicksOneDevice) {
    // Two devices share their ids and the third has another vendor. 1-1.10 stands before 1-1.2 on
    // purpose: taking the first match or sorting by text would pick the wrong one.
    const std::vector<SysFS::Device> twins = {dev("1-1.10"), dev("1-1.2"), dev("2-1", "04b8")};
    struct Case {
        const char* uri;
        std::vector<SysFS::Device> devices;
        const char* name;  // empty: not found
        const char* note;
    };
    const Case cases[] = {
        {"kestova-usb://0fe6/811e?port=1-1.10", twins, "1-1.10",
         "2 devices are 0fe6:811e; using the hinted port 1-1.10"},
        {"kestova-usb://0fe6/811e?port=3-1", twins, "1-1.2",
         "2 devices are 0fe6:811e (1-1.2 1-1.10); the hinted port 3-1 is not among them, using "
         "1-1.2"},
        {"kestova-usb://0fe6/811e", twins, "1-1.2",
         "2 devices are 0fe6:811e (1-1.2 1-1.10); the hinted port none is not among them, using "
         "1-1.2"},
        {"kestova-usb://04b8/811e?port=9-9", twins, "2-1", ""},
        {"kestova-usb://1234/5678", twins, "", ""},
        // A serial decides alone, case counts; twins with one serial give the first.
        {"kestova-usb://0fe6/811e?serial=AB&port=1-3",
         {dev("1-1", "0fe6", "811e", "ab"), dev("1-2", "0fe6", "811e", "AB"),
          dev("1-3", "0fe6", "811e", "AB")},
         "1-2",
         ""},
        {"kestova-usb://0fe6/811e?serial=AB", {dev("1-1", "0fe6", "811e", "ab")}, "", ""},
        // Without a serial in the URI, devices with one match too.
        {"kestova-usb://0fe6/811e", {dev("1-1", "0fe6", "811e", "S1")}, "1-1", ""},
    };
    for (const auto& c : cases) {
        auto u = ParseURI(c.uri);
        // Stops the test here on a parse failure, because the next statement dereferences the
        // result.
        ASSERT_TRUE(u) << c.uri;
        Resolution r = u->Resolve(c.devices);
        // An empty expected name stands for "not found".
        EXPECT_EQ(r.found, *c.name != 0) << c.uri;
        if (r.found) {
            EXPECT_EQ(r.device.Name, c.name) << c.uri;
        }
        EXPECT_EQ(r.note, c.note) << c.uri;
    }
}

TEST(Request, SelectsANonZeroAlternateSettingEvenWhenNotNamed) {
    SysFS::Device d = dev("1-1");
    d.BusNumber = 3;
    d.DeviceNumber = 9;
    SysFS::Choice alt1{1, 1, {0x02, "out", "bulk", 64}};
    SysFS::Choice alt0{0, 0, {0x01, "out", "bulk", 64}};
    auto plain = *ParseURI("kestova-usb://0fe6/811e");
    // Names the setting 0 explicitly, unlike the plain URI.
    auto named = *ParseURI("kestova-usb://0fe6/811e?alt=0");

    USBFS::Target t = plain.Request(d, alt1);
    EXPECT_EQ(t.BusNumber, 3);
    EXPECT_EQ(t.DeviceNumber, 9);
    EXPECT_EQ(t.InterfaceNumber, 1);
    EXPECT_EQ(t.AlternateSetting, 1);
    EXPECT_EQ(t.Endpoint, 0x02);
    EXPECT_TRUE(t.SetAlternate);
    // Setting 0 is selected only if the URI names it: the same choice gives false for the plain
    // URI and true for the named one.
    EXPECT_FALSE(plain.Request(d, alt0).SetAlternate);
    EXPECT_TRUE(named.Request(d, alt0).SetAlternate);
}

}  // namespace
}  // namespace KestovaUSB
