/*
 * Checks the inventory hash, the inventory read from a fake file tree and the text of the
 * power-diagnostics report. The hash tests work on plain structs and pin one digest, so a change
 * to the joined format shows up at once. The other tests build a FakeRoot, and where a program is
 * involved a FakeRunner, then hand both to a Reader through FakeOptions, so they depend on the
 * prepared files and scripted answers.
 */
#include <gtest/gtest.h>

#include "agent/pkg/Hardware/TestUtil_test.h"

namespace Hardware {
namespace {

using testing::FakeOptions;
using testing::FakeRoot;
using testing::FakeRunner;

TEST(InventoryHash, FieldsSeparatedByZeroBytes) {
    // Every field empty: two zero bytes, "0", five zero bytes.
    EXPECT_EQ(InventoryHash({}),
              "660b318c4ba1068a129c9305461ae64791e23df4038e0f3f8c28dfe2aebca1c5");

    // Two entries in the touch list bring the comma join into play; the fields left unset still
    // take part as empty strings.
    DataStructures::HardwareInventory a;
    a.CPUModel = "Intel(R) Celeron(R) J4125";
    a.RAMBytes = 4096;
    a.TouchDeviceIds = {"0eef:0001", "222a:0001"};
    a.PrinterDeviceIds = {"04b8:0202"};
    std::string h = InventoryHash(a);
    EXPECT_EQ(h.size(), 64u);
    // The digest is lower-case hexadecimal: 32 bytes written as 64 characters.
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(InventoryHash(a), h);

    DataStructures::HardwareInventory b = a;
    // The lists are hashed in the order given, without sorting, so the same two ids swapped count
    // as different hardware.
    std::swap(b.TouchDeviceIds[0], b.TouchDeviceIds[1]);
    EXPECT_NE(InventoryHash(b), h);

    // A value cannot slide from one field into its neighbour.
    DataStructures::HardwareInventory c, d;
    // Without a separator both inventories would join to the same "ab" around the disk fields.
    c.DiskModel = "ab";
    d.DiskModel = "a";
    d.DiskSerial = "b";
    EXPECT_NE(InventoryHash(c), InventoryHash(d));
}

TEST(Inventory, FromTheRoot) {
    FakeRoot root;
    // The second processor block says "other" to show that the first model name is kept, and the
    // BIOS version carries blanks that must be trimmed.
    root.File("proc/cpuinfo",
              "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Celeron(R) "
              "J4125 CPU @ 2.00GHz\n\nprocessor\t: 1\nmodel name\t: other\n")
        .File("sys/class/dmi/id/bios_version", " 1.07 \n")
        .File("proc/meminfo", "MemTotal: 4000 kB\nMemAvailable: 1000 kB\n")
        .BlockDevice("sda", "SSD", "S1")
        .File("proc/bus/input/devices",
              "I: Bus=0003 Vendor=0EEF Product=0001 Version=0100\nN: Name=\"eGalax Touch\"\n"
              "H: Handlers=mouse0 event2\n")
        .USBDevice("1-1", {.vendor = "04b8", .product = "0202", .interfaces = {{.cls = "07"}}})
        .DRMConnector("card0-HDMI-A-1", {.id = "77", .edid = std::string("\x00\xff", 2)});
    Reader r(FakeOptions(root));
    auto inv = r.Inventory();
    EXPECT_EQ(inv.CPUModel, "Intel(R) Celeron(R) J4125 CPU @ 2.00GHz");
    // The blanks around " 1.07 " would otherwise become part of the hash.
    EXPECT_EQ(inv.BIOSVersion, "1.07");
    // 4000 kB times 1024.
    EXPECT_EQ(inv.RAMBytes, 4096000u);
    EXPECT_EQ(inv.DiskModel, "SSD");
    // The upper-case vendor 0EEF in the input listing comes back in lower case in the id below.
    EXPECT_EQ(inv.DiskSerial, "S1");
    EXPECT_EQ(inv.TouchDeviceIds, std::vector<std::string>{"0eef:0001"});
    EXPECT_EQ(inv.PrinterDeviceIds, std::vector<std::string>{"04b8:0202"});
    // The EDID bytes 0x00 and 0xff as hexadecimal; the fixture gives the length 2 because the
    // first byte would end a C string.
    EXPECT_EQ(inv.DisplayEDID, "00ff");
    // The same hardware read twice hashes the same.
    EXPECT_EQ(InventoryHash(inv), InventoryHash(r.Inventory()));

    // A root without files gives the same hash as a default inventory, so missing sources leave
    // their fields empty or zero and nothing else.
    FakeRoot empty;
    auto none = Reader(FakeOptions(empty)).Inventory();
    EXPECT_TRUE(none.TouchDeviceIds.empty());
    EXPECT_TRUE(none.PrinterDeviceIds.empty());
    EXPECT_EQ(InventoryHash(none), InventoryHash({}));
    // The eight fields joined by NUL bytes, RAM as "0": hashlib.sha256(b"\0\0" b"0" b"\0" * 5).
    EXPECT_EQ(InventoryHash({}),
              "660b318c4ba1068a129c9305461ae64791e23df4038e0f3f8c28dfe2aebca1c5");
}

TEST(PowerMenuReport, ProgramOutcomes) {
    const std::string kProg = "usr/lib/kestova/power-diagnostics";
    {
        // The program is absent here, so the stat error ends up in the text.
        FakeRoot root;
        FakeRunner run;
        std::string got = Reader(FakeOptions(root, run)).PowerMenuReport(Context::Background());
        EXPECT_EQ(got, "no /usr/lib/kestova/power-diagnostics on this terminal: stat " +
                           root.Abs(kProg) +
                           ": no such file or directory\n(the base package kestova-pos-base on "
                           "this terminal is older than the release that brought this program)\n");
        // The missing file is noticed before a process is started.
        EXPECT_TRUE(run.Calls().empty());
    }
    struct Case {
        const char* name;
        int exitStatus;
        std::string out, want;
    } cases[] = {
        {"success", 0, "menu: ok\n", "menu: ok\n"},
        {"failure with output", 3, "partial\n", "partial\n"},
        {"silent failure", 3, "", "/usr/lib/kestova/power-diagnostics: exit status 3\n"},
    };
    // Exit status 3 appears twice: with output the output is returned alone, without output the
    // status is reported.
    for (const Case& c : cases) {
        FakeRoot root;
        root.File(kProg, "#!/bin/sh\n", 0755);
        FakeRunner run;
        if (c.exitStatus == 0)
            run.On(root.Abs(kProg), c.out);
        else
            run.Fails(root.Abs(kProg), c.exitStatus, c.out);
        EXPECT_EQ(Reader(FakeOptions(root, run)).PowerMenuReport(Context::Background()), c.want)
            << c.name;
    }
}

}  // namespace
}  // namespace Hardware
