// The Debian package as scripts/package builds it from this build, read back
// with dpkg-deb, man and dpkg-parsechangelog, judged by lintian, and installed
// with dpkg under scripts/sandbox, where systemd-analyze verifies its unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

// The variables the configuration's code reads: every quoted upper-case name.
std::set<std::string> configurationNames(const std::string& source) {
    auto config = File::Read(source + "/agent/pkg/config/config.cpp");
    EXPECT_TRUE(config) << config.error().Text();
    std::set<std::string> names;
    static const std::regex quoted("\"([A-Z][A-Z0-9_]+)\"");
    for (std::sregex_iterator it(config->begin(), config->end(), quoted), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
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
    EXPECT_EQ(files["./etc/default/kestova-pos-agent"], "-rw-r--r-- root/root") << listing.out;
    // dpkg keeps an administrator's settings over upgrades only for a conffile.
    auto conffiles = run({"dpkg-deb", "--info", *deb_, "conffiles"});
    ASSERT_EQ(conffiles.exitCode, 0) << conffiles.err;
    EXPECT_EQ(conffiles.out, "/etc/default/kestova-pos-agent\n");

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
    const std::set<std::string> names = configurationNames(source);
    ASSERT_GE(names.size(), 18u);
    for (const auto& name : names) {
        EXPECT_NE(roff.out.find("\n.B " + name + "\n"), std::string::npos)
            << "the manual page has no entry of " << name;
        EXPECT_NE(settings->find("| `" + name + "` |"), std::string::npos)
            << "doc/settings.md has no row of " << name;
    }
}

// The settings file names every variable of the settings page, commented with
// the page's default ("none" or "unset" for a variable without one), and sets
// nothing: installed as it is, the agent runs on the defaults.
TEST_F(PackageTest, TheSettingsFileNamesEverySettingCommentedWithItsDefault) {
    const std::string source = getenv("KESTOVA_SOURCE_DIR");
    TestSupport::TempDir tree("kestova-package-settings");
    auto x = run({"dpkg-deb", "-x", *deb_, tree.Path()});
    ASSERT_EQ(x.exitCode, 0) << x.err;
    auto file = File::Read(tree.Join("etc/default/kestova-pos-agent"));
    ASSERT_TRUE(file) << file.error().Text();
    std::set<std::string> lines;
    for (const auto& line : Split(*file, "\n")) {
        lines.insert(line);
        EXPECT_TRUE(line.empty() || line.starts_with("#")) << "sets a variable: " << line;
    }

    auto settings = File::Read(source + "/doc/settings.md");
    ASSERT_TRUE(settings) << settings.error().Text();
    // "| `NAME` | default | ..." rows; a default is a `value`, a number, or words.
    static const std::regex row("^\\| `([A-Z][A-Z0-9_]+)` \\| ([^|]*?) *\\|");
    static const std::regex quotedDefault("^`([^`]*)`$"), number("^[0-9]+$");
    std::set<std::string> documented;
    for (const auto& line : Split(*settings, "\n")) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        const std::string name = m[1], cell = TrimSpace(std::string(m[2]));
        std::smatch d;
        std::string value;
        if (std::regex_match(cell, d, quotedDefault))
            value = d[1];
        else if (std::regex_match(cell, number))
            value = cell;
        documented.insert(name);
        EXPECT_TRUE(lines.contains("#" + name + "=" + value))
            << "the settings file has no line \"#" << name << "=" << value << "\"";
    }
    ASSERT_GE(documented.size(), 18u);
    for (const auto& name : configurationNames(source))
        EXPECT_TRUE(documented.contains(name)) << "doc/settings.md has no row of " << name;
}

// Installed with dpkg where nothing reaches the machine: the unit verifies with
// its program and manual page in place, and the settings as installed (no
// SERVER_ADDR) end the agent with the one status the unit does not restart,
// while status 1 (a failed start) is still restarted. Removing keeps the
// settings file and the agent's state, purging removes them.
TEST_F(PackageTest, InstalledByDpkgItsUnitVerifiesAndAnUnconfiguredAgentStaysStopped) {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox mounts, which needs root";
    if (run({"sh", "-c", "command -v systemd-analyze"}).exitCode != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    TestSupport::TempDir keep("kestova-package-install");
    const std::string script = R"(set -eu
deb=$1 out=$2
# The machine's service manager, if any, must not hear of this installation.
mkdir -p /run/systemd
mount -t tmpfs kestova-package-test /run/systemd
dpkg -i "$deb" >"$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; exit 1; }
# What a terminal's agent keeps: its key, its token, the login secret.
state=/var/lib/kestova-agent
mkdir -p -m 0700 "$state/backups"
echo key >"$state/device.key"
echo '{"totp_secret":"JBSWY3DPEHPK3PXP"}' >"$state/config.json"
dpkg-query -W -f='${Status}\n${Conffiles}\n' kestova-pos-agent >"$out/query"
unit=/lib/systemd/system/kestova-pos-agent.service
systemd-analyze verify "$unit" >"$out/verify" 2>&1 && echo 0 >"$out/verify.rc" || echo $? >"$out/verify.rc"
cp "$unit" "$out/unit"
# As the unit starts it: the settings file's variables and nothing else.
env -i sh -c 'set -a; . /etc/default/kestova-pos-agent; exec /usr/sbin/kestova-pos-agent' \
    2>"$out/agent.err" && echo 0 >"$out/agent.rc" || echo $? >"$out/agent.rc"
dpkg -r kestova-pos-agent >>"$out/dpkg.log" 2>&1
test -f /etc/default/kestova-pos-agent && echo kept >"$out/removed" || echo gone >"$out/removed"
test -f "$state/device.key" && echo kept >"$out/state-removed" || echo gone >"$out/state-removed"
dpkg -P kestova-pos-agent >>"$out/dpkg.log" 2>&1
test -e /etc/default/kestova-pos-agent && echo kept >"$out/purged" || echo gone >"$out/purged"
test -e "$state" && echo kept >"$out/state-purged" || echo gone >"$out/state-purged"
)";
    auto sandboxed = run({std::string(getenv("KESTOVA_SOURCE_DIR")) + "/scripts/sandbox", "--keep",
                          keep.Path(), "sh", "-c", script, "sh", *deb_, keep.Path()});
    ASSERT_EQ(sandboxed.exitCode, 0) << sandboxed.out << sandboxed.err;
    auto read = [&](const char* name) { return File::Read(keep.Join(name)).value_or(""); };

    EXPECT_THAT(read("query"), HasSubstr("install ok installed\n")) << read("dpkg.log");
    EXPECT_THAT(read("query"), HasSubstr(" /etc/default/kestova-pos-agent ")) << read("query");
    EXPECT_EQ(read("verify.rc"), "0\n") << read("verify");
    EXPECT_EQ(read("verify"), "");

    // The one record of the refusal, and the status it ends with.
    const std::string err = read("agent.err");
    const std::string refusal =
        " ERROR invalid configuration, refusing to boot error=\"SERVER_ADDR must be set\"\n";
    ASSERT_GE(err.size(), refusal.size()) << err;
    EXPECT_EQ(err.substr(err.size() - refusal.size()), refusal) << err;
    EXPECT_EQ(err.find(" ERROR "), err.rfind(" ERROR ")) << err;
    const std::string status = TrimSpace(read("agent.rc"));
    EXPECT_NE(status, "0");
    EXPECT_NE(status, "1");
    std::vector<std::string> unit = Split(read("unit"), "\n");
    auto has = [&](const std::string& line) {
        return std::find(unit.begin(), unit.end(), line) != unit.end();
    };
    EXPECT_TRUE(has("Restart=on-failure"));
    EXPECT_TRUE(has("RestartPreventExitStatus=" + status)) << "the agent ended with " << status;

    EXPECT_EQ(read("removed"), "kept\n") << read("dpkg.log");
    EXPECT_EQ(read("purged"), "gone\n") << read("dpkg.log");
    EXPECT_EQ(read("state-removed"), "kept\n") << read("dpkg.log");
    EXPECT_EQ(read("state-purged"), "gone\n") << "a purge keeps the device's credentials";
}

TEST_F(PackageTest, Lintian) {
    if (run({"sh", "-c", "command -v lintian"}).exitCode != 0)
        GTEST_SKIP() << "lintian is not installed";
    auto l = run({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", *deb_});
    EXPECT_EQ(l.exitCode, 0) << l.out << l.err;
}

}  // namespace
