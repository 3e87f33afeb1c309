// The heartbeat against the fake management server on loopback, with the
// hardware reader over a fake root and the package tools answered by a fake
// runner.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Link/LinkTest.h"
#include "agent/pkg/JWT/JWT.h"
#include "tests/support/FakeAreas.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/IdleClients.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

const Time kNow = Time::FromUnix(1765800000);

// No name lookups and no interfaces of this machine.
Hardware::Reader::Options readerOn(const TestSupport::FakeRoot& root, Exec::Runner tools) {
    return {.root = root.Path(),
            .runner = std::move(tools),
            .interfaces = [] { return std::vector<Hardware::OSInterface>{}; },
            .resolver = [](const std::string&) -> Result<std::vector<std::string>> {
                return std::unexpected(Error::New("no lookups in tests"));
            }};
}

// The OS, except that writing the heartbeat marker fails while told so.
struct MarkerFault : File::EnvWrapper {
    std::atomic<bool> fail{false};
    MarkerFault() : EnvWrapper(File::Env::Default()) {}
    int Open(const std::string& path, int flags, mode_t mode) override {
        if (fail && path.find("heartbeat-ok") != std::string::npos &&
            (flags & O_ACCMODE) != O_RDONLY) {
            errno = EIO;
            return -1;
        }
        return EnvWrapper::Open(path, flags, mode);
    }
};

struct Heartbeat {
    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir dir;
    MarkerFault files;
    TestSupport::FakeRoot root;
    TestSupport::FakeRunner tools;
    std::shared_ptr<StateStore::FileStore> store = std::make_shared<StateStore::FileStore>(
        dir.Join("state"), StateStore::Options{.env = &files});
    std::shared_ptr<ManagementServer::Client> client;
    std::shared_ptr<Apt::Client> apt;
    std::atomic<int64_t> nowUnix{kNow.Unix()};
    Runtime runtime{[this] { return Time::FromUnix(nowUnix.load()); }, {}};
    TestSupport::FakeAreas hb;
    TelemetryCache telemetry;
    std::unique_ptr<ServerLinkTestPeer> link;
    // Every tool run takes this long; the tool named `hangs` runs until its
    // own time limit ends it.
    std::atomic<int64_t> toolMs{0};
    std::string hangs;
    // While set, every tool run waits (for two minutes at most, so that a
    // failing test still ends).
    std::atomic<bool> held{false};
    // The tools' time on each thread, counted from what each run takes
    // rather than on the real clock, which a busy machine stretches.
    std::mutex costMu;
    std::map<std::thread::id, Duration> costs;

    void spent(Duration d) {
        std::lock_guard l(costMu);
        costs[std::this_thread::get_id()] += d;
    }
    // What the collection cost: its busiest thread's tool time.
    double slowestThreadSeconds() {
        std::lock_guard l(costMu);
        Duration most{};
        for (const auto& [id, d] : costs) most = std::max(most, d);
        return most.SecondsF();
    }

    Exec::Runner slowTools() {
        Exec::Runner answer = tools.Runner();
        return [this, answer](const Context& ctx, const Exec::Command& c) -> Exec::Output {
            for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                 held && !ctx.Done() && std::chrono::steady_clock::now() < until;)
                Sleep(ctx, 5 * kMillisecond);
            if (!c.argv.empty() && c.argv[0] == hangs) {
                auto [limited, cancel] = WithTimeout(ctx, c.timeout);
                limited.Wait();
                cancel();
                spent(c.timeout);
                answer(ctx, c);
                return TestSupport::FakeRunner::KilledAtDeadline();
            }
            Sleep(ctx, toolMs.load() * kMillisecond);
            spent(toolMs.load() * kMillisecond);
            return answer(ctx, c);
        };
    }
    // Runs of a command line, with or without further arguments.
    int runs(std::string_view line) {
        int n = 0;
        for (const auto& l : tools.Lines())
            n += l == line || l.starts_with(std::string(line) + " ");
        return n;
    }

    // reuse: how long a finished collection answers status reads; none
    // unless a test asks, so that each read sees what the test changed.
    // patience: how long a read waits for a new collection before it takes
    // the last; long unless a test asks, so that a busy machine never hands
    // a test the collection before the one it asked for; heartbeatPatience
    // likewise for a heartbeat.
    explicit Heartbeat(Duration reuse = {}, Duration patience = kMinute,
                       Duration heartbeatPatience = kMinute) {
        EXPECT_FALSE(store->Init(Context::Background()));
        root.File("proc/sys/kernel/random/boot_id", "boot-1\n")
            .File("sys/block/sda/size", "100\n")
            .File("etc/kestova-release", "2026.12\n")
            .File("sys/class/dmi/id/bios_version", "1.07\n")
            .File("teleport/host_uuid", "  host-uuid-7 \n");
        tools.On("dpkg-query -W -f=${Version} -- kestova-pos-agent", "1.4.0\n")
            .On("dpkg-query -W -f=${Version} -- kestova-pos", "3.0\n");
        // The others as dpkg answers for a package that is not installed.
        for (const char* name : {"kestova-rustdesk", "default-jre-headless", "kestova-pos-base",
                                 "kestova-pos-agent-guard"}) {
            Exec::Output absent = TestSupport::FakeRunner::Exited(1);
            absent.err = std::string("dpkg-query: no packages found matching ") + name + "\n";
            tools.Answer(std::string("dpkg-query -W -f=${Version} -- ") + name, absent);
        }
        apt = std::make_shared<Apt::Client>(Apt::Client::Options{
            .runner = slowTools(), .sourcesPath = dir.Join("kestova.sources")});
        ManagementServer::Client::Settings s;
        s.callTimeout = 2 * kSecond;
        client = ManagementServer::Client::New(fake.Address(), true, s);
        EXPECT_FALSE(client->Connect(Context::Background()));
        link = std::make_unique<ServerLinkTestPeer>(
            runtime, ServerLinkAreas{.telemetry = telemetry, .areas = hb.areas},
            ServerLinkOptions{
                .stateStore = store,
                .managementServer = client,
                .credentials = std::make_shared<DeviceCredentials>(store, client),
                .hardware = std::make_shared<Hardware::Reader>(readerOn(root, slowTools())),
                .apt = apt,
                .heartbeatSeconds = 60,
                .maintenancePort = 8443,
                .agentVersion = "1.4.0-built",
                .teleportHostUUIDPath = root.Abs("teleport/host_uuid"),
                .telemetryReuse = reuse,
                .telemetryPatience = patience,
                .heartbeatPatience = heartbeatPatience});
    }
    std::vector<device::HeartbeatRequest> sent() {
        return fake.Requests<device::HeartbeatRequest>("Heartbeat");
    }
};

TEST(Heartbeat, CarriesTheTelemetryAndTheInventoryOnlyWhenItChanged) {
    Heartbeat h;
    h.hb.services = {{.Name = "pos", .State = "active", .Healthy = true}};
    device::HeartbeatResponse reply;
    reply.set_next_heartbeat_in_s(30);
    h.fake.heartbeat.Push(reply);
    HeartbeatOutcome first = h.link->sendHeartbeat(Context::Background());
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.next, 30 * kSecond);
    HeartbeatOutcome second = h.link->sendHeartbeat(Context::Background());
    ASSERT_FALSE(second.err);
    EXPECT_EQ(second.next, 60 * kSecond)
        << "a reply without an interval brings back the configured one";
    auto got = h.sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GT(got[0].hardware().ByteSizeLong(), 0u);
    EXPECT_EQ(got[1].hardware().ByteSizeLong(), 0u);
    EXPECT_TRUE(h.link->BackendReachable());
    // The sent telemetry as the server decodes it.
    auto t = h.link->CollectTelemetry(Context::Background());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->BootId, "boot-1");
    EXPECT_EQ(t->TeleportHostUUID, "host-uuid-7");
    EXPECT_EQ(t->Versions.Agent, "1.4.0");
    EXPECT_EQ(t->Versions.Metapackage, "3.0");
    EXPECT_EQ(t->AgentVersion, "1.4.0-built");
    EXPECT_EQ(t->Network.MaintenancePort, 8443);
    EXPECT_FALSE(t->Network.BackendReachable);
    EXPECT_TRUE(t->BackendReachable);
    EXPECT_TRUE(t->ManualPrintersReported);
    auto calls = h.hb.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "ReconcileAptSources");
}

// A spooler that does not answer costs no heartbeat, and the heartbeat says
// it carries no list rather than an empty one.
TEST(Heartbeat, APrinterListThatFailsIsNotReportedEmpty) {
    Heartbeat h;
    TestSupport::LogCapture logs;
    h.hb.printers = std::unexpected(Error::New("the print spooler did not answer: lpstat -v"));
    HeartbeatOutcome out = h.link->sendHeartbeat(Context::Background());
    ASSERT_FALSE(out.err) << out.err.Text();
    auto got = h.sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].printers_reported());
    EXPECT_EQ(got[0].printers_size(), 0);
    EXPECT_EQ(logs.Count("the printer list could not be read, the heartbeat carries none"), 1);
    h.hb.printers = std::vector<DataStructures::Printer>{};
    ASSERT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    ASSERT_EQ(h.sent().size(), 2u);
    EXPECT_TRUE(h.sent()[1].printers_reported());
}

// A collection that stalls holds a heartbeat only for its patience: the first
// goes out with what needs no tool and no list taken as read, a later one
// with the last collection, whose time says how old it is.
TEST(Heartbeat, AStalledCollectionHoldsTheHeartbeatOnlyForItsPatience) {
    Heartbeat h({}, kMinute, 50 * kMillisecond);
    TestSupport::LogCapture logs;
    h.held = true;
    HeartbeatOutcome first = h.link->sendHeartbeat(Context::Background());
    h.held = false;
    ASSERT_FALSE(first.err);
    // The status route waits for the collection the heartbeat began.
    ASSERT_TRUE(h.link->CollectTelemetry(Context::Background()).has_value());
    h.nowUnix += 600;
    h.held = true;
    HeartbeatOutcome late = h.link->sendHeartbeat(Context::Background());
    // The held collection ends before the fixture does.
    h.held = false;
    EXPECT_TRUE(h.link->CollectTelemetry(Context::Background()).has_value());
    ASSERT_FALSE(late.err);

    auto got = h.sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].occurred_at(), 0);
    EXPECT_FALSE(got[0].printers_reported());
    EXPECT_FALSE(got[0].manual_printers_reported());
    EXPECT_EQ(got[0].agent_version(), "1.4.0-built");
    EXPECT_EQ(got[0].hardware().ByteSizeLong(), 0u);
    EXPECT_EQ(got[1].occurred_at(), kNow.Unix());
    EXPECT_TRUE(got[1].manual_printers_reported());
    EXPECT_EQ(got[1].boot_id(), "boot-1");
    // The inventory the server has not seen yet goes with it.
    EXPECT_GT(got[1].hardware().ByteSizeLong(), 0u);
    EXPECT_EQ(
        logs.Count("the telemetry could not be collected, the heartbeat carries the last one"), 1)
        << logs.Text();
}

TEST(Heartbeat, HardwareChangedWhileTheServerIsDownIsReportedOnceItAnswers) {
    Heartbeat h;
    auto beat = [&] { return !h.link->sendHeartbeat(Context::Background()).err; };
    // An inventory the server never received is sent again.
    h.fake.heartbeat.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    EXPECT_FALSE(beat());
    EXPECT_TRUE(beat());
    EXPECT_TRUE(beat());
    // The firmware changes while the server is unreachable.
    h.root.File("sys/class/dmi/id/bios_version", "1.08\n");
    h.fake.heartbeat.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    h.fake.heartbeat.PushError(grpc::StatusCode::DEADLINE_EXCEEDED, "slow");
    EXPECT_FALSE(beat());
    EXPECT_FALSE(beat());
    EXPECT_TRUE(beat());
    EXPECT_TRUE(beat());
    auto got = h.sent();
    ASSERT_EQ(got.size(), 7u);
    std::vector<std::string> bios;
    for (const auto& r : got) bios.push_back(r.hardware().bios_version());
    EXPECT_EQ(bios, (std::vector<std::string>{"1.07", "1.07", "", "1.08", "1.08", "1.08", ""}));
}

TEST(Heartbeat, ExpensiveReadsAreCachedForTheirLifetimes) {
    Heartbeat h;
    auto count = [&](std::string_view line) {
        int n = 0;
        for (const auto& l : h.tools.Lines())
            n += l == line || l.starts_with(std::string(line) + " ");
        return n;
    };
    const struct {
        int64_t at;  // seconds after the first collection
        int versions, smart;
    } steps[] = {{0, 1, 1},    {599, 1, 1},  {600, 2, 1}, {1199, 2, 1},
                 {1799, 3, 1}, {1800, 3, 2}, {1801, 3, 2}};
    const int64_t start = h.nowUnix;
    for (const auto& s : steps) {
        h.nowUnix = start + s.at;
        ASSERT_TRUE(h.link->CollectTelemetry(Context::Background()).has_value());
        SCOPED_TRACE("at +" + std::to_string(s.at) + " s");
        // Each fresh version report asks for the agent's own package once.
        EXPECT_EQ(count("dpkg-query -W -f=${Version} -- kestova-pos-agent"), s.versions);
        EXPECT_EQ(count("smartctl"), s.smart);
    }
}

// A package version that could not be read is reported as last read, not as
// "not installed", and the report with it is not kept: the next collection
// reads again.
TEST(Heartbeat, AVersionThatCouldNotBeReadKeepsTheLastOne) {
    using TestSupport::FakeRunner;
    using Versions = DataStructures::VersionReport;
    const std::string metapackage = "dpkg-query -W -f=${Version} -- kestova-pos";
    struct Case {
        const char* what;
        std::function<void(Heartbeat&)> fail;
        std::string Versions::*field;
        std::string last;
        // The command line, or the area's call, that reads it.
        std::string read;
    } cases[] = {
        {"the metapackage's query killed at its limit",
         [&](Heartbeat& h) { h.tools.Answer(metapackage, FakeRunner::KilledAtDeadline()); },
         &Versions::Metapackage, "3.0", metapackage},
        {"teleport's version run failed",
         [](Heartbeat& h) {
             h.tools.Answer("teleport version", FakeRunner::Exited(1, "Teleport v16.0.0\n"));
         },
         &Versions::Teleport, "15.4.2", "teleport version"},
        {"teleport's version run killed at its limit",
         [](Heartbeat& h) {
             h.tools.Answer("teleport version", FakeRunner::KilledAtDeadline("Teleport v16.0.0\n"));
         },
         &Versions::Teleport, "15.4.2", "teleport version"},
        {"the PoS version unread",
         [](Heartbeat& h) {
             MutexLock l(h.hb.mu);
             h.hb.pos = std::unexpected(Error::New("KestovaPoS version: exit status 1"));
         },
         &Versions::PoS, "3.1.0", "PoSVersion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Heartbeat h;
        h.tools.On("teleport version", "Teleport v15.4.2 git:v15.4.2-0 go1.21\n");
        {
            MutexLock l(h.hb.mu);
            h.hb.pos = std::string("3.1.0");
        }
        auto first = h.link->CollectTelemetry(Context::Background());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->Versions.*c.field, c.last);
        EXPECT_EQ(first->Versions.RustDesk, "");
        c.fail(h);
        h.link->InvalidateVersions();
        for (int i = 0; i < 2; i++) {
            auto t = h.link->CollectTelemetry(Context::Background());
            ASSERT_TRUE(t);
            EXPECT_EQ(t->Versions.*c.field, c.last) << i;
            EXPECT_EQ(t->Versions.Agent, "1.4.0") << i;
        }
        int reads = 0;
        for (const auto& l : h.tools.Lines()) reads += l == c.read;
        for (const auto& l : h.hb.Calls()) reads += l == c.read;
        EXPECT_EQ(reads, 3);
        EXPECT_FALSE(h.link->AgentVersion(Context::Background()))
            << "a report read in part gives no version to confirm";
    }

    // A program that is not there has no version, and the report is whole.
    Heartbeat h;
    auto t = h.link->CollectTelemetry(Context::Background());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Versions.Teleport, "");
    EXPECT_TRUE(h.link->AgentVersion(Context::Background()));
}

TEST(Heartbeat, ChangedPrinterListIsSentAsAnEventFromTheHeartbeat) {
    Heartbeat h;
    auto events = [&] {
        int n = 0;
        for (const auto& e : h.fake.Requests<device::ReportEventRequest>("ReportEvent"))
            n += e.event_type() == "printer_added";
        return n;
    };
    h.hb.printers = std::vector<DataStructures::Printer>{{.Name = "tm-t88v", .State = "idle"}};
    ASSERT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    EXPECT_EQ(events(), 1);
    ASSERT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    EXPECT_EQ(events(), 1) << "the same list again is no change";
    // A printer gone is a change too, and an undelivered event does not stop the heartbeat.
    h.hb.printers = std::vector<DataStructures::Printer>{};
    h.fake.reportEvent.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    EXPECT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    EXPECT_EQ(h.fake.Requests<device::ReportEventRequest>("ReportEvent").size(), 2u);
}

// A report that lands while the heartbeat reads the list has the newer list:
// the heartbeat sends neither an event nor a list that would take it back.
TEST(Heartbeat, APrinterListOlderThanTheLastReportIsNotSent) {
    Heartbeat h;
    const std::vector<DataStructures::Printer> one = {{.Name = "a", .State = "idle"}},
                                               two = {{.Name = "a", .State = "idle"},
                                                      {.Name = "b", .State = "idle"}};
    h.hb.printers = one;
    h.hb.duringListPrinters = [&] {
        uint64_t listing = h.hb.printerLists.BeginPrinterListing();
        h.hb.printerLists.RecordPrinterSignature(printerSignature(two), listing);
    };
    ASSERT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    EXPECT_TRUE(h.fake.Requests<device::ReportEventRequest>("ReportEvent").empty());
    ASSERT_EQ(h.sent().size(), 1u);
    EXPECT_FALSE(h.sent()[0].printers_reported());
    EXPECT_EQ(h.sent()[0].printers_size(), 0);

    // The next heartbeat reads what the report sent: no change, and the list.
    h.hb.duringListPrinters = nullptr;
    h.hb.printers = two;
    ASSERT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    EXPECT_TRUE(h.fake.Requests<device::ReportEventRequest>("ReportEvent").empty());
    ASSERT_EQ(h.sent().size(), 2u);
    EXPECT_TRUE(h.sent()[1].printers_reported());
    EXPECT_EQ(h.sent()[1].printers_size(), 2);
}

TEST(Heartbeat, RejectedIdentityIsLoggedWithItsCode) {
    for (auto code : {grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::PERMISSION_DENIED}) {
        Heartbeat h;
        TestSupport::LogCapture logs;
        h.fake.heartbeat.PushError(code, "who are you");
        EXPECT_TRUE(h.link->sendHeartbeat(Context::Background()).err);
        EXPECT_EQ(logs.Count("the server rejected this terminal's identity"), 1);
        EXPECT_EQ(logs.Count(code == grpc::StatusCode::UNAUTHENTICATED ? "code=Unauthenticated"
                                                                       : "code=PermissionDenied"),
                  1);
        EXPECT_FALSE(h.link->BackendReachable());
    }
}

TEST(Heartbeat, RenewedTokenIsStoredWithItsExpiryAndCarriedAfterwards) {
    Heartbeat h;
    auto token = JWT::Sign(Json::Value{{"sub", "dev-1"}, {"exp", 1767225600}}, "HS256", "k");
    ASSERT_TRUE(token.has_value());
    device::HeartbeatResponse reply;
    reply.set_device_jwt(*token);
    h.fake.heartbeat.Push(reply);
    TestSupport::LogCapture logs;
    ASSERT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    ASSERT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    auto [id, err] = h.store->GetIdentity(Context::Background());
    ASSERT_FALSE(err);
    EXPECT_EQ(id.DeviceJWT, *token);
    EXPECT_EQ(id.JWTExpiresAt.Unix(), 1767225600);
    auto calls = h.fake.Calls("Heartbeat");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].authorization.has_value());
    EXPECT_EQ(calls[1].authorization, *token);
    EXPECT_EQ(logs.Count("device JWT renewed"), 1);
    EXPECT_EQ(logs.Count(*token), 0) << "the token is never logged";
}

TEST(Heartbeat, RenewedTokenIsKeptWhenTheMarkerCannotBeWritten) {
    Heartbeat h;
    auto token = JWT::Sign(Json::Value{{"sub", "dev-1"}, {"exp", 1767225600}}, "HS256", "k");
    ASSERT_TRUE(token.has_value());
    device::HeartbeatResponse reply;
    reply.set_device_jwt(*token);
    h.fake.heartbeat.Push(reply);
    h.files.fail = true;
    TestSupport::LogCapture logs;
    h.link->sendHeartbeat(Context::Background());
    EXPECT_EQ(logs.Count("the heartbeat time could not be recorded"), 1);
    // The server may have retired the old token: the new one must survive.
    h.files.fail = false;
    StateStore::FileStore reopened(h.dir.Join("state"));
    ASSERT_FALSE(reopened.Init(Context::Background()));
    auto [id, err] = reopened.GetIdentity(Context::Background());
    ASSERT_FALSE(err);
    EXPECT_EQ(id.DeviceJWT, *token);
    ASSERT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    EXPECT_EQ(h.fake.Calls("Heartbeat").back().authorization, *token);
}

TEST(Heartbeat, ConfigThatFailsToApplyFailsTheHeartbeatAndSkipsTheServersInterval) {
    Heartbeat h;
    h.hb.configErr = Error::New("bad config");
    device::HeartbeatResponse reply;
    reply.set_next_heartbeat_in_s(5);
    reply.mutable_config()->set_heartbeat_interval_s(10);
    h.fake.heartbeat.Push(reply);
    HeartbeatOutcome o = h.link->sendHeartbeat(Context::Background());
    EXPECT_TRUE(o.err);
    EXPECT_EQ(o.next, 60 * kSecond);
    auto calls = h.hb.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CheckRustDeskDrift"), 0);
}

// A server that never answers holds the loop for 30 s at most.
TEST(Heartbeat, TheCallHasThirtySecondsToBeAnswered) {
    Heartbeat h;
    h.fake.heartbeat.Push(device::HeartbeatResponse{});
    ASSERT_FALSE(h.link->sendHeartbeat(Context::Background()).err);
    auto calls = h.fake.Calls("Heartbeat");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].deadlineIn.has_value());
    // gRPC carries the time left rounded up and moves it between clocks, so
    // the server may see a little more than was given.
    EXPECT_LE(*calls[0].deadlineIn, 30 * kSecond + 500 * kMillisecond);
    EXPECT_GT(*calls[0].deadlineIn, 25 * kSecond);
}

TEST(Heartbeat, TheServersIntervalIsTakenWithinADay) {
    struct Case {
        int64_t given;
        Duration want;
    } cases[] = {
        {0, 60 * kSecond},       {-30, 60 * kSecond},      {INT64_MIN, 60 * kSecond},
        {45, 45 * kSecond},      {9223372036, 24 * kHour}, {10000000000, 24 * kHour},
        {INT64_MAX, 24 * kHour},
    };
    Heartbeat h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        device::HeartbeatResponse reply;
        reply.set_next_heartbeat_in_s(c.given);
        h.fake.heartbeat.Push(reply);
        HeartbeatOutcome out = h.link->sendHeartbeat(Context::Background());
        ASSERT_FALSE(out.err) << out.err.Text();
        EXPECT_EQ(out.next, c.want);
    }
}

// However long the wait, it waits: an interval past the clock's range ends
// neither at once nor before a wake-up.
TEST(HeartbeatLoop, AHugeWaitLastsUntilAWakeUp) {
    StopSignal stop;
    WakeUp w;
    for (Duration d : {Duration(kSecond) * 9223372036LL, Duration::Max()}) {
        auto waiting = std::async(std::launch::async, [&] { return w.Wait(stop, d); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        w.Send();
        EXPECT_EQ(waiting.get(), WakeUp::Reason::Woken);
    }
}

TEST(HeartbeatLoop, ThreeFailuresInARowWaitFiveMinutes) {
    Heartbeat h;
    std::vector<Duration> waits;
    h.link.reset();
    for (int i = 0; i < 4; i++) h.fake.heartbeat.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    device::HeartbeatResponse reply;
    reply.set_next_heartbeat_in_s(30);
    h.fake.heartbeat.Push(reply);
    h.link = std::make_unique<ServerLinkTestPeer>(
        h.runtime, ServerLinkAreas{.telemetry = h.telemetry, .areas = h.hb.areas},
        ServerLinkOptions{
            .stateStore = h.store,
            .managementServer = h.client,
            .credentials = std::make_shared<DeviceCredentials>(h.store, h.client),
            .hardware = std::make_shared<Hardware::Reader>(readerOn(h.root, h.tools.Runner())),
            .apt = TestSupport::IdleApt(h.dir.Path()),
            .heartbeatSeconds = 60,
            .heartbeatWait = [&](Duration d) {
                waits.push_back(d);
                return waits.size() > 6 ? WakeUp::Reason::Stopped : WakeUp::Reason::Timer;
            }});
    h.link->runHeartbeatLoop();
    std::vector<Duration> want = {60 * kSecond,  60 * kSecond, 60 * kSecond, 300 * kSecond,
                                  300 * kSecond, 30 * kSecond, 60 * kSecond};
    EXPECT_EQ(waits, want);
}

TEST(JWTExpiry, ReadsTheExpiryClaimOrAnswersTheZeroTime) {
    auto sign = [](Json::Value claims) { return *JWT::Sign(claims, "HS256", "k"); };
    EXPECT_EQ(JWTExpiry(sign({{"exp", 1767225600}})).Unix(), 1767225600);
    EXPECT_EQ(JWTExpiry(sign({{"exp", 1767225600.5}})).Unix(), 1767225600);
    EXPECT_TRUE(JWTExpiry(sign({{"sub", "x"}})).IsZero());
    EXPECT_TRUE(JWTExpiry(sign({{"exp", "soon"}})).IsZero());
    EXPECT_TRUE(JWTExpiry("not a token").IsZero());
}

// The collection's tool runs are told apart by one line that each collection
// runs once.
constexpr std::string_view kOncePerCollection = "timedatectl show -p NTPSynchronized --value";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(TelemetryCollection, ReadersArrivingDuringACollectionShareIt) {
    Heartbeat h(2 * kSecond);
    h.toolMs = 150;
    // Status readers and a heartbeat's telemetry, all while the first runs.
    std::vector<std::future<Result<DataStructures::Telemetry>>> readers;
    for (int i = 0; i < 4; i++)
        readers.push_back(std::async(
            std::launch::async, [&] { return h.link->CollectTelemetry(Context::Background()); }));
    auto beat = std::async(std::launch::async,
                           [&] { return h.link->heartbeatTelemetry(Context::Background()); });
    std::vector<Result<DataStructures::Telemetry>> got;
    for (auto& r : readers) got.push_back(r.get());
    auto heartbeat = beat.get();
    ASSERT_TRUE(heartbeat.has_value());
    for (const auto& t : got) {
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->BootId, "boot-1");
    }
    EXPECT_EQ(h.runs(kOncePerCollection), 1);
    EXPECT_EQ(h.runs("smartctl"), 1);
}

TEST(TelemetryCollection, AFinishedCollectionAnswersStatusReadsForTwoSeconds) {
    Heartbeat h(2 * kSecond);
    auto read = [&] { return h.link->CollectTelemetry(Context::Background()).has_value(); };
    ASSERT_TRUE(read());
    ASSERT_TRUE(read());
    EXPECT_EQ(h.runs(kOncePerCollection), 1) << "reused within 2 s";
    // The heartbeat reports the terminal as it is now.
    ASSERT_TRUE(h.link->heartbeatTelemetry(Context::Background()).has_value());
    EXPECT_EQ(h.runs(kOncePerCollection), 2);
    h.nowUnix += 3;
    ASSERT_TRUE(read());
    EXPECT_EQ(h.runs(kOncePerCollection), 3) << "collected afresh after 2 s";
    // A failed collection is not kept: the next read collects again.
    h.nowUnix += 3;
    h.hb.fingerprints = std::unexpected(Error::New("the key file is unreadable"));
    EXPECT_FALSE(read());
    h.hb.fingerprints = std::vector<std::string>{};
    EXPECT_TRUE(read());
    EXPECT_EQ(h.runs(kOncePerCollection), 5);
}

TEST(TelemetryCollection, AReaderWhoseContextEndsStopsWaitingAndTheOthersGetTheResult) {
    Heartbeat h(2 * kSecond);
    // The collection does not end until the test lets its tools go: a
    // reader that answers meanwhile did not wait for it.
    h.held = true;
    auto patient = std::async(std::launch::async,
                              [&] { return h.link->CollectTelemetry(Context::Background()); });
    auto [hurried, cancelHurried] = WithTimeout(Context::Background(), 300 * kMillisecond);
    auto hurriedRead = std::async(std::launch::async,
                                  [&, ctx = hurried] { return h.link->CollectTelemetry(ctx); });
    ASSERT_EQ(hurriedRead.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto late = hurriedRead.get();
    cancelHurried();
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(Is(late.error(), kDeadlineExceeded)) << late.error().Text();
    // Cancelled by its caller rather than by a deadline.
    auto [dropped, drop] = WithCancel(Context::Background());
    auto gone = std::async(std::launch::async, [&] { return h.link->CollectTelemetry(dropped); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drop();
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto cancelled = gone.get();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(Is(cancelled.error(), kCanceled)) << cancelled.error().Text();
    EXPECT_EQ(patient.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the collection ended before its tools did";
    h.held = false;
    auto t = patient.get();
    ASSERT_TRUE(t.has_value()) << "the collection went on: " << t.error().Text();
    EXPECT_EQ(h.runs(kOncePerCollection), 1);
}

// Once a collection has finished, a status read never waits for a stalled
// one: it answers the last collection, with its time, while the new one
// runs, and the new one once it has ended.
TEST(TelemetryCollection, AStatusReadAnswersTheLastCollectionWhileANewOneStalls) {
    Heartbeat h(2 * kSecond, kTelemetryPatience);
    auto first = h.link->CollectTelemetry(Context::Background());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->OccurredAt, kNow);
    h.nowUnix += 10;
    // The collection from now on stalls until the test lets its tools go.
    h.held = true;
    for (int i = 0; i < 3; i++) {
        auto read = std::async(std::launch::async,
                               [&] { return h.link->CollectTelemetry(Context::Background()); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << i << ": waited for the stalled collection";
        auto t = read.get();
        ASSERT_TRUE(t.has_value()) << i;
        EXPECT_EQ(t->OccurredAt, kNow) << i << ": the last finished collection";
    }
    h.held = false;
    // Once the stalled collection has ended, its record answers.
    auto start = std::chrono::steady_clock::now();
    Result<DataStructures::Telemetry> t;
    while (secondsSince(start) < 60) {
        t = h.link->CollectTelemetry(Context::Background());
        if (!t || t->OccurredAt != kNow) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->OccurredAt, kNow.Add(10 * kSecond));
    // The stalled run is recorded when it ends.
    EXPECT_EQ(h.runs(kOncePerCollection), 2) << "one collection in flight for all readers";
}

// A collection's reads run side by side: it costs about its slowest read,
// also when that read is a tool hung until its time limit. The cost is the
// tool time of its busiest thread.
TEST(TelemetryCollection, TheReadsRunSideBySide) {
    const struct {
        const char* what;
        const char* hangs;
        int64_t toolMs;
        double atLeast, atMost;  // seconds
    } cases[] = {
        // Six tools in a row for the network state, the slowest read.
        {"every tool takes 400 ms", "", 400, 2.4, 4.4},
        {"smartctl hangs until its 10 s limit", "smartctl", 300, 10.0, 12.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Heartbeat h;
        h.toolMs = c.toolMs;
        h.hangs = c.hangs;
        auto t = h.link->CollectTelemetry(Context::Background());
        double took = h.slowestThreadSeconds();
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->Versions.Metapackage, "3.0");
        EXPECT_EQ(t->BootId, "boot-1");
        int runs = int(h.tools.Lines().size());
        double oneAfterAnother =
            double(runs) * double(c.toolMs) / 1000 + (std::string_view(c.hangs).empty() ? 0 : 10);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LE(took, c.atMost) << runs << " tool runs, " << oneAfterAnother
                                  << " s one after another";
        EXPECT_GT(oneAfterAnother, c.atMost + 1.5);
    }
}

}  // namespace
}  // namespace Logic
