// The reader against this machine's own /proc and /sys, and the real runner.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/pkg/Hardware/TestUtil_test.h"
#include "tests/support/Testing.h"

namespace Hardware {
namespace {

using TestSupport::ReadFile;

TEST(RealSystem, PlausibleValues) {
    Reader r;
    std::string boot = ReadFile("/proc/sys/kernel/random/boot_id");
    ASSERT_FALSE(boot.empty());
    // The kernel ends the id with a newline that BootId() drops, hence the newline added back
    // before comparing.
    EXPECT_EQ(r.BootId() + "\n", boot);

    uint64_t memTotalKB = 0;
    std::istringstream mi(ReadFile("/proc/meminfo"));
    // Reads word by word, so the number directly after the "MemTotal:" label is the next
    // extraction.
    for (std::string key; mi >> key;) {
        if (key == "MemTotal:") {
            mi >> memTotalKB;
            break;
        }
    }
    ASSERT_GT(memTotalKB, 0u);
    ByteUsage m = r.Memory();
    // The kernel reports kB and the reader bytes: 2048 in the file must come back as 2097152.
    EXPECT_EQ(m.total, memTotalKB * 1024);
    EXPECT_LE(m.used, m.total);
    EXPECT_EQ(r.Inventory().RAMBytes, memTotalKB * 1024);

    EXPECT_GT(r.UptimeSeconds(), 0);
    EXPECT_GE(r.LoadAverage1m(), 0);
    // A fresh reader has no earlier sample to subtract, so the first call must give exactly 0; the
    // second measures the short span since.
    EXPECT_EQ(r.CPUPercent(), 0);
    double cpu = r.CPUPercent();
    EXPECT_GE(cpu, 0);
    EXPECT_LE(cpu, 100);
    ByteUsage d = r.DiskUsage();
    EXPECT_GT(d.total, 0u);
    EXPECT_LE(d.used, d.total);
    EXPECT_FALSE(r.KernelVersion().empty());
    // Two separate reads of unchanged hardware must hash alike.
    EXPECT_EQ(InventoryHash(r.Inventory()), InventoryHash(r.Inventory()));
}

TEST(RealSystem, InterfacesAndResolver) {
    bool sawLoopback = false;
    for (const OSInterface& i : SystemInterfaces()) {
        if (i.name != "lo") continue;
        sawLoopback = true;
        EXPECT_TRUE(i.loopback);
        // The kernel gives loopback an all-zero link address, which SystemInterfaces leaves out.
        EXPECT_TRUE(i.hardwareAddr.empty());
    }
    EXPECT_TRUE(sawLoopback);
    Reader r;
    EXPECT_EQ(r.InterfaceAddresses("lo").ipv4, "127.0.0.1");
    EXPECT_EQ(r.InterfaceAddresses("no-such-if0").mac, "");

    // Through /etc/hosts: no network needed.
    auto addrs = r.ResolveHost(Context::Background(), "localhost");
    ASSERT_TRUE(addrs) << addrs.error().Text();
    EXPECT_FALSE(addrs->empty());
}

// The real runner: C locale added, standard output only.
TEST(RealSystem, RunnerSettings) {
    TestSupport::FakeRoot root;
    // The script writes to both streams, so the exact match below also proves that standard error
    // is dropped.
    root.File("usr/lib/kestova/power-diagnostics",
              "#!/bin/sh\necho \"LC_ALL=$LC_ALL LANG=$LANG\"\necho noise >&2\n", 0755);
    Reader::Options o;
    o.root = root.Path();
    EXPECT_EQ(Reader(std::move(o)).PowerMenuReport(Context::Background()), "LC_ALL=C LANG=C\n");

    root.File("usr/lib/kestova/power-diagnostics", "#!/bin/sh\necho oops >&2\nexit 4\n", 0755);
    // The options were moved from above, so they are reset to defaults before the root is set
    // again.
    o = {};
    o.root = root.Path();
    // A failing tool yields a line with its path, without the test root, and its exit status.
    EXPECT_EQ(Reader(std::move(o)).PowerMenuReport(Context::Background()),
              "/usr/lib/kestova/power-diagnostics: exit status 4\n");
}

}  // namespace
}  // namespace Hardware
