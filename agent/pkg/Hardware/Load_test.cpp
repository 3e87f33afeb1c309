#include <gtest/gtest.h>

#include "agent/pkg/Hardware/TestUtil_test.h"

namespace Hardware {
namespace {

using testing::FakeOptions;
using testing::FakeRoot;

TEST(Uptime, ParsesAndTruncates) {
    struct Case {
        const char* file;
        int64_t want;
    } cases[] = {
        {"12345.99 54321.00\n", 12345},
        {"0.50 1.00\n", 0},
        {"garbage 1\n", 0},
        {"1e300 0\n", 0},  // damaged: does not fit, never undefined
        {"", 0},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        root.File("proc/uptime", c.file);
        EXPECT_EQ(Reader(FakeOptions(root)).UptimeSeconds(), c.want) << c.file;
    }
}

TEST(LoadAverage, FirstField) {
    FakeRoot root;
    EXPECT_EQ(Reader(FakeOptions(root)).LoadAverage1m(), 0);
    root.File("proc/loadavg", "0.42 0.30 0.10 1/123 4567\n");
    EXPECT_DOUBLE_EQ(Reader(FakeOptions(root)).LoadAverage1m(), 0.42);
    root.File("proc/loadavg", "x 0.30\n");
    EXPECT_EQ(Reader(FakeOptions(root)).LoadAverage1m(), 0);
}

TEST(Memory, TotalAndUsed) {
    struct Case {
        const char* file;
        uint64_t total, used;
    } cases[] = {
        {"MemTotal:        8000 kB\nMemFree:  100 kB\nMemAvailable:    6000 kB\n", 8192000,
         2048000},
        {"MemTotal: 8000 kB\n", 8192000, 8192000},  // no MemAvailable: all used
        {"MemTotal: 8000 kB\nMemAvailable: 9000 kB\n", 8192000, 0},
        {"MemTotal: x kB\nMemTotal: 10 kB\nMemAvailable: 5 kB\n", 10240, 5120},
        {"MemTotal: 10 kB\nMemTotal: 20 kB\n", 20480, 20480},  // a later line wins
        {" MemTotal: 10 kB\n", 0, 0},                          // key taken unchanged
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        root.File("proc/meminfo", c.file);
        ByteUsage m = Reader(FakeOptions(root)).Memory();
        EXPECT_EQ(m.total, c.total) << c.file;
        EXPECT_EQ(m.used, c.used) << c.file;
    }
}

TEST(CPUPercent, OverTwoSamples) {
    FakeRoot root;
    Reader r(FakeOptions(root));
    EXPECT_EQ(r.CPUPercent(), 0) << "no proc/stat";

    // user nice system idle iowait irq softirq
    root.File("proc/stat", "cpu  100 0 100 700 100 0 0\ncpu0 1 2 3 4 5\n");
    EXPECT_EQ(r.CPUPercent(), 0) << "first sample";
    EXPECT_EQ(r.CPUPercent(), 0) << "counters did not advance";

    // 200 more jiffies of which 50 idle and iowait: 75 % busy.
    root.File("proc/stat", "cpu  200 0 150 720 130 0 0\n");
    EXPECT_DOUBLE_EQ(r.CPUPercent(), 75);

    // Counters that went backwards (a damaged file) answer 0 and restart.
    root.File("proc/stat", "cpu  10 0 10 10 10 0 0\n");
    EXPECT_EQ(r.CPUPercent(), 0);
    root.File("proc/stat", "cpu  20 0 10 10 10 0 0\n");
    EXPECT_DOUBLE_EQ(r.CPUPercent(), 100);

    // Idle counted as the fourth and fifth fields even when another is damaged.
    root.File("proc/stat", "cpu  20 x 10 20 10 0 0\n");
    EXPECT_DOUBLE_EQ(r.CPUPercent(), 0);

    // A file without the all-processors line leaves the sample as it was.
    root.File("proc/stat", "cpu0 1 2 3\n");
    EXPECT_EQ(r.CPUPercent(), 0);
    root.File("proc/stat", "cpu  30 0 10 20 10 0 0\n");
    EXPECT_DOUBLE_EQ(r.CPUPercent(), 100);
}

TEST(Temperature, HottestZone) {
    struct Case {
        std::vector<std::string> zones;
        double want;
    } cases[] = {
        {{"45000\n"}, 45}, {{"45\n"}, 45}, {{"45000\n", "61500\n", "garbage\n"}, 61.5},
        {{"-5000\n"}, 0},  {{""}, 0},      {{}, 0},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        root.Dir("sys/class/thermal");
        for (size_t i = 0; i < c.zones.size(); i++)
            root.File("sys/class/thermal/thermal_zone" + std::to_string(i) + "/temp", c.zones[i]);
        EXPECT_DOUBLE_EQ(Reader(FakeOptions(root)).Temperature(), c.want);
    }
}

}  // namespace
}  // namespace Hardware
