/*
 * Tests the sysfs reader, the descriptor parser and the endpoint choice. The reader tests write a
 * fake device tree to disk, read it back through a Reader and compare the fields; the parser tests
 * pass byte strings straight in; the choice tests fill Device values in memory and touch no files.
 * Many results are compared as short text, such as an endpoint listing, so that one string checks
 * order, numbering and content together. Each test builds its own data and does not depend on
 * another.
 */
#include "kestova-usb/pkg/SysFS/SysFS.h"

#include <gtest/gtest.h>

#include "kestova-usb/testing/FakeSysFS.h"

namespace SysFS {
namespace {

using FakeSysFS::Root;

// Goes through one full device field by field and uses two more for the edge cases: 1-1.2 has a
// bus number that does not parse and is still listed, with 0, while 2-1 has no product id and is
// dropped. The root hub is absent from the result too.
TEST(SysFSReader, ListsDevicesAsTheKernelLaysThemOut) {
    Root root;
    root.AddRootHub(1);
    FakeSysFS::Device b = FakeSysFS::Printer("1-1.10");
    b.vid = "04B8";
    b.pid = "0E28";
    b.serial = "X7C4 A";
    b.manufacturer = "EPSON";
    b.product = "TM-T20";
    b.bus = 3;
    b.dev = 17;
    // The line break and the two spaces after it are expected back as one space.
    b.interfaces[0].deviceId = "MFG:EPSON;\n  CMD:ESCPOS;";
    // The packet size 0x1240 has a bit above the low 11: 0x1240 & 0x7ff is 0x240, or 576, which is
    // the size expected below.
    b.interfaces.push_back({1, 10, 0x07, "", {{0x03, "Interrupt", 0x1240}}});
    root.Add(b);
    root.Add(FakeSysFS::Printer("1-1.2"));
    FakeSysFS::Device noProduct = FakeSysFS::Printer("2-1");
    root.Add(noProduct);
    std::filesystem::remove(root.devices() + "/2-1/idProduct");
    Root::Write(root.devices() + "/1-1.2/busnum", "x1\n");

    auto devices = New(root.Path()).Devices();
    ASSERT_EQ(devices.size(), 2u);
    // Byte order of the names, not port order.
    EXPECT_EQ(devices[0].Name, "1-1.10");
    EXPECT_EQ(devices[1].Name, "1-1.2");
    EXPECT_EQ(devices[1].BusNumber, 0);

    const Device& d = devices[0];
    EXPECT_EQ(d.VIDPID(), "04b8:0e28");
    EXPECT_EQ(d.Serial, "X7C4 A");
    EXPECT_EQ(d.Manufacturer, "EPSON");
    EXPECT_EQ(d.Product, "TM-T20");
    EXPECT_EQ(d.BusNumber, 3);
    EXPECT_EQ(d.DeviceNumber, 17);
    EXPECT_TRUE(d.Descriptors.empty());
    ASSERT_EQ(d.Interfaces.size(), 2u);
    const Interface& i0 = d.Interfaces[0];
    EXPECT_EQ(i0.Class, "ff");
    EXPECT_EQ(i0.DeviceId, "MFG:EPSON; CMD:ESCPOS;");
    ASSERT_EQ(i0.Endpoints.size(), 2u);
    EXPECT_EQ(i0.Endpoints[0].Address, 0x01);
    EXPECT_EQ(i0.Endpoints[0].Direction, "out");
    EXPECT_EQ(i0.Endpoints[0].Type, "bulk");
    EXPECT_EQ(i0.Endpoints[1].Address, 0x82);
    EXPECT_EQ(i0.Endpoints[1].Direction, "in");
    const Interface& i1 = d.Interfaces[1];
    EXPECT_EQ(i1.Number, 1);
    // Written in decimal by the kernel.
    EXPECT_EQ(i1.AlternateSetting, 10);
    EXPECT_EQ(i1.Endpoints.at(0).Type, "interrupt");
    EXPECT_EQ(i1.Endpoints.at(0).MaxPacketSize, 0x240);
    EXPECT_EQ(d.EndpointListing(),
              "0:0 ep 0x01 bulk out 64, 0:0 ep 0x82 bulk in 64, 1:10 ep 0x03 interrupt out 576");
}

TEST(SysFSReader, UnreadableTreesGiveNothing) {
    EXPECT_TRUE(New("/nonexistent-kestova-root").Devices().empty());
    Root root;
    root.Add(FakeSysFS::Printer("1-1"));
    // An interface whose number does not read is skipped; one endpoint whose
    // address does not read is skipped too.
    Root::Write(root.devices() + "/1-1/1-1:1.0/bInterfaceNumber", "zz\n");
    auto [d, ok] = New(root.Path()).ReadDevice("1-1");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(d.Interfaces.empty());
    EXPECT_EQ(d.EndpointListing(), "no endpoints");
    EXPECT_FALSE(d.Printable());
    EXPECT_FALSE(New(root.Path()).ReadDevice("../../..").second);
}

// Appends byte by byte so that zeros inside a descriptor are kept; a string built from a plain
// char pointer would end at the first one.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

// The parser steps from one descriptor to the next by the length in the first byte and tells them
// apart by the type in the second, 4 for an interface and 5 for an endpoint. The strings built
// here by hand have no configuration descriptor in front, and their interfaces are expected all
// the same.
TEST(ParseDescriptors, WalksTheDescriptorChain) {
    // Length 9, type 4, interface 0, setting 0, two endpoints, then class, subclass and protocol.
    // The count of two is not enforced: cases below give iface0 one endpoint or none and still
    // expect the interface.
    const std::string iface0 = bytes({9, 4, 0, 0, 2, 0xff, 1, 2, 0});
    const std::string epOut = bytes({7, 5, 0x01, 2, 0x00, 0x02, 0});  // 512
    // 0x40, 0x18 is little-endian for 0x1840; keeping the low 11 bits leaves 0x40, so the size
    // expected is 64. Attribute 3 makes it an interrupt endpoint.
    const std::string epIn =
        bytes({7, 5, 0x82, 0x03, 0x40, 0x18, 0});  // high-bandwidth bits masked
    const std::string iface1alt1 = bytes({9, 4, 1, 1, 1, 0x07, 1, 2, 0});
    struct Case {
        const char* name;
        std::string data;
        std::string want;  // interfaces as "n:alt[addr type dir size,...]"
    };
    // An endpoint with no interface before it, or a descriptor too short for its type, is skipped
    // and the walk goes on. A length below 2 cannot cover the length and type bytes, and 0 would
    // never advance, so the walk stops there and keeps what it has. A descriptor that claims 7
    // bytes when 5 are left is dropped as well.
    const Case cases[] = {
        {"typical",
         FakeSysFS::Descriptors({{0, 0, 0xff, "", {{1, "Bulk", 64}, {0x82, "Bulk", 64}}}}),
         "0:0[01 bulk out 64,82 bulk in 64]"},
        {"two interfaces", iface0 + epOut + epIn + iface1alt1 + epOut,
         "0:0[01 bulk out 512,82 interrupt in 64]1:1[01 bulk out 512]"},
        {"endpoint before any interface", epOut + iface0 + epIn, "0:0[82 interrupt in 64]"},
        {"short interface descriptor", bytes({8, 4, 0, 0, 0, 0, 0, 0}) + iface0, "0:0[]"},
        {"short endpoint descriptor", iface0 + bytes({6, 5, 1, 2, 0, 2}) + epIn,
         "0:0[82 interrupt in 64]"},
        {"zero length stops", iface0 + bytes({0, 5}) + epOut, "0:0[]"},
        {"length one stops", iface0 + bytes({1, 5}) + epOut, "0:0[]"},
        {"runs past the end", iface0 + epOut.substr(0, 5), "0:0[]"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        std::string got;
        for (const auto& i : ParseDescriptors(c.data)) {
            got += fmt::format("{}:{}[", i.Number, i.AlternateSetting);
            for (size_t k = 0; k < i.Endpoints.size(); k++) {
                const auto& e = i.Endpoints[k];
                got += fmt::format("{}{:02x} {} {} {}", k ? "," : "", e.Address, e.Type,
                                   e.Direction, e.MaxPacketSize);
            }
            got += "]";
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
    auto i = ParseDescriptors(iface0);
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(i[0].Class, "ff");
    EXPECT_EQ(i[0].SubClass, "01");
    EXPECT_EQ(i[0].Protocol, "02");
    EXPECT_EQ(i[0].DeviceId, "");
}

// Two configurations lie one after the other, with values 1 and 2. Without a value the first is
// taken; a value that no configuration has, such as 3, gives an empty list and not the first one.
TEST(ParseDescriptors, OnlyOneConfiguration) {
    const std::string two = FakeSysFS::Configurations(
        {{{0, 0, 0xff, "", {{0x01, "Bulk", 64}}}},
         {{0, 0, 0xff, "", {{0x81, "Bulk", 64}}}, {0, 1, 0xff, "", {{0x03, "Bulk", 512}}}}});
    auto listing = [](const std::vector<Interface>& is) {
        std::string got;
        for (const auto& i : is) {
            got += fmt::format("{}:{}[", i.Number, i.AlternateSetting);
            for (const auto& e : i.Endpoints) got += fmt::format("{:02x}", e.Address);
            got += "]";
        }
        return got;
    };
    EXPECT_EQ(listing(ParseDescriptors(two, 2)), "0:0[81]0:1[03]");
    EXPECT_EQ(listing(ParseDescriptors(two, 1)), "0:0[01]");
    EXPECT_EQ(listing(ParseDescriptors(two)), "0:0[01]");
    EXPECT_EQ(listing(ParseDescriptors(two, 3)), "");
}

TEST(SysFSReader, TheActiveConfigurationIsLaidOut) {
    Root root;
    FakeSysFS::Device d = FakeSysFS::Printer("1-1");
    // Configuration 1 has a bulk-OUT endpoint on interface 0, but 2 is the
    // active one: its bulk-OUT endpoint is only in alternate setting 1.
    d.configuration = 2;
    d.interfaces = {{0, 0, 0xff, "", {{0x81, "Bulk", 64}}}};
    d.descriptors = FakeSysFS::Configurations(
        {{{0, 0, 0xff, "", {{0x01, "Bulk", 64}}}},
         {{0, 0, 0xff, "", {{0x81, "Bulk", 64}}}, {0, 1, 0xff, "", {{0x03, "Bulk", 512}}}}});
    root.Add(d);
    auto devices = New(root.Path()).Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].EndpointListing(), "0:0 ep 0x81 bulk in 64, 0:1 ep 0x03 bulk out 512");
    // Nothing is constrained, so the search passes over setting 0, which has only an IN endpoint,
    // and reaches 0x03 in setting 1.
    auto choice = devices[0].Select(0, false, 0, false, 0);
    ASSERT_TRUE(choice) << choice.error().Text();
    EXPECT_EQ(choice->String(), "0:1:0x03");
    // 0x01 exists only in configuration 1, so naming it must fail while 2 is active.
    EXPECT_FALSE(devices[0].Select(0, false, 0, false, 0x01));
}

TEST(SysFSReader, DescriptorsTakePrecedenceOverDirectories) {
    Root root;
    FakeSysFS::Device d = FakeSysFS::Printer("1-1");
    // The directory shows only the active setting; the descriptors show both.
    d.interfaces = {{1, 0, 0xff, "MFG:X;", {{0x81, "Bulk", 64}}}};
    // Setting 1 is given before setting 0, so the order checked below shows that Layout() sorts.
    d.descriptors = FakeSysFS::Descriptors(
        {{1, 1, 0xff, "", {{0x02, "Bulk", 64}}}, {1, 0, 0xff, "", {{0x81, "Bulk", 64}}}});
    root.Add(d);
    FakeSysFS::Device empty = FakeSysFS::Printer("1-2");
    empty.descriptors = "";
    root.Add(empty);

    auto devices = New(root.Path()).Devices();
    ASSERT_EQ(devices.size(), 2u);
    auto layout = devices[0].Layout();
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(layout[0].AlternateSetting, 0);
    EXPECT_EQ(layout[1].AlternateSetting, 1);
    EXPECT_EQ(devices[0].EndpointListing(), "1:0 ep 0x81 bulk in 64, 1:1 ep 0x02 bulk out 64");
    // The id comes from the directories even when the layout comes from the descriptors, which
    // carry none.
    EXPECT_EQ(devices[0].SysFSInterface(1)->DeviceId, "MFG:X;");
    EXPECT_FALSE(devices[0].SysFSInterface(0).has_value());
    // An empty descriptors file falls back to the directories.
    EXPECT_EQ(devices[1].EndpointListing(), "0:0 ep 0x01 bulk out 64, 0:0 ep 0x82 bulk in 64");
}

Interface iface(uint8_t number, uint8_t alt, std::vector<Endpoint> eps) {
    Interface i;
    i.Number = number;
    i.AlternateSetting = alt;
    i.Endpoints = std::move(eps);
    return i;
}
Endpoint bulkOut(uint8_t a) { return {a, "out", "bulk", 64}; }
Endpoint bulkIn(uint8_t a) { return {a, "in", "bulk", 64}; }
// An OUT endpoint that is not bulk, to show that direction alone does not qualify an endpoint.
Endpoint intrOut(uint8_t a) { return {a, "out", "interrupt", 8}; }

TEST(Select, ChoosesTheEndpointOrSaysWhyNot) {
    Device printer;
    printer.Interfaces = {iface(0, 0, {bulkOut(0x01), bulkIn(0x82)})};
    Device altOnly;  // bulk-OUT only in interface 1 alternate setting 1
    altOnly.Descriptors = {iface(1, 1, {bulkOut(0x02)}), iface(1, 0, {intrOut(0x03)})};
    Device twoInterfaces;
    // Interface 2 is listed first; the unconstrained case still expects 0:0:0x01, because the
    // layout is sorted by interface number.
    twoInterfaces.Interfaces = {iface(2, 0, {bulkOut(0x04)}), iface(0, 0, {bulkOut(0x01)})};
    Device none;

    struct Case {
        const char* name;
        const Device* device;
        // 0 is a valid interface and setting number, so it cannot mean that none is given; for an
        // endpoint address it can.
        int iface = -1;  // -1: not given
        int alt = -1;
        uint8_t ep = 0;
        std::string want;  // choice, or the error up to "; device has"
    };
    // The messages separate an endpoint that exists but does not qualify, such as 0x82, from one
    // that is absent, such as 0x05, and name the interface when one was given. Endpoint 0x02 with
    // alternate setting 0 counts as absent, since it exists only in setting 1.
    const Case cases[] = {
        {"printer, no constraint", &printer, -1, -1, 0, "0:0:0x01"},
        {"named out endpoint", &printer, -1, -1, 0x01, "0:0:0x01"},
        {"named IN endpoint is refused", &printer, -1, -1, 0x82,
         "endpoint 0x82 is not bulk-OUT on any interface"},
        {"named IN endpoint on the interface", &printer, 0, -1, 0x82,
         "endpoint 0x82 on interface 0 is not bulk-OUT"},
        {"missing endpoint", &printer, -1, -1, 0x05, "no endpoint 0x05 on any interface"},
        {"missing endpoint on interface", &printer, 0, -1, 0x05, "no endpoint 0x05 on interface 0"},
        {"missing interface", &printer, 1, -1, 0, "no bulk-OUT on interface 1"},
        {"missing alternate on interface", &printer, 0, 1, 0,
         "no alternate setting 1 on interface 0"},
        {"alt-only, no constraint", &altOnly, -1, -1, 0, "1:1:0x02"},
        {"alt-only, alternate 0", &altOnly, -1, 0, 0, "no alternate setting 0 on any interface"},
        {"alt-only, alternate 0 on the interface", &altOnly, 1, 0, 0, "no bulk-OUT on interface 1"},
        {"alt-only, interrupt endpoint named", &altOnly, -1, -1, 0x03,
         "endpoint 0x03 is not bulk-OUT on any interface"},
        {"alt-only, alternate and endpoint", &altOnly, -1, 0, 0x02,
         "no endpoint 0x02 in alternate setting 0 of any interface"},
        {"alt-only, alternate 1 and endpoint", &altOnly, -1, 1, 0x02, "1:1:0x02"},
        {"two interfaces, no constraint", &twoInterfaces, -1, -1, 0, "0:0:0x01"},
        {"two interfaces, interface 2", &twoInterfaces, 2, -1, 0, "2:0:0x04"},
        {"two interfaces, interface 1", &twoInterfaces, 1, -1, 0, "no bulk-OUT on interface 1"},
        {"no endpoints", &none, -1, -1, 0, "no bulk-OUT on any interface"},
    };
    for (const auto& c : cases) {
        auto r = c.device->Select(uint8_t(c.iface < 0 ? 0 : c.iface), c.iface >= 0,
                                  uint8_t(c.alt < 0 ? 0 : c.alt), c.alt >= 0, c.ep);
        if (r) {
            EXPECT_EQ(r->String(), c.want) << c.name;
        } else {
            // The listing is appended here so that the table need not repeat it; for the empty
            // device the text ends in "device has no endpoints".
            EXPECT_EQ(r.error().Text(), c.want + "; device has " + c.device->EndpointListing())
                << c.name;
        }
    }
    EXPECT_TRUE(altOnly.Printable());
    EXPECT_FALSE(none.Printable());
    EXPECT_EQ(none.EndpointListing(), "no endpoints");
}

}  // namespace
}  // namespace SysFS
