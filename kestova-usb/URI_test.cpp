#include "kestova-usb/URI.h"

#include <gtest/gtest.h>

namespace KestovaUSB {
namespace {

TEST(ParseURI, CanonicalForms) {
    struct Case {
        const char* in;
        const char* canonical;
    };
    const Case cases[] = {
        {"kestova-usb://0fe6/811e", "kestova-usb://0fe6/811e"},
        {"KESTOVA-USB://04B8/0202", "kestova-usb://04b8/0202"},
        {"  kestova-usb://04b8/0202\n", "kestova-usb://04b8/0202"},
        {"kestova-usb://0fe6/811e?port=1-1.2&ep=0x01",
         "kestova-usb://0fe6/811e?port=1-1.2&ep=0x01"},
        {"kestova-usb://04b8/0202?serial=X7C4%20A", "kestova-usb://04b8/0202?serial=X7C4%20A"},
        {"kestova-usb://04b8/0202?serial=A+B", "kestova-usb://04b8/0202?serial=A%20B"},
        {"kestova-usb://04b8/0202?serial=A%2bB%2B", "kestova-usb://04b8/0202?serial=A%2BB%2B"},
        {"kestova-usb://04b8/0202?serial=a%2fb", "kestova-usb://04b8/0202?serial=a%2Fb"},
        // Canonical key order, other keys and repeated values dropped, port kept.
        {"kestova-usb://04b8/0202?ep=81&alt=1&x=y&iface=007&port=3-2.4.1&serial=A&serial=B",
         "kestova-usb://04b8/0202?serial=A&port=3-2.4.1&iface=7&alt=1&ep=0x81"},
        {"kestova-usb://04b8/0202?ep=0X81", "kestova-usb://04b8/0202?ep=0x81"},
        {"kestova-usb://04b8/0202?ep=0x81", "kestova-usb://04b8/0202?ep=0x81"},
        {"kestova-usb://04b8/0202?ep=0", "kestova-usb://04b8/0202"},
        {"kestova-usb://04b8/0202?ep=0x00", "kestova-usb://04b8/0202"},
        {"kestova-usb://04b8/0202?ep=1", "kestova-usb://04b8/0202?ep=0x01"},
        {"kestova-usb://04b8/0202?iface=&alt=&ep=", "kestova-usb://04b8/0202"},
        {"kestova-usb://04b8/0202?iface=0&alt=0", "kestova-usb://04b8/0202?iface=0&alt=0"},
        {"kestova-usb://04b8/0202?iface=255", "kestova-usb://04b8/0202?iface=255"},
        {"kestova-usb://04b8/0202?&&serial=S&", "kestova-usb://04b8/0202?serial=S"},
        {"kestova-usb://04b8/%30202", "kestova-usb://04b8/0202"},
    };
    for (const auto& c : cases) {
        auto u = ParseURI(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
        EXPECT_EQ(u->String(), c.canonical) << c.in;
        // The canonical form reads back to itself.
        auto again = ParseURI(u->String());
        ASSERT_TRUE(again) << c.canonical;
        EXPECT_EQ(again->String(), c.canonical);
    }
    auto u = ParseURI("kestova-usb://04b8/0202?serial=A+B&iface=1&alt=0");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Serial, "A B");
    EXPECT_TRUE(u->HasInterface);
    EXPECT_EQ(u->Interface, 1);
    EXPECT_TRUE(u->HasAlternate);
    EXPECT_EQ(u->AlternateSetting, 0);
    EXPECT_EQ(u->Endpoint, 0);
}

TEST(ParseURI, BadURIs) {
    struct Case {
        const char* in;
        const char* error;  // after "not an kestova-usb device uri: "; empty: any detail
    };
    const Case cases[] = {
        {"usb://04b8/0202", "scheme is \"usb\""},
        {"04b8/0202", "scheme is \"\""},
        {"", "scheme is \"\""},
        {"kestova-usb://4b8/0202", "vendor id \"4b8\" is not four hex digits"},
        {"kestova-usb://04b8/0202/1", "product id \"0202/1\" is not four hex digits"},
        {"kestova-usb://04b8", "product id \"\" is not four hex digits"},
        {"kestova-usb:///0202", "vendor id \"\" is not four hex digits"},
        {"kestova-usb://04b8:80/0202", "vendor id \"04b8:80\" is not four hex digits"},
        {"kestova-usb://g4b8/0202", "vendor id \"g4b8\" is not four hex digits"},
        {"kestova-usb://04b8/020g", "product id \"020g\" is not four hex digits"},
        {"kestova-usb://04b8/0202?iface=256", "interface \"256\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?iface=-1", "interface \"-1\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?iface=0x01", "interface \"0x01\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?alt=one", "alternate setting \"one\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?alt=+1", "alternate setting \" 1\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?ep=0x", "endpoint \"0x\" is not a hex byte"},
        {"kestova-usb://04b8/0202?ep=100", "endpoint \"100\" is not a hex byte"},
        {"kestova-usb://04b8/0202?ep=0xZZ", "endpoint \"0xZZ\" is not a hex byte"},
        {"kestova-usb://04b8/0202?serial=a;port=1-1", "invalid semicolon separator in query"},
        {"kestova-usb://04b8/0202?serial=%zz", ""},
        {"kestova-usb://04 b8/0202", ""},
    };
    for (const auto& c : cases) {
        auto u = ParseURI(c.in);
        ASSERT_FALSE(u) << c.in;
        EXPECT_TRUE(Is(u.error(), ErrNotDeviceURI)) << c.in;
        if (*c.error) {
            EXPECT_EQ(u.error().Text(), std::string("not an kestova-usb device uri: ") + c.error)
                << c.in;
        } else {
            EXPECT_TRUE(u.error().Text().starts_with("not an kestova-usb device uri: ")) << c.in;
        }
    }
}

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
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
        int back = ComparePortPaths(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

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
        ASSERT_TRUE(u) << c.uri;
        Resolution r = u->Resolve(c.devices);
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
    auto named = *ParseURI("kestova-usb://0fe6/811e?alt=0");

    USBFS::Target t = plain.Request(d, alt1);
    EXPECT_EQ(t.BusNumber, 3);
    EXPECT_EQ(t.DeviceNumber, 9);
    EXPECT_EQ(t.InterfaceNumber, 1);
    EXPECT_EQ(t.AlternateSetting, 1);
    EXPECT_EQ(t.Endpoint, 0x02);
    EXPECT_TRUE(t.SetAlternate);
    EXPECT_FALSE(plain.Request(d, alt0).SetAlternate);
    EXPECT_TRUE(named.Request(d, alt0).SetAlternate);
}

}  // namespace
}  // namespace KestovaUSB
