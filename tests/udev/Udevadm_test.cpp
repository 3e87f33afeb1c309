// The rule as the installed udev reads it: each rendered rule is handed to
// `udevadm test` with a fake input device, in a private mount namespace where
// the rule is the only one and nothing reaches the machine's /dev, /run or
// rules directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/pkg/Udev/Udev.h"
#include "base/Exec.h"
#include "base/Format.h"
#include "tests/support/Testing.h"

namespace {

const std::string kMatrix = "1.250000 0.000000 -0.125000 0.000000 -1.000000 1.000000";

void put(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// The LIBINPUT_CALIBRATION_MATRIX that udev gives the device, or "" when the
// rule did not match; the whole output on failure.
std::pair<std::string, std::string> applied(const Udev::Device& keyedOn,
                                            const std::string& deviceName,
                                            const std::string& vendor = "",
                                            const std::string& product = "") {
    TestSupport::TempDir dir("kestova-udevadm");
    Udev::Writer w({.rulesPath = dir.Join("rules.d/99-kestova-calibration.rules")});
    if (Error e = w.Write(keyedOn, kMatrix, Time::FromCivilUTC(2026, 1, 2, 3, 4, 5, 0)))
        return {"", "write: " + e.Text()};
    std::filesystem::copy_file(w.Path(), dir.Join("rule"));
    put(dir.Join("name"), deviceName + "\n");
    if (!vendor.empty()) {
        put(dir.Join("idVendor"), vendor + "\n");
        put(dir.Join("idProduct"), product + "\n");
    }
    Exec::Command cmd;
    cmd.argv = {"unshare", "-m", "--", "sh", KESTOVA_UDEVADM_SCRIPT, dir.Path()};
    cmd.timeout = 60 * kSecond;
    Exec::Output out = Exec::Run(Context::Background(), cmd);
    if (out.error) return {"", out.error.Text() + "\n" + out.out + out.err};
    for (const auto& line : Split(out.out, "\n"))
        if (line.starts_with("LIBINPUT_CALIBRATION_MATRIX="))
            return {line.substr(std::string("LIBINPUT_CALIBRATION_MATRIX=").size()), ""};
    return {"", out.out + out.err};
}

class UdevadmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting in a namespace needs root";
        Exec::Command probe;
        probe.argv = {"unshare", "-m", "--", "udevadm", "--version"};
        Exec::Output out = Exec::Run(Context::Background(), probe);
        if (out.error) GTEST_SKIP() << "no mount namespaces or no udevadm: " << out.err;
    }
};

TEST_F(UdevadmTest, RuleKeyedOnTheNameMatchesExactlyThatName) {
    struct Case {
        const char* label;
        std::string name;
    } cases[] = {
        {"plain", "eGalax Touch"},
        {"double quotes", "Panel \"A\" 10.1"},
        {"backslash", "Panel \\ A"},
        {"backslash and quote", "Panel \"A\\B\""},
        {"ending in a backslash", "Touch\\"},
        {"two backslashes", "a\\\\b"},
        {"UTF-8",
         "\xC3\x89"
         "cran tactile"},
    };
    for (const auto& c : cases) {
        auto [value, output] = applied({"", "", c.name, "/dev/input/event7"}, c.name);
        EXPECT_EQ(value, kMatrix) << c.label << ": " << output;
    }
    // A near name is not matched: the rule compares the whole value.
    struct Miss {
        std::string ruleName, deviceName;
    } misses[] = {{"Touch\\", "Touch"}, {"a\\\\b", "a\\b"}, {"Panel \"A\"", "Panel A"}};
    for (const auto& m : misses) {
        auto [value, output] = applied({"", "", m.ruleName, ""}, m.deviceName);
        EXPECT_EQ(value, "") << m.ruleName << " matched " << m.deviceName;
    }
}

TEST_F(UdevadmTest, RuleKeyedOnTheUSBIdMatchesItsParent) {
    auto [value, output] = applied({"0EEF", "C000", "Touch\\", ""}, "Other", "0eef", "c000");
    EXPECT_EQ(value, kMatrix) << output;
    auto [other, out2] = applied({"0eef", "c001", "Touch", ""}, "Touch", "0eef", "c000");
    EXPECT_EQ(other, "") << out2;
}

}  // namespace
