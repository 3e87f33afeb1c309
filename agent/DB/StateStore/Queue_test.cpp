// The collections: provisioning steps, the result queue, the seen requests and
// the legacy holds.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "agent/DB/StateStore/StoreTest.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Store.h"

namespace StateStoreTest {
namespace {

using namespace DataStructures;

// Exercises the store's collections against real files: a test plants JSON with Put or builds it
// through the store, runs an operation, then compares what the store returns with the raw file
// text, the log lines and the reported errors. Time comes from a clock the tests set, so stamps
// and the names of moved-aside files can be worked out exactly. Inode numbers tell whether a file
// was replaced or left alone. The concurrent tests run several threads on one store and look for
// lost, repeated or reordered entries.
int Count(const std::vector<std::string>& lines, const std::string& needle) {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

// ---- provisioning steps ----

TEST_F(StoreTest, ProvisioningStepSequences) {
    const Time t0 = Clock();
    const Time t1 = t0.Add(kMinute);
    struct Op {
        char kind;  // B(egin), M(ark), S(kip), F(ail)
        std::string text = "";
    };
    // Fields left out of want keep their defaults and are compared too. So "begin, mark" also
    // checks that completing a step clears StartedAt, and "begin, fail, begin" that a new begin
    // clears the old error.
    struct Case {
        const char* what;
        std::vector<Op> ops;
        ProvisioningStep want;
    };
    // Each op runs one minute after the previous one; the first at t0.
    const Case cases[] = {
        {"mark without begin", {{'M'}}, {.CompletedAt = t0, .Attempts = 1}},
        {"begin", {{'B'}}, {.StartedAt = t0, .Attempts = 1}},
        {"begin, mark", {{'B'}, {'M'}}, {.CompletedAt = t1, .Attempts = 1}},
        {"begin, skip", {{'B'}, {'S'}}, {.CompletedAt = t1, .Attempts = 1, .Skipped = true}},
        {"begin, fail", {{'B'}, {'F', "boom"}}, {.Attempts = 1, .LastError = "boom"}},
        {"begin, fail, begin",
         {{'B'}, {'F', "boom"}, {'B'}},
         {.StartedAt = t0.Add(2 * kMinute), .Attempts = 2}},
        {"fail twice", {{'F', "a"}, {'F', "b"}}, {.Attempts = 2, .LastError = "b"}},
        {"fail with no text completes", {{'B'}, {'F', ""}}, {.CompletedAt = t1, .Attempts = 1}},
        {"skip, then fail keeps the completion",
         {{'S'}, {'F', "late"}},
         {.CompletedAt = t0, .Attempts = 2, .LastError = "late", .Skipped = true}},
        {"done, begin again", {{'M'}, {'B'}}, {.StartedAt = t1, .Attempts = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetClock(t0);
        // Every row has its own hash, so the step list starts empty and the "pos" left by the row
        // before does not add to Attempts.
        ASSERT_FALSE(store.StartProvisioning(ctx, std::string("hash-") + c.what));
        for (const auto& op : c.ops) {
            Error err;
            switch (op.kind) {
                case 'B':
                    err = store.BeginProvisioningStep(ctx, "pos");
                    break;
                case 'M':
                    err = store.MarkProvisioningStep(ctx, "pos");
                    break;
                case 'S':
                    err = store.SkipProvisioningStep(ctx, "pos");
                    break;
                case 'F':
                    err = store.FailProvisioningStep(ctx, "pos", op.text);
                    break;
            }
            ASSERT_FALSE(err);
            // Advanced after the op, so the third op of a row runs at t0 plus two minutes.
            SetClock(Clock().Add(kMinute));
        }
        auto got = store.GetProvisioningSteps(ctx);
        ASSERT_TRUE(got.has_value());
        const auto& steps = *got;
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].Name, "pos");
        EXPECT_EQ(steps[0].StartedAt, c.want.StartedAt);
        EXPECT_EQ(steps[0].CompletedAt, c.want.CompletedAt);
        EXPECT_EQ(steps[0].Attempts, c.want.Attempts);
        EXPECT_EQ(steps[0].LastError, c.want.LastError);
        EXPECT_EQ(steps[0].Skipped, c.want.Skipped);
        // Done depends on the completion time alone: a step that was skipped and then failed still
        // counts as done, although it carries an error text.
        EXPECT_EQ(Ok(store.IsProvisioningStepDone(ctx, "pos")), !c.want.CompletedAt.IsZero());
    }
}

TEST_F(StoreTest, ProvisioningPayloadHash) {
    // No file and an empty hash: nothing to write.
    ASSERT_FALSE(store.StartProvisioning(ctx, ""));
    EXPECT_TRUE(Names().empty());

    ASSERT_FALSE(store.StartProvisioning(ctx, "h1"));
    ASSERT_FALSE(store.MarkProvisioningStep(ctx, "apt_sources"));
    // A skipped step counts as done further down, while one that was only begun does not.
    ASSERT_FALSE(store.SkipProvisioningStep(ctx, "teleport"));
    ASSERT_FALSE(store.BeginProvisioningStep(ctx, "pos"));
    // A write puts a new file in place of the old one, which changes the inode number, so an equal
    // number shows that nothing was written.
    ino_t before = Inode("provisioning.json");

    // The same payload resumes: nothing is rewritten.
    ASSERT_FALSE(store.StartProvisioning(ctx, "h1"));
    EXPECT_EQ(Inode("provisioning.json"), before);
    auto [st, err] = store.Get(ctx, records::kProvisioning);
    ASSERT_FALSE(err);
    EXPECT_EQ(st.PayloadHash, "h1");
    ASSERT_EQ(st.Steps.size(), 3u);
    EXPECT_EQ(st.Steps[0].Name, "apt_sources");  // in the order first recorded
    EXPECT_EQ(st.Steps[2].Name, "pos");
    EXPECT_TRUE(Ok(store.IsProvisioningStepDone(ctx, "teleport")));
    EXPECT_FALSE(Ok(store.IsProvisioningStepDone(ctx, "pos")));
    EXPECT_FALSE(Ok(store.IsProvisioningStepDone(ctx, "rustdesk")));

    // Another payload starts over.
    ASSERT_FALSE(store.StartProvisioning(ctx, "h2"));
    // The whole text is compared: the three old steps are gone, and an empty list is still written
    // out as a member.
    EXPECT_EQ(Read("provisioning.json"), "{\n  \"payload_hash\": \"h2\",\n  \"steps\": []\n}\n");
}

// A count read from the file may already stand at the top: it stays there.
TEST_F(StoreTest, AttemptsSaturate) {
    // One more than this value would overflow a signed 64-bit integer, which is undefined
    // behaviour in C++.
    const std::string top = std::to_string(std::numeric_limits<int64_t>::max());
    const std::function<Error()> ops[] = {
        [&] { return store.BeginProvisioningStep(ctx, "pos"); },
        [&] { return store.MarkProvisioningStep(ctx, "pos"); },
        [&] { return store.SkipProvisioningStep(ctx, "pos"); },
        [&] { return store.FailProvisioningStep(ctx, "pos", "boom"); },
    };
    for (const auto& op : ops) {
        // The file is planted anew for each op, so all four start from the top value and not from
        // what the op before left.
        Put("provisioning.json",
            R"({"payload_hash": "h", "steps": [{"name": "pos", "attempts": )" + top + "}]}");
        ASSERT_FALSE(op());
        auto steps = Ok(store.GetProvisioningSteps(ctx));
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].Attempts, std::numeric_limits<int64_t>::max());
    }
}

// A damaged step list goes aside and provisioning starts over, rather than
// stop every writer for good.
TEST_F(StoreTest, DamagedProvisioningIsSetAsideAndStartsOver) {
    // The array and the object are never closed, so the text does not parse.
    Put("provisioning.json", "{\"payload_hash\": \"h\", \"steps\": [");
    EXPECT_FALSE(store.StartProvisioning(ctx, "h2"));
    // The clock has not moved since the file was set aside, so the time in its name can be rebuilt
    // here. The damaged bytes must be there unchanged.
    EXPECT_EQ(Read("provisioning.json.corrupt-" + FormatRFC3339(Clock())),
              "{\"payload_hash\": \"h\", \"steps\": [");
    EXPECT_FALSE(store.BeginProvisioningStep(ctx, "pos"));
    EXPECT_FALSE(store.MarkProvisioningStep(ctx, "pos"));
    EXPECT_TRUE(Ok(store.IsProvisioningStepDone(ctx, "pos")));
    // Only the first call met the damage. The later ones read the fresh file, so they add no
    // report.
    EXPECT_EQ(Reported().size(), 1u);
}

// ---- the result queue ----

std::vector<std::string> QueuedIds(StateStore::FileStore& store, const Context& ctx) {
    // Ids in queue order with repeats kept, so comparing the vectors checks order as well as
    // content.
    std::vector<std::string> ids;
    for (const auto& r : Ok(store.ListQueuedResults(ctx))) ids.push_back(r.RequestId);
    return ids;
}

// A file that already holds more than the cap is cut down by a single enqueue: 600 old entries and
// 1 new make 601, so 101 go and old-101 becomes the front. None was ever carried, so age alone
// decides.
TEST_F(StoreTest, QueueKeepsTheNewest500) {
    env.noSync = true;
    std::vector<QueuedResult> full;
    for (int i = 0; i < 600; i++) full.push_back({.RequestId = "old-" + std::to_string(i)});
    Put("queue.json", Json::Encode(full));

    ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = "new-0"}));
    auto ids = QueuedIds(store, ctx);
    ASSERT_EQ(ids.size(), 500u);
    EXPECT_EQ(ids.front(), "old-101");
    EXPECT_EQ(ids.back(), "new-0");
    auto lines = Lines();
    // One warning covers the whole cut; there is no line per dropped entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN result queue full, dropping oldest dropped=101 capacity=500"),
              std::string::npos)
        << lines[0];

    ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = "new-1"}));
    ids = QueuedIds(store, ctx);
    // The queue is now exactly full, so each further result pushes out one entry, here old-101.
    EXPECT_EQ(ids.front(), "old-102");
    EXPECT_EQ(Count(Lines(), "dropped=1 capacity=500"), 1);
}

// Carriages are counted in the file, and a result leaves at the limit; a
// full queue drops what streams carried before what none did.
TEST_F(StoreTest, QueueCountsCarriagesAndDropsCarriedResultsFirst) {
    env.noSync = true;
    for (const char* id : {"a", "b", "c"})
        ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = id}));
    // With a limit of 2, a and b now stand at 1 and c at 0, so nobody leaves yet.
    ASSERT_FALSE(store.CountCarried(ctx, {"a", "b"}, 2));
    EXPECT_EQ(QueuedIds(store, ctx), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Ok(store.ListQueuedResults(ctx))[0].Carried, 1);
    EXPECT_NE(Read("queue.json").find("\"carried\": 1"), std::string::npos);
    // This takes b to 2, which removes it, and c to 1. The count of a stays at 1 because its id
    // was not passed.
    ASSERT_FALSE(store.CountCarried(ctx, {"b", "c"}, 2));
    EXPECT_EQ(QueuedIds(store, ctx), (std::vector<std::string>{"a", "c"}));
    // An id not queued writes nothing.
    ino_t before = Inode("queue.json");
    ASSERT_FALSE(store.CountCarried(ctx, {"x"}, 2));
    EXPECT_EQ(Inode("queue.json"), before);

    std::vector<QueuedResult> full;
    // The comparison gives 1 for old-50, old-150, old-250, old-350 and old-450 and 0 for the rest,
    // so five entries are marked as carried once.
    for (int i = 0; i < 500; i++)
        full.push_back({.RequestId = "old-" + std::to_string(i), .Carried = i % 100 == 50});
    Put("queue.json", Json::Encode(full));
    // Each of the seven enqueues is one over the cap. The first five remove the carried entries
    // from the oldest on; with none left, the last two remove old-0 and old-1.
    for (int n = 0; n < 7; n++)
        ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = "new-" + std::to_string(n)}));
    auto ids = QueuedIds(store, ctx);
    ASSERT_EQ(ids.size(), 500u);
    // The five carried ones first, then the two oldest.
    EXPECT_EQ(ids.front(), "old-2");
    EXPECT_EQ(ids.back(), "new-6");
    for (const char* gone : {"old-50", "old-150", "old-250", "old-350", "old-450"})
        EXPECT_EQ(std::count(ids.begin(), ids.end(), gone), 0) << gone;
    // The direct neighbour of a carried entry was not carried, so it must still be there.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "old-51"), 1);
}

TEST_F(StoreTest, QueueEntriesAndDrops) {
    const QueuedResult r{.RequestId = "r1",
                         .Success = true,
                         .Message = "ok",
                         .FinishedAt = Time::FromCivilUTC(2026, 2, 2, 2, 2, 2, 5000),
                         .Payload = {0, 1, 0xfe}};
    ASSERT_FALSE(store.EnqueueResult(ctx, r));
    ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = "r2"}));
    ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = "r1", .Message = "again"}));
    auto got = store.ListQueuedResults(ctx);
    ASSERT_TRUE(got.has_value());
    const auto& queue = *got;
    // Enqueueing does not look for an equal id, unlike the seen list, where a repeat replaces the
    // earlier entry.
    ASSERT_EQ(queue.size(), 3u);  // the same id twice: both stay
    EXPECT_EQ(queue[0].Message, "ok");
    EXPECT_EQ(queue[0].FinishedAt, r.FinishedAt);
    EXPECT_EQ(queue[0].Payload, r.Payload);
    EXPECT_TRUE(queue[1].Payload.empty());
    // The payload is stored as base64: the bytes 00 01 fe split into the six-bit values 0, 0, 7
    // and 62, which the standard alphabet writes as A, A, H and +.
    EXPECT_NE(Read("queue.json").find("\"payload\": \"AAH+\""), std::string::npos);

    // An id not queued writes nothing.
    ino_t before = Inode("queue.json");
    ASSERT_FALSE(store.DropQueuedResult(ctx, "r9"));
    EXPECT_EQ(Inode("queue.json"), before);

    // Dropping goes by id, so this one call takes both r1 entries and leaves r2 alone.
    ASSERT_FALSE(store.DropQueuedResult(ctx, "r1"));
    EXPECT_EQ(QueuedIds(store, ctx), std::vector<std::string>{"r2"});
    ASSERT_FALSE(store.DropQueuedResult(ctx, "r2"));
    // An emptied queue stays on disk as an empty list; the file is not removed.
    EXPECT_EQ(Read("queue.json"), "[]\n");
}

// ---- seen requests ----

TEST_F(StoreTest, SeenRequestsAgeAndOrder) {
    const Time now = Clock();
    // The seven days must agree with the store's retention time, since the first two entries lie
    // one second before the limit and exactly on it.
    const Time cutoff = now.Add(-7 * 24 * kHour);
    std::vector<SeenRequest> seen = {
        {.RequestId = "expired", .FinishedAt = cutoff.Add(-kSecond)},
        {.RequestId = "at-cutoff", .FinishedAt = cutoff},
        {.RequestId = "again", .FinishedAt = now.Add(-kHour), .Message = "first"},
        {.RequestId = "recent", .FinishedAt = now.Add(-kMinute)},
    };
    Put("seen-requests.json", Json::Encode(seen));

    // Found until the next recording prunes it.
    auto expired = Ok(store.GetSeenRequest(ctx, "expired"));
    ASSERT_TRUE(expired.has_value());
    EXPECT_EQ(expired->FinishedAt, cutoff.Add(-kSecond));

    // No finish time is given, so the clock supplies it. Recording prunes "expired", keeps
    // "at-cutoff" because only strictly earlier times go, and moves "again" from the middle to the
    // end.
    ASSERT_FALSE(
        store.MarkRequestSeen(ctx, {.RequestId = "again", .Success = true, .Message = "second"}));
    std::vector<std::string> ids;
    // Read from the raw file because a lookup by id can show neither the order nor a second entry
    // with the same id.
    auto list = Json::Parse(Read("seen-requests.json"));
    ASSERT_TRUE(list);
    for (const auto& e : *list) ids.push_back(e["request_id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"at-cutoff", "recent", "again"}));
    EXPECT_FALSE(Ok(store.IsRequestSeen(ctx, "expired")));

    auto again = Ok(store.GetSeenRequest(ctx, "again"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Message, "second");
    EXPECT_TRUE(again->Success);
    EXPECT_EQ(again->FinishedAt, now);  // a zero time is stamped

    // A record older than the cut-off is still appended.
    ASSERT_FALSE(
        store.MarkRequestSeen(ctx, {.RequestId = "late", .FinishedAt = cutoff.Add(-kHour)}));
    // It lies an hour past the limit but survives its own recording, since pruning runs before the
    // append. The next recording would remove it.
    EXPECT_TRUE(Ok(store.IsRequestSeen(ctx, "late")));
}

TEST_F(StoreTest, SeenRequestsKeepTheNewest1000) {
    // All entries share the current time, so none is old enough to expire and only the size limit
    // can remove s0.
    std::vector<SeenRequest> seen;
    for (int i = 0; i < 1000; i++)
        seen.push_back({.RequestId = "s" + std::to_string(i), .FinishedAt = Clock()});
    Put("seen-requests.json", Json::Encode(seen));
    ASSERT_FALSE(store.MarkRequestSeen(ctx, {.RequestId = "s1000"}));
    EXPECT_FALSE(Ok(store.IsRequestSeen(ctx, "s0")));
    EXPECT_TRUE(Ok(store.IsRequestSeen(ctx, "s1")));
    EXPECT_TRUE(Ok(store.IsRequestSeen(ctx, "s1000")));
    auto list = Json::Parse(Read("seen-requests.json"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1000u);
}

// ---- a damaged queue or seen list is moved aside, not fatal ----

TEST_F(StoreTest, DamagedCollectionsAreMovedAside) {
    struct Case {
        const char* file;
        std::function<Error()> op;
        std::function<bool()> kept;  // what the op added is there
    };
    // Both files are tried with writing and with reading operations, since either kind may be the
    // first to meet the damage.
    const Case cases[] = {
        {"queue.json", [&] { return store.EnqueueResult(ctx, {.RequestId = "new"}); },
         [&] { return QueuedIds(store, ctx) == std::vector<std::string>{"new"}; }},
        {"queue.json", [&] { return store.DropQueuedResult(ctx, "x"); },
         [&] { return QueuedIds(store, ctx).empty(); }},
        {"queue.json", [&] { return ErrOf(store.ListQueuedResults(ctx)); },
         [&] { return QueuedIds(store, ctx).empty(); }},
        {"seen-requests.json", [&] { return store.MarkRequestSeen(ctx, {.RequestId = "new"}); },
         [&] { return Ok(store.IsRequestSeen(ctx, "new")); }},
        {"seen-requests.json", [&] { return ErrOf(store.GetSeenRequest(ctx, "old")); },
         [&] { return !Ok(store.IsRequestSeen(ctx, "old")); }},
    };
    // In turn: text cut short, a file of no bytes, an object where a list belongs, and a member of
    // the wrong type. An empty file is therefore damage and not an empty list.
    const std::vector<std::string> damages = {"[{\"request_id\": \"old\"", "", "{}",
                                              "[{\"request_id\": 5}]"};
    int n = 0;
    for (const auto& c : cases) {
        for (const auto& damage : damages) {
            SCOPED_TRACE(std::string(c.file) + " " + Quote(damage));
            ClearReports();
            // Each round gets its own second, and with it its own name for the file set aside.
            SetClock(Time::FromUnix(1770000000 + n++));
            for (const auto& name : Names()) ASSERT_EQ(::unlink(Path(name).c_str()), 0);
            Put(c.file, damage);

            EXPECT_FALSE(c.op());
            // Runs the store again after the op, so the single report checked below also shows
            // that the second read no longer meets the damaged file.
            EXPECT_TRUE(c.kept());
            const std::string aside = std::string(c.file) + ".corrupt-" + FormatRFC3339(Clock());
            // The damaged text is kept byte for byte under the new name, so whatever it held can
            // still be looked at.
            EXPECT_EQ(Read(aside), damage);
            EXPECT_EQ(Mode(aside), 0600u);
            auto reported = Reported();
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_NE(reported[0].Text().find("moved aside as " + aside), std::string::npos)
                << reported[0].Text();
            EXPECT_EQ(Count(Lines(), "ERROR [SENTRY CONSOLE]"), 1);
        }
    }
}

TEST_F(StoreTest, UnreadableQueueIsNotMovedAside) {
    ASSERT_EQ(::mkdir(Path("queue.json").c_str(), 0700), 0);  // reads fail with EISDIR
    // A failed read says nothing about the content, which may be intact. So the error goes back to
    // the caller, and the queue is neither renamed nor replaced by a new one holding only "a".
    EXPECT_TRUE(store.EnqueueResult(ctx, {.RequestId = "a"}));
    EXPECT_EQ(Names(), std::vector<std::string>{"queue.json"});
}

// ---- concurrency ----

// Producers enqueue while a flusher lists and drops what it delivered: every
// result is delivered or still queued, exactly once.
TEST_F(StoreTest, ConcurrentEnqueueAndFlushLoseNothing) {
    env.noSync = true;
    // 8 producers with 20 results each make 160, well under the cap of 500, so no result can go
    // missing through overflow.
    constexpr int kProducers = 8, kEach = 20;
    std::atomic<int> producing{kProducers};
    // A multiset keeps repeats, so a result delivered twice shows up in the size below.
    std::multiset<std::string> delivered;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++) {
        // p is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++) {
                auto id = "p" + std::to_string(p) + "-" + std::to_string(i);
                EXPECT_FALSE(store.EnqueueResult(ctx, {.RequestId = id}));
            }
            // Counted down only after the producer's last enqueue has returned, which the flusher
            // relies on.
            producing--;
        });
    }
    std::thread flusher([&] {
        bool last = false;
        while (!last) {
            // Read before the listing, not after it. Once it is zero every enqueue has finished,
            // so this pass sees all that is left. Checked after the listing, a result queued in
            // between could be left behind.
            last = producing == 0;
            for (const auto& r : Ok(store.ListQueuedResults(ctx))) {
                // Drops by id and not by writing back the list just read, so results that
                // producers added since the listing stay queued.
                EXPECT_FALSE(store.DropQueuedResult(ctx, r.RequestId));
                delivered.insert(r.RequestId);
            }
        }
    });
    for (auto& t : threads) t.join();
    flusher.join();

    std::set<std::string> want;
    for (int p = 0; p < kProducers; p++)
        for (int i = 0; i < kEach; i++)
            want.insert("p" + std::to_string(p) + "-" + std::to_string(i));
    // 160 on both sides; the next check compares the ids themselves, since equal sizes alone could
    // hide one lost and one repeated.
    EXPECT_EQ(delivered.size(), want.size());  // no duplicates
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), want);
    EXPECT_TRUE(QueuedIds(store, ctx).empty());
    EXPECT_TRUE(Reported().empty());
}

TEST_F(StoreTest, ConcurrentEnqueueKeepsTheCap) {
    env.noSync = true;
    // 450 old entries and 8 times 15 new ones make 570, so the cap is passed partway through and
    // 70 entries must go.
    constexpr int kOld = 450, kProducers = 8, kEach = 15;
    std::vector<QueuedResult> old;
    for (int i = 0; i < kOld; i++) old.push_back({.RequestId = "old-" + std::to_string(i)});
    Put("queue.json", Json::Encode(old));

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++)
                EXPECT_FALSE(store.EnqueueResult(
                    ctx, {.RequestId = "p" + std::to_string(p) + "-" + std::to_string(i)}));
        });
    }
    // Meanwhile, the seen list and the provisioning record change under the same lock.
    threads.emplace_back([&] {
        for (int i = 0; i < 50; i++)
            EXPECT_FALSE(store.MarkRequestSeen(ctx, {.RequestId = "s" + std::to_string(i)}));
    });
    threads.emplace_back([&] {
        // Each begin reads the attempt count and adds one, so an update lost between threads would
        // leave the total below 50.
        for (int i = 0; i < 50; i++) EXPECT_FALSE(store.BeginProvisioningStep(ctx, "pos"));
    });
    for (auto& t : threads) t.join();

    // Exactly the oldest went; every new result stays, each producer's in its order.
    constexpr int kDropped = kOld + kProducers * kEach - 500;
    auto ids = QueuedIds(store, ctx);
    // An assertion that ends the test, since the loops below index into ids.
    ASSERT_EQ(ids.size(), 500u);
    // The first 380 places hold old-70 to old-449 without a gap.
    for (int i = 0; i < kOld - kDropped; i++)
        ASSERT_EQ(ids[size_t(i)], "old-" + std::to_string(i + kDropped));
    // Holds the number expected next from each producer. A missing key starts at 0, so the first
    // result seen from a producer must be its number 0.
    std::map<std::string, int> next;
    for (size_t k = kOld - kDropped; k < ids.size(); k++) {
        // Splits an id such as "p3-7" into the producer "p3" and its number 7.
        auto dash = ids[k].find('-');
        EXPECT_EQ(std::stoi(ids[k].substr(dash + 1)), next[ids[k].substr(0, dash)]++) << ids[k];
    }
    EXPECT_EQ(next.size(), size_t(kProducers));
    // The queue grows by one entry at a time, so every overflow drops exactly one and logs one
    // line, 70 in all.
    EXPECT_EQ(Count(Lines(), "dropped=1 capacity=500"), kDropped);
    EXPECT_EQ(Ok(store.GetProvisioningSteps(ctx)).at(0).Attempts, 50);
    auto seen = Json::Parse(Read("seen-requests.json"));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), 50u);
}

// ---- legacy holds ----

TEST_F(StoreTest, MoveLegacyHolds) {
    // Holds a repeated package name, an ampersand that the store writes as an escape, and a nested
    // object whose members are not in sorted order.
    const std::string config =
        R"({"wave": "beta", "held_packages": ["zsh", "kestova-pos", "zsh"], "apt_uri": "https://a/b?x=1&y=2", "config_version": 7, "nested": {"b": 1, "a": [1, 2]}})";
    struct Case {
        const char* what;
        std::string config;  // "" for no file
        std::string holds;   // "" for no file
        std::vector<std::string> wantMoved;
        std::string wantHolds;  // "" for no file
        bool configRewritten;
    };
    // In the merging row, the repeated "cups" already in the holds file stays as it is, while
    // "zsh" is added once and "kestova-pos" not again. The moved list still gives the names as the
    // config had them, repeats included. A null or empty member is removed from the config without
    // creating a holds file.
    const Case cases[] = {
        {"no config", "", "", {}, "", false},
        {"no member", R"({"wave": "beta"})", "", {}, "", false},
        {"names merged, sorted, repeats collapsed",
         config,
         R"({"packages": ["kestova-pos", "cups", "cups"]})",
         {"zsh", "kestova-pos", "zsh"},
         "{\n  \"packages\": [\n    \"cups\",\n    \"cups\",\n    \"kestova-pos\",\n    \"zsh\"\n  "
         "]\n}\n",
         true},
        {"no holds file yet",
         R"({"held_packages": ["b", "a"]})",
         "",
         {"b", "a"},
         "{\n  \"packages\": [\n    \"a\",\n    \"b\"\n  ]\n}\n",
         true},
        {"null member", R"({"held_packages": null, "wave": "x"})", "", {}, "", true},
        {"empty member", R"({"held_packages": [], "wave": "x"})", "", {}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : Names()) ASSERT_EQ(::unlink(Path(name).c_str()), 0);
        if (!c.config.empty()) Put("config.json", c.config);
        if (!c.holds.empty()) Put("legacy-holds.json", c.holds);
        // Taken after the files are planted, so any later difference comes from the move. Where
        // there is no config file, both readings must agree.
        ino_t before = Inode("config.json");

        auto [moved, err] = store.MoveLegacyHolds(ctx);
        EXPECT_FALSE(err);
        EXPECT_EQ(moved, c.wantMoved);
        if (!c.wantHolds.empty()) {
            EXPECT_EQ(Read("legacy-holds.json"), c.wantHolds);
        } else if (!c.holds.empty()) {
            // Reached when holds were planted but no change to them is expected.
            EXPECT_EQ(Read("legacy-holds.json"), c.holds);
        } else {
            EXPECT_FALSE(File::Exists(Path("legacy-holds.json")));
        }
        EXPECT_EQ(before != Inode("config.json"), c.configRewritten);
        if (c.configRewritten) {
            EXPECT_EQ(Read("config.json").find("held_packages"), std::string::npos);
        }
    }
    // Every other member as it was, sorted by name, in the store's JSON form.
    Put("config.json", config);
    // The last row left no holds file, so the packages checked below come from this config alone.
    ASSERT_FALSE(store.MoveLegacyHolds(ctx).err);
    EXPECT_EQ(Read("config.json"), R"({
  "apt_uri": "https://a/b?x=1\u0026y=2",
  "config_version": 7,
  "nested": {
    "b": 1,
    "a": [
      1,
      2
    ]
  },
  "wave": "beta"
}
)");
    EXPECT_EQ(Mode("config.json"), 0600u);
    EXPECT_EQ(store.Get(ctx, records::kLegacyHolds).value.Packages,
              (std::vector<std::string>{"kestova-pos", "zsh"}));

    // Numbers and literals keep their spelling, at any depth; only the
    // indentation changes.
    Put("config.json", R"({"held_packages": ["a"], "big": 123456789012345678901234567890,
        "exp": 1e3, "neg": -0, "frac": 1.50, "list": [2E-2, true, null, {"deep": [0.10]}],
        "empty": {}, "none": [], "config_version": 7})");
    ASSERT_FALSE(store.MoveLegacyHolds(ctx).err);
    // 1e3, 1.50, 2E-2 and -0 would change their look if decoded and encoded, and the thirty-digit
    // number does not fit a 64-bit integer. Empty objects and lists stay on one line.
    EXPECT_EQ(Read("config.json"), R"({
  "big": 123456789012345678901234567890,
  "config_version": 7,
  "empty": {},
  "exp": 1e3,
  "frac": 1.50,
  "list": [
    2E-2,
    true,
    null,
    {
      "deep": [
        0.10
      ]
    }
  ],
  "neg": -0,
  "none": []
}
)");
    // The rewritten text must still parse as ordinary JSON, not just match by eye.
    EXPECT_EQ(Ok(Json::Parse(Read("config.json")))["config_version"], 7);
}

TEST_F(StoreTest, MoveLegacyHoldsFailures) {
    struct Case {
        const char* what;
        std::string config;
        std::string holds;
        FaultEnv::Call fail = FaultEnv::Call::None;
        bool wantMoved = false;
    };
    // In the first two rows the config is a valid object whose member has the wrong type. That is
    // an error and not damage, so the file stays in place. In the third, the names were read
    // before the rename failed, so they are returned together with the error.
    const Case cases[] = {
        {"member not a list of texts", R"({"held_packages": ["a", 1]})", ""},
        {"member a text", R"({"held_packages": "a"})", ""},
        {"holds write fails", R"({"held_packages": ["a"]})", "", FaultEnv::Call::Rename, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearReports();
        for (const auto& name : Names()) ASSERT_EQ(::unlink(Path(name).c_str()), 0);
        Put("config.json", c.config);
        if (!c.holds.empty()) Put("legacy-holds.json", c.holds);
        env.fail = c.fail;
        auto [moved, err] = store.MoveLegacyHolds(ctx);
        // The fault covers the move alone and is lifted before the results are checked.
        env.fail = FaultEnv::Call::None;
        EXPECT_TRUE(err);
        EXPECT_EQ(Reported().size(), 1u);
        EXPECT_EQ(moved.empty(), !c.wantMoved);
        // Both files stay as they were.
        EXPECT_EQ(Read("config.json"), c.config);
        if (!c.holds.empty()) {
            EXPECT_EQ(Read("legacy-holds.json"), c.holds);
        }
        // A failed write must also clean up the temporary file it was writing to.
        EXPECT_TRUE(TempFiles().empty());
    }
}

// Either file damaged goes aside and the move goes on as without it.
TEST_F(StoreTest, MoveLegacyHoldsSetsDamagedFilesAside) {
    struct Case {
        const char* what;
        std::string config, holds;
        const char* aside;
        std::vector<std::string> moved;
    };
    // A damaged config leaves nothing to move, so the list is empty and the call succeeds. A
    // damaged holds file counts as having no packages, so the names from the config become the
    // whole new list.
    const Case cases[] = {
        {"config not an object", "[1, 2]", "", "config.json", {}},
        {"config not JSON", "{", "", "config.json", {}},
        {"holds file damaged",
         R"({"held_packages": ["a"], "wave": "w"})",
         "{",
         "legacy-holds.json",
         {"a"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearReports();
        SetClock(Time::FromUnix(1770000000 + n++));
        for (const auto& name : Names()) ASSERT_EQ(::unlink(Path(name).c_str()), 0);
        Put("config.json", c.config);
        if (!c.holds.empty()) Put("legacy-holds.json", c.holds);
        auto [moved, err] = store.MoveLegacyHolds(ctx);
        EXPECT_FALSE(err);
        EXPECT_EQ(moved, c.moved);
        // Compares with the text planted in whichever of the two files the row expects to be set
        // aside.
        EXPECT_EQ(Read(std::string(c.aside) + ".corrupt-" + FormatRFC3339(Clock())),
                  std::string(c.aside) == "config.json" ? c.config : c.holds);
        EXPECT_EQ(Reported().size(), 1u);
        if (!c.moved.empty()) {
            EXPECT_EQ(Ok(store.Get(ctx, records::kLegacyHolds)).Packages, c.moved);
            // Setting the holds file aside must not cost the config its other members.
            EXPECT_EQ(Ok(store.Get(ctx, records::kConfig)).Wave, "w");
        }
    }
}

TEST_F(StoreTest, LegacyHoldsSaveAndRemove) {
    ASSERT_FALSE(store.Save(ctx, records::kLegacyHolds, {.Packages = {"a", "b"}}));
    EXPECT_EQ(store.Get(ctx, records::kLegacyHolds).value.Packages,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(store.Clear(ctx, records::kLegacyHolds));
    // Clearing a second time finds nothing to remove, and that is no error.
    EXPECT_FALSE(store.Clear(ctx, records::kLegacyHolds));
    // A record that was cleared reads as an empty one.
    EXPECT_TRUE(store.Get(ctx, records::kLegacyHolds).value.Packages.empty());
}

}  // namespace
}  // namespace StateStoreTest
