#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/pkg/Apt/Apt.h"
#include "base/Exec.h"
#include "base/Fsync.h"
#include "tests/support/Testing.h"

namespace Apt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ValidPackageSpec, Grammar) {
    struct Case {
        std::string spec;
        bool ok;
    } cases[] = {
        {"libssl3", true},
        {"g++", true},
        {"libstdc++6=12.2.0-14", true},
        {"name=1:2.0~rc1+b1", true},
        {"kestova-pos-agent=1.4.0", true},
        {"ab", true},
        {"a", false},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"Libssl3", false},
        {"-rf", false},
        {"+foo", false},
        {".foo", false},
        {"foo bar", false},
        {"foo;rm", false},
        {"foo'", false},
        {"f\xc3\xa9o", false},
        {"foo=", false},
        {"foo=1.0 2", false},
        {"foo=1.0'", false},
        {"foo=" + std::string(128, '1'), true},
        {"foo=" + std::string(129, '1'), false},
        {"foo=1=2", false},
        {"foo:amd64", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidPackageSpec(c.spec), c.ok) << c.spec;
}

TEST(ParseInstLine, SimulationLines) {
    InstLine l;
    ASSERT_TRUE(parseInstLine(
        "Inst libssl3 [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])", l));
    EXPECT_EQ(l.pkg.Name, "libssl3");
    EXPECT_EQ(l.pkg.CurrentVersion, "3.0.11-1");
    EXPECT_EQ(l.pkg.CandidateVersion, "3.0.13-1");
    EXPECT_EQ(l.pkg.Origin, "Debian-Security:12/stable-security");
    EXPECT_TRUE(l.pkg.Security);
    EXPECT_EQ(l.arch, "amd64");

    ASSERT_TRUE(parseInstLine("Inst newpkg (1:2.30-1 Debian:12.5/stable,  Debian:12/x [all])", l));
    EXPECT_EQ(l.pkg.Name, "newpkg");
    EXPECT_EQ(l.pkg.CurrentVersion, "");
    EXPECT_EQ(l.pkg.CandidateVersion, "1:2.30-1");
    EXPECT_EQ(l.pkg.Origin, "Debian:12.5/stable, Debian:12/x");
    EXPECT_FALSE(l.pkg.Security);
    EXPECT_EQ(l.arch, "all");

    ASSERT_TRUE(parseInstLine("Inst bare (2.0)", l));
    EXPECT_EQ(l.pkg.CandidateVersion, "2.0");
    EXPECT_EQ(l.pkg.Origin, "");
    EXPECT_EQ(l.arch, "");

    for (std::string bad : {
             "Conf libssl3 (3.0.13-1 Debian-Security:12/stable-security [amd64])",
             "Remv oldpkg [1.0]",
             "Inst libssl3 [3.0.11-1]",
             "Inst libssl3 [3.0.11-1 (3.0.13-1 x [amd64])",
             "Inst libssl3",
             "Inst  ",
             "Inst foo ( )",
             "Inst foo (1.0",
             "Instfoo (1.0)",
         })
        EXPECT_FALSE(parseInstLine(bad, l)) << bad;
}

TEST(ParseApplied, SettingUpLines) {
    EXPECT_THAT(ParseApplied("Unpacking libfoo (1.2-3) ...\n"
                             "Setting up libfoo:amd64 (1.2-3) ...\n"
                             "  Setting up bar (2.0) ...  \r\n"
                             "Setting up baz\n"
                             "Setting up qux ...\n"
                             "Setting up  empty (1.0)\n"
                             "Setting up bar (2.0) ...\n"),
                ElementsAre("libfoo=1.2-3", "bar=2.0", "qux", "bar=2.0"));
    EXPECT_THAT(ParseApplied(""), IsEmpty());
}

// The service manager's lines of every run of one unit name, oldest first:
// the last run's end decides, also when an earlier run failed.
TEST(ParseUnitExit, TheLastRunDecides) {
    const std::string u = "kestova-apt-x.service";
    const std::string failed = "2026-12-16T10:00:00+0000 pos systemd[1]: " + u +
                               ": Main process exited, code=exited, status=100/n/a";
    const std::string gaveUp =
        "2026-12-16T10:00:00+0000 pos systemd[1]: " + u + ": Failed with result 'exit-code'.";
    const std::string ok =
        "2026-12-16T10:01:00+0000 pos systemd[1]: " + u + ": Deactivated successfully.";
    const std::string okOld = "Dec 16 10:01:00 pos systemd[1]: " + u + ": Succeeded.";
    const std::string other = "pos systemd[1]: kestova-apt-y.service: Deactivated successfully.";
    // A longer name that ends in this one is another unit.
    const std::string longer = "pos systemd[1]: kestova-apt-y-" + u + ": Deactivated successfully.";
    const std::string longerFailed =
        "pos systemd[1]: z-" + u + ": Main process exited, code=exited, status=1/FAILURE";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool found;
        int64_t code;
    } cases[] = {
        {"a failure", {failed, gaveUp}, true, 100},
        {"a success", {ok}, true, 0},
        {"an older systemd's success", {okOld}, true, 0},
        {"a failed run, then a good one", {failed, gaveUp, ok}, true, 0},
        {"a failed run, then an older systemd's good one", {failed, okOld}, true, 0},
        {"a good run, then a failed one", {ok, failed, gaveUp}, true, 100},
        {"another unit only", {other}, false, 0},
        {"a longer name ending in this one", {longer, longerFailed}, false, 0},
        {"nothing", {}, false, 0},
    };
    for (const auto& c : cases) {
        int64_t code = 0;
        EXPECT_EQ(parseUnitExit(c.lines, u, code), c.found) << c.name;
        if (c.found) EXPECT_EQ(code, c.code) << c.name;
    }
}

TEST(ParseBootUpdateResult, KeyValueFile) {
    BootResult r =
        ParseBootUpdateResult("exit=0\ncount=4\nstarted=1700000000\nfinished=1700000060\n");
    EXPECT_TRUE(r.Found);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Count, 4);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.StartedAt, Time::FromUnix(1700000000));
    EXPECT_EQ(r.FinishedAt, Time::FromUnix(1700000060));

    EXPECT_EQ(ParseBootUpdateResult("exit=100\n").Error, "apt exit 100");
    r = ParseBootUpdateResult("");
    EXPECT_TRUE(r.Found);
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.Error, "apt exit -1");
    r = ParseBootUpdateResult("exit=1\nerror=dpkg was interrupted: a=b\n");
    EXPECT_EQ(r.Error, "dpkg was interrupted: a=b");
    r = ParseBootUpdateResult("exit=7\nexit=x\ncount=many\nstarted=0\nfinished=-5\nEXIT=3\n");
    EXPECT_EQ(r.ExitCode, 7);
    EXPECT_EQ(r.Count, 0);
    EXPECT_TRUE(r.StartedAt.IsZero());
    EXPECT_TRUE(r.FinishedAt.IsZero());
}

TEST(ParseUpgradeStatus, LastValuesWin) {
    Progress p;
    parseUpgradeStatus(
        "dlstatus:1:20.5:Retrieving file 3 of 7\npmstatus:libc6:40:Installing libc6\n", p);
    EXPECT_EQ(p.Percent, 40);
    EXPECT_EQ(p.Done, 3);
    EXPECT_EQ(p.Total, 7);
    EXPECT_EQ(p.Detail, "Installing libc6");

    Progress one;
    parseUpgradeStatus("dlstatus:1:20.5:Retrieving file 3 of 7", one);
    EXPECT_EQ(one.Percent, 20);
    EXPECT_EQ(one.Done, 3);

    Progress q;
    parseUpgradeStatus(
        "dlstatus:1:99.9:Retrieving file 9 of 12 (1 MB)\n"
        "pmstatus:x:n/a:Preparing: step 2\n"  // the message keeps its colons
        "media:change\n"
        "pmstatus:y:50\n"  // only two parts after the kind
        "status:z:70:Other\n",
        q);
    EXPECT_EQ(q.Percent, 99);
    EXPECT_EQ(q.Done, 9);
    EXPECT_EQ(q.Total, 12);
    EXPECT_EQ(q.Detail, "Preparing: step 2");
}

TEST(ReadTail, FromTheFirstWholeLine) {
    TestSupport::TempDir dir;
    // 100-byte lines: "NNNNN" + 94 x's + LF.
    std::string big;
    for (int i = 0; i < 200; i++) big += fmt::format("{:05d}{}\n", i, std::string(94, 'x'));
    ASSERT_EQ(big.size(), 20000u);
    ASSERT_FALSE(File::WriteAtomic(dir.Join("big"), big));
    std::string tail = readTail(dir.Join("big"), 8192);
    // 20000 - 8192 = 11808 lies inside line 118, so the tail starts at line 119.
    EXPECT_EQ(tail, big.substr(11900));

    std::string small(5000, 'a');
    ASSERT_FALSE(File::WriteAtomic(dir.Join("small"), small));
    EXPECT_EQ(readTail(dir.Join("small"), 8192), small);

    std::string oneLine(9000, 'b');
    ASSERT_FALSE(File::WriteAtomic(dir.Join("oneline"), oneLine));
    EXPECT_EQ(readTail(dir.Join("oneline"), 8192), std::string(8192, 'b'));

    EXPECT_EQ(readTail(dir.Join("missing"), 8192), "");
    EXPECT_EQ(readTail(dir.Path(), 8192), "");
}

TEST(ShellQuote, RoundTripsThroughSh) {
    for (std::string s : {"plain", "", "it's", "''", "a b\tc", "$(touch /x) `id` \"q\" \\ ;|&",
                          "new\nline", "*?[a]", "-n"}) {
        Exec::Command cmd{.argv = {"/bin/sh", "-c", "printf '%s' " + shellQuote(s)}};
        auto out = Exec::Run(Context::Background(), cmd);
        ASSERT_FALSE(out.error) << out.error.Text();
        EXPECT_EQ(out.out, s);
    }
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(shellWords({"a", "b c"}), "'a' 'b c'");
}

TEST(Sources, FieldRewrite) {
    struct Case {
        std::string name;
        std::string key;
        std::vector<std::string> lines;
        std::string value;
        bool found, changed;
        std::vector<std::string> want;
    } cases[] = {
        {"same value",
         "URIs",
         {"URIs: http://a/ x", "Suites: s"},
         "http://a/ x",
         true,
         false,
         {"URIs: http://a/ x", "Suites: s"}},
        {"extra words are a change",
         "Suites",
         {"Suites: bookworm extra"},
         "bookworm",
         true,
         true,
         {"Suites: bookworm"}},
        {"several suites stay unchanged",
         "Suites",
         {"  Suites:   bookworm bookworm-updates  "},
         "bookworm bookworm-updates",
         true,
         false,
         {"  Suites:   bookworm bookworm-updates  "}},
        {"indentation is lost on a change",
         "Suites",
         {"  Suites: old"},
         "new",
         true,
         true,
         {"Suites: new"}},
        {"every field line",
         "Suites",
         {"Suites: a", "X: y", "Suites: b"},
         "c",
         true,
         true,
         {"Suites: c", "X: y", "Suites: c"}},
        {"absent", "Suites", {"URIs: http://a/"}, "c", false, false, {"URIs: http://a/"}},
        {"a longer key is not the field",
         "Suites",
         {"SuitesX: a"},
         "c",
         false,
         false,
         {"SuitesX: a"}},
    };
    for (auto c : cases) {
        FieldRewrite r = rewriteField(c.lines, c.key, c.value);
        EXPECT_EQ(r.found, c.found) << c.name;
        EXPECT_EQ(r.changed, c.changed) << c.name;
        EXPECT_EQ(c.lines, c.want) << c.name;
    }
}

TEST(Sources, ServerValuesAreChecked) {
    for (std::string ok :
         {"", "http://deb.debian.org/debian", "https://apt.kestova.example:8443/x/",
          "HTTPS://[2001:db8::1]/debian", "file:///srv/mirror", "http://10.0.0.1/"})
        EXPECT_FALSE(checkSourceURI(ok)) << ok;
    for (std::string ok : {"FILE:///srv/mirror", "Http://deb.debian.org/debian"})
        EXPECT_FALSE(checkSourceURI(ok)) << ok;
    // A NUL or any other control character is refused before the URI is
    // parsed, so nothing after it can reach the file.
    for (std::string bad : {std::string("https://ok/x\0 ftp://user:secret@other/", 38),
                            std::string("https://ok/\x01"), std::string("https://ok/\x7f"),
                            std::string("https://ok/\t")}) {
        Error err = checkSourceURI(bad);
        EXPECT_TRUE(Is(err, kUnsafeSource)) << bad;
        EXPECT_EQ(err.Text().find("secret"), std::string::npos);
    }
    for (std::string bad : {std::string("bookworm\0", 9), std::string("a\x1b[2J")})
        EXPECT_TRUE(Is(checkSuite(bad), kUnsafeSource));
    for (std::string bad : {"ftp://deb.debian.org/debian", "copy:/srv", "deb.debian.org/debian",
                            "https://user:secret@apt.example/", "http:///nohost", "http://a b/",
                            "http://a/ [trusted=yes]", "javascript:alert(1)"}) {
        Error err = checkSourceURI(bad);
        EXPECT_TRUE(Is(err, kUnsafeSource)) << bad;
        EXPECT_EQ(err.Text().find("secret"), std::string::npos);
    }
    for (std::string ok :
         {"", "bookworm", "bookworm bookworm-updates", "stable/updates", "a.b_c-d"})
        EXPECT_FALSE(checkSuite(ok)) << ok;
    for (std::string bad : {"bookworm  updates", " bookworm", "bookworm ", "a\tb", "a;b", "$(id)",
                            "a\"b", "b\xc3\xa4"})
        EXPECT_TRUE(Is(checkSuite(bad), kUnsafeSource)) << bad;
}

}  // namespace
}  // namespace Apt
