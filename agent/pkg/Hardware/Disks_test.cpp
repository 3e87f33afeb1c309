/*
 * Each test fills a fake root with block devices or eMMC files, scripts the answers of smartctl
 * and lsblk in a fake runner, and checks what a Reader makes of them. Most cases sit in tables,
 * with a fresh root for each row so that nothing carries over. The recorded calls also prove which
 * commands ran and under what limits. Disk usage is the exception: it queries the real file system
 * under the fake root, so only relations between the numbers can be checked.
 */
#include <gtest/gtest.h>

#include "agent/pkg/Hardware/TestUtil_test.h"

namespace Hardware {
namespace {

using testing::FakeOptions;
using testing::FakeRoot;
using testing::FakeRunner;

// Attribute 196 also speaks of reallocation, but its name lacks "reallocated_sector". Only the 12
// of attribute 5 may be reported.
const char* kSmartPassed = R"({
  "smart_status": {"passed": true},
  "ata_smart_attributes": {"table": [
    {"id": 1, "name": "Raw_Read_Error_Rate", "raw": {"value": 9}},
    {"id": 5, "name": "Reallocated_Sector_Ct", "raw": {"value": 12}},
    {"id": 196, "name": "Reallocated_Event_Count", "raw": {"value": 3}}
  ]}
})";

TEST(SMART, HealthAndReallocatedSectors) {
    // An empty health means that no verdict was given or the output was unusable. Status 24 sets
    // two bits of smartctl's mask, and the JSON that comes with it must still be read.
    struct Case {
        const char* name;
        std::string out;
        int exitStatus;  // 0 = success, -1 = missing tool
        std::string health;
        int64_t reallocated;
    } cases[] = {
        {"passed", kSmartPassed, 0, "PASSED", 12},
        {"exit status with JSON", R"({"smart_status":{"passed":false}})", 24, "FAILED", 0},
        {"by name",
         R"({"ata_smart_attributes":{"table":[{"id":7,"name":"x_reallocated_sector_x","raw":{"value":4}},{"id":5,"raw":{"value":8}}]}})",
         0, "", 4},
        {"no status", R"({"ata_smart_attributes":{"table":[]}})", 0, "", 0},
        {"passed missing", R"({"smart_status":{}})", 0, "FAILED", 0},
        {"wrong type", R"({"smart_status":{"passed":"yes"}})", 0, "", 0},
        {"not JSON", "smartctl: open failed", 2, "", 0},
        {"failed silently", "", 2, "", 0},
        {"missing tool", "", -1, "", 0},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        // dm-0 and loop0 must be passed over, or the command would name another device than
        // /dev/sda and find no scripted answer.
        root.BlockDevice("loop0").BlockDevice("dm-0").BlockDevice("sda").BlockDevice("sr0");
        FakeRunner run;
        // With -1 neither line applies, so the runner knows no such command.
        if (c.exitStatus == 0) run.On("smartctl -j -H -A /dev/sda", c.out);
        if (c.exitStatus > 0) run.Fails("smartctl -j -H -A /dev/sda", c.exitStatus, c.out);
        SMARTReading s = Reader(FakeOptions(root, run)).SMART(Context::Background());
        EXPECT_EQ(s.health, c.health) << c.name;
        EXPECT_EQ(s.reallocatedSectors, c.reallocated) << c.name;
    }
}

TEST(SMART, NoDiskRunsNothing) {
    FakeRoot root;
    // None of these names is acceptable to rootDiskNode(), so SMART() has to return before it
    // starts a process.
    root.BlockDevice("loop0").BlockDevice("ram0").BlockDevice("dm-0");
    FakeRunner run;
    SMARTReading s = Reader(FakeOptions(root, run)).SMART(Context::Background());
    EXPECT_EQ(s.health, "");
    EXPECT_TRUE(run.Calls().empty());
}

TEST(SMART, RunsWithLimitAndCLocale) {
    FakeRoot root;
    root.BlockDevice("vda");
    FakeRunner run;
    run.On("smartctl -j -H -A /dev/vda", kSmartPassed);
    Reader(FakeOptions(root, run)).SMART(Context::Background());
    auto calls = run.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, kSecond * 10);
    // The C locale keeps the tool's output independent of the system's language. Stderr stays out
    // of the output, where it would break the JSON.
    EXPECT_EQ(calls[0].env, (std::vector<std::string>{"LC_ALL=C", "LANG=C"}));
    EXPECT_FALSE(calls[0].mergeOutput);
    EXPECT_FALSE(calls[0].captureStderr);
}

TEST(DiskWear, EMMCLifeTime) {
    // Each string becomes the life_time file of its own card, and the highest word over all of
    // them counts. In the third row the words are 1, 1, 3 and 0, which gives 3 * 10 = 30. 0x0B is
    // 11, beyond the ten steps, and is held at 100.
    struct Case {
        std::vector<std::string> files;
        int64_t want;
    } cases[] = {
        {{"0x01 0x02\n"}, 20},
        {{"0x0B 0x01\n"}, 100},
        {{"0x01 0x01\n", "0x03 0x00\n"}, 30},
        {{"0x00 0x00\n"}, 0},
        {{"zz 0x02\n"}, 20},
        {{"0X0A\n"}, 100},  // ten steps of 10 %
        {{}, 0},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        // The reader's pattern has two directory levels below mmc_host, so the first file lands in
        // mmc0/mmc0:0001.
        for (size_t i = 0; i < c.files.size(); i++)
            root.File("sys/class/mmc_host/mmc" + std::to_string(i) + "/mmc" + std::to_string(i) +
                          ":0001/life_time",
                      c.files[i]);
        EXPECT_EQ(Reader(FakeOptions(root)).DiskWearPercent(), c.want);
    }
}

TEST(DiskUsage, RootFileSystem) {
    FakeRoot root;
    ByteUsage u = Reader(FakeOptions(root)).DiskUsage();
    EXPECT_GT(u.total, 0u);
    EXPECT_LE(u.used, u.total);

    Reader::Options o = FakeOptions(root);
    // statvfs fails on a path that does not exist, and the result must be zeros and not leftovers.
    o.root = root.Abs("no/such/dir");
    u = Reader(o).DiskUsage();
    EXPECT_EQ(u.total, 0u);
    EXPECT_EQ(u.used, 0u);
}

TEST(RootDisk, ModelAndSerialRules) {
    struct Case {
        const char* name;
        // A row creates the files and scripts the commands it needs. Where lsblk is not scripted
        // it yields no model, and the next source is asked.
        std::function<void(FakeRoot&, FakeRunner&)> setup;
        std::string model, serial;
    } cases[] = {
        {"dm-0 first, then sda",
         [](FakeRoot& r, FakeRunner&) {
             // dm-0 drops out because it has neither model nor serial. loop0 has a model and is
             // passed over by its name alone.
             r.BlockDevice("dm-0")
                 .BlockDevice("loop0", "Loop")
                 .BlockDevice("sda", "SSD 860", "S3Z1");
         },
         "SSD 860", "S3Z1"},
        {"dm-0 answers when it has a model",
         [](FakeRoot& r, FakeRunner&) {
             // rootDiskNode() would skip this mapper device, but for the model and serial it is
             // allowed to answer.
             r.BlockDevice("dm-0", "Mapper").BlockDevice("sda", "SSD 860");
         },
         "Mapper", ""},
        {"serial alone counts",
         [](FakeRoot& r, FakeRunner&) { r.BlockDevice("mmcblk0", "", "0x1234abcd"); }, "",
         "0x1234abcd"},
        {"lsblk model",
         [](FakeRoot& r, FakeRunner& run) {
             // The two values come from different sources: the model from lsblk, with its padding
             // trimmed, and the serial from sysfs.
             r.BlockDevice("nvme0n1", "", "NV1");
             run.On("lsblk -ndo MODEL /dev/nvme0n1", "  Fast NVMe  \n");
         },
         "Fast NVMe", "NV1"},
        {"vendor when lsblk fails",
         [](FakeRoot& r, FakeRunner& run) {
             // The failed run still prints "junk", which must not end up as the model.
             r.BlockDevice("sdb").File("sys/block/sdb/device/vendor", "ATA     \n");
             run.Fails("lsblk -ndo MODEL /dev/sdb", 1, "junk");
         },
         "ATA", ""},
        {"driver when the vendor is a hex id",
         [](FakeRoot& r, FakeRunner&) {
             // "0x0015" is refused as a vendor name, so the last part of the driver link is used.
             r.BlockDevice("mmcblk0")
                 .File("sys/block/mmcblk0/device/vendor", "0x0015\n")
                 .Dir("sys/bus/mmc/drivers/mmcblk")
                 .Link("sys/block/mmcblk0/device/driver", "../../../bus/mmc/drivers/mmcblk");
         },
         "mmcblk", ""},
        {"nothing", [](FakeRoot& r, FakeRunner&) { r.BlockDevice("sr0", "DVD"); }, "", ""},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        FakeRunner run;
        c.setup(root, run);
        // The rules of rootDisk() are observed through the inventory that carries its result.
        auto inv = Reader(FakeOptions(root, run)).Inventory();
        EXPECT_EQ(inv.DiskModel, c.model) << c.name;
        EXPECT_EQ(inv.DiskSerial, c.serial) << c.name;
    }
}

TEST(RootDisk, LsblkHasItsOwnLimit) {
    FakeRoot root;
    root.BlockDevice("sda");
    FakeRunner run;
    // sda has no model file, which is what makes the reader ask lsblk. Its limit is half the ten
    // seconds that smartctl gets.
    run.On("lsblk -ndo MODEL /dev/sda", "Disk\n");
    Reader(FakeOptions(root, run)).Inventory();
    auto calls = run.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, kSecond * 5);
}

}  // namespace
}  // namespace Hardware
