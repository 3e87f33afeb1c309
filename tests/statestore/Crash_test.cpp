// A writer killed with SIGKILL at random moments: after every kill each state
// file parses and holds the content of one complete write, and the next start
// of the store removes the temporary files the writer left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ErrorRelay/ErrorRelay.h"
#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Store.h"
#include "tests/support/Testing.h"

namespace {

using Store = StateStore::FileStore;

// Each round writes five files with the same counter, in this order.
[[noreturn]] void writeForever(const std::string& dir, int ready) {
    Context ctx = Context::Background();
    Store store(dir);
    if (store.Init(ctx)) _exit(2);
    auto [cfg, err] = store.Get(ctx, StateStore::records::kConfig);
    if (err) _exit(3);
    char byte = 1;
    if (::write(ready, &byte, 1) != 1) _exit(4);
    for (int64_t v = cfg.ConfigVersion + 1;; v++) {
        std::string n = std::to_string(v);
        cfg.ConfigVersion = v;
        store.SaveConfig(ctx, cfg);
        store.Save(ctx, StateStore::records::kBootId, "boot-" + n);
        store.EnqueueResult(ctx, {.RequestId = "r" + n});
        store.MarkRequestSeen(ctx, {.RequestId = "r" + n});
        store.BeginProvisioningStep(ctx, "pos");
    }
}

// The time of one whole round of writes on this machine's disk.
int roundMicros(const std::string& dir) {
    Context ctx = Context::Background();
    Store store(dir);
    if (store.Init(ctx)) return 0;
    auto [cfg, err] = store.Get(ctx, StateStore::records::kConfig);
    if (err) return 0;
    std::vector<int> times;
    for (int i = 1; i <= 5; i++) {
        auto start = std::chrono::steady_clock::now();
        cfg.ConfigVersion = i;
        store.SaveConfig(ctx, cfg);
        store.Save(ctx, StateStore::records::kBootId, "boot");
        store.EnqueueResult(ctx, {.RequestId = "r" + std::to_string(i)});
        store.MarkRequestSeen(ctx, {.RequestId = "r" + std::to_string(i)});
        store.BeginProvisioningStep(ctx, "pos");
        times.push_back(int(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count()));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int64_t counterOf(const std::string& text, const std::string& prefix) {
    if (!text.starts_with(prefix)) return -1;
    return std::stoll(text.substr(prefix.size()));
}

int tempFiles(const std::string& dir) {
    int n = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        n += name != "." && name != ".." && name[0] == '.';
    }
    ::closedir(d);
    return n;
}

TEST(StateStoreCrash, KilledWriterLeavesWholeFiles) {
    TestSupport::TempDir tmp("kestova-statestore-crash");
    const std::string dir = tmp.Join("state");
    Context ctx = Context::Background();
    ErrorRelay::SetObserver([](const Context&, const Error& e) { ADD_FAILURE() << e.Text(); });

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The kills must land inside writes and after some of them, whatever the
    // disk's fsync costs: the longest wait spans several whole rounds here.
    std::uniform_int_distribution<int> delayUs(
        0, std::max<int>(8000, 4 * roundMicros(tmp.Join("calibrate"))));

    int64_t last = 0, lastBoot = 0, lastQueue = 0, lastSeen = 0, lastAttempts = 0;
    for (int round = 0; round < 200; round++) {
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            writeForever(dir, pipeFds[1]);
        }
        ::close(pipeFds[1]);
        char byte;
        ASSERT_EQ(::read(pipeFds[0], &byte, 1), 1) << "writer did not start";
        ::close(pipeFds[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;

        SCOPED_TRACE("round " + std::to_string(round));
        Store store(dir);
        ASSERT_FALSE(store.Init(ctx));
        // What the kill left behind is gone at every start, so nothing piles up.
        ASSERT_EQ(tempFiles(dir), 0);
        auto cfg = store.Get(ctx, StateStore::records::kConfig);
        ASSERT_FALSE(cfg.err);
        const int64_t v = cfg.value.ConfigVersion;
        ASSERT_GE(v, last);
        last = v;
        // Each later file holds the counter of a complete write: never newer
        // than the config (written first), never older than seen before.
        auto [boot, bootErr] = store.Get(ctx, StateStore::records::kBootId);
        ASSERT_FALSE(bootErr) << bootErr.Text();
        int64_t b = boot.empty() ? 0 : counterOf(boot, "boot-");
        EXPECT_TRUE(b >= lastBoot && b <= v) << boot;
        lastBoot = b;

        auto got = store.ListQueuedResults(ctx);
        ASSERT_TRUE(got.has_value());
        const auto& queue = *got;
        int64_t q = queue.empty() ? 0 : counterOf(queue.back().RequestId, "r");
        EXPECT_TRUE(q >= lastQueue && q <= v) << q;
        lastQueue = q;
        // A round killed between the config and the queue leaves a gap, never a repeat.
        for (size_t i = 1; i < queue.size(); i++)
            ASSERT_GT(counterOf(queue[i].RequestId, "r"), counterOf(queue[i - 1].RequestId, "r"));

        std::vector<DataStructures::SeenRequest> seen;
        if (auto text = File::Read(dir + "/seen-requests.json")) {
            ASSERT_FALSE(Json::Decode(*text, seen));
        }
        int64_t sn = seen.empty() ? 0 : counterOf(seen.back().RequestId, "r");
        EXPECT_TRUE(sn >= lastSeen && sn <= v) << sn;
        lastSeen = sn;

        auto steps = store.GetProvisioningSteps(ctx);
        ASSERT_TRUE(steps.has_value());
        int64_t a = steps->empty() ? 0 : (*steps)[0].Attempts;
        EXPECT_TRUE(a >= lastAttempts && a <= v) << a;
        lastAttempts = a;
    }
    Store store(dir);
    ASSERT_FALSE(store.Init(ctx));
    EXPECT_FALSE(store.Save(ctx, StateStore::records::kBootId, "after"));
    auto [after, afterErr] = store.Get(ctx, StateStore::records::kBootId);
    EXPECT_FALSE(afterErr);
    EXPECT_EQ(after, "after");
    EXPECT_GT(last, 0) << "the writer never completed a write";
    RecordProperty("rounds_written", std::to_string(last));
    RecordProperty("temp_files_left", std::to_string(tempFiles(dir)));
    ErrorRelay::SetObserver(nullptr);
}

}  // namespace
