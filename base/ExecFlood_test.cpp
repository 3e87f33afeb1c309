// The runner's limits against a program that writes faster than the runner
// reads. Apart from the other runner tests: this program slows the reads of
// one thread, as a busy machine does, so the pipe never runs empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/Exec.h"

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

}  // namespace
