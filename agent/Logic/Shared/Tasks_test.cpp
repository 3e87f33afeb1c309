#include "agent/Logic/Shared/Tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

namespace Logic {
namespace {

// Far beyond any scheduling delay: a task that is never cancelled ends by
// this bound, so a fault fails the test instead of hanging it.
constexpr Duration kBound = 60 * kSecond;

// Tasks that run until their context ends, and how each ended.
struct Probe {
    Mutex mu;
    CondVar cv;
    std::map<std::string, int> running GUARDED_BY(mu);
    std::map<std::string, int> cancelled GUARDED_BY(mu);
    std::map<std::string, int> timedOut GUARDED_BY(mu);

    std::function<void(const Context&)> task(const std::string& name) {
        return [this, name](const Context& ctx) {
            {
                MutexLock l(mu);
                running[name]++;
            }
            cv.NotifyAll();
            auto [bounded, cancel] = WithTimeout(ctx, kBound);
            bounded.Wait();
            bool wasCancelled = ctx.Done();
            cancel();
            MutexLock l(mu);
            running[name]--;
            (wasCancelled ? cancelled : timedOut)[name]++;
            cv.NotifyAll();
        };
    }
    void awaitRunning(const std::string& name, int n) EXCLUDES(mu) {
        auto until = std::chrono::steady_clock::now() + kBound.Chrono();
        MutexLock l(mu);
        while (running[name] != n)
            if (!cv.WaitUntil(mu, until)) break;
        EXPECT_EQ(running[name], n) << name;
    }
};

TEST(Tasks, KindsStopAndJoin) {
    struct Case {
        const char* kind;
        // Whether a second task of a running kind starts beside the first.
        bool sameKindTwice;
    } cases[] = {{"", true}, {"backup", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sameKindTwice ? "unnamed" : "one per kind");
        Probe p;
        Tasks tasks;
        auto [first, endFirst] = WithCancel(Context::Background());
        ASSERT_TRUE(tasks.Start(c.kind, first, p.task("backup")));
        p.awaitRunning("backup", 1);
        EXPECT_EQ(tasks.Start(c.kind, Context::Background(), p.task("backup")), c.sameKindTwice);
        EXPECT_TRUE(tasks.Start("bundle", Context::Background(), p.task("bundle")));
        p.awaitRunning("backup", c.sameKindTwice ? 2 : 1);
        p.awaitRunning("bundle", 1);

        // Once the first has ended, its kind starts again.
        endFirst();
        auto until = std::chrono::steady_clock::now() + kBound.Chrono();
        bool again = false;
        while (!(again = tasks.Start(c.kind, Context::Background(), p.task("backup"))) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(again);
        p.awaitRunning("backup", c.sameKindTwice ? 2 : 1);

        // The stop cancels what runs and waits for its end; nothing starts after it.
        tasks.Stop();
        {
            MutexLock l(p.mu);
            EXPECT_EQ(p.running["backup"], 0);
            EXPECT_EQ(p.running["bundle"], 0);
            EXPECT_EQ(p.cancelled["backup"], c.sameKindTwice ? 3 : 2);
            EXPECT_EQ(p.cancelled["bundle"], 1);
            EXPECT_TRUE(p.timedOut.empty());
        }
        EXPECT_FALSE(tasks.Start("other", Context::Background(), p.task("other")));
        bool ran = false;
        tasks.Start([&] { ran = true; });
        tasks.Join();
        EXPECT_FALSE(ran);
    }
}

TEST(Tasks, JoinWaitsWithoutRefusingLaterTasks) {
    Tasks tasks;
    std::atomic<int> ran{0};
    tasks.Start([&] { ran++; });
    tasks.Join();
    EXPECT_EQ(ran.load(), 1);
    tasks.Start([&] { ran++; });
    tasks.Join();
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace Logic
