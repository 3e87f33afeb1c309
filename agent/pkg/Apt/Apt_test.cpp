// The client over a fake service manager, a fake command runner and files in
// a temporary directory.
#include "agent/pkg/Apt/Apt.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/Testing.h"

namespace Apt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using TestSupport::FakeRunner;

// The service manager as systemctl and systemd-run answer it through the
// shared fake runner. A unit without a state is inactive; a state of nullopt
// is an answer that names none (the client's error).
class FakeUnits {
  public:
    struct Started {
        std::string unit;
        std::vector<std::string> argv;
    };
    std::map<std::string, std::optional<bool>> states;
    // Units whose start job waits in the manager's queue.
    std::set<std::string> queued;
    bool startsFail = false;

    FakeUnits() {
        run_.Handle([this](const Exec::Command& cmd) -> std::optional<Exec::Output> {
            if (cmd.argv.at(0) == "systemd-run")
                return startsFail ? FakeRunner::Exited(1, "already loaded\n")
                                  : FakeRunner::Exited(0);
            if (cmd.argv.size() == 3 && cmd.argv[0] == "systemctl" && cmd.argv[1] == "is-active") {
                auto it = states.find(cmd.argv[2]);
                if (it == states.end() || it->second == false)
                    return FakeRunner::Exited(3, "inactive\n");
                if (!it->second) return FakeRunner::Exited(1, "Failed to connect to bus\n");
                return FakeRunner::Exited(0, "active\n");
            }
            if (cmd.argv.size() == 5 && cmd.argv[1] == "show" && cmd.argv[3] == "Job")
                return FakeRunner::Exited(0, queued.contains(cmd.argv[4]) ? "Job=12\n" : "Job=\n");
            return std::nullopt;
        });
    }
    std::shared_ptr<Systemd::Client> client() const {
        return std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = run_.Runner()});
    }
    // The transient units started, with the command each runs.
    std::vector<Started> started() const {
        std::vector<Started> out;
        for (const auto& c : run_.Calls()) {
            if (c.argv.at(0) != "systemd-run") continue;
            // --unit=, --collect, --no-block, the type and the environment.
            out.push_back({c.argv.at(1).substr(7), {c.argv.begin() + 6, c.argv.end()}});
        }
        return out;
    }
    // The units asked about, in order.
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& c : run_.Calls())
            if (c.argv.size() == 3 && c.argv[1] == "is-active") out.push_back(c.argv[2]);
        return out;
    }

  private:
    FakeRunner run_;
};

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        apt.Otherwise(FakeRunner::Exited(1));
        opts.runner = apt.Runner();
        opts.systemd = units.client();
        opts.progressPath = dir.Join("pre.status");
        opts.archivesDir = dir.Join("archives");
        opts.refreshStampPath = dir.Join("kestova-stamp");
        opts.systemRefreshStampPath = dir.Join("system-stamp");
        opts.bootUpdateRunDir = dir.Join("boot-run");
        opts.bootUpdateDataDir = dir.Join("boot-data");
        opts.policyRcPath = dir.Join("policy-rc.d");
        opts.rebootPath = dir.Join("reboot-required");
        opts.sourcesPath = dir.Join("kestova.sources");
        ::mkdir(opts.archivesDir.c_str(), 0755);
        ::mkdir(opts.bootUpdateRunDir.c_str(), 0755);
        ::mkdir(opts.bootUpdateDataDir.c_str(), 0755);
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
    FakeUnits units;
    // The foreground commands; one without an answer exits with status 1.
    FakeRunner apt;
    Client::Options opts;
    // Built afresh for each call, so a test may change opts on the way.
    Client client() const { return Client(opts); }
    Context ctx = Context::Background();
};

TEST_F(ClientTest, StartTransactionRefusesBeforeStarting) {
    Error err = client().StartTransaction(ctx, tx({}));
    EXPECT_TRUE(Is(err, kNoPackagesSelected));

    write(dir.Join("apt-result"), "0\n");
    err = client().StartTransaction(ctx, tx({"libfoo", "bad name", "x;y"}));
    EXPECT_TRUE(Is(err, kUnsafePackageName));
    EXPECT_EQ(err.Text(), "unsafe package name: \"bad name\"");
    EXPECT_THAT(units.started(), IsEmpty());
    EXPECT_EQ(read(dir.Join("apt-result")), "0\n") << "a refused start leaves the old result";

    // A result path that cannot be removed stops the start too.
    Transaction blocked = tx({"libfoo"});
    blocked.ResultPath = dir.Join("busy");
    ::mkdir(blocked.ResultPath.c_str(), 0755);
    write(blocked.ResultPath + "/inside", "x");
    EXPECT_TRUE(client().StartTransaction(ctx, blocked));
    EXPECT_THAT(units.started(), IsEmpty());
}

TEST_F(ClientTest, StartTransactionClearsTheResultAndNamesTheUnit) {
    write(dir.Join("apt-result"), "100\n");
    ASSERT_FALSE(client().StartTransaction(ctx, tx({"libfoo=1.2-3", "bar"})));
    EXPECT_EQ(read(dir.Join("apt-result")), "<missing>");
    Transaction named = tx({"bar"});
    named.Unit = "kestova-apt-xyz.service";
    ASSERT_FALSE(client().StartTransaction(ctx, named));
    ASSERT_EQ(units.started().size(), 2u);
    EXPECT_EQ(units.started()[0].unit, "kestova-apt-abc.service");
    EXPECT_EQ(units.started()[1].unit, "kestova-apt-xyz.service");
    EXPECT_THAT(units.started()[0].argv,
                ElementsAre("/bin/sh", "-c", transactionScript(tx({"libfoo=1.2-3", "bar"}))));

    units.startsFail = true;
    Error err = client().StartTransaction(ctx, tx({"bar"}));
    EXPECT_TRUE(Is(err, Exec::kExitError));
    EXPECT_THAT(err.Text(), testing::StartsWith("systemd-run --unit=kestova-apt-abc.service "));
    EXPECT_THAT(err.Text(), testing::EndsWith(": exit status 1: already loaded"));
}

TEST_F(ClientTest, OtherUnitsStartWithTheirScripts) {
    ASSERT_FALSE(client().StartIndexRefresh(ctx));
    ASSERT_FALSE(client().StartPreEnrollUpgrade(ctx));
    ASSERT_EQ(units.started().size(), 2u);
    EXPECT_EQ(units.started()[0].unit, "kestova-apt-update.service");
    EXPECT_THAT(units.started()[0].argv,
                ElementsAre("/bin/sh", "-c", refreshAndDownloadScript(opts.refreshStampPath)));
    EXPECT_EQ(units.started()[1].unit, "kestova-pre-enroll-upgrade.service");
    EXPECT_THAT(units.started()[1].argv,
                ElementsAre("/bin/sh", "-c", preEnrollUpgradeCommand(opts.progressPath)));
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
        // No number (a unit whose printf failed on a full disk moves an
        // empty file into place): no result yet.
        {"letters\n", false, 0, 0},
        {"", false, 0, 0},
        {"\n", false, 0, 0},
        {"99999999999999999999", false, 0, 0},
    };
    for (const auto& c : cases) {
        (void)File::Remove(dir.Join("apt-result"));
        if (c.content) write(dir.Join("apt-result"), *c.content);
        TransactionResult r = client().Result(tx({"x"}));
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
    TransactionResult r = client().Result(unreadable);
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.done);
}

TEST_F(ClientTest, TransactionAge) {
    Time now = Time::FromUnix(1700000000);
    opts.now = [&] { return now; };
    EXPECT_EQ(client().TransactionAge(Time{}), Duration{});
    EXPECT_EQ(client().TransactionAge(now.Add(-kMinute * 7)), kMinute * 7);
}

TEST_F(ClientTest, UpgradeProgress) {
    EXPECT_EQ(client().UpgradeProgress(), Progress{});
    write(opts.progressPath,
          "dlstatus:1:20.5:Retrieving file 3 of 7\npmstatus:libc6:40:Installing libc6\n");
    write(opts.progressPath + ".phase", "done\n");
    write(opts.progressPath + ".reason", "upgrade\n");
    EXPECT_EQ(client().UpgradeProgress(), (Progress{.Phase = "done",
                                                    .Percent = 40,
                                                    .Done = 3,
                                                    .Total = 7,
                                                    .Detail = "Installing libc6",
                                                    .Reason = "upgrade"}));
    write(opts.progressPath + ".phase", "installing\n");
    write(opts.progressPath + ".reason", "disk\n");
    Progress p = client().UpgradeProgress();
    EXPECT_EQ(p.Phase, "");
    EXPECT_EQ(p.Reason, "");

    client().ClearUpgradeProgress();
    for (const char* s : {"", ".phase", ".reason"})
        EXPECT_FALSE(File::Exists(opts.progressPath + s)) << s;
    client().ClearUpgradeProgress();  // nothing left: still fine
}

TEST_F(ClientTest, UnitProbes) {
    units.states["kestova-apt-update.service"] = true;
    units.states["kestova-pre-enroll-upgrade.service"] = std::nullopt;
    EXPECT_EQ(client().IndexRefreshRunning(ctx), true);
    EXPECT_FALSE(client().PreEnrollUpgradeRunning(ctx).has_value()) << "could not be read";
    units.states["kestova-apt-update.service"] = std::nullopt;
    EXPECT_FALSE(client().IndexRefreshRunning(ctx).has_value()) << "could not be read";
    // systemd-run --no-block has queued the start job; the unit reads
    // "inactive" until it runs.
    units.states["kestova-apt-update.service"] = false;
    units.states["kestova-pre-enroll-upgrade.service"] = false;
    EXPECT_EQ(client().IndexRefreshRunning(ctx), false);
    EXPECT_EQ(client().PreEnrollUpgradeRunning(ctx), false);
    units.queued = {"kestova-apt-update.service", "kestova-pre-enroll-upgrade.service"};
    EXPECT_EQ(client().IndexRefreshRunning(ctx), true);
    EXPECT_EQ(client().PreEnrollUpgradeRunning(ctx), true);

    EXPECT_FALSE(client().BootUpdateRunning(ctx));
    units.states["kestova-boot-update.service"] = std::nullopt;
    EXPECT_FALSE(client().BootUpdateRunning(ctx));
    write(opts.bootUpdateRunDir + "/phase", "install\n");
    EXPECT_TRUE(client().BootUpdateRunning(ctx)) << "the phase file decides without systemd";
    units.states["kestova-boot-update.service"] = false;
    EXPECT_FALSE(client().BootUpdateRunning(ctx)) << "systemd's answer wins when it has one";
}

TEST_F(ClientTest, LockBusyAsksTheAptUnitsThenTheBootInstaller) {
    EXPECT_EQ(client().LockBusy(ctx).busy, false);
    EXPECT_THAT(units.asked(),
                ElementsAre("apt-daily.service", "apt-daily-upgrade.service",
                            "kestova-apt-update.service", "kestova-boot-update.service"));
    // A unit whose state could not be read leaves the lock as unknown, and a
    // running one is the surer answer.
    struct Case {
        const char* name;
        std::map<std::string, std::optional<bool>> states;  // nullopt: not read
        bool busy;
        std::string unit;
        bool unread;
    };
    for (const auto& c : std::vector<Case>{
             {"all inactive", {}, false, "", false},
             {"one running after one not read",
              {{"apt-daily.service", std::nullopt},
               {"apt-daily-upgrade.service", true},
               {"kestova-boot-update.service", true}},
              true,
              "apt-daily-upgrade.service",
              false},
             {"one not read",
              {{"apt-daily.service", std::nullopt}},
              false,
              "apt-daily.service",
              true},
             {"the boot installer not read",
              {{"kestova-boot-update.service", std::nullopt}},
              false,
              "kestova-boot-update.service",
              true},
         }) {
        units.states = c.states;
        Busy b = client().LockBusy(ctx);
        EXPECT_EQ(b.busy, c.busy) << c.name;
        EXPECT_EQ(b.unit, c.unit) << c.name;
        EXPECT_EQ(bool(b.error), c.unread) << c.name;
        if (c.unread)
            EXPECT_THAT(b.error.Text(),
                        ::testing::StartsWith("the state of " + c.unit + " could not be read: "))
                << c.name;
    }
}

TEST_F(ClientTest, IndexRefreshedAtTakesTheNewerStamp) {
    EXPECT_TRUE(client().IndexRefreshedAt().IsZero());
    write(opts.systemRefreshStampPath, "");
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, opts.systemRefreshStampPath.c_str(), times, 0), 0);
    EXPECT_EQ(client().IndexRefreshedAt(), Time::FromUnix(1700000000, 500));
    write(opts.refreshStampPath, "");
    struct timespec newer[2] = {{1700000100, 0}, {1700000100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, opts.refreshStampPath.c_str(), newer, 0), 0);
    EXPECT_EQ(client().IndexRefreshedAt(), Time::FromUnix(1700000100));
}

TEST_F(ClientTest, BootUpdateProgress) {
    EXPECT_EQ(client().BootUpdateProgress(ctx), BootProgress{});
    const std::string run = opts.bootUpdateRunDir;
    write(run + "/count", "4\n");
    write(run + "/started", "1700000000\n");
    write(run + "/status", "pmstatus:libc6:62.5:Installing libc6\n");
    write(run + "/phase", "done\n");
    EXPECT_EQ(client().BootUpdateProgress(ctx), BootProgress{.Phase = "done"});

    write(run + "/phase", "install\n");
    units.states["kestova-boot-update.service"] = true;
    EXPECT_EQ(client().BootUpdateProgress(ctx),
              (BootProgress{.Running = true,
                            .Phase = "install",
                            .Percent = 62,
                            .Count = 4,
                            .Detail = "Installing libc6",
                            .StartedAt = Time::FromUnix(1700000000)}));
    write(run + "/count", "four\n");
    write(run + "/started", "0\n");
    BootProgress p = client().BootUpdateProgress(ctx);
    EXPECT_EQ(p.Count, 0);
    EXPECT_TRUE(p.StartedAt.IsZero());
    write(run + "/phase", "unpacking\n");
    EXPECT_EQ(client().BootUpdateProgress(ctx), BootProgress{});
}

TEST_F(ClientTest, BootUpdateResultIsReportedOnce) {
    auto none = client().PendingBootUpdateResult();
    ASSERT_TRUE(none.has_value()) << none.error().Text();
    EXPECT_FALSE(none->Found);
    EXPECT_EQ(none->ExitCode, 0);

    write(opts.bootUpdateDataDir + "/result", "exit=0\ncount=2\n");
    write(opts.bootUpdateDataDir + "/log", "Setting up libfoo:amd64 (1.2-3) ...\n");
    auto r = client().PendingBootUpdateResult();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->Found);
    EXPECT_EQ(r->Count, 2);
    EXPECT_THAT(r->Applied, ElementsAre("libfoo=1.2-3"));
    EXPECT_THAT(r->LogTail, HasSubstr("Setting up libfoo"));

    ASSERT_FALSE(client().MarkBootUpdateReported());
    EXPECT_TRUE(File::Exists(opts.bootUpdateDataDir + "/result.reported"));
    EXPECT_FALSE(client().PendingBootUpdateResult().value().Found);
    EXPECT_TRUE(client().MarkBootUpdateReported()) << "nothing left to mark";

    ::mkdir((opts.bootUpdateDataDir + "/result").c_str(), 0755);
    EXPECT_FALSE(client().PendingBootUpdateResult().has_value());
}

// The installer's error text goes into the update state, an event and every
// heartbeat: a long one keeps its last 4 KiB, and a huge file is read only in
// part.
TEST_F(ClientTest, BootUpdateErrorTextIsABoundedTail) {
    const std::string longError = std::string(10000, 'x') + "the last words";
    const std::string huge = "exit=1\nerror=" + longError + "\n" + std::string(4 << 20, 'y');
    for (const std::string& content : {"exit=1\nerror=" + longError + "\n", huge}) {
        ::rmdir((opts.bootUpdateDataDir + "/result").c_str());
        write(opts.bootUpdateDataDir + "/result", content);
        auto r = client().PendingBootUpdateResult();
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(r->ExitCode, 1);
        EXPECT_EQ(r->Error.size(), 4096u);
        EXPECT_TRUE(EndsWith(r->Error, "the last words")) << r->Error.substr(4000);
    }
    // Cut where a UTF-8 sequence begins, never inside one.
    EXPECT_EQ(textTail("ab\xc3\xa9", 1), "");
    EXPECT_EQ(textTail("ab\xc3\xa9", 2), "\xc3\xa9");
    EXPECT_EQ(textTail("abc", 5), "abc");
}

TEST_F(ClientTest, StalePolicyRc) {
    EXPECT_FALSE(client().RemoveStalePolicyRc(ctx));
    write(opts.policyRcPath, "#!/bin/sh\nexit 101\n");
    EXPECT_FALSE(client().RemoveStalePolicyRc(ctx));
    EXPECT_TRUE(File::Exists(opts.policyRcPath)) << "not ours: never removed";

    write(opts.policyRcPath, "#!/bin/sh\n# kestova-boot-update: temporary\nexit 101\n");
    units.states["kestova-boot-update.service"] = true;
    EXPECT_FALSE(client().RemoveStalePolicyRc(ctx));
    EXPECT_TRUE(File::Exists(opts.policyRcPath)) << "the installer still needs it";
    units.states["kestova-boot-update.service"] = false;
    EXPECT_TRUE(client().RemoveStalePolicyRc(ctx));
    EXPECT_FALSE(File::Exists(opts.policyRcPath));
}

TEST_F(ClientTest, PendingFromTheSimulation) {
    apt.On("apt-get -s -o Debug::NoLocking=1 dist-upgrade",
           "Reading package lists...\n"
           "Inst libssl3 [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])\n"
           "Inst foo [1:2.0-1] (1:2.30-1 Debian:12.5/stable [amd64])\n"
           "Inst tzdata (2025b-0 Debian:12.5/stable)\n"
           "Inst nothere (1.0 Debian:12.5/stable)\n"
           "Conf libssl3 (3.0.13-1 Debian-Security:12/stable-security [amd64])\n"
           "Remv old [1.0]\n");
    write(opts.archivesDir + "/foo_1%3a2.30-1_amd64.deb", "");
    write(opts.archivesDir + "/tzdata_2025b-0_all.deb", "");
    write(opts.archivesDir + "/libssl3_3.0.13-1_all.deb", "");  // wrong architecture

    auto pending = client().Pending(ctx);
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
    ASSERT_EQ(apt.Calls().size(), 1u);
    EXPECT_EQ(apt.Calls()[0].timeout, kSecond * 10);

    apt.Fails("apt-get -s -o Debug::NoLocking=1 dist-upgrade", 1);
    EXPECT_FALSE(client().Pending(ctx));
}

TEST_F(ClientTest, TextQueriesTurnFailuresIntoEmptyAnswers) {
    auto unread = client().InstalledVersion(ctx, "kestova-pos-agent");
    ASSERT_FALSE(unread);
    EXPECT_FALSE(Is(unread.error(), Apt::kNotInstalled)) << "a failed query is no answer";
    EXPECT_EQ(client().InstalledPackages(ctx), "");
    EXPECT_FALSE(client().HeldPackages(ctx).ok);
    EXPECT_FALSE(client().NeedsRestartKernel(ctx));

    apt.On("dpkg-query -W -f=${Version} -- kestova-pos-agent", " 1.4.0-1\n");
    apt.On("dpkg -l", "ii  dpkg 1.21\n");
    apt.On("apt-mark showhold", "kestova-pos\n\n  cups \n");
    EXPECT_EQ(client().InstalledVersion(ctx, "kestova-pos-agent").value_or(""), "1.4.0-1");
    EXPECT_EQ(client().InstalledPackages(ctx), "ii  dpkg 1.21\n");
    HeldResult held = client().HeldPackages(ctx);
    EXPECT_TRUE(held.ok);
    EXPECT_THAT(held.names, ElementsAre("kestova-pos", "cups"));
    for (const auto& c : apt.Calls()) EXPECT_EQ(c.timeout, kSecond * 10) << c.argv[0];
}

// A run that failed is no answer, whatever it printed; one that ended well
// printing nothing is the empty version.
TEST_F(ClientTest, BinaryVersion) {
    Exec::Output overBudget = FakeRunner::Exited(0, "Teleport v15.4.2\n");
    overBudget.error = Exec::kOutputOverBudget;
    struct Case {
        Exec::Output run;
        std::string want;
        Error err{};
    } cases[] = {
        {FakeRunner::Exited(0, "Teleport v15.4.2 git:v15.4.2-0 go1.21\n"), "15.4.2"},
        {FakeRunner::Exited(0, "  rustdesk 1.2.3  \nmore\n"), "rustdesk 1.2.3"},
        {FakeRunner::Exited(0, "version vx v2\n"), "2"},
        {FakeRunner::Exited(0, ""), ""},
        {FakeRunner::Exited(1, "Teleport v15.4.2\n"), "", Exec::kExitError},
        {FakeRunner::KilledAtDeadline("Teleport v15.4.2\n"), "", kDeadlineExceeded},
        {overBudget, "", Exec::kOutputOverBudget},
        {FakeRunner::NotFound("teleport"), "", kNotExist},
    };
    for (const auto& c : cases) {
        apt.Answer("teleport version", c.run);
        auto got = client().BinaryVersion(ctx, "teleport", {"version"});
        if (!c.err) {
            EXPECT_EQ(got.value_or("<no answer>"), c.want) << c.run.out;
            continue;
        }
        EXPECT_FALSE(got) << c.run.out << " read as " << *got;
        if (!got) EXPECT_TRUE(Is(got.error(), c.err)) << got.error().Text();
    }
    for (const auto& c : apt.Calls()) EXPECT_EQ(c.timeout, kSecond * 10);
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
        apt.On("needrestart -b", c.out);
        EXPECT_EQ(client().NeedsRestartKernel(ctx), c.want) << c.out;
    }
}

TEST_F(ClientTest, HoldsAndRefresh) {
    Error err = client().ReleaseHold(ctx, "-a");
    EXPECT_TRUE(Is(err, kUnsafePackageName));
    EXPECT_TRUE(Is(client().ReleaseHold(ctx, "foo=1.0"), kUnsafePackageName));
    EXPECT_THAT(apt.Calls(), IsEmpty());
    apt.On("apt-mark unhold kestova-pos", "");
    EXPECT_FALSE(client().ReleaseHold(ctx, "kestova-pos"));

    Error failed = Error::New("exit status 100");
    apt.On("apt-get -o DPkg::Lock::Timeout=300 update", "", failed);
    EXPECT_TRUE(client().RefreshIndex(ctx).SameAs(failed));
    EXPECT_EQ(apt.Calls().back().timeout, kSecond * 120);
}

TEST_F(ClientTest, RebootRequired) {
    EXPECT_FALSE(client().RebootRequired());
    EXPECT_THAT(client().RebootRequiredPackages(), IsEmpty());
    write(opts.rebootPath, "*** System restart required ***\n");
    write(opts.rebootPath + ".pkgs", "linux-image-amd64\n\n  libc6 \nlinux-image-amd64\n");
    EXPECT_TRUE(client().RebootRequired());
    EXPECT_THAT(client().RebootRequiredPackages(), ElementsAre("linux-image-amd64", "libc6"));
}

TEST_F(ClientTest, SourcesReader) {
    EXPECT_EQ(client().SourceURI(), "");
    write(opts.sourcesPath,
          "Types: deb\n  URIs: https://apt.kestova.example/debian extra\n"
          "Suites: bookworm bookworm-updates\nURIs: http://second/\nComponents: main\n");
    EXPECT_EQ(client().SourceURI(), "https://apt.kestova.example/debian");
    EXPECT_EQ(client().Suite(), "bookworm");
    write(opts.sourcesPath, "URIs:\nSuites: x\n");
    EXPECT_EQ(client().SourceURI(), "");
    EXPECT_EQ(client().Suite(), "x");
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
        {"NUL in uri", original, std::string("https://ok/x\0 ftp://user:secret@other/", 38), "",
         false, "control character", original},
        {"other scheme", original, "ftp://a/", "", false, "http, https or file", original},
        {"unsafe suite", original, "", "bookworm;evil", false, "unsafe package source", original},
        {"missing file", "", "https://a/", "", false, "the Kestova apt sources file does not exist",
         ""},
    };
    for (const auto& c : cases) {
        (void)File::Remove(opts.sourcesPath);
        if (!c.content.empty()) write(opts.sourcesPath, c.content);
        struct stat before {};
        ::stat(opts.sourcesPath.c_str(), &before);
        SetResult r = client().SetSources(c.uri, c.suite);
        EXPECT_EQ(r.changed, c.changed) << c.name;
        if (c.error.empty())
            EXPECT_FALSE(r.error) << c.name << ": " << r.error.Text();
        else
            EXPECT_THAT(r.error.Text(), HasSubstr(c.error)) << c.name;
        if (c.want.empty()) {
            EXPECT_FALSE(File::Exists(opts.sourcesPath)) << c.name << ": never created";
            continue;
        }
        EXPECT_EQ(read(opts.sourcesPath), c.want) << c.name;
        struct stat after {};
        ::stat(opts.sourcesPath.c_str(), &after);
        if (c.changed)
            EXPECT_EQ(after.st_mode & 0777, 0644u) << c.name;
        else
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": left untouched";
    }
    EXPECT_TRUE(Is(client().SetSources("https://a/", "").error, kSourcesFileMissing));
}

}  // namespace
}  // namespace Apt

namespace Apt {
namespace {

TEST(Options, DefaultPaths) {
    Client::Options o;
    EXPECT_EQ(o.sourcesPath, "/etc/apt/sources.list.d/kestova.sources");
    EXPECT_EQ(o.dpkgLockPaths,
              (std::vector<std::string>{"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}));
    auto units = std::make_shared<Systemd::Client>(Systemd::Client::Options{});
    o.systemd = units;
    o.sourcesPath = "/srv/test.sources";
    Client c(o);
    EXPECT_EQ(c.options().sourcesPath, "/srv/test.sources");
    EXPECT_EQ(c.options().systemd, units);
}

}  // namespace
}  // namespace Apt
