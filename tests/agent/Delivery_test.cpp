// Delivery of command results by the built agent, through streams that the
// server closes under a running command, orderly stops and kills: a result
// the agent finished reaches the server, and the state files stay whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Store.h"
#include "base/Exec.h"
#include "proto/command.pb.h"
#include "tests/agent/AgentProcess.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/Testing.h"

namespace {

using namespace AgentTest;
using Clock = std::chrono::steady_clock;

device::Command restartPoS(const std::string& id) {
    device::ServiceRestartPayload payload;
    payload.set_service(device::SERVICE_NAME_POS);
    device::Command cmd;
    cmd.set_request_id(id);
    cmd.set_type(device::COMMAND_TYPE_SERVICE_RESTART);
    cmd.set_payload(payload.SerializeAsString());
    return cmd;
}

// A result by its request id and finish time: every copy of one answer
// carries the same pair.
using Key = std::pair<std::string, int64_t>;

std::set<Key> keysOf(const std::vector<device::CommandResult>& rs) {
    std::set<Key> out;
    for (const auto& r : rs) out.insert({r.request_id(), r.finished_at()});
    return out;
}

// What the agent's result queue under this state directory holds.
std::set<Key> queuedIn(const std::string& state) {
    std::set<Key> out;
    StateStore::FileStore store(state);
    if (auto q = store.ListQueuedResults(Context::Background()))
        for (const auto& r : *q) out.insert({r.RequestId, r.FinishedAt.Unix()});
    return out;
}

// What a server sent of commands that it has no result for.
std::vector<device::Command> unansweredBy(const TestSupport::FakeManagementServer& server,
                                          const std::vector<device::Command>& commands) {
    std::set<std::string> answered;
    for (const auto& r : server.Results()) answered.insert(r.request_id());
    std::vector<device::Command> out;
    for (const auto& c : commands)
        if (!answered.contains(c.request_id())) out.push_back(c);
    return out;
}

bool received(const TestSupport::FakeManagementServer& server, const std::string& id) {
    for (const auto& r : server.Results())
        if (r.request_id() == id) return true;
    return false;
}

bool written(const TestSupport::FakeManagementServer& server, const std::string& id) {
    for (const auto& c : server.SentCommands())
        if (c.request_id() == id) return true;
    return false;
}

// The agent under strace, with every open of path held for hold: a change
// of that file, which reads it under the store's lock first, is then under
// way for as long as a test needs. strace passes no signal on; the agent's
// own pid is its child's.
std::vector<std::string> holdingOpensOf(const std::string& path, Duration hold) {
    const std::string calls = "open,openat";
    return {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
            "trace=" + calls, "-P", path, "-e",
            "inject=" + calls + ":delay_enter=" + std::to_string(hold.Milliseconds()) + "ms"};
}

pid_t tracedAgent(const AgentProcess& strace) {
    const std::string children = "/proc/" + std::to_string(strace.Pid()) + "/task/" +
                                 std::to_string(strace.Pid()) + "/children";
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(5ms))
        if (pid_t pid = std::atoi(ReadFile(children).c_str()); pid > 0) return pid;
    return -1;
}

// The temporary files of unfinished writes of the queue.
std::vector<std::string> queueTemporaries(const std::string& state) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(state))
        if (e.path().filename().string().starts_with(".queue.json.tmp"))
            out.push_back(e.path().filename());
    return out;
}

bool queued(const std::string& state, const std::string& id) {
    StateStore::FileStore store(state);
    auto q = store.ListQueuedResults(Context::Background());
    return q && std::any_of(q->begin(), q->end(), [&](const auto& r) { return r.RequestId == id; });
}

// The command finishes on a stream the server has closed, and the interrupt
// falls while its result is being queued (the queue's read held for 2 s):
// the stop finishes the write, exits 0, and the restart sends the result.
TEST(AgentDelivery, AResultQueuedAtAnInterruptArrivesAfterTheRestart) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    Trial t;
    seedDeviceToken(t);
    const std::string state = t.dir.Join("state");
    t.bin.On("systemctl", {"restart", "kestova-pos.service"}, {.sleep = 2 * kSecond});
    t.server.PushCommand(restartPoS("slow-1"));
    {
        NotifyReceiver notify(t.notify);
        TestSupport::TempDir out;
        // Shorter than the stop's wait for a command, longer than the stop's
        // way to the store's close.
        AgentProcess p(out, {}, t.env, holdingOpensOf(state + "/queue.json", 2 * kSecond));
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
        pid_t agent = tracedAgent(p);
        ASSERT_GT(agent, 0);
        ASSERT_TRUE(t.server.WaitUntil([&] { return written(t.server, "slow-1"); }, 60 * kSecond))
            << p.Stderr();
        std::this_thread::sleep_for(500ms);
        t.server.AbortStreams();
        ASSERT_TRUE(p.WaitForLog("INFO command finished request_id=slow-1", 60s)) << p.Stderr();
        ::kill(agent, SIGINT);
        EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
        EXPECT_TRUE(queued(state, "slow-1")) << p.Stderr();
        EXPECT_TRUE(queueTemporaries(state).empty()) << p.Stderr();
    }
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    EXPECT_TRUE(t.server.WaitUntil([&] { return received(t.server, "slow-1"); }, 60 * kSecond))
        << p.Stderr();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
}

// A kill between the queue's temporary file and its rename leaves the
// complete file; the next start keeps what it holds and sends it.
TEST(AgentDelivery, AResultInTheQueueFileOfAKilledWriteArrives) {
    Trial t;
    seedDeviceToken(t);
    const std::string state = t.dir.Join("state");
    {
        TestSupport::TempDir scratch;
        StateStore::FileStore store(scratch.Path());
        ASSERT_FALSE(store.EnqueueResult(Context::Background(),
                                         {.RequestId = "killed-1",
                                          .Success = true,
                                          .FinishedAt = Time::FromUnix(1700000000)}));
        std::filesystem::copy_file(scratch.Join("queue.json"), state + "/.queue.json.tmp42");
    }
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    EXPECT_TRUE(t.server.WaitUntil([&] { return received(t.server, "killed-1"); }, 60 * kSecond))
        << p.Stderr();
    EXPECT_TRUE(queueTemporaries(state).empty());
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
}

// A command that takes 5 s, on a stream the server ends 0.2 s to 3 s after
// sending it: across 50 runs every result reaches the server.
TEST(AgentDelivery, AResultOfACommandThatOutlivedItsStreamIsNeverLost) {
    // Ten agents at a time: a busy two-core machine still runs them well
    // within the waits below.
    constexpr int kRuns = 50, kLanes = 10;
    std::mutex mu;
    std::vector<std::string> lost;
    auto run = [&](int n) {
        const Duration closeAfter =
            kMillisecond * (200 + int64_t(n) * 2800 / (kRuns - 1));  // 0.2 s to 3 s
        const std::string id = "slow-" + std::to_string(n);
        Trial t;
        seedDeviceToken(t);
        t.env["PRE_ENROLL_UPGRADE"] = "false";
        t.bin.On("systemctl", {"restart", "kestova-pos.service"}, {.sleep = 5 * kSecond});
        t.server.PushCommand(restartPoS(id));
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        bool ok = t.server.WaitUntil([&] { return written(t.server, id); }, 60 * kSecond);
        if (ok) {
            std::this_thread::sleep_for(closeAfter.Chrono());
            t.server.AbortStreams();
            // 5 s of command, then a reconnection after 4 s to 6 s; the
            // bound only tells a loss from a slow machine.
            ok = t.server.WaitUntil([&] { return received(t.server, id); }, 300 * kSecond);
        }
        p.Signal(SIGINT);
        p.Wait(30s);
        if (!ok) {
            std::lock_guard l(mu);
            lost.push_back(id + " (closed after " + closeAfter.String() + ")\n" + p.Stderr());
        }
    };
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; lane++)
        lanes.emplace_back([&, lane] {
            for (int n = lane; n < kRuns; n += kLanes) run(n);
        });
    for (auto& l : lanes) l.join();
    EXPECT_TRUE(lost.empty()) << lost.size() << " lost, the first: " << lost.front();
}

// Behind a balancer that cuts every stream 20 s after it opened, with results
// queued before the start and commands answered on the first streams: the
// queue empties within minutes, nothing is lost, and no result goes out more
// than three times.
TEST(AgentDelivery, BehindStreamsCutAfter20sTheQueueEmptiesAndNoResultGoesThrice) {
    Trial t;
    t.env["PRE_ENROLL_UPGRADE"] = "false";
    seedDeviceToken(t);
    const std::string state = t.dir.Join("state");
    std::set<std::string> owed;
    {
        StateStore::FileStore store(state);
        for (int i = 0; i < 30; i++) {
            const std::string id = "old-" + std::to_string(i);
            ASSERT_FALSE(store.EnqueueResult(
                Context::Background(),
                {.RequestId = id, .Success = true, .FinishedAt = Time::FromUnix(1765000000 + i)}));
            owed.insert(id);
        }
    }
    std::atomic<bool> done{false};
    std::atomic<int> cuts{0};
    // Each stream: a command at once and one 12 s in, then the cut at 20 s.
    std::thread balancer([&] {
        for (int stream = 1; stream <= 3 && !done; stream++) {
            if (!t.server.WaitUntil(
                    [&] {
                        return done ||
                               (t.server.StreamsOpened() >= stream && t.server.OpenStreams() > 0);
                    },
                    300 * kSecond))
                return;
            const auto opened = Clock::now();
            t.server.PushCommand(restartPoS("now-" + std::to_string(stream)));
            std::this_thread::sleep_until(opened + 12s);
            t.server.PushCommand(restartPoS("late-" + std::to_string(stream)));
            std::this_thread::sleep_until(opened + 20s);
            t.server.AbortStreams();
            cuts++;
        }
        // The later streams are cut alike.
        for (int stream = 4; !done; stream++) {
            if (!t.server.WaitUntil([&] { return done || t.server.StreamsOpened() >= stream; },
                                    600 * kSecond))
                return;
            const auto opened = Clock::now();
            while (!done && Clock::now() < opened + 20s) std::this_thread::sleep_for(100ms);
            t.server.AbortStreams();
            cuts++;
        }
    });
    for (int stream = 1; stream <= 3; stream++)
        for (const char* kind : {"now-", "late-"}) owed.insert(kind + std::to_string(stream));
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    const auto started = Clock::now();
    auto missing = [&] {
        std::set<std::string> got;
        for (const auto& r : t.server.Results()) got.insert(r.request_id());
        size_t n = 0;
        for (const auto& id : owed) n += !got.contains(id);
        return n;
    };
    // The reconnection waits double from 5 s: the fifth stream opens about
    // 2.5 minutes in.
    bool emptied = false;
    for (auto until = Clock::now() + 600s; !emptied && Clock::now() < until;
         std::this_thread::sleep_for(200ms))
        emptied = missing() == 0 && queuedIn(state).empty();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    done = true;
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
    // An event that the balancer's wait sees, whatever the agent did last.
    t.server.Stop();
    balancer.join();
    EXPECT_TRUE(emptied) << missing() << " results not received, " << queuedIn(state).size()
                         << " still queued after " << took.count() << " s\n"
                         << p.Stderr();
    std::map<std::string, int> copies;
    for (const auto& r : t.server.Results()) copies[r.request_id()]++;
    int most = 0;
    for (const auto& [id, n] : copies) {
        EXPECT_LE(n, 3) << id;
        most = std::max(most, n);
    }
    std::cerr << "queue empty after " << took.count() << " s and " << cuts << " cuts; "
              << t.server.Results().size() << " copies of " << copies.size() << " results, at most "
              << most << " of one\n";
}

// Every JSON file of the state directory, as an independent parser reads it:
// the names of those that do not parse.
std::string unparseable(const std::string& dir) {
    auto r = Exec::Run(Context::Background(),
                       {.argv = {"python3", "-c",
                                 "import json, os, sys\n"
                                 "d = sys.argv[1]\n"
                                 "for n in sorted(os.listdir(d)):\n"
                                 "    if n.endswith('.json'):\n"
                                 "        try:\n"
                                 "            json.load(open(os.path.join(d, n)))\n"
                                 "        except Exception:\n"
                                 "            print(n)\n",
                                 dir},
                        .timeout = 60 * kSecond});
    if (r.exitCode != 0) return "python3 failed: " + r.out;
    return r.out;
}

// The agent under strace, with every write into path itself held for hold.
// The store writes a temporary file and renames it, so this holds only a
// write made in place, which a kill would then cut.
std::vector<std::string> holdingWritesInto(const std::string& path, Duration hold) {
    const std::string calls = "write,writev,pwrite64";
    return {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
            "trace=" + calls, "-P", path, "-e",
            "inject=" + calls + ":delay_enter=" + std::to_string(hold.Milliseconds()) + "ms"};
}

// SIGKILLs while the agent takes configuration pushes, runs commands and
// writes their results into a stream the server leaves unread: no state file
// is ever left unparseable, the identity's key never changes, and no result
// is lost: at each kill, every result the agent wrote that the server did
// not read is still in the queue, and everything queued reaches the server.
TEST(AgentKillLoop, KillsLeaveWholeStateAndLoseNoResult) {
    Trial t;
    t.env["HEARTBEAT_SECONDS"] = "1";
    t.env["CLAIM_POLL_SECONDS"] = "1";
    t.env["PRE_ENROLL_UPGRADE"] = "false";
    seedDeviceToken(t);
    for (const char* tool : {"ping", "traceroute"}) t.bin.Install(tool);
    t.bin.OnAny("ping", {.out = "1 packets transmitted, 1 received\n", .sleep = kSecond / 4});
    t.bin.On("systemctl", {"restart", "kestova-pos.service"}, {.sleep = kSecond / 2});
    device::RequestJoinCodeResponse code;
    code.set_join_code("JOIN60");
    code.set_bootstrap_token("bootstrap-60");
    t.server.requestJoinCode.SetDefault(
        TestSupport::RPCReply<device::RequestJoinCodeResponse>::Ok(code));
    std::atomic<int64_t> version{1};
    t.server.heartbeat.SetHandler(
        [&](const device::HeartbeatRequest&, const TestSupport::RecordedCall&) {
            device::HeartbeatResponse r;
            int64_t v = ++version;
            r.mutable_config()->set_config_version(v);
            r.mutable_config()->set_maintenance_window(v % 2 ? "01:00-03:00" : "02:00-04:00");
            r.mutable_config()->set_disk_full_percent_threshold(80 + v % 10);
            return TestSupport::RPCReply<device::HeartbeatResponse>::Ok(r);
        });

    // One command a run: a second one written after the first's result would
    // tell the agent that the server read that result.
    std::vector<device::Command> commands;
    auto commandOf = [&](int n) {
        const std::string b = std::to_string(n);
        if (n % 3 == 0) return restartPoS("restart-" + b);
        device::Command c;
        if (n % 3 == 1) {
            device::NetworkTestPayload net;
            net.add_targets("127.0.0.1");
            c.set_request_id("net-" + b);
            c.set_type(device::COMMAND_TYPE_NETWORK_TEST);
            c.set_payload(net.SerializeAsString());
        } else {
            device::ConfigApplyPayload cfg;
            cfg.mutable_config()->set_config_version(++version);
            cfg.mutable_config()->add_network_test_targets("127.0.0.1");
            c.set_request_id("cfg-" + b);
            c.set_type(device::COMMAND_TYPE_CONFIG_APPLY);
            c.set_payload(cfg.SerializeAsString());
        }
        return c;
    };

    const std::string state = t.dir.Join("state");
    auto queuedNow = [&] { return queuedIn(state); };
    auto unreadHolds = [&](const std::string& id) {
        for (const auto& r : t.server.UnreadResults())
            if (r.request_id() == id) return true;
        return false;
    };
    const bool traced = ::access("/usr/bin/strace", X_OK) == 0;
    std::set<Key> queuedAtAKill, lost;
    std::mt19937 rng(60);
    std::uniform_int_distribution<int> pause(0, 1000);
    // A number of kills, not a span of time: a busy machine takes longer over
    // each start, and the bound only stops a loop whose agent never starts.
    // Six give each of the three commands both kinds of kill.
    constexpr int kKills = 6;
    int kills = 0, afterTheWrite = 0;
    const auto budget = Clock::now() + 600s;
    NotifyReceiver notify(t.notify);
    while (kills < kKills && Clock::now() < budget) {
        TestSupport::TempDir out;
        const int opened = t.server.StreamsOpened();
        t.server.LeaveResultsUnread(false);
        AgentProcess p(out, {}, t.env,
                       traced ? holdingWritesInto(state + "/queue.json", 2 * kSecond)
                              : std::vector<std::string>{});
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
        const pid_t agent = traced ? tracedAgent(p) : p.Pid();
        ASSERT_GT(agent, 0);
        // What the last kill left queued goes out first on the new stream.
        ASSERT_TRUE(t.server.WaitUntil(
            [&] {
                auto got = keysOf(t.server.Results());
                return t.server.StreamsOpened() > opened && t.server.OpenStreams() > 0 &&
                       std::includes(got.begin(), got.end(), queuedAtAKill.begin(),
                                     queuedAtAKill.end());
            },
            60 * kSecond))
            << "after kill " << kills << "\n" << p.Stderr();
        t.server.LeaveResultsUnread(true);
        const device::Command cmd = commandOf(kills);
        commands.push_back(cmd);
        t.server.PushCommand(cmd);
        // Every other kill falls after the result went into the stream, the
        // rest from the command's end on, among the writes of its queueing.
        const bool afterWrite = kills % 2 == 0;
        if (afterWrite)
            ASSERT_TRUE(t.server.WaitUntil([&] { return unreadHolds(cmd.request_id()); },
                                           60 * kSecond))
                << p.Stderr();
        else
            ASSERT_TRUE(p.WaitForLog("INFO command finished request_id=" + cmd.request_id(), 60s))
                << p.Stderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        ::kill(agent, SIGKILL);
        p.Wait(30s);
        kills++;
        afterTheWrite += afterWrite;
        EXPECT_EQ(unparseable(state), "") << "after kill " << kills;
        // Counted at the kill, before anything is sent again.
        const auto queued = queuedNow();
        const auto got = keysOf(t.server.Results());
        for (const auto& r : keysOf(t.server.UnreadResults()))
            if (!got.contains(r) && !queued.contains(r)) lost.insert(r);
        queuedAtAKill.insert(queued.begin(), queued.end());
    }
    EXPECT_EQ(kills, kKills) << "the loop ran out of time";
    EXPECT_TRUE(lost.empty()) << lost.size() << " results written and unread left the queue, "
                              << "the first: " << lost.begin()->first;
    // Each kill after the write left its result queued.
    EXPECT_GE(queuedAtAKill.size(), size_t(afterTheWrite));

    // A last run without a kill: everything queued at a kill and everything
    // left unread arrives from the queue alone.
    t.server.LeaveResultsUnread(false);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    auto missing = [&] {
        auto got = keysOf(t.server.Results());
        auto want = keysOf(t.server.UnreadResults());
        want.insert(queuedAtAKill.begin(), queuedAtAKill.end());
        std::vector<std::string> out;
        for (const auto& q : want)
            if (!got.contains(q)) out.push_back(q.first);
        return out;
    };
    EXPECT_TRUE(t.server.WaitUntil([&] { return missing().empty(); }, 60 * kSecond))
        << missing().size() << " results lost, the first: " << missing().front() << "\n"
        << p.Stderr();
    // Then the server sends again what it got no answer to, as a server
    // whose commands went unanswered does: a kill between a command's end
    // and its queueing leaves it answered from the record of it as seen.
    auto unanswered = [&] { return unansweredBy(t.server, commands); };
    const size_t resent = unanswered().size();
    for (const auto& c : unanswered()) t.server.PushCommand(c);
    EXPECT_TRUE(t.server.WaitUntil([&] { return unanswered().empty(); }, 60 * kSecond))
        << unanswered().size() << " commands unanswered, the first: "
        << unanswered().front().request_id() << "\n"
        << p.Stderr();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
    EXPECT_EQ(unparseable(state), "");

    std::set<std::string> keys;
    for (const auto& r : t.server.Requests<device::RequestJoinCodeRequest>("RequestJoinCode"))
        keys.insert(r.device_public_key());
    EXPECT_LE(keys.size(), 1u) << "the identity's key changed";
    StateStore::FileStore store(state);
    auto id = store.GetIdentity(Context::Background()).value;
    EXPECT_EQ(id.DeviceJWT, "device-token");
    if (!keys.empty()) {
        EXPECT_EQ(id.DevicePublicKey, *keys.begin());
    }
    std::cerr << kills << " kills, " << afterTheWrite << " after the write, "
              << t.server.UnreadResults().size() << " results unread at them, "
              << queuedAtAKill.size() << " queued at them, " << lost.size() << " lost, "
              << resent << " of " << commands.size() << " commands sent again\n"
              << (traced ? "" : "strace is not installed: in-place writes were not held\n");
}

// A server that writes its commands first, ends each stream with OK soon
// after, and gets to each result only a second after it arrived, under
// SIGKILLs 1.5 s to 4.5 s after each start: what it never read goes again on
// a later stream, every copy with the request id and finish time of the
// first, and all of it arrives once a stream stays open.
TEST(AgentKillLoop, ResultsOfStreamsEndedUnreadAreSentAgain) {
    Trial t;
    t.env["PRE_ENROLL_UPGRADE"] = "false";
    seedDeviceToken(t);
    t.bin.On("systemctl", {"restart", "kestova-pos.service"}, {.sleep = kSecond / 10});
    t.server.DelayReads(kSecond);
    const std::string state = t.dir.Join("state");
    auto queuedNow = [&] { return queuedIn(state); };
    // Everything the agent queued that the server saw or the queue held at
    // a kill, and what of it the server has not read.
    std::set<Key> owed;
    auto unread = [&] {
        auto read = keysOf(t.server.Results());
        for (const auto& k : keysOf(t.server.Discarded())) owed.insert(k);
        std::vector<std::string> out;
        for (const auto& k : owed)
            if (!read.contains(k)) out.push_back(k.first);
        return out;
    };
    std::vector<device::Command> commands;
    std::mt19937 rng(66);
    auto between = [&](int lowMs, int highMs) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(lowMs, highMs)(rng));
    };
    // A number of kills, not a span of time; the budget only stops a loop
    // whose agent never starts.
    constexpr int kKills = 24, kCommandsEach = 4;
    int kills = 0, endedInOrder = 0;
    const auto budget = Clock::now() + 900s;
    NotifyReceiver notify(t.notify);
    while (kills < kKills && Clock::now() < budget) {
        for (int n = 0; n < kCommandsEach; n++) {
            commands.push_back(
                restartPoS("r-" + std::to_string(kills) + "-" + std::to_string(n)));
            t.server.PushCommand(commands.back());
        }
        TestSupport::TempDir out;
        const int opened = t.server.StreamsOpened();
        AgentProcess p(out, {}, t.env);
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
        const auto killAt = Clock::now() + between(1500, 4500);
        ASSERT_TRUE(t.server.WaitUntil([&] { return t.server.StreamsOpened() > opened; },
                                       60 * kSecond))
            << "after kill " << kills << "\n"
            << p.Stderr();
        const auto endAt = Clock::now() + between(200, 2500);
        if (endAt < killAt) {
            std::this_thread::sleep_until(endAt);
            t.server.AbortStreams(grpc::Status::OK);
            endedInOrder++;
        }
        std::this_thread::sleep_until(killAt);
        p.Signal(SIGKILL);
        p.Wait(30s);
        kills++;
        const auto q = queuedNow();
        owed.insert(q.begin(), q.end());
    }
    EXPECT_EQ(kills, kKills) << "the loop ran out of time";

    // A last run whose streams stay open: everything owed arrives, and the
    // queue empties.
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    EXPECT_TRUE(t.server.WaitUntil([&] { return unread().empty(); }, 120 * kSecond))
        << unread().size() << " of " << owed.size() << " queued results lost, the first: "
        << unread().front() << "\n"
        << p.Stderr();
    bool emptied = false;
    for (auto until = Clock::now() + 120s; !emptied && Clock::now() < until;
         std::this_thread::sleep_for(200ms))
        emptied = queuedNow().empty();
    EXPECT_TRUE(emptied) << queuedNow().size() << " still queued\n" << p.Stderr();
    // Commands cut by a kill before their end are answered when sent again.
    auto unanswered = [&] { return unansweredBy(t.server, commands); };
    const size_t resent = unanswered().size();
    for (const auto& c : unanswered()) t.server.PushCommand(c);
    EXPECT_TRUE(t.server.WaitUntil([&] { return unanswered().empty(); }, 120 * kSecond))
        << unanswered().size() << " commands unanswered\n"
        << p.Stderr();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();

    // Every copy of a result, read or lost, carries the first one's time.
    std::map<std::string, std::set<int64_t>> times;
    for (const auto& rs : {t.server.Results(), t.server.Discarded()})
        for (const auto& r : rs) times[r.request_id()].insert(r.finished_at());
    for (const auto& [id, at] : times) EXPECT_EQ(at.size(), 1u) << id;
    std::cerr << kills << " kills, " << endedInOrder << " streams ended in order, "
              << owed.size() << " results queued, " << t.server.Discarded().size()
              << " copies lost unread by the server, " << t.server.Results().size()
              << " read, " << resent << " of " << commands.size() << " commands sent again\n";
}

}  // namespace
