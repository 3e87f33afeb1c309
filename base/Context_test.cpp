#include "base/Context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kKeyA = 'a', kKeyB = 'b';

// A one-shot signal between threads.
class Latch {
  public:
    void Open() {
        {
            std::lock_guard l(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(Context, BackgroundNeverEnds) {
    Context bg = Context::Background();
    EXPECT_FALSE(bg.Err());
    EXPECT_FALSE(bg.Deadline());
    EXPECT_FALSE(bg.Remaining());
    EXPECT_FALSE(bg.WaitUntil(Steady::now()));
    EXPECT_EQ(bg.Value(&kKeyA), nullptr);
}

TEST(Context, CancelReachesEveryDescendant) {
    auto [root, cancelRoot] = WithCancel(Context::Background());
    auto [mid, cancelMid] = WithCancel(root);
    Context valued = WithValue(mid, &kKeyA, 1);
    auto [leaf, cancelLeaf] = WithCancel(valued);
    auto [sibling, cancelSibling] = WithCancel(root);
    auto [timed, cancelTimed] = WithTimeout(leaf, kHour);

    cancelMid();
    for (const Context* c : {&mid, &valued, &leaf, &timed}) EXPECT_TRUE(Is(c->Err(), kCanceled));
    EXPECT_FALSE(root.Err());
    EXPECT_FALSE(sibling.Err());
    // The error stays the first one.
    cancelRoot();
    EXPECT_TRUE(Is(sibling.Err(), kCanceled));
    EXPECT_TRUE(timed.Err().SameAs(kCanceled));

    // A child of an ended context is born ended.
    auto [late, cancelLate] = WithCancel(leaf);
    EXPECT_TRUE(Is(late.Err(), kCanceled));
    EXPECT_TRUE(WithValue(root, &kKeyB, 2).Done());
}

TEST(Context, CancelFromManyThreadsReachesEveryChild) {
    for (int round = 0; round < 20; round++) {
        auto [root, cancel] = WithCancel(Context::Background());
        std::vector<Context> children;
        std::mutex mu;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
            threads.emplace_back([&, root = root] {
                for (int i = 0; i < 50; i++) {
                    auto [c, cc] = WithCancel(root);
                    std::lock_guard l(mu);
                    children.push_back(c);
                }
            });
        }
        threads.emplace_back([&cancel = cancel] { cancel(); });
        for (auto& th : threads) th.join();
        for (const auto& c : children) ASSERT_TRUE(Is(c.Err(), kCanceled));
    }
}

TEST(Context, Deadlines) {
    auto start = Steady::now();
    auto [outer, cancelOuter] = WithTimeout(Context::Background(), kMillisecond * 50);
    auto [later, cancelLater] = WithTimeout(outer, kHour);  // keeps the earlier deadline
    auto beforeSooner = Steady::now();
    auto [sooner, cancelSooner] = WithTimeout(outer, kMillisecond * 10);
    auto afterSooner = Steady::now();
    ASSERT_TRUE(outer.Deadline());
    EXPECT_EQ(later.Deadline(), outer.Deadline());
    // Its own ten milliseconds, unless the parent ends before (a busy
    // machine may have spent the forty between).
    EXPECT_GE(*sooner.Deadline(), std::min(*outer.Deadline(), beforeSooner + 10ms));
    EXPECT_LE(*sooner.Deadline(), std::min(*outer.Deadline(), afterSooner + 10ms));
    EXPECT_LE(*outer.Remaining(), kMillisecond * 50);

    sooner.Wait();
    EXPECT_TRUE(Is(sooner.Err(), kDeadlineExceeded));
    {
        // A child's deadline leaves its parent running; the parent's hour
        // keeps a busy machine from ending it meanwhile.
        auto [parent, cancelParent] = WithTimeout(Context::Background(), kHour);
        auto [child, cancelChild] = WithTimeout(parent, kMillisecond * 10);
        child.Wait();
        EXPECT_TRUE(Is(child.Err(), kDeadlineExceeded));
        EXPECT_FALSE(parent.Err());
    }
    later.Wait();
    EXPECT_TRUE(Is(later.Err(), kDeadlineExceeded));
    EXPECT_TRUE(Is(outer.Err(), kDeadlineExceeded));
    EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(50));
    EXPECT_LT(*outer.Remaining(), Duration(0));

    // Cancelled before its deadline: canceled, and it stays so. A machine
    // too busy to cancel within the 20 ms tries again.
    for (int attempt = 0;; attempt++) {
        auto made = Steady::now();
        auto [c, cancel] = WithTimeout(Context::Background(), kMillisecond * 20);
        cancel();
        if (Steady::now() - made >= 20ms && attempt < 100) continue;
        EXPECT_TRUE(Is(c.Err(), kCanceled));
        Sleep(Context::Background(), kMillisecond * 30);  // past the deadline it no longer has
        EXPECT_TRUE(Is(c.Err(), kCanceled));
        break;
    }
}

TEST(Context, PastAndHugeDeadlines) {
    auto [past, c1] = WithTimeout(Context::Background(), -kSecond);
    EXPECT_TRUE(Is(past.Err(), kDeadlineExceeded));
    auto [zero, c2] = WithTimeout(Context::Background(), Duration(0));
    EXPECT_TRUE(Is(zero.Err(), kDeadlineExceeded));
    // "Forever" must neither overflow the clock nor end at once.
    auto [forever, c3] = WithTimeout(Context::Background(), Duration(INT64_MAX));
    EXPECT_FALSE(forever.Err());
    EXPECT_GT(*forever.Remaining(), kHour * 24 * 365 * 50);
    c3();
    EXPECT_FALSE(Sleep(forever, Duration(INT64_MAX)));
}

TEST(Context, SleepEndsEarlyOnCancel) {
    EXPECT_TRUE(Sleep(Context::Background(), kMillisecond));
    EXPECT_TRUE(Sleep(Context::Background(), -kSecond));

    auto [ctx, cancel] = WithCancel(Context::Background());
    auto start = Steady::now();
    std::thread t([&cancel = cancel] { cancel(); });
    EXPECT_FALSE(Sleep(ctx, kHour));
    t.join();
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(60));

    auto [timed, c2] = WithTimeout(Context::Background(), kMillisecond * 20);
    EXPECT_FALSE(Sleep(timed, kHour));
    EXPECT_TRUE(Is(timed.Err(), kDeadlineExceeded));
    EXPECT_FALSE(Sleep(timed, kMillisecond));  // already over
}

TEST(Context, Values) {
    auto [base, cancel] = WithCancel(Context::Background());
    Context a = WithValue(base, &kKeyA, std::string("request-1"));
    Context b = WithValue(a, &kKeyB, 42);
    Context shadow = WithValue(b, &kKeyA, std::string("request-2"));

    ASSERT_NE(b.Get<std::string>(&kKeyA), nullptr);
    EXPECT_EQ(*b.Get<std::string>(&kKeyA), "request-1");
    EXPECT_EQ(*b.Get<int>(&kKeyB), 42);
    EXPECT_EQ(*shadow.Get<std::string>(&kKeyA), "request-2");
    EXPECT_EQ(a.Get<int>(&kKeyB), nullptr);
    EXPECT_EQ(b.Get<int>(&kKeyA), nullptr);  // wrong type: absent, no throw
    EXPECT_EQ(base.Value(&kKeyA), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
    auto [parent, cancel] = WithTimeout(Context::Background(), kHour);
    Context valued = WithValue(parent, &kKeyA, 7);
    Context detached = WithoutCancel(valued);
    auto [child, cancelChild] = WithCancel(detached);
    EXPECT_FALSE(detached.Deadline());
    EXPECT_EQ(*child.Get<int>(&kKeyA), 7);

    cancel();
    EXPECT_TRUE(Is(valued.Err(), kCanceled));
    EXPECT_FALSE(detached.Err());
    EXPECT_FALSE(child.Err());
    EXPECT_EQ(*detached.Get<int>(&kKeyA), 7);
    // Its own children still cancel.
    cancelChild();
    EXPECT_TRUE(Is(child.Err(), kCanceled));
}

TEST(Context, OnCancelHooks) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> ran{0}, released{0};
    auto h1 = ctx.OnCancel([&] { ran++; });
    auto h2 = ctx.OnCancel([&] { released++; });
    h2.Release();
    {
        auto h3 = ctx.OnCancel([&] { released++; });  // dropped handle unregisters
    }
    cancel();
    cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(released, 0);

    // On an ended context the hook runs at once.
    int now = 0;
    auto h4 = ctx.OnCancel([&] { now++; });
    EXPECT_EQ(now, 1);

    // A hook reached through a parent's cancel, and one that releases itself.
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithTimeout(parent, kHour);
    Context::Hook self;
    int selfRuns = 0;
    self = child.OnCancel([&] {
        selfRuns++;
        self.Release();
    });
    cancelParent();
    EXPECT_EQ(selfRuns, 1);
}

TEST(Context, ReleaseWaitsForARunningHook) {
    // The releasing side may destroy what the hook uses right after Release,
    // so Release must not return while the hook still runs.
    auto [ctx, cancel] = WithCancel(Context::Background());
    Latch entered, proceed;
    std::atomic<bool> finished{false};
    auto hook = ctx.OnCancel([&] {
        entered.Open();
        proceed.Wait();
        finished = true;
    });
    std::thread canceller([&cancel = cancel] { cancel(); });
    entered.Wait();
    std::atomic<bool> finishedAtRelease{false};
    Latch releasing;
    std::thread releaser([&] {
        releasing.Open();
        hook.Release();
        finishedAtRelease = finished.load();
    });
    releasing.Wait();
    // Gives a Release that does not wait the time to return early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    proceed.Open();
    releaser.join();
    canceller.join();
    EXPECT_TRUE(finishedAtRelease);
}

TEST(Context, HooksRunOnDeadline) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kMillisecond * 10);
    Latch fired;
    Error seen;
    auto hook = ctx.OnCancel([&] {
        seen = ctx.Err();
        fired.Open();
    });
    fired.Wait();
    EXPECT_TRUE(Is(seen, kDeadlineExceeded));
}

// A context past its deadline is done even while the thread that fires
// deadlines is busy elsewhere: a tool killed at that deadline must find its
// context ended, not alive.
TEST(Context, PastItsDeadlineBeforeItsTimerFired) {
    const auto self = std::this_thread::get_id();
    Latch running, release;
    std::optional<std::pair<Context, CancelFunc>> first;
    Context::Hook hook;
    // On a busy machine the millisecond may pass before the hook is added,
    // and then it runs here at once: try again until the timer thread has it.
    for (bool ranHere = true; ranHere;) {
        ranHere = false;
        first.emplace(WithTimeout(Context::Background(), kMillisecond));
        hook = first->first.OnCancel([&, self] {
            if (std::this_thread::get_id() == self) {
                ranHere = true;
                return;
            }
            running.Open();
            release.Wait();
        });
    }
    running.Wait();  // the timer thread is held in this hook
    auto [second, cancelSecond] = WithTimeout(Context::Background(), kMillisecond);
    auto deadline = *second.Deadline();
    while (Steady::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(Is(second.Err(), kDeadlineExceeded));
    EXPECT_TRUE(second.Done());
    release.Open();
}

TEST(Context, ManyShortLivedTimeouts) {
    // Timeouts cancelled at once or dropped must not keep anything alive or
    // fire late on a context that is gone.
    auto [root, cancel] = WithCancel(Context::Background());
    for (int i = 0; i < 20000; i++) {
        auto [c, cc] = WithTimeout(root, kHour);
        if (i % 2) cc();
    }
    auto [c, cc] = WithTimeout(root, kMillisecond * 5);
    c.Wait();
    EXPECT_TRUE(Is(c.Err(), kDeadlineExceeded));
    EXPECT_FALSE(root.Err());
}

}  // namespace

TEST(ContextHook, AssigningOverALiveHookReleasesIt) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int first = 0, second = 0;
    Context::Hook h = ctx.OnCancel([&] { first++; });
    h = ctx.OnCancel([&] { second++; });
    cancel();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(ContextDeadline, ParentCancelledWhileChildrenArmTheirTimers) {
    // Children armed while their parent is being cancelled end either way,
    // and none of them waits for its own (far) deadline.
    for (int round = 0; round < 50; round++) {
        auto [parent, cancel] = WithCancel(Context::Background());
        std::vector<Context> kids;
        std::thread t([&, c = cancel] { c(); });
        for (int i = 0; i < 20; i++) kids.push_back(WithTimeout(parent, kHour).first);
        t.join();
        for (auto& k : kids) EXPECT_TRUE(Is(k.Err(), kCanceled));
    }
}
