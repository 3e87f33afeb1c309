// Lock probes against record locks held by another process (python3's
// fcntl.lockf, as apt and dpkg take them), and the default command runner.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "agent/pkg/Apt/Apt.h"
#include "base/Fsync.h"
#include "tests/support/FakeBin.h"
#include "tests/support/LockHolder.h"
#include "tests/support/Testing.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using TestSupport::LockHolder;

// Runs the client on a fake clock: sleeping moves now forward at once, so waits of minutes finish
// immediately and their lengths can be compared exactly.
class LocksTest : public ::testing::Test {
  protected:
    Apt::Client::Options options() {
        return {.now = [this] { return now; },
                .sleep =
                    [this](const Context& ctx, Duration d) {
                        // The count and the clock move before the hook runs, so onSleep sees 1 on
                        // the first sleep, and a sleep during which the hook cancels still counts
                        // as waited time.
                        sleeps++;
                        now = now.Add(d);
                        if (onSleep) onSleep(sleeps);
                        return !ctx.Done();
                    }};
    }
    std::string path(const std::string& name) { return dir.Join(name); }

    TestSupport::TempDir dir;
    Time now = Time::FromUnix(1700000000);
    int sleeps = 0;
    std::function<void(int)> onSleep;
    Apt::Client client{options()};
    Context ctx = Context::Background();
};

TEST_F(LocksTest, ProbeNamesTheHolder) {
    EXPECT_EQ(Apt::lockHolder(path("missing")).pid, 0);
    EXPECT_FALSE(Apt::lockHolder(path("missing")).error);
    // A lock file that exists but carries no lock is free; the file's presence proves nothing.
    ASSERT_FALSE(File::WriteAtomic(path("free"), ""));
    EXPECT_EQ(Apt::lockHolder(path("free")).pid, 0);

    // The holder has to be another process, because record locks never conflict within the process
    // that owns them.
    LockHolder holder(path("lock"));
    Apt::Probe p = Apt::lockHolder(path("lock"));
    EXPECT_FALSE(p.error);
    EXPECT_EQ(p.pid, holder.Pid());

    // "free" is a regular file, so opening a path below it fails with "not a directory", which is
    // an error, unlike a file that is merely missing.
    Apt::Probe bad = Apt::lockHolder(path("free/below"));
    EXPECT_THAT(bad.error.Text(), HasSubstr("open " + path("free/below") + ": "));

    Apt::HeldLock first = Apt::firstHeldLock({path("missing"), path("free"), path("lock")});
    EXPECT_EQ(first.path, path("lock"));
    EXPECT_EQ(first.pid, holder.Pid());
    // The scan stops at the path it cannot probe and reports that, even though a later path is
    // really held.
    Apt::HeldLock broken = Apt::firstHeldLock({path("free/below"), path("lock")});
    EXPECT_TRUE(broken.error);
    EXPECT_EQ(broken.path, path("free/below"));
}

TEST_F(LocksTest, DpkgLockHolder) {
    Apt::Client::Options o = options();
    // Only the second path gets locked below, so the first one, which does not exist, must not end
    // the search.
    o.dpkgLockPaths = {path("lock-frontend"), path("lock")};
    client = Apt::Client(o);
    Apt::LockHolder none = client.DpkgLockHolder();
    EXPECT_FALSE(none.held);
    EXPECT_FALSE(none.error);

    LockHolder holder(path("lock"));
    Apt::LockHolder h = client.DpkgLockHolder();
    EXPECT_TRUE(h.held);
    EXPECT_EQ(h.holder, path("lock") + " by pid " + std::to_string(holder.Pid()));
}

TEST_F(LocksTest, WaitForLocks) {
    const std::vector<std::string> paths = {path("lock-frontend"), path("lock")};
    Apt::Waited free = client.WaitForLocks(ctx, paths, kMinute * 5, kSecond);
    EXPECT_FALSE(free.error);
    EXPECT_EQ(free.waited, Duration{});
    EXPECT_EQ(sleeps, 0);

    {
        auto holder = std::make_unique<LockHolder>(path("lock"));
        // The lock is let go during the second sleep, so the probe after it finds the paths free:
        // two sleeps of one second give waited = 2s.
        onSleep = [&](int n) {
            if (n == 2) holder->Release();
        };
        Apt::Waited w = client.WaitForLocks(ctx, paths, kMinute * 5, kSecond);
        EXPECT_FALSE(w.error);
        EXPECT_EQ(w.waited, kSecond * 2);
        // The hook refers to holder, which ends with this block, so it must be cleared before any
        // later sleep could call it.
        onSleep = nullptr;
    }

    // Without the reset the two sleeps from above would make the count below 7 instead of 5.
    sleeps = 0;
    LockHolder holder(path("lock-frontend"));
    // Five polls of one minute use up the five-minute limit exactly, and the wait gives up without
    // a sixth.
    Apt::Waited held = client.WaitForLocks(ctx, paths, kMinute * 5, kMinute);
    EXPECT_TRUE(Is(held.error, Apt::kLockStillHeld));
    EXPECT_EQ(held.error.Text(), "apt lock still held: " + path("lock-frontend") + " by pid " +
                                     std::to_string(holder.Pid()) + " after 5m0s");
    EXPECT_EQ(held.waited, kMinute * 5);
    EXPECT_EQ(sleeps, 5);

    auto [cctx, cancel] = WithCancel(ctx);
    // lock-frontend is still held here, so only the cancellation can end the wait. It comes during
    // the first sleep, which is why one second is reported.
    onSleep = [&](int) { cancel(); };
    Apt::Waited cut = client.WaitForLocks(cctx, paths, kMinute * 5, kSecond);
    EXPECT_TRUE(Is(cut.error, kCanceled));
    EXPECT_EQ(cut.waited, kSecond);
}

TEST(ExecRun, CLocaleStandardOutputAndTimeOut) {
    Context ctx = Context::Background();
    TestSupport::FakeBin bin({"dpkg-query", "teleport"});
    // The script echoes the locale it was given, which lets the test see the child's environment
    // in the returned text. The expected "1.0\nC C" also shows that stderr is left out and the
    // final newline dropped.
    bin.On("dpkg-query", {"-W", "-f=${Version}", "--", "knew"},
           {.out = "1.0\n", .err = "noise\n", .script = "echo \"$LC_ALL $LANG\""});
    bin.On("teleport", {"version"}, {.out = "part\n", .exit = 3});
    bin.On("dpkg-query", {"-W", "-f=${Version}", "--", "slow"}, {.sleep = kSecond * 30});
    Apt::Client client({.runner = bin.Runner()});

    EXPECT_EQ(client.InstalledVersion(ctx, "knew").value_or(""), "1.0\nC C");
    auto calls = bin.Calls("dpkg-query");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Getenv("LC_ALL"), "C");
    // With two LC_ALL entries it would be up to the program which one applies, so the variable
    // must be replaced and not added again.
    EXPECT_EQ(calls[0].EnvCount("LC_ALL"), 1);

    // A failed query is no answer, whatever it printed.
    auto version = client.BinaryVersion(ctx, "teleport", {"version"});
    ASSERT_FALSE(version) << *version;
    EXPECT_TRUE(Is(version.error(), Exec::kExitError)) << version.error().Text();

    // Cut at the caller's deadline, well before the tool's own end.
    auto start = std::chrono::steady_clock::now();
    // The fake tool sleeps 30 seconds and the deadline is 300 ms; the 10-second bound below leaves
    // room for a slow machine yet still proves the tool was cut off.
    auto [short_, cancel] = WithTimeout(ctx, kMillisecond * 300);
    auto slow = client.InstalledVersion(short_, "slow");
    ASSERT_FALSE(slow);
    EXPECT_FALSE(Is(slow.error(), Apt::kNotInstalled)) << "a cut query is no answer";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    cancel();
}

}  // namespace
