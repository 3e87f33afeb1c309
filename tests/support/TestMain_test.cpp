// Skipped tests are reported as skipped: by the test programs' main (exit 77,
// which CTest counts as a skip), by CTest for every registered test, and by
// the skip check that the test command runs on CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/Exec.h"
#include "base/Format.h"
#include "tests/support/Testing.h"

namespace {

// Cases for the runs below: they do something only in a child run that asks.
TEST(TestMainProbe, Skip) {
    if (getenv("KESTOVA_PROBE")) GTEST_SKIP() << "probe";
}
TEST(TestMainProbe, Fail) {
    if (getenv("KESTOVA_PROBE")) ADD_FAILURE() << "probe";
}

// Runs this same test program again with the probe cases switched on and answers its exit status.
// The filters passed below leave out the tests that call this, so a child starts no further child.
int runSelf(const std::string& filter) {
    Exec::Command cmd;
    cmd.argv = {"/proc/self/exe", "--gtest_filter=" + filter};
    // With GTEST_OUTPUT emptied the child writes no report, which could otherwise replace the
    // outer run's.
    cmd.env = {"KESTOVA_PROBE=1", "GTEST_OUTPUT="};
    cmd.timeout = 30 * kSecond;
    return Exec::Run(Context::Background(), cmd).exitCode;
}

TEST(TestMain, ExitStatusTellsSkippedFromPassedAndFailed) {
    EXPECT_EQ(runSelf("TestMainProbe.Skip"), 77);
    // A failure outweighs a skip: one of each gives 1, not 77.
    EXPECT_EQ(runSelf("TestMainProbe.Skip:TestMainProbe.Fail"), 1);
    EXPECT_EQ(runSelf("TestMain.NoSuchTest"), 0);
}

TEST(TestMain, EveryRegisteredTestCountsExit77AsASkip) {
    Exec::Command cmd;
    // Prints a line such as "name 77" for each registered test. A test without the property prints
    // "None" and so fails the suffix check below.
    cmd.argv = {"sh", "-c",
                "ctest --show-only=json-v1 | python3 -c '\n"
                "import json, sys\n"
                "for t in json.load(sys.stdin)[\"tests\"]:\n"
                "    props = {p[\"name\"]: p[\"value\"] for p in t.get(\"properties\", [])}\n"
                "    print(t[\"name\"], props.get(\"SKIP_RETURN_CODE\"))\n"
                "'"};
    cmd.dir = getenv("KESTOVA_BINARY_DIR");
    auto out = Exec::Run(Context::Background(), cmd);
    ASSERT_EQ(out.exitCode, 0) << out.err;
    auto lines = Split(TrimSpace(out.out), "\n");
    // The loop below would pass on a nearly empty listing, so the count is checked first.
    EXPECT_GT(lines.size(), 10u);
    for (const auto& line : lines) EXPECT_TRUE(line.ends_with(" 77")) << line;
}

TEST(TestMain, SkipCheckFailsOnCIForTestsThatMustRun) {
    TestSupport::TempDir dir("kestova-skips");
    // Writes a minimal GoogleTest JSON report of one suite with one test. The stream is a
    // temporary, closed at the end of the statement, so the report is complete before the script
    // reads it.
    auto result = [&](const std::string& program, const std::string& suite, const std::string& test,
                      const std::string& result) {
        std::ofstream(dir.Join(program + ".json"))
            << R"({"testsuites": [{"name": ")" << suite << R"(", "testsuite": [{"name": ")" << test
            << R"(", "result": ")" << result << R"("}]}]})";
    };
    auto check = [&](bool ci) {
        Exec::Command cmd;
        cmd.argv = {"python3", std::string(getenv("KESTOVA_SOURCE_DIR")) + "/scripts/check-skips",
                    dir.Path()};
        cmd.env = {ci ? "CI=true" : "CI="};
        return Exec::Run(Context::Background(), cmd);
    };
    // A skip that CI accepts beside a completed test: the check passes.
    result("base_test", "Fsync", "DirWithoutFlushSupportCountsAsFlushed", "SKIPPED");
    result("udev_test", "UdevRender", "RuleTextByteForByte", "COMPLETED");
    EXPECT_EQ(check(true).exitCode, 0) << check(true).err;

    // The two earlier reports stay in the directory, so this added skip alone turns the result
    // from 0 to 1.
    result("udevadm_test", "UdevadmTest", "RuleKeyedOnTheUSBIdMatchesItsParent", "SKIPPED");
    auto ci = check(true);
    EXPECT_EQ(ci.exitCode, 1);
    EXPECT_NE(ci.err.find("NOT ALLOWED ON CI: udevadm_test UdevadmTest."
                          "RuleKeyedOnTheUSBIdMatchesItsParent"),
              std::string::npos)
        << ci.err;
    // The same reports pass outside CI, but the skip is still named on standard error.
    auto local = check(false);
    EXPECT_EQ(local.exitCode, 0);
    EXPECT_NE(local.err.find("skipped: udevadm_test"), std::string::npos) << local.err;
}

}  // namespace
