/*
 * Checks the USB and touch device readings of Reader against small trees written into a FakeRoot.
 * The layout helper puts down two printers, a keyboard and a root hub for the first three tests;
 * the last two write their own files. Readers come from FakeOptions, which points them at the fake
 * root and swaps in a fake command runner, so the expected values follow from the written files
 * alone. In each test the tree is complete before the first reading is taken.
 */
#include <gtest/gtest.h>

#include "agent/pkg/Hardware/TestUtil_test.h"

namespace Hardware {
namespace {

using testing::FakeOptions;
using testing::FakeRoot;

// A vendor-class receipt printer on 1-1.2, a printer-class one on 1-3, a
// keyboard on 1-4, and the root hub usb1.
void layout(FakeRoot& root) {
    // The values are uneven on purpose for the checks below: mixed case in ids and classes, blanks
    // around the serial, and a packet size of 1400 whose upper bits must be masked off.
    root.USBDevice("1-1.2", {.vendor = "0FE6",
                             .product = "811e",
                             .serial = " SN42 ",
                             .model = "POS Printer",
                             .manufacturer = "ICS",
                             .interfaces = {{.cls = "FF",
                                             .endpoints = {{"81", "in", "Bulk", "0040"},
                                                           {"02", "out", "Bulk", "1400"}}}}})
        .USBDevice("1-3",
                   {.vendor = "04b8",
                    .product = "0202",
                    .interfaces = {{.cls = "07", .endpoints = {{"01", "out", "bulk", "0200"}}}}})
        .USBDevice(
            "1-4",
            {.vendor = "046d",
             .product = "c31c",
             .interfaces = {{.cls = "03", .endpoints = {{"81", "in", "Interrupt", "0008"}}}}})
        .USBDevice("usb1", {.vendor = "1d6b", .product = "0002", .interfaces = {{.cls = "09"}}});
}

TEST(USBDevice, ReadsDeviceInterfacesAndEndpoints) {
    FakeRoot root;
    layout(root);
    Reader r(FakeOptions(root));
    // A port path, a full sysfs path and an interface name must all lead to the same device.
    for (const char* name : {"1-1.2", "/sys/bus/usb/devices/1-1.2:1.0", "1-1.2:1.0"}) {
        Hardware::USBDevice d = r.USBDevice(name);
        EXPECT_EQ(d.Device, "1-1.2") << name;
        EXPECT_TRUE(d.Present);
        EXPECT_EQ(d.VendorId, "0FE6");  // as the kernel wrote it
        EXPECT_EQ(d.VIDPID(), "0FE6:811e");
        EXPECT_EQ(d.Serial, "SN42");
        EXPECT_EQ(d.Model, "POS Printer");
        EXPECT_EQ(d.Manufacturer, "ICS");
        // ASSERT rather than EXPECT, because the test has to stop here before indexing an empty
        // vector.
        ASSERT_EQ(d.Interfaces.size(), 1u);
        const USBInterface& i = d.Interfaces[0];
        EXPECT_EQ(i.Number, "00");
        // Written as "FF" in layout: interface bytes are lowered, while the vendor id above keeps
        // its case.
        EXPECT_EQ(i.Class, "ff");
        // Neither this value nor the protocol is set in layout; both come from what FakeRoot
        // writes by default.
        EXPECT_EQ(i.SubClass, "01");
        EXPECT_EQ(i.Protocol, "02");
        ASSERT_EQ(i.Endpoints.size(), 2u);
        EXPECT_EQ(i.Endpoints[0].Address, "0x02");      // ep_02 sorts before ep_81
        EXPECT_EQ(i.Endpoints[0].MaxPacketSize, 1024);  // high-bandwidth bits dropped
        EXPECT_EQ(i.Endpoints[1].Address, "0x81");
        EXPECT_EQ(i.Endpoints[1].MaxPacketSize, 64);
        EXPECT_TRUE(i.HasBulkOut);
        EXPECT_EQ(i.BulkOutEndpoint, "0x02");
    }
    // The keyboard has only an interrupt IN endpoint, so the bulk OUT fields must stay at their
    // defaults.
    Hardware::USBDevice kb = r.USBDevice("1-4");
    ASSERT_EQ(kb.Interfaces.size(), 1u);
    EXPECT_FALSE(kb.Interfaces[0].HasBulkOut);
    EXPECT_EQ(kb.Interfaces[0].BulkOutEndpoint, "");
    // Direction and type compared without regard to case.
    EXPECT_TRUE(r.USBDevice("1-3").Interfaces[0].HasBulkOut);
}

TEST(USBDevice, AbsentAndRefusedNames) {
    FakeRoot root;
    layout(root);
    // An accepted empty name would resolve to the listing directory and pick up this "dead" as its
    // vendor id.
    root.File("sys/bus/usb/devices/idVendor", "dead\n");  // in the listing directory itself
    Reader r(FakeOptions(root));
    // device is the name after reduction, which is reported even when the name is refused:
    // "1-1.2/.." is cut at its last slash to "..", and a path ending in a slash leaves nothing.
    struct Case {
        const char* name;
        const char* device;
    } cases[] = {
        {"2-1", "2-1"},  // not plugged in
        {"", ""},       {".", "."},         {"..", ".."}, {"/sys/bus/usb/devices/", ""},
        {"1-*", "1-*"}, {"1-1.2/..", ".."}, {"1-", "1-"}, {"1-1..2", "1-1..2"},
        {"usb", "usb"},
    };
    for (const Case& c : cases) {
        Hardware::USBDevice d = r.USBDevice(c.name);
        EXPECT_FALSE(d.Present) << c.name;
        EXPECT_EQ(d.Device, c.device) << c.name;
        EXPECT_EQ(d.VendorId, "") << c.name;
        EXPECT_TRUE(d.Interfaces.empty()) << c.name;
    }
    // A root hub can be read by name, though USBDevices leaves it out of the listing.
    EXPECT_TRUE(r.USBDevice("usb1").Present);
}

TEST(USBDevices, ListsAndPrinters) {
    FakeRoot root;
    layout(root);
    // Two identical printers give the id twice.
    root.USBDevice("2-1", {.vendor = "04b8", .product = "0202", .interfaces = {{.cls = "07"}}});
    Reader r(FakeOptions(root));
    std::vector<std::string> names;
    for (const auto& d : r.USBDevices()) names.push_back(d.Device);
    // Neither the root hub usb1 nor the interface directories, whose names hold a colon, may
    // appear here.
    EXPECT_EQ(names, (std::vector<std::string>{"1-1.2", "1-3", "1-4", "2-1"}));
    names.clear();
    for (const auto& d : r.USBPrinters()) names.push_back(d.Device);
    // The receipt printer on 1-1.2 is missing because its interface class is ff, not 07; its bulk
    // OUT endpoint does not make it a printer here.
    EXPECT_EQ(names, (std::vector<std::string>{"1-3", "2-1"}));
    EXPECT_EQ(r.PrinterDeviceIds(), (std::vector<std::string>{"04b8:0202", "04b8:0202"}));

    // With no sysfs tree at all the lists are empty and nothing fails.
    FakeRoot empty;
    Reader none(FakeOptions(empty));
    EXPECT_TRUE(none.USBDevices().empty());
    EXPECT_TRUE(none.PrinterDeviceIds().empty());
}

TEST(USBDevice, DamagedFiles) {
    FakeRoot root;
    // No vendor or product is given, and the packet sizes are one that is not hex and one that
    // needs 33 bits.
    root.USBDevice("1-1", {.interfaces = {{.cls = "ff",
                                           .endpoints = {{"02", "out", "Bulk", "zz"},
                                                         {"03", "out", "Bulk", "1ffffffff"}}}}})
        .Dir("sys/bus/usb/devices/1-1:1.0/ep_05");  // no address: left out
    Hardware::USBDevice d = Reader(FakeOptions(root)).USBDevice("1-1");
    EXPECT_TRUE(d.Present);
    // The device counts as present because its directory exists, yet without both halves there is
    // no id.
    EXPECT_EQ(d.VIDPID(), "");
    ASSERT_EQ(d.Interfaces.size(), 1u);
    ASSERT_EQ(d.Interfaces[0].Endpoints.size(), 2u);
    EXPECT_EQ(d.Interfaces[0].Endpoints[0].MaxPacketSize, 0);
    // Cutting the value to 32 bits would have left 0x7ff, or 2047, after the mask; refusing it
    // gives 0.
    EXPECT_EQ(d.Interfaces[0].Endpoints[1].MaxPacketSize, 0);  // wider than 32 bits
}

TEST(TouchDeviceIds, InputBlocks) {
    FakeRoot root;
    // Blank lines separate the devices. The first block has "touch" only among its handlers, the
    // second only in its name. The keyboard has an ABS line but no "touch", and two further blocks
    // lack the handlers or the product; those three must not be reported.
    root.File("proc/bus/input/devices",
              "I: Bus=0003 Vendor=222A Product=0001 Version=0110\n"
              "N: Name=\"ILITEK ILITEK-TP\"\n"
              "H: Handlers=mouse1 event5 touch\n"
              "\n"
              "I: Bus=0003 Vendor=0EEF Product=0001 Version=0100\n"
              "N: Name=\"eGalax Inc. USB TouchController\"\n"
              "H: Handlers=mouse0 event2\n"
              "B: ABS=3\n"
              "\n"
              "I: Bus=0003 Vendor=046d Product=c31c Version=0110\n"
              "N: Name=\"Logitech Keyboard\"\n"
              "H: Handlers=sysrq kbd event3\n"
              "B: ABS=100000003\n"
              "\n"
              "I: Bus=0003 Vendor=1111 Product=2222\n"
              "N: Name=\"Touch without handlers\"\n"
              "\n"
              "I: Bus=0003 Vendor=0eef\n"
              "N: Name=\"Touch without product\"\n"
              "H: Handlers=event9\n"
              "\n"
              "I: Bus=0003 Vendor=0eef Product=0001\n"
              "N: Name=\"Second eGalax touch\"\n"
              "H: Handlers=event7\n");
    // Ids come back in lower case and sorted, so 222A moves from first to last, and the two
    // devices sharing 0eef:0001 are both kept.
    EXPECT_EQ(Reader(FakeOptions(root)).TouchDeviceIds(),
              (std::vector<std::string>{"0eef:0001", "0eef:0001", "222a:0001"}));

    FakeRoot empty;
    EXPECT_TRUE(Reader(FakeOptions(empty)).TouchDeviceIds().empty());
}

}  // namespace
}  // namespace Hardware
