// The Debian package as scripts/package builds it from this build, read back
// with dpkg-deb and judged by lintian.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/Exec.h"
#include "base/Format.h"
#include "tests/support/TempDir.h"

namespace {

using ::testing::HasSubstr;

Exec::Output run(std::vector<std::string> argv) {
    Exec::Command cmd;
    cmd.argv = std::move(argv);
    cmd.timeout = 600 * kSecond;
    return Exec::Run(Context::Background(), cmd);
}

class PackageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        out_ = new TestSupport::TempDir("kestova-package");
        auto built = run({std::string(getenv("KESTOVA_SOURCE_DIR")) + "/scripts/package",
                          getenv("KESTOVA_BINARY_DIR"), out_->Path()});
        ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
        deb_ = new std::string(TrimSpace(built.out));
    }
    static void TearDownTestSuite() {
        delete deb_;
        delete out_;
    }
    void SetUp() override { ASSERT_NE(deb_, nullptr); }

    static TestSupport::TempDir* out_;
    static std::string* deb_;
};
TestSupport::TempDir* PackageTest::out_ = nullptr;
std::string* PackageTest::deb_ = nullptr;

TEST_F(PackageTest, HoldsTheAgentTheUnitAndTheBackendWithTheirModes) {
    auto listing = run({"dpkg-deb", "-c", *deb_});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    // Mode, owner and path of each file that matters; the spooler runs a
    // backend as root only when it is 0700 (or 0500) and root's.
    std::map<std::string, std::string> files;
    for (const auto& line : Split(listing.out, "\n")) {
        auto f = Fields(line);
        if (f.size() >= 6) files[f.back()] = f[0] + " " + f[1];
    }
    EXPECT_EQ(files["./usr/sbin/kestova-pos-agent"], "-rwxr-xr-x root/root") << listing.out;
    EXPECT_EQ(files["./usr/lib/cups/backend/kestova-usb"], "-rwx------ root/root") << listing.out;
    EXPECT_EQ(files["./lib/systemd/system/kestova-pos-agent.service"], "-rw-r--r-- root/root")
        << listing.out;

    auto info = run({"dpkg-deb", "-f", *deb_, "Package", "Architecture", "Depends"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("Package: kestova-pos-agent\n"));
    EXPECT_THAT(info.out, HasSubstr("Depends: "));
    EXPECT_THAT(info.out, HasSubstr("libc6"));
    // Opened at their first use, so no NEEDED entry names them.
    EXPECT_THAT(info.out, HasSubstr("libcurl4 (>= "));
    EXPECT_THAT(info.out, HasSubstr("libarchive13 (>= "));
}

TEST_F(PackageTest, UnitStopsTheAgentWithSIGINTAndRestartsItOnFailure) {
    TestSupport::TempDir tree("kestova-package-tree");
    auto x = run({"dpkg-deb", "-x", *deb_, tree.Path()});
    ASSERT_EQ(x.exitCode, 0) << x.err;
    auto unit = run({"cat", tree.Join("lib/systemd/system/kestova-pos-agent.service")});
    ASSERT_EQ(unit.exitCode, 0) << unit.err;
    std::vector<std::string> lines = Split(unit.out, "\n");
    for (const char* want :
         {"Type=notify", "ExecStart=/usr/sbin/kestova-pos-agent", "KillSignal=SIGINT",
          "Restart=on-failure", "EnvironmentFile=-/etc/default/kestova-pos-agent",
          "WantedBy=multi-user.target"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    // The packaged programs are the ones of this build.
    auto version = run({tree.Join("usr/sbin/kestova-pos-agent"), "-version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_FALSE(TrimSpace(version.out).empty());
}

TEST_F(PackageTest, Lintian) {
    if (run({"sh", "-c", "command -v lintian"}).exitCode != 0)
        GTEST_SKIP() << "lintian is not installed";
    auto l = run({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", *deb_});
    EXPECT_EQ(l.exitCode, 0) << l.out << l.err;
}

}  // namespace
