#include "agent/Logic/Shared/SharedRead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Logic {
namespace {

// Reads that each wait until the test lets them end, numbered in the order
// they began.
struct GatedReads {
    Mutex mu;
    CondVar cv;
    int begun GUARDED_BY(mu) = 0;
    int released GUARDED_BY(mu) = 0;

    Result<int> read(const Context&) {
        MutexLock l(mu);
        int n = ++begun;
        cv.NotifyAll();
        while (released < n) cv.Wait(mu);
        return n;
    }
    void waitBegun(int n) {
        MutexLock l(mu);
        while (begun < n) cv.Wait(mu);
    }
    void release(int n) {
        MutexLock l(mu);
        released = n;
        cv.NotifyAll();
    }
};

// A read that began before Forget answers its own readers only; one that
// comes after waits for it and reads again. Recent answers only a young,
// unforgotten result.
TEST(SharedRead, AForgottenReadAnswersNoLaterReader) {
    GatedReads reads;
    StopSignal stop;
    Time now = Time::FromUnix(1700000000);
    SharedRead<int> shared([&](const Context& ctx) { return reads.read(ctx); }, kSecond, stop,
                           [&] { return now; });
    auto ctx = Context::Background();

    auto before = std::async(std::launch::async, [&] { return shared.Get(ctx, true); });
    reads.waitBegun(1);
    shared.Forget();
    auto after = std::async(std::launch::async, [&] { return shared.Get(ctx, true); });
    // Time for the later reader to come while the first read runs; on a slow
    // machine it may come after, and the test then checks less, but never
    // fails wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reads.release(2);
    EXPECT_EQ(before.get().value(), 1);
    EXPECT_EQ(after.get().value(), 2) << "the read begun before the change is not taken";

    EXPECT_EQ(shared.Recent(), 2);
    EXPECT_EQ(shared.Get(ctx, true).value(), 2) << "young: no new read";
    now = now.Add(kSecond);
    EXPECT_EQ(shared.Recent(), std::nullopt) << "at the reuse age";
    now = now.Add(-kSecond);
    shared.Forget();
    EXPECT_EQ(shared.Recent(), std::nullopt) << "forgotten";
    stop.Close();
}

}  // namespace
}  // namespace Logic
