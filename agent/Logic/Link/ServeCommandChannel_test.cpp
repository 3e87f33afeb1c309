// The command channel against the fake management server on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Store.h"
#include "agent/Logic/Link/CommandChannel.h"
#include "proto/command.pb.h"
#include "tests/support/FakeAreas.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

device::Command command(std::string id, device::CommandType type) {
    device::Command c;
    c.set_request_id(std::move(id));
    c.set_type(type);
    return c;
}

// Polls pred for what the server's events do not signal.
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::shared_ptr<ManagementServer::Client> clientOf(const TestSupport::FakeManagementServer& fake) {
    ManagementServer::Client::Settings s;
    s.callTimeout = 2 * kSecond;
    return ManagementServer::Client::New(fake.Address(), true, s);
}

struct Channel {
    // How long a stream must stay open after a write before what went into
    // it leaves the queue, or before its carriage counts; long enough by
    // default that nothing does.
    explicit Channel(Duration deliveredAfter = 10 * kMinute, Duration carriedAfter = 10 * kMinute)
        : deliveredAfter(deliveredAfter), carriedAfter(carriedAfter) {
        EXPECT_FALSE(store->Init(Context::Background()));
        EXPECT_FALSE(client->Connect(Context::Background()));
    }

    const Duration deliveredAfter, carriedAfter;
    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir dir;
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(dir.Join("state"));
    std::shared_ptr<ManagementServer::Client> client = clientOf(fake);
    std::shared_ptr<DeviceCredentials> credentials =
        std::make_shared<DeviceCredentials>(store, client);
    std::mutex mu;
    std::condition_variable slept;
    std::vector<Duration> sleeps;
    size_t stopAfterSleeps = 1000;
    // Set: each wait lasts until something cuts it short, within a minute,
    // and cutShort tells which ones were.
    bool waitForCuts = false;
    std::vector<bool> cutShort;
    Runtime runtime{{}, [this](const Context& ctx, Duration d) {
                        {
                            std::lock_guard l(mu);
                            sleeps.push_back(d);
                        }
                        slept.notify_all();
                        if (waitForCuts) {
                            bool cut = ctx.WaitUntil(std::chrono::steady_clock::now() +
                                                     std::chrono::minutes(1));
                            std::lock_guard l(mu);
                            cutShort.push_back(cut);
                            return !cut;
                        }
                        {
                            std::lock_guard l(mu);
                            if (sleeps.size() < stopAfterSleeps) return !ctx.Done();
                        }
                        runtime.Stop();
                        return false;
                    }};
    TelemetryCache telemetry;
    WakeUp heartbeatNow;
    TestSupport::FakeAreas ops;
    // The jitter's source; r = 0.5 spreads by nothing.
    std::function<double()> random = [] { return 0.5; };
    CommandChannel channel{runtime,
                           telemetry,
                           heartbeatNow,
                           ops.areas,
                           {.stateStore = store,
                            .managementServer = client,
                            .credentials = credentials,
                            .random = [this] { return random(); },
                            .drainEvery = 50 * kMillisecond,
                            .deliveredAfter = deliveredAfter,
                            .carriedAfter = carriedAfter}};

    // Whether n waits have begun within a minute.
    bool waitForSleeps(size_t n) {
        std::unique_lock l(mu);
        return slept.wait_for(l, std::chrono::minutes(1), [&] { return sleeps.size() >= n; });
    }
    std::vector<Duration> sleepsSoFar() {
        std::lock_guard l(mu);
        return sleeps;
    }

    void queue(const std::string& id, const std::string& msg) {
        DataStructures::QueuedResult q{.RequestId = id,
                                       .Success = true,
                                       .Message = msg,
                                       .FinishedAt = Time::FromUnix(1765000000)};
        ASSERT_FALSE(store->EnqueueResult(Context::Background(), q));
    }
    size_t queued() { return queuedIds().size(); }
    std::vector<std::string> queuedIds() {
        std::vector<std::string> ids;
        for (const auto& q : queuedResults()) ids.push_back(q.RequestId);
        return ids;
    }
    std::vector<DataStructures::QueuedResult> queuedResults() {
        auto list = store->ListQueuedResults(Context::Background());
        EXPECT_TRUE(list.has_value());
        return list.value_or(std::vector<DataStructures::QueuedResult>{});
    }
};

using Ids = std::vector<std::string>;

TEST(ServeCommandChannel, FlushesTheQueueFirstThenServesCommands) {
    Channel c(100 * kMillisecond);
    c.queue("old-1", "first");
    c.queue("old-2", "second");
    c.fake.PushCommand(command("new-1", device::COMMAND_TYPE_PRINTER_CLEAR_JOBS));
    c.fake.PushCommand(command("new-1", device::COMMAND_TYPE_PRINTER_CLEAR_JOBS));
    c.fake.PushCommand(command("", device::COMMAND_TYPE_REBOOT));
    TestSupport::LogCapture logs;
    auto [ctx, cancel] = WithCancel(Context::Background());
    Error served;
    std::thread t([&] { served = c.channel.ServeCommandChannel(ctx); });
    ASSERT_TRUE(c.fake.WaitForResults(4));
    auto results = c.fake.Results();
    EXPECT_EQ(results[0].request_id(), "old-1");
    EXPECT_EQ(results[0].message(), "first");
    EXPECT_EQ(results[1].request_id(), "old-2");
    // The repetition gets the stored outcome, not a second run.
    EXPECT_EQ(results[2].request_id(), "new-1");
    EXPECT_EQ(results[3].request_id(), "new-1");
    EXPECT_EQ(results[2].success(), results[3].success());
    EXPECT_EQ(results[2].finished_at(), results[3].finished_at());
    EXPECT_FALSE(results[2].payload().empty());
    EXPECT_TRUE(results[3].payload().empty());
    EXPECT_EQ(c.ops.Calls().size(), 2u);
    EXPECT_TRUE(eventually([&] { return c.queued() == 0; }));
    EXPECT_TRUE(c.heartbeatNow.Take());
    EXPECT_TRUE(c.telemetry.Reachable(Time::Now()));
    // The command without an id is answered with nothing.
    ASSERT_TRUE(eventually([&] { return logs.Count("command rejected before execution") == 1; }));
    EXPECT_EQ(c.fake.Results().size(), 4u);
    EXPECT_EQ(logs.Count("command channel open"), 1);

    // The server ends the stream: serving ends with the receive error.
    c.fake.AbortStreams();
    t.join();
    EXPECT_TRUE(served);
    cancel();
}

TEST(ServeCommandChannel, AResultThatCannotBeSentIsQueuedAndDeliveredLater) {
    Channel c(100 * kMillisecond);
    c.ops.holdRestart = true;
    device::ServiceRestartPayload p;
    p.set_service(device::SERVICE_NAME_CUPS);
    auto cmd = command("slow", device::COMMAND_TYPE_SERVICE_RESTART);
    cmd.set_payload(p.SerializeAsString());
    c.fake.PushCommand(cmd);
    TestSupport::LogCapture logs;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([&] { c.channel.ServeCommandChannel(ctx); });
    ASSERT_TRUE(eventually([&] { return !c.ops.Calls().empty(); }));
    // The server's abort may reach the client after the result was written
    // into the buffer of the dying stream; the cancelled call refuses it
    // for certain.
    c.fake.AbortStreams();
    cancel();
    c.ops.holdRestart = false;
    t.join();
    EXPECT_EQ(logs.Count("command result could not be sent, queueing"), 1);
    EXPECT_EQ(c.queued(), 1u);

    // The next stream takes it before anything else, and it leaves the
    // queue once that stream stayed open a while after it.
    std::thread t2([&] { c.channel.ServeCommandChannel(Context::Background()); });
    ASSERT_TRUE(c.fake.WaitForResults(1));
    EXPECT_EQ(c.fake.Results()[0].request_id(), "slow");
    EXPECT_TRUE(eventually([&] { return c.queued() == 0; })) << c.queued();
    // A result queued while the stream is open goes with the next drain,
    // once, and leaves the same way.
    device::CommandResult later;
    later.set_request_id("local-1");
    ASSERT_FALSE(c.channel.QueueResult(Context::Background(), later));
    ASSERT_TRUE(c.fake.WaitForResults(2));
    EXPECT_EQ(c.fake.Results()[1].request_id(), "local-1");
    EXPECT_TRUE(eventually([&] { return c.queued() == 0; })) << c.queued();
    EXPECT_EQ(c.fake.Results().size(), 2u);
    c.fake.AbortStreams(grpc::Status::OK);
    t2.join();
}

// The server closes the stream while a command runs: the result is written
// into a stream that may still take the bytes, so it stays queued and goes
// first on the next stream, which stays open long enough.
TEST(ServeCommandChannel, AResultWrittenAfterTheServerClosedTheStreamGoesAgain) {
    Channel c(100 * kMillisecond);
    c.ops.holdRestart = true;
    device::ServiceRestartPayload p;
    p.set_service(device::SERVICE_NAME_CUPS);
    auto cmd = command("slow", device::COMMAND_TYPE_SERVICE_RESTART);
    cmd.set_payload(p.SerializeAsString());
    c.fake.PushCommand(cmd);
    std::thread t([&] { c.channel.ServeCommandChannel(Context::Background()); });
    ASSERT_TRUE(eventually([&] { return !c.ops.Calls().empty(); }));
    c.fake.AbortStreams();
    ASSERT_TRUE(c.fake.WaitForOpenStreams(0));
    c.ops.holdRestart = false;
    t.join();
    EXPECT_EQ(c.queuedIds(), Ids{"slow"});

    std::thread t2([&] { c.channel.ServeCommandChannel(Context::Background()); });
    ASSERT_TRUE(c.fake.WaitUntil([&] {
        for (const auto& r : c.fake.Results())
            if (r.request_id() == "slow") return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return c.queued() == 0; }));
    c.fake.AbortStreams(grpc::Status::OK);
    t2.join();
    EXPECT_EQ(c.queued(), 0u);
}

std::vector<std::string> resultIds(const std::vector<device::CommandResult>& results) {
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(r.request_id());
    return ids;
}

// A refused call looks open to the transport, and a server may write a
// command or end the call before it reads: what went into a stream stays
// queued, and goes again on the next stream, until a stream stayed open
// long enough after it.
TEST(ServeCommandChannel, QueuedResultsLeaveOnlyOnceAStreamStayedOpenAfterThem) {
    enum class End { Broken, InOrder, ByACommand, StaysOpen };
    for (End end : {End::Broken, End::InOrder, End::ByACommand, End::StaysOpen}) {
        SCOPED_TRACE(int(end));
        Channel c(end == End::StaysOpen ? 100 * kMillisecond : 10 * kMinute);
        for (const char* id : {"q1", "q2", "q3"}) c.queue(id, id);
        c.fake.RefuseNextStream(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yet"));
        c.fake.RefuseNextStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
        EXPECT_TRUE(c.channel.ServeCommandChannel(Context::Background()));
        EXPECT_TRUE(c.channel.ServeCommandChannel(Context::Background()));
        EXPECT_EQ(c.queued(), 3u);

        std::thread served([&] { c.channel.ServeCommandChannel(Context::Background()); });
        ASSERT_TRUE(c.fake.WaitForResults(3));
        EXPECT_EQ(resultIds(c.fake.Results()), (std::vector<std::string>{"q1", "q2", "q3"}));
        switch (end) {
            case End::Broken:
                c.fake.AbortStreams();
                break;
            case End::InOrder:
                c.fake.AbortStreams(grpc::Status::OK);
                break;
            case End::ByACommand:
                c.fake.PushCommand(command("live", device::COMMAND_TYPE_PRINTER_CLEAR_JOBS));
                ASSERT_TRUE(c.fake.WaitForResults(4));
                c.fake.AbortStreams(grpc::Status::OK);
                break;
            case End::StaysOpen:
                EXPECT_TRUE(eventually([&] { return c.queued() == 0; })) << c.queued();
                // Gone from the queue, they are not sent again.
                EXPECT_EQ(c.fake.Results().size(), 3u);
                c.fake.AbortStreams(grpc::Status::OK);
                break;
        }
        served.join();
        if (end == End::StaysOpen) {
            EXPECT_EQ(c.queued(), 0u);
            continue;
        }
        // The drain did not send them a second time on the same stream.
        const size_t sent = end == End::ByACommand ? 4 : 3;
        EXPECT_EQ(c.fake.Results().size(), sent);
        Ids left = {"q1", "q2", "q3"};
        if (end == End::ByACommand) left.push_back("live");
        EXPECT_EQ(c.queuedIds(), left);

        // First again on the next stream, with the same times.
        std::thread again([&] { c.channel.ServeCommandChannel(Context::Background()); });
        ASSERT_TRUE(c.fake.WaitForResults(sent + left.size()));
        auto results = c.fake.Results();
        for (size_t i = 0; i < left.size(); i++) {
            EXPECT_EQ(results[sent + i].request_id(), left[i]);
            EXPECT_EQ(results[sent + i].finished_at(), results[i].finished_at()) << left[i];
        }
        c.fake.AbortStreams();
        again.join();
    }
}

size_t copiesOf(const std::vector<device::CommandResult>& results, const std::string& id) {
    return std::count_if(results.begin(), results.end(),
                         [&](const auto& r) { return r.request_id() == id; });
}

// Streams that end long before a single one could show the delivery, as
// behind a balancer that cuts them: a result leaves the queue once two
// streams that stayed open a while after its write carried it, and a later
// stream sends it no more.
TEST(ServeCommandChannel, AResultTwoStreamsCarriedLeavesTheQueue) {
    Channel c(10 * kMinute, 100 * kMillisecond);
    for (const char* id : {"q1", "q2"}) c.queue(id, id);
    auto carriedOnce = [&] {
        auto q = c.queuedResults();
        return q.size() == 2 && q[0].Carried == 1 && q[1].Carried == 1;
    };
    std::thread first([&] { c.channel.ServeCommandChannel(Context::Background()); });
    ASSERT_TRUE(c.fake.WaitForResults(2));
    EXPECT_TRUE(eventually(carriedOnce)) << c.queued();
    c.fake.AbortStreams();
    first.join();
    EXPECT_EQ(c.queuedIds(), (Ids{"q1", "q2"}));

    std::thread second([&] { c.channel.ServeCommandChannel(Context::Background()); });
    ASSERT_TRUE(c.fake.WaitForResults(4));
    EXPECT_TRUE(eventually([&] { return c.queued() == 0; })) << c.queued();
    c.fake.AbortStreams();
    second.join();

    // A third stream flushes nothing before the command's answer.
    std::thread third([&] { c.channel.ServeCommandChannel(Context::Background()); });
    c.fake.PushCommand(command("live", device::COMMAND_TYPE_PRINTER_CLEAR_JOBS));
    ASSERT_TRUE(c.fake.WaitForResults(5));
    c.fake.AbortStreams();
    third.join();
    EXPECT_EQ(resultIds(c.fake.Results()), (Ids{"q1", "q2", "q1", "q2", "live"}));
}

// An update whose end another task found while its handler waited: that
// task queued the answer, and the handler's own answer is the same one. The
// server gets it once, whether the drain sent it before the handler
// returned or not, and the queue holds one entry.
TEST(ServeCommandChannel, AnAnswerQueuedWhileItsHandlerRanGoesOnce) {
    for (bool drainFirst : {false, true}) {
        SCOPED_TRACE(drainFirst ? "the drain sent it first" : "the handler returned first");
        Channel c;
        const Context bg = Context::Background();
        c.ops.duringApplyUpdates = [&](const std::string& id) {
            device::UpdateApplyResult end;
            end.set_exit_code(0);
            EXPECT_FALSE(c.channel.FinishCommandLater(bg, id, &end, {}));
            if (drainFirst) EXPECT_TRUE(c.fake.WaitForResults(1));
        };
        c.fake.PushCommand(command("u1", device::COMMAND_TYPE_UPDATE_APPLY));
        // Taken after the update's answer went out, or was left to the drain.
        c.fake.PushCommand(command("after", device::COMMAND_TYPE_PRINTER_CLEAR_JOBS));
        std::thread t([&] { c.channel.ServeCommandChannel(bg); });
        ASSERT_TRUE(c.fake.WaitUntil([&] { return copiesOf(c.fake.Results(), "after") == 1; }));
        c.fake.AbortStreams();
        t.join();
        EXPECT_EQ(copiesOf(c.fake.Results(), "u1"), 1u);
        auto queued = c.queuedIds();
        EXPECT_EQ(std::count(queued.begin(), queued.end(), "u1"), 1);
    }
}

// Request ids up to 256 bytes are kept; longer ones are refused before
// anything is stored, and no log line quotes more than 1 KiB of a server text.
TEST(ServeCommandChannel, OverLongServerTextsAreRefusedOrCut) {
    Channel c;
    auto longest = command(std::string(256, 'a'), device::COMMAND_TYPE_PRINTER_CLEAR_JOBS);
    auto tooLong = command(std::string(200000, 'b'), device::COMMAND_TYPE_PRINTER_CLEAR_JOBS);
    tooLong.set_issued_by(std::string(200000, 'c'));
    c.fake.PushCommand(tooLong);
    c.fake.PushCommand(longest);
    TestSupport::LogCapture logs;
    std::thread t([&] { c.channel.ServeCommandChannel(Context::Background()); });
    ASSERT_TRUE(c.fake.WaitForResults(1));
    EXPECT_EQ(c.fake.Results()[0].request_id(), longest.request_id());
    EXPECT_EQ(c.fake.Results().size(), 1u);
    EXPECT_EQ(c.ops.Calls().size(), 2u);  // clear + list, for the kept id only
    c.fake.AbortStreams();
    t.join();
    auto seen = c.store->GetSeenRequest(Context::Background(), tooLong.request_id());
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->has_value());
    EXPECT_EQ(logs.Count("command rejected before execution"), 1);
    EXPECT_EQ(logs.Count("invalid data: request id longer than 256 bytes"), 1);
    for (const auto& line : logs.Lines()) EXPECT_LT(line.size(), 3000u) << line.substr(0, 200);
}

// The back-off goes on doubling after a stream that was held open: it is
// never reset; each wait is spread by the jitter of its own draw.
TEST(RunCommandChannel, BacksOffWithJitterAndNeverResets) {
    Channel c;
    DataStructures::Identity id{.Serial = "S1", .DeviceJWT = "token"};
    ASSERT_FALSE(c.store->Save(Context::Background(), StateStore::records::kIdentity, id));
    std::vector<double> draws = {0.0, 0.9, 0.25, 0.75, 0.6};
    size_t drawn = 0;
    c.random = [&] { return draws.at(drawn++); };
    c.fake.RefuseNextStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
    c.fake.RefuseNextStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
    // The third stream is held until the server ends it; the next ones are refused.
    std::thread server([&] {
        ASSERT_TRUE(c.fake.WaitForStreams(3));
        ASSERT_TRUE(c.fake.WaitForOpenStreams(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 2; i++)
            c.fake.RefuseNextStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
        c.fake.AbortStreams();
    });
    c.stopAfterSleeps = 5;
    c.channel.runCommandChannel();
    server.join();
    std::vector<Duration> want;
    int base[] = {5, 10, 20, 40, 80};
    for (size_t i = 0; i < 5; i++) want.push_back(withJitter(base[i] * kSecond, draws[i]));
    EXPECT_EQ(c.sleeps, want);
    EXPECT_EQ(c.sleeps[2], 18 * kSecond);  // after the held stream: 20 s less 10 %
}

TEST(RunCommandChannel, WaitsForATokenWithoutBackingOff) {
    // Without a device token: 15 s polls and no stream. A token that the
    // holder did not write is not one: the channel asks the holder, not the
    // file.
    for (bool writtenBehind : {false, true}) {
        SCOPED_TRACE(writtenBehind ? "a token written behind the holder's back" : "no token");
        Channel c;
        ASSERT_EQ(c.credentials->Token(Context::Background()).value_or("(failed)"), "");
        if (writtenBehind) {
            DataStructures::Identity id{.Serial = "S1", .DeviceJWT = "token"};
            ASSERT_FALSE(c.store->Save(Context::Background(), StateStore::records::kIdentity, id));
            c.fake.RefuseNextStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
            c.fake.RefuseNextStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
        }
        c.stopAfterSleeps = 2;
        c.channel.runCommandChannel();
        EXPECT_EQ(c.sleeps, (std::vector<Duration>{15 * kSecond, 15 * kSecond}));
        EXPECT_EQ(c.fake.StreamsOpened(), 0);
    }
}

// Each token the holder is handed opens its stream at once: the wait for a
// token ends, and a stream opened with the old token closes, though only
// once the command under way sent its result on it. A removed token closes
// the stream too, and the channel waits for the next.
TEST(RunCommandChannel, ANewTokenOpensItsStreamAtOnce) {
    Channel c;
    c.waitForCuts = true;
    const Context ctx = Context::Background();
    ASSERT_EQ(c.credentials->Token(ctx).value_or("(failed)"), "");
    TestSupport::LogCapture logs;
    // Stopped and joined however the test ends.
    struct Loop {
        Channel& c;
        std::thread t{[this] { c.channel.runCommandChannel(); }};
        ~Loop() {
            c.ops.holdRestart = false;
            c.runtime.Stop();
            if (t.joinable()) t.join();
        }
    } loop{c};
    ASSERT_TRUE(c.waitForSleeps(1));
    ASSERT_TRUE(c.credentials->Replace(ctx, "token-1"));
    ASSERT_TRUE(c.fake.WaitForOpenStreams(1));

    device::ServiceRestartPayload restart;
    restart.set_service(device::SERVICE_NAME_POS);
    auto cmd = command("restart-1", device::COMMAND_TYPE_SERVICE_RESTART);
    cmd.set_payload(restart.SerializeAsString());
    c.ops.holdRestart = true;
    c.fake.PushCommand(cmd);
    ASSERT_TRUE(eventually([&] { return !c.ops.Calls().empty(); }));
    ASSERT_TRUE(c.credentials->Replace(ctx, "token-2"));
    c.ops.holdRestart = false;
    ASSERT_TRUE(c.fake.WaitForStreams(2));
    ASSERT_TRUE(c.fake.WaitForResults(1));
    EXPECT_EQ(c.fake.Results()[0].request_id(), "restart-1");
    EXPECT_TRUE(c.fake.Results()[0].success());
    EXPECT_EQ(logs.Count("command result could not be sent"), 0);

    ASSERT_TRUE(c.fake.WaitForOpenStreams(1));
    ASSERT_FALSE(c.credentials->ClearStored(ctx));
    ASSERT_TRUE(c.waitForSleeps(2));
    EXPECT_TRUE(c.fake.WaitForOpenStreams(0));
    c.runtime.Stop();
    loop.t.join();

    auto streams = c.fake.Calls("OpenCommandChannel");
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].authorization.value_or(""), "token-1");
    EXPECT_EQ(streams[1].authorization.value_or(""), "token-2");
    // Two waits for a token, the first ended by the claim, the second by the
    // stop; no back-off between the streams.
    EXPECT_EQ(c.sleeps, (std::vector<Duration>{15 * kSecond, 15 * kSecond}));
    EXPECT_EQ(c.cutShort, (std::vector<bool>{true, true}));
}

TEST(RunCommandChannel, ReconnectionWaitsDoubleUpToFiveMinutes) {
    Channel c;
    DataStructures::Identity id{.Serial = "S1", .DeviceJWT = "token"};
    ASSERT_FALSE(c.store->Save(Context::Background(), StateStore::records::kIdentity, id));
    for (int i = 0; i < 8; i++)
        c.fake.RefuseNextStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
    c.stopAfterSleeps = 8;
    c.channel.runCommandChannel();
    std::vector<Duration> want;
    for (int s : {5, 10, 20, 40, 80, 160, 300, 300}) want.push_back(s * kSecond);
    EXPECT_EQ(c.sleeps, want);  // r = 0.5 spreads by nothing
}

}  // namespace
}  // namespace Logic
