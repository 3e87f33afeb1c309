// The client over a fake service manager, a fake command runner and files in
// a temporary directory.
#include "agent/pkg/Apt/Apt.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/Fsync.h"
#include "tests/support/TempDir.h"

namespace Apt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FakeUnits : public TransientRunner {
  public:
    struct Started {
        std::string unit;
        std::vector<std::string> argv;
    };
    std::vector<Started> started;
    std::map<std::string, ::Result<bool>> states;  // a missing unit is not running
    Error startError;

    ::Result<bool> IsRunning(const Context&, const std::string& unit) override {
        asked.push_back(unit);
        auto it = states.find(unit);
        return it == states.end() ? ::Result<bool>(false) : it->second;
    }
    Error RunTransient(const Context&, const std::string& unit,
                       const std::vector<std::string>& argv) override {
        started.push_back({unit, argv});
        return startError;
    }
    std::vector<std::string> asked;
};

struct Ran {
    Duration timeout;
    std::string program;
    std::vector<std::string> args;
};

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        units = std::make_shared<FakeUnits>();
        client.systemd = units;
        client.run = [this](const Context&, Duration timeout, const std::string& program,
                            const std::vector<std::string>& args) {
            ran.push_back({timeout, program, args});
            std::string key = program;
            for (const auto& a : args) key += " " + a;
            auto it = replies.find(key);
            return it == replies.end() ? CommandOutput{"", Error::New("exit status 1")}
                                       : it->second;
        };
        client.progressPath = dir.Join("pre.status");
        client.archivesDir = dir.Join("archives");
        client.refreshStampPath = dir.Join("kestova-stamp");
        client.systemRefreshStampPath = dir.Join("system-stamp");
        client.bootUpdateRunDir = dir.Join("boot-run");
        client.bootUpdateDataDir = dir.Join("boot-data");
        client.policyRcPath = dir.Join("policy-rc.d");
        client.rebootPath = dir.Join("reboot-required");
        client.sourcesPath = dir.Join("kestova.sources");
        ::mkdir(client.archivesDir.c_str(), 0755);
        ::mkdir(client.bootUpdateRunDir.c_str(), 0755);
        ::mkdir(client.bootUpdateDataDir.c_str(), 0755);
    }
    void write(const std::string& path, std::string_view data) {
        ASSERT_FALSE(File::WriteAtomic(path, data, {.mode = 0644, .flushDir = false}));
    }
    std::string read(const std::string& path) {
        auto r = File::Read(path);
        return r ? *r : "<missing>";
    }
    Transaction tx(std::vector<std::string> packages) {
        return {.Unit = "kestova-apt-abc",
                .Packages = std::move(packages),
                .ResultPath = dir.Join("apt-result"),
                .LogPath = dir.Join("apt.log")};
    }

    TestSupport::TempDir dir;
    std::shared_ptr<FakeUnits> units;
    Client client;
    std::vector<Ran> ran;
    std::map<std::string, CommandOutput> replies;
    Context ctx = Context::Background();
};

TEST_F(ClientTest, StartTransactionRefusesBeforeStarting) {
    Error err = client.StartTransaction(ctx, tx({}));
    EXPECT_TRUE(Is(err, kNoPackagesSelected));

    write(dir.Join("apt-result"), "0\n");
    err = client.StartTransaction(ctx, tx({"libfoo", "bad name", "x;y"}));
    EXPECT_TRUE(Is(err, kUnsafePackageName));
    EXPECT_EQ(err.Text(), "unsafe package name: \"bad name\"");
    EXPECT_THAT(units->started, IsEmpty());
    EXPECT_EQ(read(dir.Join("apt-result")), "0\n") << "a refused start leaves the old result";

    // A result path that cannot be removed stops the start too.
    Transaction blocked = tx({"libfoo"});
    blocked.ResultPath = dir.Join("busy");
    ::mkdir(blocked.ResultPath.c_str(), 0755);
    write(blocked.ResultPath + "/inside", "x");
    EXPECT_TRUE(client.StartTransaction(ctx, blocked));
    EXPECT_THAT(units->started, IsEmpty());
}

TEST_F(ClientTest, StartTransactionClearsTheResultAndNamesTheUnit) {
    write(dir.Join("apt-result"), "100\n");
    ASSERT_FALSE(client.StartTransaction(ctx, tx({"libfoo=1.2-3", "bar"})));
    EXPECT_EQ(read(dir.Join("apt-result")), "<missing>");
    Transaction named = tx({"bar"});
    named.Unit = "kestova-apt-xyz.service";
    ASSERT_FALSE(client.StartTransaction(ctx, named));
    ASSERT_EQ(units->started.size(), 2u);
    EXPECT_EQ(units->started[0].unit, "kestova-apt-abc.service");
    EXPECT_EQ(units->started[1].unit, "kestova-apt-xyz.service");
    EXPECT_THAT(units->started[0].argv,
                ElementsAre("/bin/sh", "-c", transactionScript(tx({"libfoo=1.2-3", "bar"}))));

    units->startError = Error::New("systemd-run --unit=x: exit status 1: already loaded");
    EXPECT_TRUE(units->startError.SameAs(client.StartTransaction(ctx, tx({"bar"}))));
}

TEST_F(ClientTest, OtherUnitsStartWithTheirScripts) {
    ASSERT_FALSE(client.StartIndexRefresh(ctx));
    ASSERT_FALSE(client.StartPreEnrollUpgrade(ctx));
    ASSERT_EQ(units->started.size(), 2u);
    EXPECT_EQ(units->started[0].unit, "kestova-apt-update.service");
    EXPECT_THAT(units->started[0].argv,
                ElementsAre("/bin/sh", "-c", refreshAndDownloadScript(client.refreshStampPath)));
    EXPECT_EQ(units->started[1].unit, "kestova-pre-enroll-upgrade.service");
    EXPECT_THAT(units->started[1].argv,
                ElementsAre("/bin/sh", "-c", preEnrollUpgradeCommand(client.progressPath)));
}

TEST_F(ClientTest, ResultFile) {
    write(dir.Join("apt.log"),
          "Unpacking libfoo (1.2-3) ...\nSetting up libfoo:amd64 (1.2-3) ...\n"
          "Setting up bar (2.0) ...\nSetting up baz\n");
    struct Case {
        std::optional<std::string> content;
        bool done;
        int64_t code;
        size_t applied;
    } cases[] = {
        {std::nullopt, false, 0, 0},
        {"0\n", true, 0, 2},
        {"100", true, 100, 2},
        {" -3 \n", true, -3, 2},
        {"letters\n", true, -1, 0},
        {"", true, -1, 0},
        {"99999999999999999999", true, -1, 0},
    };
    for (const auto& c : cases) {
        (void)File::Remove(dir.Join("apt-result"));
        if (c.content) write(dir.Join("apt-result"), *c.content);
        TransactionResult r = client.Result(tx({"x"}));
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.done, c.done) << c.content.value_or("<none>");
        EXPECT_EQ(r.exitCode, c.code) << c.content.value_or("<none>");
        EXPECT_EQ(r.applied.size(), c.applied) << c.content.value_or("<none>");
        if (c.applied) {
            EXPECT_THAT(r.applied, ElementsAre("libfoo=1.2-3", "bar=2.0"));
            EXPECT_THAT(r.logTail, HasSubstr("Unpacking libfoo"));
        }
    }
    Transaction unreadable = tx({"x"});
    unreadable.ResultPath = dir.Path();
    TransactionResult r = client.Result(unreadable);
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.done);
}

TEST_F(ClientTest, TransactionAge) {
    Time now = Time::FromUnix(1700000000);
    client.now = [&] { return now; };
    EXPECT_EQ(client.TransactionAge(Time{}), Duration{});
    EXPECT_EQ(client.TransactionAge(now.Add(-kMinute * 7)), kMinute * 7);
}

TEST_F(ClientTest, UpgradeProgress) {
    EXPECT_EQ(client.UpgradeProgress(), Progress{});
    write(client.progressPath,
          "dlstatus:1:20.5:Retrieving file 3 of 7\npmstatus:libc6:40:Installing libc6\n");
    write(client.progressPath + ".phase", "done\n");
    write(client.progressPath + ".reason", "upgrade\n");
    EXPECT_EQ(client.UpgradeProgress(), (Progress{.Phase = "done",
                                                  .Percent = 40,
                                                  .Done = 3,
                                                  .Total = 7,
                                                  .Detail = "Installing libc6",
                                                  .Reason = "upgrade"}));
    write(client.progressPath + ".phase", "installing\n");
    write(client.progressPath + ".reason", "disk\n");
    Progress p = client.UpgradeProgress();
    EXPECT_EQ(p.Phase, "");
    EXPECT_EQ(p.Reason, "");

    client.ClearUpgradeProgress();
    for (const char* s : {"", ".phase", ".reason"})
        EXPECT_FALSE(File::Exists(client.progressPath + s)) << s;
    client.ClearUpgradeProgress();  // nothing left: still fine
}

TEST_F(ClientTest, UnitProbes) {
    units->states["kestova-apt-update.service"] = true;
    units->states["kestova-pre-enroll-upgrade.service"] =
        std::unexpected(Error::New("systemctl is-active: exit status 4"));
    EXPECT_TRUE(client.IndexRefreshRunning(ctx));
    EXPECT_FALSE(client.PreEnrollUpgradeRunning(ctx));

    EXPECT_FALSE(client.BootUpdateRunning(ctx));
    units->states["kestova-boot-update.service"] = std::unexpected(Error::New("no systemd"));
    EXPECT_FALSE(client.BootUpdateRunning(ctx));
    write(client.bootUpdateRunDir + "/phase", "install\n");
    EXPECT_TRUE(client.BootUpdateRunning(ctx)) << "the phase file decides without systemd";
    units->states["kestova-boot-update.service"] = false;
    EXPECT_FALSE(client.BootUpdateRunning(ctx)) << "systemd's answer wins when it has one";
}

TEST_F(ClientTest, LockBusyAsksTheAptUnitsThenTheBootInstaller) {
    EXPECT_EQ(client.LockBusy(ctx).busy, false);
    EXPECT_THAT(units->asked,
                ElementsAre("apt-daily.service", "apt-daily-upgrade.service",
                            "kestova-apt-update.service", "kestova-boot-update.service"));
    units->states["apt-daily.service"] = std::unexpected(Error::New("broken"));
    units->states["apt-daily-upgrade.service"] = true;
    units->states["kestova-boot-update.service"] = true;
    Busy b = client.LockBusy(ctx);
    EXPECT_TRUE(b.busy);
    EXPECT_EQ(b.unit, "apt-daily-upgrade.service");
}

TEST_F(ClientTest, IndexRefreshedAtTakesTheNewerStamp) {
    EXPECT_TRUE(client.IndexRefreshedAt().IsZero());
    write(client.systemRefreshStampPath, "");
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, client.systemRefreshStampPath.c_str(), times, 0), 0);
    EXPECT_EQ(client.IndexRefreshedAt(), Time::FromUnix(1700000000, 500));
    write(client.refreshStampPath, "");
    struct timespec newer[2] = {{1700000100, 0}, {1700000100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, client.refreshStampPath.c_str(), newer, 0), 0);
    EXPECT_EQ(client.IndexRefreshedAt(), Time::FromUnix(1700000100));
}

TEST_F(ClientTest, BootUpdateProgress) {
    EXPECT_EQ(client.BootUpdateProgress(ctx), BootProgress{});
    const std::string run = client.bootUpdateRunDir;
    write(run + "/count", "4\n");
    write(run + "/started", "1700000000\n");
    write(run + "/status", "pmstatus:libc6:62.5:Installing libc6\n");
    write(run + "/phase", "done\n");
    EXPECT_EQ(client.BootUpdateProgress(ctx), BootProgress{.Phase = "done"});

    write(run + "/phase", "install\n");
    units->states["kestova-boot-update.service"] = true;
    EXPECT_EQ(client.BootUpdateProgress(ctx),
              (BootProgress{.Running = true,
                            .Phase = "install",
                            .Percent = 62,
                            .Count = 4,
                            .Detail = "Installing libc6",
                            .StartedAt = Time::FromUnix(1700000000)}));
    write(run + "/count", "four\n");
    write(run + "/started", "0\n");
    BootProgress p = client.BootUpdateProgress(ctx);
    EXPECT_EQ(p.Count, 0);
    EXPECT_TRUE(p.StartedAt.IsZero());
    write(run + "/phase", "unpacking\n");
    EXPECT_EQ(client.BootUpdateProgress(ctx), BootProgress{});
}

TEST_F(ClientTest, BootUpdateResultIsReportedOnce) {
    auto [none, err] = client.PendingBootUpdateResult();
    EXPECT_FALSE(err);
    EXPECT_FALSE(none.Found);
    EXPECT_EQ(none.ExitCode, 0);

    write(client.bootUpdateDataDir + "/result", "exit=0\ncount=2\n");
    write(client.bootUpdateDataDir + "/log", "Setting up libfoo:amd64 (1.2-3) ...\n");
    auto [r, err2] = client.PendingBootUpdateResult();
    EXPECT_FALSE(err2);
    EXPECT_TRUE(r.Found);
    EXPECT_EQ(r.Count, 2);
    EXPECT_THAT(r.Applied, ElementsAre("libfoo=1.2-3"));
    EXPECT_THAT(r.LogTail, HasSubstr("Setting up libfoo"));

    ASSERT_FALSE(client.MarkBootUpdateReported());
    EXPECT_TRUE(File::Exists(client.bootUpdateDataDir + "/result.reported"));
    EXPECT_FALSE(client.PendingBootUpdateResult().first.Found);
    EXPECT_TRUE(client.MarkBootUpdateReported()) << "nothing left to mark";

    ::mkdir((client.bootUpdateDataDir + "/result").c_str(), 0755);
    auto [zero, err3] = client.PendingBootUpdateResult();
    EXPECT_TRUE(err3);
    EXPECT_FALSE(zero.Found);
}

TEST_F(ClientTest, StalePolicyRc) {
    EXPECT_FALSE(client.RemoveStalePolicyRc(ctx));
    write(client.policyRcPath, "#!/bin/sh\nexit 101\n");
    EXPECT_FALSE(client.RemoveStalePolicyRc(ctx));
    EXPECT_TRUE(File::Exists(client.policyRcPath)) << "not ours: never removed";

    write(client.policyRcPath, "#!/bin/sh\n# kestova-boot-update: temporary\nexit 101\n");
    units->states["kestova-boot-update.service"] = true;
    EXPECT_FALSE(client.RemoveStalePolicyRc(ctx));
    EXPECT_TRUE(File::Exists(client.policyRcPath)) << "the installer still needs it";
    units->states["kestova-boot-update.service"] = false;
    EXPECT_TRUE(client.RemoveStalePolicyRc(ctx));
    EXPECT_FALSE(File::Exists(client.policyRcPath));
}

TEST_F(ClientTest, PendingFromTheSimulation) {
    replies["apt-get -s -o Debug::NoLocking=1 dist-upgrade"] = {
        "Reading package lists...\n"
        "Inst libssl3 [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])\n"
        "Inst foo [1:2.0-1] (1:2.30-1 Debian:12.5/stable [amd64])\n"
        "Inst tzdata (2025b-0 Debian:12.5/stable)\n"
        "Inst nothere (1.0 Debian:12.5/stable)\n"
        "Conf libssl3 (3.0.13-1 Debian-Security:12/stable-security [amd64])\n"
        "Remv old [1.0]\n",
        {}};
    write(client.archivesDir + "/foo_1%3a2.30-1_amd64.deb", "");
    write(client.archivesDir + "/tzdata_2025b-0_all.deb", "");
    write(client.archivesDir + "/libssl3_3.0.13-1_all.deb", "");  // wrong architecture

    auto pending = client.Pending(ctx);
    ASSERT_TRUE(pending) << pending.error().Text();
    ASSERT_EQ(pending->size(), 4u);
    const auto& p = *pending;
    EXPECT_EQ(p[0].Name, "libssl3");
    EXPECT_TRUE(p[0].Security);
    EXPECT_FALSE(p[0].Downloaded);
    EXPECT_EQ(p[1].Name, "foo");
    EXPECT_EQ(p[1].CurrentVersion, "1:2.0-1");
    EXPECT_TRUE(p[1].Downloaded);
    EXPECT_EQ(p[2].Name, "tzdata");
    EXPECT_TRUE(p[2].Downloaded) << "without an architecture \"all\" is tried after amd64";
    EXPECT_FALSE(p[3].Downloaded);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].timeout, kSecond * 10);

    replies.clear();
    EXPECT_FALSE(client.Pending(ctx));
}

TEST_F(ClientTest, TextQueriesTurnFailuresIntoEmptyAnswers) {
    EXPECT_EQ(client.PackageVersion(ctx, "kestova-pos-agent"), "");
    EXPECT_EQ(client.InstalledPackages(ctx), "");
    EXPECT_EQ(client.BinaryVersion(ctx, "teleport", {"version"}), "");
    EXPECT_FALSE(client.HeldPackages(ctx).ok);
    EXPECT_FALSE(client.NeedsRestartKernel(ctx));

    replies["dpkg-query -W -f=${Version} -- kestova-pos-agent"] = {" 1.4.0-1\n", {}};
    replies["dpkg -l"] = {"ii  dpkg 1.21\n", {}};
    replies["apt-mark showhold"] = {"kestova-pos\n\n  cups \n", {}};
    EXPECT_EQ(client.PackageVersion(ctx, "kestova-pos-agent"), "1.4.0-1");
    EXPECT_EQ(client.InstalledPackages(ctx), "ii  dpkg 1.21\n");
    HeldResult held = client.HeldPackages(ctx);
    EXPECT_TRUE(held.ok);
    EXPECT_THAT(held.names, ElementsAre("kestova-pos", "cups"));
    for (const auto& r : ran) EXPECT_EQ(r.timeout, kSecond * 10) << r.program;
}

TEST_F(ClientTest, BinaryVersion) {
    struct Case {
        std::string out;
        std::string want;
    } cases[] = {
        {"Teleport v15.4.2 git:v15.4.2-0 go1.21\n", "15.4.2"},
        {"  rustdesk 1.2.3  \nmore\n", "rustdesk 1.2.3"},
        {"version vx v2\n", "2"},
        {"", ""},
    };
    for (const auto& c : cases) {
        replies["teleport version"] = {c.out, {}};
        EXPECT_EQ(client.BinaryVersion(ctx, "teleport", {"version"}), c.want) << c.out;
    }
}

TEST_F(ClientTest, NeedsRestartKernel) {
    struct Case {
        std::string out;
        bool want;
    } cases[] = {
        {"NEEDRESTART-VER: 3.6\nNEEDRESTART-KCUR: 6.1\nNEEDRESTART-KSTA: 3\n", true},
        {"  NEEDRESTART-KSTA:   3  \n", true},
        {"NEEDRESTART-KSTA: 1\n", false},
        {"NEEDRESTART-KSTA: 2\n", false},
        {"NEEDRESTART-KSTA: 2\nNEEDRESTART-KSTA: 3\n", false},
        {"NEEDRESTART-VER: 3.6\n", false},
    };
    for (const auto& c : cases) {
        replies["needrestart -b"] = {c.out, {}};
        EXPECT_EQ(client.NeedsRestartKernel(ctx), c.want) << c.out;
    }
}

TEST_F(ClientTest, HoldsAndRefresh) {
    Error err = client.ReleaseHold(ctx, "-a");
    EXPECT_TRUE(Is(err, kUnsafePackageName));
    EXPECT_TRUE(Is(client.ReleaseHold(ctx, "foo=1.0"), kUnsafePackageName));
    EXPECT_THAT(ran, IsEmpty());
    replies["apt-mark unhold kestova-pos"] = {"", {}};
    EXPECT_FALSE(client.ReleaseHold(ctx, "kestova-pos"));

    Error failed = Error::New("exit status 100");
    replies["apt-get -o DPkg::Lock::Timeout=300 update"] = {"", failed};
    EXPECT_TRUE(client.RefreshIndex(ctx).SameAs(failed));
    EXPECT_EQ(ran.back().timeout, kSecond * 120);
}

TEST_F(ClientTest, RebootRequired) {
    EXPECT_FALSE(client.RebootRequired());
    EXPECT_THAT(client.RebootRequiredPackages(), IsEmpty());
    write(client.rebootPath, "*** System restart required ***\n");
    write(client.rebootPath + ".pkgs", "linux-image-amd64\n\n  libc6 \nlinux-image-amd64\n");
    EXPECT_TRUE(client.RebootRequired());
    EXPECT_THAT(client.RebootRequiredPackages(), ElementsAre("linux-image-amd64", "libc6"));
}

TEST_F(ClientTest, SourcesReader) {
    EXPECT_EQ(client.SourceURI(), "");
    write(client.sourcesPath,
          "Types: deb\n  URIs: https://apt.kestova.example/debian extra\n"
          "Suites: bookworm bookworm-updates\nURIs: http://second/\nComponents: main\n");
    EXPECT_EQ(client.SourceURI(), "https://apt.kestova.example/debian");
    EXPECT_EQ(client.Suite(), "bookworm");
    write(client.sourcesPath, "URIs:\nSuites: x\n");
    EXPECT_EQ(client.SourceURI(), "");
    EXPECT_EQ(client.Suite(), "x");
}

TEST_F(ClientTest, SourcesWriter) {
    const std::string original =
        "Types: deb\nURIs: https://old.example/debian\nSuites: bookworm\n"
        "Components: main\nSigned-By: /usr/share/keyrings/kestova.gpg\nURIs: https://old2/\n";
    struct Case {
        std::string name;
        std::string content;  // "" = no file
        std::string uri, suite;
        bool changed;
        std::string error;  // substring; "" = none
        std::string want;   // the file afterwards
    } cases[] = {
        {"same uri, no suite", original, "https://old.example/debian", "", true, "",
         "Types: deb\nURIs: https://old.example/debian\nSuites: bookworm\nComponents: main\n"
         "Signed-By: /usr/share/keyrings/kestova.gpg\nURIs: https://old.example/debian\n"},
        {"unchanged", "URIs: https://a/\nSuites: bookworm\n", "https://a/", "", false, "",
         "URIs: https://a/\nSuites: bookworm\n"},
        {"both rewritten", original, "https://new.example/debian", "trixie", true, "",
         "Types: deb\nURIs: https://new.example/debian\nSuites: trixie\nComponents: main\n"
         "Signed-By: /usr/share/keyrings/kestova.gpg\nURIs: https://new.example/debian\n"},
        {"several suites, written once", "URIs: https://a/\nSuites: bookworm bookworm-updates\n",
         "", "bookworm bookworm-updates", false, "",
         "URIs: https://a/\nSuites: bookworm bookworm-updates\n"},
        {"no Suites line", "URIs: https://a/\n", "https://a/", "bookworm", false,
         "has no Suites line", "URIs: https://a/\n"},
        {"no URIs line, checked first", "Types: deb\n", "https://a/", "bookworm", false,
         "has no URIs line", "Types: deb\n"},
        {"both empty", original, "", "", false,
         "apt: refusing to write an empty archive and an empty suite", original},
        {"line break", original, "https://a/\nSuites: evil", "", false, "line break", original},
        {"carriage return in suite", original, "", "a\rb", false, "line break", original},
        {"credentials", original, "https://u:p@a/", "", false, "credentials", original},
        {"other scheme", original, "ftp://a/", "", false, "http, https or file", original},
        {"unsafe suite", original, "", "bookworm;evil", false, "unsafe package source", original},
        {"missing file", "", "https://a/", "", false, "the Kestova apt sources file does not exist",
         ""},
    };
    for (const auto& c : cases) {
        (void)File::Remove(client.sourcesPath);
        if (!c.content.empty()) write(client.sourcesPath, c.content);
        struct stat before {};
        ::stat(client.sourcesPath.c_str(), &before);
        SetResult r = client.SetSources(c.uri, c.suite);
        EXPECT_EQ(r.changed, c.changed) << c.name;
        if (c.error.empty())
            EXPECT_FALSE(r.error) << c.name << ": " << r.error.Text();
        else
            EXPECT_THAT(r.error.Text(), HasSubstr(c.error)) << c.name;
        if (c.want.empty()) {
            EXPECT_FALSE(File::Exists(client.sourcesPath)) << c.name << ": never created";
            continue;
        }
        EXPECT_EQ(read(client.sourcesPath), c.want) << c.name;
        struct stat after {};
        ::stat(client.sourcesPath.c_str(), &after);
        if (c.changed)
            EXPECT_EQ(after.st_mode & 0777, 0644u) << c.name;
        else
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": left untouched";
    }
    EXPECT_TRUE(Is(client.SetSources("https://a/", "").error, kSourcesFileMissing));
}

}  // namespace
}  // namespace Apt

namespace Apt {
namespace {

TEST(New, SourcesPathFromTheEnvironment) {
    auto units = std::make_shared<FakeUnits>();
    ::unsetenv("APT_SOURCES_PATH");
    EXPECT_EQ(New(units)->sourcesPath, "/etc/apt/sources.list.d/kestova.sources");
    ::setenv("APT_SOURCES_PATH", "/srv/test.sources", 1);
    auto c = New(units);
    ::unsetenv("APT_SOURCES_PATH");
    EXPECT_EQ(c->sourcesPath, "/srv/test.sources");
    EXPECT_EQ(c->systemd, units);
    EXPECT_EQ(c->dpkgLockPaths,
              (std::vector<std::string>{"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}));
}

}  // namespace
}  // namespace Apt
