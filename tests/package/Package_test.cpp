// The Debian package as scripts/package builds it from this build, read back
// with dpkg-deb, man and dpkg-parsechangelog, and judged by lintian.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "base/Exec.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/Testing.h"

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
    EXPECT_EQ(files["./usr/share/man/man8/kestova-pos-agent.8.gz"], "-rw-r--r-- root/root")
        << listing.out;
    EXPECT_EQ(files["./usr/share/doc/kestova-pos-agent/changelog.gz"], "-rw-r--r-- root/root")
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

// The changelog is the one of the sources, and its newest entry is the
// package's version; the manual page renders without a warning and names
// every variable the configuration reads, as the settings page does.
TEST_F(PackageTest, CarriesTheChangelogAndAManualPageOfEverySetting) {
    const std::string source = getenv("KESTOVA_SOURCE_DIR");
    TestSupport::TempDir tree("kestova-package-docs");
    auto x = run({"dpkg-deb", "-x", *deb_, tree.Path()});
    ASSERT_EQ(x.exitCode, 0) << x.err;

    const std::string changelog = tree.Join("changelog");
    auto unpacked = run({"sh", "-c", "gzip -dc \"$0\" >\"$1\"",
                         tree.Join("usr/share/doc/kestova-pos-agent/changelog.gz"), changelog});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    auto carried = File::Read(changelog);
    ASSERT_TRUE(carried) << carried.error().Text();
    EXPECT_EQ(*carried, File::Read(source + "/packaging/changelog").value_or(""));
    auto logged = run({"dpkg-parsechangelog", "-l", changelog, "-S", "Version"});
    auto version = run({"dpkg-deb", "-f", *deb_, "Version"});
    ASSERT_EQ(logged.exitCode, 0) << logged.err;
    EXPECT_EQ(TrimSpace(logged.out), TrimSpace(version.out));

    const std::string page = tree.Join("usr/share/man/man8/kestova-pos-agent.8.gz");
    auto shown =
        run({"sh", "-c", "MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l \"$0\"", page});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    EXPECT_THAT(shown.out, HasSubstr("kestova-pos-agent - device agent"));

    auto roff = run({"sh", "-c", "gzip -dc \"$0\"", page});
    ASSERT_EQ(roff.exitCode, 0) << roff.err;
    auto settings = File::Read(source + "/doc/settings.md");
    ASSERT_TRUE(settings) << settings.error().Text();
    auto config = File::Read(source + "/agent/pkg/config/config.cpp");
    ASSERT_TRUE(config) << config.error().Text();
    // Every quoted upper-case name of the configuration's code is a variable.
    std::set<std::string> names;
    static const std::regex quoted("\"([A-Z][A-Z0-9_]+)\"");
    for (std::sregex_iterator it(config->begin(), config->end(), quoted), end; it != end; ++it)
        names.insert((*it)[1]);
    ASSERT_GE(names.size(), 18u);
    for (const auto& name : names) {
        EXPECT_NE(roff.out.find("\n.B " + name + "\n"), std::string::npos)
            << "the manual page has no entry of " << name;
        EXPECT_NE(settings->find("| `" + name + "` |"), std::string::npos)
            << "doc/settings.md has no row of " << name;
    }
}

TEST_F(PackageTest, Lintian) {
    if (run({"sh", "-c", "command -v lintian"}).exitCode != 0)
        GTEST_SKIP() << "lintian is not installed";
    auto l = run({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", *deb_});
    EXPECT_EQ(l.exitCode, 0) << l.out << l.err;
}

}  // namespace
