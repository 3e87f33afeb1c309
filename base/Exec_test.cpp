#include "base/Exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/Testing.h"

namespace {

using Steady = std::chrono::steady_clock;

Exec::Output sh(const std::string& script, Exec::Command cmd = {}) {
    cmd.argv = {"/bin/sh", "-c", script};
    return Exec::Run(Context::Background(), cmd);
}

int count(const std::string& text, const std::string& line) {
    int n = 0;
    for (const auto& l : Split(text, "\n")) n += l == line;
    return n;
}

// A run cut by its limit once the program got past its printing: it
// touches `mark` then. How soon a shell starts and prints is the machine's,
// so the limit doubles from 200 ms until the mark is there; what the runner
// kept is then judged. Returns the run and the limit it had; a program that
// never got there within a minute fails the test.
template <class Run>
std::pair<Exec::Output, Duration> cutAfterMark(const std::string& mark, Run run) {
    for (Duration limit = kMillisecond * 200;; limit = limit * 2) {
        ::unlink(mark.c_str());
        Exec::Output r = run(limit);
        if (File::Exists(mark)) return {std::move(r), limit};
        if (limit >= kMinute) {
            ADD_FAILURE() << "the program never got to print within " << limit.String();
            return {std::move(r), limit};
        }
    }
}

// Waits until the process is gone (exited or reaped), up to `limit`.
bool gone(pid_t pid, std::chrono::milliseconds limit) {
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(limit.count()));
    ::close(fd);
    return r == 1;
}

// An environment variable set for one test.
class ScopedEnv {
  public:
    ScopedEnv(const char* key, const char* value) : key_(key) {
        if (const char* old = getenv(key)) old_ = old;
        setenv(key, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(key_.c_str(), old_->c_str(), 1);
        else
            unsetenv(key_.c_str());
    }

  private:
    std::string key_;
    std::optional<std::string> old_;
};

TEST(Exec, ExitStatusAndOutput) {
    auto ok = sh("echo out; echo err >&2");
    EXPECT_FALSE(ok.error) << ok.error.Text();
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.out, "out\n");
    EXPECT_EQ(ok.err, "err\n");

    auto bad = sh("echo partial; exit 3");
    EXPECT_EQ(bad.exitCode, 3);
    EXPECT_EQ(bad.out, "partial\n");
    EXPECT_EQ(bad.error.Text(), "exit status 3");
    EXPECT_TRUE(Is(bad.error, Exec::kExitError));
    EXPECT_EQ(Exec::ExitStatus(bad.error), 3);
    EXPECT_EQ(Exec::ExitStatus(Error{}), -1);

    auto sig = sh("kill -TERM $$");
    EXPECT_EQ(sig.signal, SIGTERM);
    EXPECT_EQ(sig.exitCode, -1);
    EXPECT_EQ(sig.error.Text(), "signal: terminated");
    EXPECT_FALSE(Is(sig.error, Exec::kExitError));
}

TEST(Exec, ArgvIsNotAShell) {
    auto r = Exec::Run(Context::Background(), {.argv = {"printf", "%s|", "a b", "$HOME", ";true"}});
    EXPECT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.out, "a b|$HOME|;true|");
}

TEST(Exec, StartFailures) {
    auto missing = Exec::Run(Context::Background(), {.argv = {"kestova-no-such-program"}});
    EXPECT_TRUE(Is(missing.error, kNotExist)) << missing.error.Text();
    EXPECT_EQ(missing.error.Text(),
              R"(exec: "kestova-no-such-program": executable file not found in $PATH)");

    auto none = Exec::Run(Context::Background(), {});
    EXPECT_TRUE(none.error);

    // A NUL would cut the value short at exec: nothing runs.
    const std::string nul("a\0b", 3);
    for (const Exec::Command& held : {Exec::Command{.argv = {"echo", nul}},
                                      Exec::Command{.argv = {"echo"}, .env = {"X=" + nul}}}) {
        auto r = Exec::Run(Context::Background(), held);
        EXPECT_EQ(r.error.Text(), "exec: an argument or environment entry holds a NUL");
        EXPECT_EQ(r.out, "");
    }

    TestSupport::TempDir tmp;
    auto noDir = Exec::Run(Context::Background(), {.argv = {"true"}, .dir = tmp.Join("gone")});
    EXPECT_TRUE(Is(noDir.error, kNotExist)) << noDir.error.Text();

    std::string notExec = tmp.Join("script");
    ASSERT_FALSE(File::WriteAtomic(notExec, "#!/bin/sh\n", {.mode = 0644}));
    auto denied = Exec::Run(Context::Background(), {.argv = {notExec}});
    EXPECT_TRUE(Is(denied.error, kPermission)) << denied.error.Text();
}

TEST(Exec, OutputApartMergedOrDropped) {
    const std::string script = "echo a; echo b >&2; echo c";
    auto apart = sh(script);
    EXPECT_EQ(apart.out, "a\nc\n");
    EXPECT_EQ(apart.err, "b\n");
    auto merged = sh(script, {.mergeOutput = true});
    EXPECT_EQ(merged.out, "a\nb\nc\n");
    EXPECT_EQ(merged.err, "");
    auto dropped = sh(script, {.captureStderr = false});
    EXPECT_EQ(dropped.out, "a\nc\n");
    EXPECT_EQ(dropped.err, "");
}

TEST(Exec, WorkingDirectoryAndStdin) {
    TestSupport::TempDir tmp;
    auto pwd = sh("pwd", {.dir = tmp.Path()});
    EXPECT_EQ(pwd.out, std::filesystem::canonical(tmp.Path()).string() + "\n");

    auto in = sh("cat", {.stdinData = std::string("line 1\nline 2\n")});
    EXPECT_EQ(in.out, "line 1\nline 2\n");
    auto empty = sh("cat; echo end", {.stdinData = std::string()});
    EXPECT_EQ(empty.out, "end\n");
    // Without input the program reads end-of-file, never the agent's input.
    auto none = sh("cat; echo end");
    EXPECT_EQ(none.out, "end\n");
}

TEST(Exec, EnvironmentEntriesReplace) {
    ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    ScopedEnv mine("KESTOVA_TEST_VAR", "outer");

    auto inherited = Exec::Run(Context::Background(), {.argv = {"env"}});
    EXPECT_EQ(count(inherited.out, "LC_ALL=de_DE.UTF-8"), 1);

    auto c = Exec::Run(Context::Background(),
                       {.argv = {"env"}, .env = Exec::CLocale({"KESTOVA_TEST_VAR=inner"})});
    EXPECT_EQ(count(c.out, "LC_ALL=C"), 1) << c.out;
    EXPECT_EQ(count(c.out, "LANG=C"), 1);
    EXPECT_EQ(count(c.out, "KESTOVA_TEST_VAR=inner"), 1);
    EXPECT_EQ(c.out.find("de_DE"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("outer"), std::string::npos);
    EXPECT_NE(c.out.find("PATH="), std::string::npos);

    // The last of repeated entries wins.
    auto twice = Exec::Run(Context::Background(),
                           {.argv = {"env"}, .env = {"KESTOVA_TEST_VAR=1", "KESTOVA_TEST_VAR=2"}});
    EXPECT_EQ(count(twice.out, "KESTOVA_TEST_VAR=2"), 1);
    EXPECT_EQ(twice.out.find("KESTOVA_TEST_VAR=1"), std::string::npos);

    auto clean = Exec::Run(Context::Background(),
                           {.argv = {"/usr/bin/env"}, .env = {"ONLY=1"}, .clearEnv = true});
    EXPECT_EQ(clean.out, "ONLY=1\n");
}

TEST(Exec, FloodsBothOutputsWhileReadingLargeInput) {
    // The program echoes 8 MiB of input while writing 4 MiB to standard
    // error; a runner that wrote all input first, or read one pipe at a
    // time, would stall with every pipe full. A stall lasts for ever, so it
    // meets the limit; a starved machine only takes its time.
    std::string input;
    input.reserve(8 << 20);
    while (input.size() < (8u << 20)) input += "0123456789abcdef\n";
    auto r = sh("(head -c 4194304 /dev/zero | tr '\\0' e >&2) & cat; wait",
                {.stdinData = input, .timeout = kMinute * 5});
    EXPECT_FALSE(r.error) << r.error.Text();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_TRUE(r.out == input);
    EXPECT_EQ(r.err.size(), 4194304u);
    EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(Exec, InputNotReadIsNoFault) {
    // Writing to a program that has gone must not raise SIGPIPE in the agent.
    std::string input(4 << 20, 'x');
    auto r = sh("exit 0", {.stdinData = input});
    EXPECT_FALSE(r.error) << r.error.Text();
    // A reader that stops half-way, many times over, so that some writes
    // meet a reader that has just gone.
    for (int i = 0; i < 30; i++) {
        auto partial = sh("exec head -c 100000", {.stdinData = input});
        ASSERT_FALSE(partial.error) << partial.error.Text();
        EXPECT_EQ(partial.out.size(), 100000u);
    }
}

TEST(Exec, TimeLimitKillsAndKeepsOutputSoFar) {
    TestSupport::TempDir tmp;
    const std::string mark = tmp.Join("printed");
    Steady::time_point start;
    auto [r, limit] = cutAfterMark(mark, [&](Duration timeout) {
        start = Steady::now();
        return Exec::Run(
            Context::Background(),
            {.argv = {"/bin/sh", "-c",
                      "echo started; echo warn >&2; : > \"$1\"; sleep 300; echo never", "sh", mark},
             .timeout = timeout});
    });
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(Is(r.error, kDeadlineExceeded)) << r.error.Text();
    EXPECT_EQ(r.error.Text(), "signal: killed: context deadline exceeded");
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(r.err, "warn\n");
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_GE(Steady::now() - start, limit.Chrono());
}

TEST(Exec, ContextDeadlineAndCancel) {
    TestSupport::TempDir tmp;
    const std::string mark = tmp.Join("printed");
    Exec::Output r =
        cutAfterMark(mark, [&](Duration timeout) {
            auto [timed, c1] = WithTimeout(Context::Background(), timeout);
            return Exec::Run(
                timed, {.argv = {"/bin/sh", "-c", "echo x; : > \"$1\"; sleep 300", "sh", mark},
                        .timeout = kSecond * 300});
        }).first;
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(Is(r.error, kDeadlineExceeded)) << r.error.Text();
    EXPECT_EQ(r.out, "x\n");

    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    // Started under an ended context: nothing runs.
    auto r3 = Exec::Run(ctx, {.argv = {"/bin/sh", "-c", "echo z"}});
    EXPECT_TRUE(Is(r3.error, kCanceled));
    EXPECT_EQ(r3.out, "");
}

TEST(Exec, CancelKillsTheWholeGroup) {
    // The grandchild in the background dies with the program when the
    // context is cancelled.
    auto [ctx, cancel] = WithCancel(Context::Background());
    TestSupport::TempDir tmp;
    std::string ready = tmp.Join("ready");
    std::thread canceller([&, ctx = ctx, cancel = cancel] {
        // Cancel once the script has started its grandchild.
        while (!File::Exists(ready) && !ctx.Done()) Sleep(ctx, kMillisecond * 5);
        cancel();
    });
    auto start = Steady::now();
    auto r = Exec::Run(
        ctx, {.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; touch \"$1\"; wait", "sh", ready}});
    canceller.join();
    EXPECT_TRUE(Is(r.error, kCanceled)) << r.error.Text();
    EXPECT_FALSE(r.timedOut);
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(60));
    pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0) << r.out;
    EXPECT_TRUE(gone(grandchild, std::chrono::seconds(60)));
}

TEST(Exec, LeftoversInTheGroupEndWithTheProgram) {
    // A background process that still holds the output pipe is killed when
    // the program exits, so the call returns at once.
    auto start = Steady::now();
    auto r = sh("sleep 300 & echo $!");
    EXPECT_FALSE(r.error) << r.error.Text();
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(60));
    pid_t left = std::atoi(r.out.c_str());
    ASSERT_GT(left, 0);
    EXPECT_TRUE(gone(left, std::chrono::seconds(60)));
}

TEST(Exec, EscapedProcessHoldingThePipeDoesNotHang) {
    // One that left the group (setsid) is out of reach; the output is read
    // for a short while after the exit and the call returns.
    auto start = Steady::now();
    auto r = sh("setsid sh -c 'echo $$; exec sleep 300' & sleep 0.2; echo done");
    auto took = Steady::now() - start;
    for (const auto& l : Split(r.out, "\n")) {
        if (pid_t p = std::atoi(l.c_str()); p > 0) ::kill(p, SIGKILL);
    }
    EXPECT_FALSE(r.error) << r.error.Text();
    EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out;
    EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(Exec, OnlyStandardDescriptorsReachTheProgram) {
    // Deliberately without close-on-exec, and far from what ls opens itself.
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int leaked = ::fcntl(devnull, F_DUPFD, 200);
    ::close(devnull);
    ASSERT_GE(leaked, 200);
    auto r = sh("ls /proc/self/fd");
    ::close(leaked);
    // ls itself opens one for the listing.
    auto fds = Fields(r.out);
    EXPECT_LE(fds.size(), 4u) << r.out;
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaked)), 0) << r.out;
}

// Counts fork()s of this process: pthread_atfork handlers run on every fork
// and never for a child that shares the memory until its exec.
std::atomic<int> forks{0};

TEST(Exec, TheProgramStartsWithoutAForkInACleanState) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork([] { forks++; }, nullptr, nullptr); });
    // What the calling thread blocks and the agent ignores is not the program's.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    struct sigaction ignore = {}, oldPipe = {}, oldHup = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGHUP, &ignore, &oldHup);
    const int before = forks;
    // The program reads its own state: a shell between would change it.
    auto r =
        Exec::Run(Context::Background(),
                  {.argv = {"grep", "-E", "^(Pid|NSpgid|SigBlk|SigIgn):", "/proc/self/status"}});
    const int forked = forks - before;
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(forked, 0) << "the agent's address space was copied to start the program";
    auto lines = Split(TrimSpace(r.out), "\n");
    ASSERT_EQ(lines.size(), 4u) << r.out;
    ASSERT_TRUE(lines[0].starts_with("Pid:\t")) << r.out;
    EXPECT_EQ(lines[1], "NSpgid:\t" + lines[0].substr(5)) << "not in a process group of its own";
    EXPECT_EQ(lines[2], "SigBlk:\t0000000000000000");
    EXPECT_EQ(lines[3], "SigIgn:\t0000000000000000");
}

TEST(Exec, LookPath) {
    TestSupport::TempDir tmp;
    std::string tool = tmp.Join("kestova-fake-tool");
    ASSERT_FALSE(File::WriteAtomic(tool, "#!/bin/sh\necho fake \"$@\"\n", {.mode = 0755}));
    ASSERT_FALSE(File::WriteAtomic(tmp.Join("plain"), "x", {.mode = 0644}));
    EXPECT_EQ(Exec::LookPath("kestova-fake-tool", "/nonexistent:" + tmp.Path()), tool);
    EXPECT_EQ(Exec::LookPath("plain", tmp.Path()), "");
    EXPECT_EQ(Exec::LookPath("/bin/sh", ""), "/bin/sh");
    // A fake tool on the command's own PATH is found and run.
    auto r = Exec::Run(Context::Background(), {.argv = {"kestova-fake-tool", "a"},
                                               .env = {"PATH=" + tmp.Path() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.out, "fake a\n");
}

TEST(Exec, ConcurrentRuns) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; i++) {
                auto e = Exec::Run(Context::Background(),
                                   {.argv = {"/bin/echo", std::to_string(t * 100 + i)}});
                if (e.out == std::to_string(t * 100 + i) + "\n") good++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, 40);
}

}  // namespace

TEST(ExecOutput, MaxOutputKeepsTheStartAndDrainsTheRest) {
    Exec::Command c;
    c.argv = {"sh", "-c", "head -c 5000000 /dev/zero | tr '\\0' x; echo done >&2"};
    c.maxOutput = 1000;
    auto out = Exec::Run(Context::Background(), c);
    EXPECT_FALSE(out.error) << out.error.Text();
    EXPECT_EQ(out.out, std::string(1000, 'x'));
    EXPECT_EQ(out.err, "done\n");
}

TEST(ExecOutput, MaxOutputWithKeepTailKeepsTheEnd) {
    const Exec::ToolRule tail{
        .timeout = kMinute, .mergeOutput = true, .maxOutput = 1000, .keepTail = true};
    for (const char* size : {"5000000", "1500", "10"}) {
        auto out = Exec::Run(Context::Background(),
                             Exec::Tool(tail, {"sh", "-c",
                                               std::string("head -c ") + size +
                                                   " /dev/zero | tr '\\0' x; echo why >&2"}));
        EXPECT_FALSE(out.error) << out.error.Text();
        std::string want = std::string(std::min(std::atoi(size), 996), 'x') + "why\n";
        EXPECT_EQ(out.out, want) << size;
    }
}

TEST(Tool, CLocaleNoShellMergedOutputAndTheLimit) {
    // LC_ALL and LANG replace inherited values instead of adding to them.
    ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
    const Exec::ToolRule inC{.cLocale = true, .timeout = kSecond * 10};
    Exec::Output env = Exec::Run(Context::Background(), Exec::Tool(inC, {"env"}));
    ASSERT_FALSE(env.error) << env.error.Text();
    EXPECT_NE(env.out.find("LC_ALL=C\n"), std::string::npos);
    EXPECT_NE(env.out.find("LANG=C\n"), std::string::npos);
    EXPECT_EQ(env.out.find("de_DE"), std::string::npos);

    const Exec::ToolRule inherited{.cLocale = false};
    Exec::Output own = Exec::Run(Context::Background(), Exec::Tool(inherited, {"env"}));
    EXPECT_NE(own.out.find("LC_ALL=de_DE.UTF-8\n"), std::string::npos);

    Exec::Output noShell =
        Exec::Run(Context::Background(), Exec::Tool(inC, {"echo", "$HOME", ";", "id"}));
    EXPECT_EQ(noShell.out, "$HOME ; id\n");

    const Exec::ToolRule merged{.cLocale = true, .timeout = kSecond * 10, .mergeOutput = true};
    Exec::Output both =
        Exec::Run(Context::Background(),
                  Exec::Tool(merged, {"sh", "-c", "cat; echo err >&2; exit 3"}, "abc"));
    EXPECT_EQ(both.out, "abcerr\n");
    EXPECT_EQ(Exec::ExitStatus(both.error), 3);

    Exec::Output failed =
        Exec::Run(Context::Background(),
                  Exec::Tool(inC, {"sh", "-c", "echo partial; echo hidden >&2; exit 1"}));
    EXPECT_EQ(failed.out, "partial\n");
    EXPECT_TRUE(failed.error);

    TestSupport::TempDir tmp;
    const std::string mark = tmp.Join("printed");
    Exec::Output cut =
        cutAfterMark(mark, [&](Duration timeout) {
            const Exec::ToolRule short_{.timeout = timeout, .maxOutput = 4};
            Exec::Command slow = Exec::Tool(
                short_, {"sh", "-c", "echo started; : > \"$1\"; exec sleep 30", "sh", mark});
            EXPECT_EQ(slow.timeout, timeout);
            return Exec::Run(Context::Background(), slow);
        }).first;
    EXPECT_TRUE(cut.timedOut);
    EXPECT_EQ(cut.out, "star");
}

TEST(Tool, FailureNamesTheCommandAndCarriesItsOutput) {
    Exec::Command cmd = Exec::Tool({}, {"udevadm", "settle", "--timeout=10"});
    Exec::Output ok;
    EXPECT_FALSE(Exec::Failure(cmd, ok));
    Exec::Output bad;
    bad.out = "  no such device\n";
    bad.error = Error::Make("exit status 2", {Exec::kExitError});
    Error err = Exec::Failure(cmd, bad);
    EXPECT_EQ(err.Text(), "udevadm settle --timeout=10: exit status 2: no such device");
    EXPECT_TRUE(Is(err, Exec::kExitError));
    EXPECT_EQ(Exec::Failure(Exec::Tool({}, {"reboot"}), bad).Text(),
              "reboot: exit status 2: no such device");
    // Nothing printed leaves no empty quote behind.
    bad.out = " \n";
    EXPECT_EQ(Exec::Failure(cmd, bad).Text(), "udevadm settle --timeout=10: exit status 2");

    // A long output is quoted by its tail, where a tool says why it failed.
    bad.out = std::string(1 << 20, 'x') + "\nwhy it failed\n";
    std::string quoted = Exec::Failure(cmd, bad).Text();
    EXPECT_TRUE(quoted.ends_with("x\nwhy it failed")) << quoted.substr(quoted.size() - 40);
    EXPECT_LE(quoted.size(), Exec::kQuotedOutput + 100);
}

TEST(Tool, EveryCallHasAnOutputCap) {
    EXPECT_EQ(Exec::Tool({}, {"nmcli"}).maxOutput, Exec::kDefaultToolOutput);
    EXPECT_EQ(Exec::Tool({.maxOutput = 10}, {"nmcli"}).maxOutput, 10u);
    // Through the real runner: a tool printing more than the cap keeps the
    // cap and is read to its end.
    Exec::Output out =
        Exec::Run(Context::Background(),
                  Exec::Tool({.timeout = kMinute},
                             {"sh", "-c", "head -c 20000000 /dev/zero; echo done >&2; exit 0"}));
    EXPECT_FALSE(out.error) << out.error.Text();
    EXPECT_EQ(out.out.size(), Exec::kDefaultToolOutput);
}

TEST(ExecOutput, ASinkTakesTheOutputAsItArrivesWithinTheCap) {
    struct Case {
        const char* script;
        size_t cap;
        size_t want;
    } cases[] = {
        {"printf 'one\\ntwo\\n'", 0, 8},
        // Read to its end past the cap, never blocked on a full pipe.
        {"head -c 5000000 /dev/zero; echo done >&2", 100000, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::string got;
        size_t calls = 0;
        Exec::Command cmd{.argv = {"/bin/sh", "-c", c.script}, .maxOutput = c.cap};
        cmd.outputSink = [&](std::string_view chunk) {
            got.append(chunk);
            calls++;
        };
        size_t before = Exec::BufferedOutput();
        auto out = Exec::Run(Context::Background(), cmd);
        EXPECT_FALSE(out.error) << out.error.Text();
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(got.size(), c.want);
        EXPECT_GE(calls, 1u);
        EXPECT_EQ(Exec::BufferedOutput(), before);
    }
}

TEST(ExecOutput, RunsUnderWayShareOneBudget) {
    // More runs at once than the budget holds at their caps: each keeps at
    // most its cap, together they never hold more than the budget, those cut
    // by it say so, and the budget is whole again once they have returned.
    constexpr int kRuns = 12;
    constexpr size_t kCap = 4 << 20;
    static_assert(kRuns * kCap > Exec::kOutputBudget);
    TestSupport::TempDir tmp;
    std::string gate = tmp.Join("gate");
    std::vector<Exec::Output> outs(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; i++)
        threads.emplace_back([&, i] {
            // Each holds its output until every run has started writing.
            outs[i] = Exec::Run(
                Context::Background(),
                {.argv = {"/bin/sh", "-c",
                          "head -c 8000000 /dev/zero; while [ ! -e \"$1\" ]; do sleep 0.05; done",
                          "sh", gate},
                 .maxOutput = kCap,
                 .timeout = kMinute * 2});
        });
    // Waits for the budget to fill (what is left is less than one run's
    // next growth), whatever the machine's speed.
    auto until = Steady::now() + std::chrono::seconds(100);
    while (Exec::BufferedOutput() + kCap <= Exec::kOutputBudget && Steady::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(File::WriteAtomic(gate, "", {.mode = 0644}));
    for (auto& t : threads) t.join();
    int cut = 0;
    for (const auto& o : outs) {
        EXPECT_LE(o.out.size(), kCap);
        if (Is(o.error, Exec::kOutputOverBudget)) {
            cut++;
        } else {
            EXPECT_FALSE(o.error) << o.error.Text();
            EXPECT_EQ(o.out.size(), kCap);
        }
    }
    EXPECT_GT(cut, 0);
    EXPECT_LE(Exec::PeakBufferedOutput(), Exec::kOutputBudget);
    EXPECT_EQ(Exec::BufferedOutput(), 0u);
    auto after = sh("echo fine");
    EXPECT_FALSE(after.error) << after.error.Text();
    EXPECT_EQ(after.out, "fine\n");
}

TEST(ExecOutput, ASinkThatThrowsLeavesNoChildBehind) {
    // The call gives up with the sink's exception, and the program it ran
    // is killed and reaped, not left running or as a zombie for ever.
    TestSupport::TempDir tmp;
    std::string pidFile = tmp.Join("pid");
    Exec::Command cmd{
        .argv = {"/bin/sh", "-c", "echo $$ > \"$1\"; echo going; exec sleep 300", "sh", pidFile},
        .timeout = 10 * kMinute};
    cmd.outputSink = [](std::string_view) { throw std::runtime_error("sink failed"); };
    size_t before = Exec::BufferedOutput();
    EXPECT_THROW(Exec::Run(Context::Background(), cmd), std::runtime_error);
    EXPECT_EQ(Exec::BufferedOutput(), before);
    auto pid = pid_t(std::atoi(TrimSpace(File::Read(pidFile).value_or("")).c_str()));
    ASSERT_GT(pid, 0);
    // Reaped (no longer our child), within a generous bound.
    bool reaped = TestSupport::WaitFor(
        [&] {
            siginfo_t info{};
            return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
                   errno == ECHILD;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(reaped) << "pid " << pid << " still a child of ours";
    if (!reaped) ::kill(pid, SIGKILL);
}
