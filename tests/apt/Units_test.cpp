// The package units through the real service-manager client and a fake
// systemd-run that records the argument vector byte for byte; the recorded
// scripts are then run by /bin/sh against a throwaway apt root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Systemd/Client.h"
#include "base/Fsync.h"
#include "tests/apt/AptRoot.h"
#include "tests/support/FakeBin.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using TestSupport::AptRoot;
using TestSupport::FakeBin;
using TestSupport::Reply;

// The options expected between the unit name and the command. The tests compare the whole argument
// vector, so both the set and the order must match what the client passes; a new option in the
// client has to be added here at the same position.
const std::vector<std::string> kRunOptions = {"--collect", "--no-block", "--property=Type=oneshot",
                                              "--setenv=DEBIAN_FRONTEND=noninteractive"};

// Builds the full vector as one unit option, the four shared options, then the shell, its flag and
// the script, eight elements in all. The script is last, which is why the tests can take it from a
// recorded call with back().
std::vector<std::string> systemdRun(const std::string& unit, const std::string& script) {
    std::vector<std::string> v = {"--unit=" + unit};
    v.insert(v.end(), kRunOptions.begin(), kRunOptions.end());
    v.insert(v.end(), {"/bin/sh", "-c", script});
    return v;
}

// Size and change time of the machine's own dpkg log and status file.
struct MachineDpkg {
    // One pair per path, in the fixed order of the loop: size in bytes, then modification time in
    // nanoseconds.
    std::vector<std::pair<off_t, int64_t>> files;
    MachineDpkg() {
        for (const char* p : {"/var/log/dpkg.log", "/var/lib/dpkg/status"}) {
            struct stat st {};
            // A file that cannot be read counts as size 0 and time 0. Absent before and after
            // therefore compares equal, while a file created in between shows up as a difference.
            if (::stat(p, &st) != 0) st = {};
            // Seconds and nanoseconds are folded into one integer, so two writes within the same
            // second still differ: 2 s and 5 ns become 2000000005.
            files.push_back(
                {st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
        }
    }
    bool operator==(const MachineDpkg&) const = default;
};

class UnitsTest : public ::testing::Test {
  protected:
    UnitsTest()
        : client(root.Client(std::make_shared<Systemd::Client>(
              Systemd::Client::Options{.runner = bin.Runner()}))) {
        // A state directory whose path needs quoting.
        stateDir = root.Join("state dir/it's");
        ::mkdir(root.Join("state dir").c_str(), 0700);
        ::mkdir(stateDir.c_str(), 0700);
    }

    // A skip raised here keeps the test body from running, and it covers the whole fixture,
    // including the tests that unpack nothing.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "dpkg unpacks as root only (files owned by root)";
    }

    // Returns the arguments of the latest recorded start, without the tool's own name, or an empty
    // vector when there was none. Callers that take back() from it must first have asserted that
    // the start succeeded.
    std::vector<std::string> lastRun() {
        auto calls = bin.Calls("systemd-run");
        return calls.empty() ? std::vector<std::string>{} : calls.back().args;
    }

    // The root and the fake must stay declared before the client: members are built in declaration
    // order, and the client's initializer uses both.
    AptRoot root;
    FakeBin bin;
    Apt::Client client;
    std::string stateDir;
    Context ctx = Context::Background();
};

TEST_F(UnitsTest, TransactionScriptInstallsAndLeavesResultAndLog) {
    Apt::Transaction tx{.Unit = "kestova-apt-1a2b",
                        .Packages = {"knew=1.0", "kold"},
                        .ResultPath = stateDir + "/apt-result",
                        .LogPath = stateDir + "/apt.log"};
    // Plants the result of an earlier run. The start has to remove it, or a poll made before the
    // new script ends would read 100 as this transaction's outcome.
    ASSERT_FALSE(File::WriteAtomic(tx.ResultPath, "100\n"));
    ASSERT_FALSE(client.StartTransaction(ctx, tx));
    EXPECT_FALSE(File::Exists(tx.ResultPath));

    // Opens a single quote and leaves it open; each use below appends the file name and the
    // closing quote. The apostrophe in the path is written as quote, backslash, quote, quote, so
    // the shell sees it's again.
    const std::string q = "'" + root.Join("state dir/it'\\''s");
    // The first command truncates the log and the second appends, so one file holds both. No &&
    // joins them: the install runs even if the configure step fails, and the status kept is the
    // install's alone. It is saved at once, before printf can replace it, and reaches its final
    // name by mv, so a reader never finds a half-written result.
    const std::string script =
        "set -u; LC_ALL=C; export LC_ALL; DEBIAN_FRONTEND=noninteractive; export "
        "DEBIAN_FRONTEND; 'dpkg' '--configure' '-a' '--force-confnew' '--force-confdef' > " +
        q +
        "/apt.log' 2>&1; 'apt-get' '-y' '-o' 'DPkg::Lock::Timeout=300' '-o' "
        "'Dpkg::Options::=--force-confnew' '-o' 'Dpkg::Options::=--force-confdef' "
        "'install' 'knew=1.0' 'kold' >> " +
        q + "/apt.log' 2>&1; status=$?; printf '%s\\n' \"$status\" > " + q +
        "/apt-result.tmp'; mv " + q + "/apt-result.tmp' " + q + "/apt-result'; exit $status";
    auto argv = lastRun();
    ASSERT_EQ(argv, systemdRun("kestova-apt-1a2b.service", script));

    // What the unit would run, run here against the throwaway root, and only
    // there: the machine's dpkg log and database stay as they were.
    MachineDpkg before;
    auto out = root.Sh(argv.back());
    ASSERT_FALSE(out.error) << out.out;
    EXPECT_EQ(MachineDpkg(), before) << "dpkg wrote to the machine's log or database";
    // The counterpart of the check above: the configure step did write a log, and it was the one
    // inside the throwaway root.
    EXPECT_THAT(File::Read(root.Join("var/log/dpkg.log")).value_or(""),
                HasSubstr("startup packages configure"));
    EXPECT_EQ(*File::Read(tx.ResultPath), "0\n");
    EXPECT_FALSE(File::Exists(tx.ResultPath + ".tmp"));
    EXPECT_EQ(root.Installed("knew"), "1.0");
    // This package was requested without a version, so it gets the candidate, 2.0, whereas the
    // other was pinned to 1.0.
    EXPECT_EQ(root.Installed("kold"), "2.0");

    Apt::TransactionResult r = client.Result(tx);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.exitCode, 0);
    // In dpkg's order of configuration.
    EXPECT_THAT(r.applied, UnorderedElementsAre("knew=1.0", "kold=2.0"));
    EXPECT_THAT(r.logTail, HasSubstr("Unpacking knew (1.0)"));
}

// A version that no archive offers makes apt-get exit with 100. The script passes that number on
// twice, as its own exit status and in the result file. The result is then done with a non-zero
// code: done means finished, not succeeded.
TEST_F(UnitsTest, FailedInstallWritesItsExitStatus) {
    Apt::Transaction tx{.Unit = "kestova-apt-bad",
                        .Packages = {"knew=9.9"},
                        .ResultPath = stateDir + "/apt-result",
                        .LogPath = stateDir + "/apt.log"};
    ASSERT_FALSE(client.StartTransaction(ctx, tx));
    auto out = root.Sh(lastRun().back());
    EXPECT_EQ(out.exitCode, 100);
    Apt::TransactionResult r = client.Result(tx);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.exitCode, 100);
    EXPECT_THAT(r.applied, IsEmpty());
    EXPECT_THAT(r.logTail, HasSubstr("Version '9.9' for 'knew' was not found"));
    EXPECT_EQ(root.Installed("knew"), "");
}

// One bad name refuses the whole transaction, although the first name is valid. The call list is
// read without a tool name, so it shows that no command of any kind was run.
TEST_F(UnitsTest, UnsafeSpecStartsNothing) {
    Apt::Transaction tx{.Unit = "kestova-apt-x",
                        .Packages = {"knew", "knew; reboot"},
                        .ResultPath = stateDir + "/apt-result",
                        .LogPath = stateDir + "/apt.log"};
    Error err = client.StartTransaction(ctx, tx);
    EXPECT_EQ(err.Text(), "unsafe package name: \"knew; reboot\"");
    EXPECT_THAT(bin.Calls(), IsEmpty());
}

TEST_F(UnitsTest, StartErrorOfSystemdRunComesBackUnchanged) {
    bin.OnPrefix("systemd-run", {"--unit=kestova-apt-update.service"},
                 {.err = "Failed to start transient service unit: Unit kestova-apt-update.service "
                         "was already loaded or has a fragment file.\n",
                  .exit = 1});
    Error err = client.StartIndexRefresh(ctx);
    ASSERT_TRUE(err);
    // The error carries the command line as well as the tool's own message, so a failed start can
    // be traced to its unit.
    EXPECT_THAT(err.Text(), HasSubstr("systemd-run --unit=kestova-apt-update.service --collect"));
    EXPECT_THAT(err.Text(), HasSubstr("was already loaded"));
}

TEST_F(UnitsTest, RefreshAndDownloadThenPending) {
    // knew 1.0 and kold 1.0 installed; kold 2.0 waits in the security archive.
    ASSERT_FALSE(root.Sh("apt-get -y install knew kold=1.0").error);
    auto before = client.Pending(ctx);
    ASSERT_TRUE(before) << before.error().Text();
    ASSERT_EQ(before->size(), 1u);
    // Pins the starting state, so that the true value at the end can only come from the download
    // step of the script.
    EXPECT_FALSE((*before)[0].Downloaded);

    ASSERT_FALSE(client.StartIndexRefresh(ctx));
    // The stamp is touched only if the update succeeds, because of &&. The semicolon after it lets
    // the download run either way, with whatever index is there.
    const std::string script =
        "LC_ALL=C; export LC_ALL; DEBIAN_FRONTEND=noninteractive; export DEBIAN_FRONTEND; "
        "apt-get -o DPkg::Lock::Timeout=300 update && touch '" +
        root.Join("var/lib/apt/periodic/kestova-update-success-stamp") +
        "'; apt-get -o DPkg::Lock::Timeout=300 -d -y dist-upgrade";
    auto argv = lastRun();
    ASSERT_EQ(argv, systemdRun("kestova-apt-update.service", script));
    // Still zero, since the fake recorded the call without running it; the time appears only once
    // the script has touched its stamp.
    EXPECT_TRUE(client.IndexRefreshedAt().IsZero());
    auto out = root.Sh(argv.back());
    ASSERT_FALSE(out.error) << out.out;
    EXPECT_FALSE(client.IndexRefreshedAt().IsZero());
    EXPECT_EQ(root.Installed("kold"), "1.0") << "download only";

    auto pending = client.Pending(ctx);
    ASSERT_TRUE(pending) << pending.error().Text();
    ASSERT_EQ(pending->size(), 1u);
    const auto& p = (*pending)[0];
    EXPECT_EQ(p.Name, "kold");
    EXPECT_EQ(p.CurrentVersion, "1.0");
    EXPECT_EQ(p.CandidateVersion, "2.0");
    EXPECT_EQ(p.Origin, "Debian-Security:12/stable-security");
    EXPECT_TRUE(p.Security);
    EXPECT_TRUE(p.Downloaded);
}

TEST_F(UnitsTest, PreEnrollUpgradeRunsToDone) {
    ASSERT_FALSE(root.Sh("apt-get -y install kold=1.0").error);
    ASSERT_FALSE(client.StartPreEnrollUpgrade(ctx));
    const std::string s = client.options().progressPath;
    // Three files share one prefix: apt's status lines arrive through descriptor 3 in the first,
    // the phase and the reason in the other two. On failure the reason is written before the
    // phase, so a reader that sees failed already finds the step that caused it.
    const std::string script =
        "s=" + s + "; p=" + s + ".phase; r=" + s +
        ".reason; : > \"$s\"; rm -f \"$r\"; echo index > \"$p\"; LC_ALL=C timeout 60 apt-get -o "
        "APT::Status-Fd=3 -o Acquire::Retries=0 -o Acquire::Connect::Timeout=5 -o "
        "Acquire::http::Timeout=10 -o Acquire::https::Timeout=10 update 3>>\"$s\" || { echo "
        "index > \"$r\"; echo failed > \"$p\"; exit 1; }; echo upgrade > \"$p\"; LC_ALL=C apt-get "
        "-y -o Dpkg::Options::=--force-confnew -o DPkg::Lock::Timeout=300 -o APT::Status-Fd=3 -o "
        "Acquire::Retries=1 -o Acquire::Connect::Timeout=5 -o Acquire::http::Timeout=10 -o "
        "Acquire::https::Timeout=10 full-upgrade 3>>\"$s\" || { echo upgrade > \"$r\"; echo "
        "failed > \"$p\"; exit 1; }; echo done > \"$p\"";
    auto argv = lastRun();
    ASSERT_EQ(argv, systemdRun("kestova-pre-enroll-upgrade.service", script));
    // A reason left by an earlier failed run is cleared by the new one.
    ASSERT_FALSE(File::WriteAtomic(s + ".reason", "index\n"));

    // The stale reason was written after the start, so the empty Reason below is the work of the
    // script's own rm.
    auto out = root.Sh(argv.back());
    ASSERT_FALSE(out.error) << out.out;
    EXPECT_EQ(root.Installed("kold"), "2.0");
    Apt::Progress p = client.UpgradeProgress();
    EXPECT_EQ(p.Phase, "done");
    EXPECT_EQ(p.Reason, "");
    EXPECT_GT(p.Percent, 0);
    EXPECT_THAT(p.Detail, HasSubstr("kold"));
    // Only one package had a newer version, so the count ends at one of one.
    EXPECT_EQ(p.Done, 1);
    EXPECT_EQ(p.Total, 1);
}

TEST_F(UnitsTest, PreEnrollUpgradeNamesTheFailedStep) {
    // Adds a source whose directory does not exist, so the index update fails. The script must
    // stop there with status 1 and name that step, without going on to the upgrade.
    ASSERT_FALSE(File::WriteAtomic(
        root.Join("etc/apt/sources.list.d/broken.sources"),
        "Types: deb\nURIs: copy:" + root.Join("nowhere") + "/\nSuites: ./\nTrusted: yes\n"));
    ASSERT_FALSE(client.StartPreEnrollUpgrade(ctx));
    auto out = root.Sh(lastRun().back());
    EXPECT_EQ(out.exitCode, 1) << out.out;
    Apt::Progress p = client.UpgradeProgress();
    EXPECT_EQ(p.Phase, "failed");
    EXPECT_EQ(p.Reason, "index");
}

TEST_F(UnitsTest, LockBusyWhileAOneShotUnitActivates) {
    // A oneshot unit reports activating for as long as its command runs, and systemctl exits with
    // 3 for that just as for inactive. Only the printed word tells the two apart.
    bin.On("systemctl", {"is-active", "apt-daily.service"}, {.out = "activating\n", .exit = 3});
    bin.On("systemctl", {"is-active", "*"}, {.out = "inactive\n", .exit = 3});
    bin.On("systemctl", {"show", "-p", "Job", "*"}, {.out = "Job=\n"});
    Apt::Busy b = client.LockBusy(ctx);
    EXPECT_TRUE(b.busy);
    EXPECT_EQ(b.unit, "apt-daily.service");
    // Another unit's activity makes the lock busy but must not pass for the client's own index
    // refresh, whose unit is inactive here.
    EXPECT_EQ(client.IndexRefreshRunning(ctx), false);
}

}  // namespace
