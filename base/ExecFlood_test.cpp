// The runner's limits against a program that writes faster than the runner
// reads. Apart from the other runner tests: this program slows the reads of
// one thread, as a busy machine does, so the pipe never runs empty.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/Exec.h"
#include "base/Format.h"
#include "tests/support/Testing.h"

namespace {
thread_local bool slowReads = false;
}  // namespace

// Every read in the program comes here; only the flagged thread waits.
extern "C" ssize_t read(int fd, void* buf, size_t n) {
    if (slowReads) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ssize_t(::syscall(SYS_read, fd, buf, n));
}

namespace {

using Steady = std::chrono::steady_clock;
using TestSupport::ReadFile;

// A program that writes without pause must still end at its limits, and what
// it wrote stays within the cap.
TEST(ExecFlood, LimitsHoldWhileTheProgramKeepsWriting) {
    // Eight writers of a MiB at a time into a MiB-sized pipe, against a reader
    // that takes 64 KiB every 20 ms. They stop on their own after 60 s.
    const std::string flood =
        "exec /usr/bin/python3 -c 'import fcntl, os, time\n"
        "fcntl.fcntl(1, 1031, 1 << 20)\n"
        "for _ in range(3): os.fork()\n"
        "b = b\"x\" * (1 << 20)\n"
        "end = time.monotonic() + 60\n"
        "while time.monotonic() < end: os.write(1, b)'";
    enum class End { kTimeout, kDeadline, kCancel };
    struct Case {
        End end;
        bool keepTail;
    } cases[] = {
        {End::kTimeout, false},
        {End::kTimeout, true},
        {End::kDeadline, false},
        {End::kCancel, false},
    };
    constexpr size_t kCap = 1 << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "end " << int(c.end) << " tail " << c.keepTail);
        auto [ctx, cancel] =
            WithTimeout(Context::Background(), c.end == End::kDeadline ? kSecond : kMinute * 2);
        std::thread canceller;
        if (c.end == End::kCancel)
            canceller = std::thread([ctx = ctx, cancel = cancel] {
                Sleep(ctx, kSecond);
                cancel();
            });
        Exec::Command cmd{
            .argv = {"/bin/sh", "-c", flood}, .maxOutput = kCap, .keepTail = c.keepTail};
        if (c.end == End::kTimeout) cmd.timeout = kSecond;
        auto start = Steady::now();
        slowReads = true;
        auto r = Exec::Run(ctx, cmd);
        slowReads = false;
        auto took = Steady::now() - start;
        if (canceller.joinable()) canceller.join();
        cancel();
        EXPECT_TRUE(r.error);
        EXPECT_EQ(r.timedOut, c.end != End::kCancel);
        EXPECT_TRUE(Is(r.error, c.end == End::kCancel ? kCanceled : kDeadlineExceeded))
            << r.error.Text();
        EXPECT_EQ(r.signal, SIGKILL);
        // Ended at the 1 s limit, not when the writers give up.
        EXPECT_LT(took, std::chrono::seconds(30));
        EXPECT_LE(r.out.size(), kCap);
        EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
    }
}

// A process's state letter and group from /proc; nullopt once it is reaped.
struct ProcStat {
    char state;
    long pgrp;
};
std::optional<ProcStat> procStat(const std::string& pid) {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(f, line)) return std::nullopt;
    // pid (comm) state ppid pgrp: comm may hold blanks, so from its end.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcStat st{};
    long ppid = 0;
    rest >> st.state >> ppid >> st.pgrp;
    return st;
}

bool dead(char state) { return state == 'Z' || state == 'X'; }

// Members of a process group that are still alive (not zombies).
int liveMembers(pid_t group) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        auto st = procStat(e->d_name);
        if (st && st->pgrp == group && !dead(st->state)) n++;
    }
    ::closedir(d);
    return n;
}

// Every thread of this process at the lowest priority; the threads it starts
// later and the programs it runs inherit it.
void lowestPriority() {
    DIR* d = ::opendir("/proc/self/task");
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = ::readdir(d))
        if (int tid = std::atoi(e->d_name); tid > 0) ::setpriority(PRIO_PROCESS, id_t(tid), 19);
    ::closedir(d);
}

// A busy loop on every CPU this process may use, at the normal priority,
// ended with the test.
class CPUHog {
  public:
    CPUHog() {
        cpu_set_t set;
        CPU_ZERO(&set);
        int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
        for (int i = 0; i < cpus; i++) {
            pid_t pid = -1;
            const char* argv[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
            if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) ==
                0)
                pids_.push_back(pid);
        }
    }
    ~CPUHog() {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }
    size_t Size() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

std::string commOf(const std::string& pid) { return TrimSpace(ReadFile("/proc/" + pid + "/comm")); }

// Starved of CPU, a program that floods its output, with a flooding child
// in its group and a grandchild that left the group holding a copy of the
// pipe, still ends at its limit or its context: the group is killed and
// gone, and the call returns once it has taken what the pipe holds, neither
// when the escaped writer lets go of the pipe (it never does by itself) nor
// after draining behind it for a while. The last is judged by the reads made
// once the program was dead, not by the clock: how long a starved thread
// waits for the CPU is the machine's. The cancelled runs end once the
// escaped writer is writing, so that there is something to drain behind.
TEST(ExecFlood, TheLimitHoldsAtTheLowestPriorityBesideACPUHog) {
    TestSupport::TempDir tmp;
    CPUHog hog;
    ASSERT_GT(hog.Size(), 0u);
    lowestPriority();
    // Two wake-ups' reads, of 16 at most each, at the kill.
    constexpr int kMostReadsAfterDeath = 32;
    Duration worst;
    for (int run = 0; run < 4; run++) {
        const bool byLimit = run % 2 == 0;
        SCOPED_TRACE(testing::Message() << "run " << run << (byLimit ? " limit" : " cancel"));
        std::string group = tmp.Join("group" + std::to_string(run));
        std::string escaped = tmp.Join("escaped" + std::to_string(run));
        const std::string script =
            "setsid sh -c 'echo $$ > \"$1\"; exec cat /dev/zero' sh \"$2\" & "
            "echo $$ > \"$1\"; cat /dev/zero & exec cat /dev/zero";
        // The program is the group's leader: it wrote its id before its exec.
        std::string leader;
        int readsAfterDeath = 0;
        Exec::Command cmd{.argv = {"/bin/sh", "-c", script, "sh", group, escaped},
                          .outputSink =
                              [&](std::string_view) {
                                  if (leader.empty()) leader = TrimSpace(ReadFile(group));
                                  if (leader.empty()) return;
                                  auto st = procStat(leader);
                                  if (!st || dead(st->state)) readsAfterDeath++;
                              },
                          .timeout = byLimit ? kSecond : Duration{}};
        auto [ctx, cancel] = WithCancel(Context::Background());
        std::thread canceller;
        Steady::time_point end;
        if (!byLimit)
            canceller = std::thread([&, cancel = cancel] {
                TestSupport::WaitFor([&] {
                    std::string e = TrimSpace(ReadFile(escaped));
                    return !e.empty() && commOf(e) == "cat";
                });
                end = Steady::now();
                cancel();
            });
        auto start = Steady::now();
        auto r = Exec::Run(ctx, cmd);
        auto returned = Steady::now();
        if (canceller.joinable()) canceller.join();
        if (byLimit) end = start + kSecond.Chrono();
        Duration past = returned - end;
        if (past > worst) worst = past;
        EXPECT_EQ(r.timedOut, byLimit);
        EXPECT_TRUE(Is(r.error, byLimit ? kDeadlineExceeded : kCanceled)) << r.error.Text();
        EXPECT_LE(readsAfterDeath, kMostReadsAfterDeath);
        EXPECT_LT(past, kSecond * 30);
        // What the kill reached dies once the machine lets it run.
        pid_t pgid = std::atoi(ReadFile(group).c_str());
        if (pgid > 0) {
            auto until = Steady::now() + std::chrono::seconds(60);
            while (liveMembers(pgid) > 0 && Steady::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(liveMembers(pgid), 0);
        }
        // Out of the group's reach, when it got out before the kill.
        if (pid_t e = std::atoi(ReadFile(escaped).c_str()); e > 0) ::kill(e, SIGKILL);
    }
    std::cout << "worst time past the end at the lowest priority beside " << hog.Size()
              << " busy loops: " << worst.String() << "\n";
}

}  // namespace
