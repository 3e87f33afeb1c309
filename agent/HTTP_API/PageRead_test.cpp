#include "agent/HTTP_API/PageRead.h"

#include <gtest/gtest.h>

#include "tests/support/Testing.h"

namespace HTTP_API {
namespace {

using TestSupport::WaitFor;

// Reads that each wait until the test lets them end, answering by their
// number: even ones fail as a killed tool would.
struct GatedReads {
    Mutex mu;
    CondVar cv;
    int begun GUARDED_BY(mu) = 0;
    int released GUARDED_BY(mu) = 0;

    Result<int> read(const Context& ctx) {
        MutexLock l(mu);
        int n = ++begun;
        cv.NotifyAll();
        while (released < n && !ctx.Err()) cv.WaitUntil(mu, SteadyAfter(20 * kMillisecond));
        if (ctx.Err()) return std::unexpected(ctx.Err());
        if (n % 2 == 0) return std::unexpected(Error::New("lpstat -v: signal: killed"));
        return n;
    }
    int reads() {
        MutexLock l(mu);
        return begun;
    }
    void release(int n) {
        MutexLock l(mu);
        released = n;
        cv.NotifyAll();
    }
};

// A reader waits at most the bound and is told "still collecting" while the
// read goes on; what that read finds, a failure too, answers the next reader
// at once, and the one after reads again.
TEST(PageRead, ASlowReadAnswersStillCollectingAndOwesItsResultToTheNextReader) {
    struct Case {
        int release;  // the read that ends: odd ones succeed, even ones fail
        std::string want;
    } cases[] = {{1, "1"}, {2, "lpstat -v: signal: killed"}};
    for (const auto& c : cases) {
        GatedReads gate;
        // The first read of the even case is let through, so its second fails.
        if (c.release == 2) gate.release(1);
        PageRead<int> read([&](const Context& ctx) { return gate.read(ctx); },
                           "list of print queues", 50 * kMillisecond);
        if (c.release == 2) ASSERT_EQ(*read.Get(Context::Background()), 1);

        auto first = read.Get(Context::Background());
        ASSERT_FALSE(first) << c.want;
        EXPECT_TRUE(Is(first.error(), error::kStillCollecting)) << first.error().Text();
        EXPECT_EQ(first.error().Text(),
                  "still collecting: the terminal is busy and its list of print queues is being "
                  "read");
        ASSERT_TRUE(read.Running());
        // A reader meanwhile waits for the same read: no second one begins.
        EXPECT_TRUE(Is(read.Get(Context::Background()).error(), error::kStillCollecting));
        EXPECT_EQ(gate.reads(), c.release);

        gate.release(c.release);
        ASSERT_TRUE(WaitFor([&] { return !read.Running(); })) << c.want;
        auto owed = read.Get(Context::Background());
        EXPECT_EQ(owed ? std::to_string(*owed) : owed.error().Text(), c.want);
        EXPECT_EQ(gate.reads(), c.release) << "the owed result is no new read";

        // Owed once: the next reader starts a read of its own.
        gate.release(c.release + 1);
        auto next = read.Get(Context::Background());
        EXPECT_EQ(gate.reads(), c.release + 1);
        EXPECT_EQ(next ? std::to_string(*next) : next.error().Text(),
                  c.release + 1 == 2 ? "lpstat -v: signal: killed" : "3");
    }
}

// Stop cancels the read in flight; no reader is answered after it.
TEST(PageRead, StopCancelsTheReadInFlight) {
    GatedReads gate;
    PageRead<int> read([&](const Context& ctx) { return gate.read(ctx); }, "WiFi scan",
                       50 * kMillisecond);
    EXPECT_TRUE(Is(read.Get(Context::Background()).error(), error::kStillCollecting));
    read.Stop();
    EXPECT_FALSE(read.Running());
    EXPECT_TRUE(Is(read.Get(Context::Background()).error(), kCanceled));
}

}  // namespace
}  // namespace HTTP_API
