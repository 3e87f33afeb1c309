#include "agent/Logic/Controller.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Link/LinkTest.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "proto/command.pb.h"
#include "tests/support/ControllerOptions.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/TestPaths.h"
#include "tests/support/Testing.h"

namespace Logic {

struct ControllerTestPeer {
    static bool sleep(Controller& c, Duration d) { return c.runtime_.sleep(d); }
    static size_t tasks(Controller& c) { return c.tasks_.size(); }
    static WakeUp& heartbeatNow(Controller& c) {
        return ServerLinkTestPeer::heartbeatWakeUp(c.link_);
    }
    static CommandChannel& channel(Controller& c) { return ServerLinkTestPeer::channel(c.link_); }
    static const StopSignal& stop(Controller& c) { return c.runtime_.stopSignal(); }
};

namespace {

using Peer = ControllerTestPeer;

using LogLines = TestSupport::LogCapture;

// A controller over a real state store in a temporary directory, a hardware
// reader over a fake root and the service-manager client over fake tools.
struct Fixture {
    TestSupport::TempDir dir;
    TestSupport::FakeRoot root;
    TestSupport::FakeBin bin;
    std::shared_ptr<StateStore::FileStore> store;
    // What the controller is handed: the image's paths under the fake root.
    config::Paths paths = TestSupport::PathsUnder(root.Path());

    explicit Fixture(bool initStore = true)
        : store(std::make_shared<StateStore::FileStore>(dir.Join("state"))) {
        paths.StateDir = dir.Join("state");
        if (initStore) {
            EXPECT_FALSE(store->Init(Context::Background()));
        }
    }

    // edit: what a test changes of the options before the controller is built.
    std::unique_ptr<Controller> New(const std::function<void(Options&)>& edit = {}) {
        Options o = TestSupport::ControllerOptions(
            store, paths,
            std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = bin.Runner()}),
            dir.Path());
        o.hardware =
            std::make_shared<Hardware::Reader>(Hardware::Reader::Options{.root = root.Path()});
        if (edit) edit(o);
        return Logic::New(std::move(o));
    }
};

TEST(ControllerSleep, AnswersAtOnceWhenAlreadyStopped) {
    Fixture f;
    auto c = f.New();
    c->Stop();
    // An hour's sleep that answers at all has been cut short.
    auto stopped = std::async(std::launch::async, [&] { return Peer::sleep(*c, kHour); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    c->Stop();  // closing twice is harmless
    EXPECT_TRUE(Peer::stop(*c).Closed());
}

TEST(ControllerSleep, EndsOnStopOrWhenTheDurationPasses) {
    Fixture f;
    auto c = f.New();
    EXPECT_FALSE(Peer::sleep(*c, 5 * kMillisecond));
    auto stopping = std::async(std::launch::async, [&] { return Peer::sleep(*c, kHour); });
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    c->Stop();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(stopping.get());
}

TEST(ControllerWakeUp, TwoSendsMakeOneWakeUpAndNeverBlock) {
    Fixture f;
    auto c = f.New();
    // Nobody waits yet: a send that blocked would never end.
    auto sending = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; i++) c->Areas().link->WakeHeartbeat();
    });
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    WakeUp& w = Peer::heartbeatNow(*c);
    const StopSignal& stop = Peer::stop(*c);
    EXPECT_EQ(w.Wait(stop, kHour), WakeUp::Reason::Woken);
    EXPECT_EQ(w.Wait(stop, kMillisecond), WakeUp::Reason::Timer);
    // A wake-up sent during the wait ends it.
    auto waiting = std::async(std::launch::async, [&] { return w.Wait(stop, kHour); });
    c->Areas().link->WakeHeartbeat();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), WakeUp::Reason::Woken);
    c->Stop();
    EXPECT_EQ(w.Wait(stop, kHour), WakeUp::Reason::Stopped);
}

TEST(ControllerStart, RecordsTheBootIdAndStartsSixTasksThatEndOnStop) {
    Fixture f;
    f.root.File("proc/sys/kernel/random/boot_id", "0b2f6c1e-boot\n");
    auto c = f.New();
    ASSERT_FALSE(c->StartBackgroundTasks());
    EXPECT_EQ(Peer::tasks(*c), 6u);
    auto [boot, err] = f.store->Get(Context::Background(), StateStore::records::kBootId);
    EXPECT_FALSE(err);
    EXPECT_EQ(boot, "0b2f6c1e-boot");
    auto joined = std::async(std::launch::async, [&] {
        c->Stop();
        c->Join();
    });
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(ControllerStart, AnEmptyBootIdWritesNothing) {
    Fixture f;
    auto c = f.New();
    ASSERT_FALSE(c->StartBackgroundTasks());
    auto [boot, err] = f.store->Get(Context::Background(), StateStore::records::kBootId);
    EXPECT_FALSE(err);
    EXPECT_EQ(boot, "");
    c->Stop();
    c->Join();
}

TEST(ControllerStart, ABootIdThatCannotBeStoredEndsStartUpBeforeAnyTask) {
    Fixture f(/*initStore=*/false);  // the state directory does not exist
    f.root.File("proc/sys/kernel/random/boot_id", "b\n");
    auto c = f.New();
    EXPECT_TRUE(c->StartBackgroundTasks());
    EXPECT_EQ(Peer::tasks(*c), 0u);
}

TEST(ControllerStart, RestoresTheDeviceTokenOnlyWhenThereIsOne) {
    for (bool withToken : {false, true}) {
        Fixture f;
        DataStructures::Identity id{.Serial = "SN-1"};
        if (withToken) id.DeviceJWT = "header.payload.sig";
        ASSERT_FALSE(f.store->Save(Context::Background(), StateStore::records::kIdentity, id));
        LogLines logs;
        auto c = f.New();
        ASSERT_FALSE(c->StartBackgroundTasks());
        c->Stop();
        c->Join();
        EXPECT_EQ(logs.Count("device identity restored from disk"), withToken ? 1 : 0);
        if (withToken) {
            EXPECT_EQ(logs.Count("serial=SN-1"), 1);
        }
        EXPECT_EQ(logs.Count("header.payload.sig"), 0) << "the token is never logged";
    }
}

TEST(ControllerTickets, AnAcceptedTicketLogsInOnce) {
    Fixture f;
    auto c = f.New([](Options& o) { o.sessionKey = SessionKey(std::string(32, 's')); });
    auto ctx = Context::Background();
    const std::string ticket = "a-portal-ticket-of-enough-bytes";
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(ticket.data()), ticket.size(), d);
    std::string digest = HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
    EXPECT_TRUE(Is(c->Areas().access->AcceptMaintenanceTicket(ctx, "abc", Time::Now().Add(kMinute)),
                   error::kInvalidData));
    ASSERT_FALSE(c->Areas().access->AcceptMaintenanceTicket(ctx, digest, Time::Now().Add(kMinute)));
    EXPECT_TRUE(c->Areas().access->LoginWithTicket(ctx, ticket, "10.0.0.5:4000").has_value());
    EXPECT_FALSE(c->Areas().access->LoginWithTicket(ctx, ticket, "10.0.0.5:4000").has_value());
}

TEST(ControllerEnrollment, TheViewAndReadoptionGoToTheEnrollmentArea) {
    Fixture f;
    std::atomic<int64_t> clock{Time::FromUnix(1765000000).UnixNano()};
    auto c = f.New([&](Options& o) {
        o.now = [&] {
            int64_t ns = clock.load();
            return Time::FromUnix(ns / 1000000000, ns % 1000000000);
        };
    });
    auto ctx = Context::Background();
    // The areas not built yet give no boot box and no progress; the link is
    // the network area's; the view is built all the same.
    auto v = c->Areas().enrollment->GetEnrollmentView(ctx);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->State, "requesting");
    EXPECT_EQ(v->Steps.size(), 9u);
    EXPECT_FALSE(v->Upgrade.has_value());
    EXPECT_EQ(v->LinkUp, c->Areas().network->GetNetworkState(ctx)->LinkUp);
    EXPECT_EQ(v->IPv4, c->Areas().network->GetNetworkState(ctx)->IPv4);
    ASSERT_FALSE(f.store->Save(ctx, StateStore::records::kIdentity, {.Serial = "S1"}));
    ASSERT_FALSE(f.store->SetEnrolled(ctx, true));
    // Written past the area: a poll after the keep age waits for a view that
    // shows it (within it the kept view answers while the next is built).
    clock += (5 * kSecond).Nanoseconds();
    EXPECT_EQ(c->Areas().enrollment->GetEnrollmentView(ctx)->State, "enrolled");
    EXPECT_TRUE(Is(c->Areas().enrollment->RequestReadopt(ctx), error::kTerminalAlreadyEnrolled));
}

// The kiosk polls the enrolment view every second from each screen. On a
// loaded terminal the network's tools and the upgrade unit's systemctl take
// longer than that: only the very first view waits for them, later ones
// answer the last reads at once while new ones run, and however many
// readers poll, each read is made at most once a second of the clock.
TEST(ControllerEnrollment, TheViewAnswersTheLastReadsWhileNewOnesRun) {
    Fixture f;
    auto ctx = Context::Background();
    // The two reads' tools, held while the test says so.
    struct Tools {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        uint8_t host = 5;  // eth0's address is 10.0.0.<host>
        std::string unit = "active";
        int networkReads = 0, unitReads = 0;
        pid_t unitThread = 0;  // the thread of the last unit read
        int reads(bool network) {
            std::lock_guard l(mu);
            return network ? networkReads : unitReads;
        }
        void hold(bool on) {
            {
                std::lock_guard l(mu);
                held = on;
            }
            cv.notify_all();
        }
    } tools;
    TestSupport::FakeRunner runner;
    runner.Handle([&](const Exec::Command& cmd) -> std::optional<Exec::Output> {
        std::string line = TestSupport::FakeRunner::Line(cmd.argv);
        // No start job waits behind the gate's unit.
        if (line.ends_with("show -p Job kestova-pre-enroll-upgrade.service"))
            return TestSupport::FakeRunner::Exited(0, "Job=\n");
        bool network = line.ends_with("nmcli -t -f DEVICE,TYPE,STATE device");
        if (!network && !line.ends_with("is-active kestova-pre-enroll-upgrade.service"))
            return std::nullopt;
        std::unique_lock l(tools.mu);
        (network ? tools.networkReads : tools.unitReads)++;
        if (!network) tools.unitThread = gettid();
        tools.cv.wait_for(l, std::chrono::minutes(1), [&] { return !tools.held; });
        if (network) return TestSupport::FakeRunner::Exited(0, "eth0:ethernet:connected\n");
        return TestSupport::FakeRunner::Exited(tools.unit == "active" ? 0 : 3, tools.unit + "\n");
    });
    Hardware::Reader::Options hw{.root = f.root.Path(), .runner = runner.Runner()};
    hw.interfaces = [&] {
        std::lock_guard l(tools.mu);
        return std::vector<Hardware::OSInterface>{
            {.name = "eth0", .up = true, .addrs = {{std::string{10, 0, 0, char(tools.host)}}}}};
    };
    std::atomic<int64_t> clock{Time::FromUnix(1765000000).UnixNano()};
    ASSERT_FALSE(f.store->Save(ctx, StateStore::records::kPreEnrollUpgrade, {.Attempts = 1}));
    auto c = f.New([&](Options& o) {
        o.hardware = std::make_shared<Hardware::Reader>(hw);
        // A network reading serves its readers for a second.
        o.heartbeatSeconds = 6;
        o.apt = std::make_shared<Apt::Client>(
            Apt::Client::Options{.runner = runner.Runner(),
                                 .systemd = std::make_shared<Systemd::Client>(
                                     Systemd::Client::Options{.runner = runner.Runner()}),
                                 .progressPath = f.dir.Join("pre-enroll.status")});
        o.now = [&] {
            int64_t ns = clock.load();
            return Time::FromUnix(ns / 1000000000, ns % 1000000000);
        };
    });
    auto view = [&] { return c->Areas().enrollment->GetEnrollmentView(ctx); };
    auto shows = [](const Result<DataStructures::EnrollmentView>& v, const std::string& ipv4,
                    bool active) {
        return v && v->IPv4 == ipv4 && v->Upgrade && v->Upgrade->Active == active;
    };

    // The first view waits for both reads.
    ASSERT_TRUE(shows(view(), "10.0.0.5", true));
    const auto firstBuild = c->Areas().enrollment->GetEnrollmentViewJSON(ctx).value();
    EXPECT_EQ(tools.reads(true), 1);
    EXPECT_EQ(tools.reads(false), 1);

    // Both older than a second, and the tools now stall: a view answers the
    // last reads at once, and so do all the readers polling meanwhile; the
    // new reads run once each.
    {
        std::lock_guard l(tools.mu);
        tools.host = 6;
        tools.unit = "inactive";
    }
    tools.hold(true);
    clock += (1500 * kMillisecond).Nanoseconds();
    auto second = std::async(std::launch::async, view);
    if (second.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        tools.hold(false);
        FAIL() << "the view waited for the stalled reads";
    }
    EXPECT_TRUE(shows(second.get(), "10.0.0.5", true));
    std::vector<std::future<bool>> readers;
    for (int i = 0; i < 16; i++)
        readers.push_back(std::async(std::launch::async, [&] {
            bool all = true;
            for (int poll = 0; poll < 4; poll++) all = all && shows(view(), "10.0.0.5", true);
            return all;
        }));
    for (auto& r : readers) EXPECT_TRUE(r.get());
    ASSERT_TRUE(
        TestSupport::WaitFor([&] { return tools.reads(true) == 2 && tools.reads(false) == 2; }));
    // The build the stall's first poll began, on the last reads, has ended:
    // none ends later with them.
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        auto kept = c->Areas().enrollment->RecentEnrollmentViewJSON();
        return kept && kept.get() != firstBuild.get();
    }));

    // Other readers of the network state keep waiting for the fresh read.
    auto fresh =
        std::async(std::launch::async, [&] { return c->Areas().network->GetNetworkState(ctx); });
    tools.hold(false);
    auto state = fresh.get();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->IPv4, "10.0.0.6");
    // The unit's read ran on a thread of its own, which ends only once its
    // answer is kept; a view built before that would show the old one.
    const std::string unitTask = [&] {
        std::lock_guard l(tools.mu);
        return "/proc/self/task/" + std::to_string(tools.unitThread);
    }();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !std::filesystem::exists(unitTask); }));
    // The views built meanwhile answer for their reuse age.
    clock += (250 * kMillisecond).Nanoseconds();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return shows(view(), "10.0.0.6", false); }));
    EXPECT_EQ(tools.reads(true), 2);
    EXPECT_EQ(tools.reads(false), 2);

    // Five seconds of polls from sixteen readers: five reads each at most.
    for (int step = 0; step < 20; step++) {
        clock += (250 * kMillisecond).Nanoseconds();
        std::vector<std::thread> polls;
        for (int i = 0; i < 16; i++) polls.emplace_back([&] { EXPECT_TRUE(view().has_value()); });
        for (auto& p : polls) p.join();
    }
    for (bool network : {true, false}) {
        EXPECT_GT(tools.reads(network), 2) << "network " << network;
        EXPECT_LE(tools.reads(network), 2 + 5) << "network " << network;
    }
}

// The network and diagnostics operations reach their built areas: each gives
// the area's own answer, none the stub's.
TEST(ControllerStubs, NetworkAndDiagnosticsAnswerFromTheirAreas) {
    Fixture f;
    f.paths.BundleDir = f.dir.Join("bundles");
    f.paths.BackupDir = f.dir.Join("backups");
    auto c = f.New();
    auto ctx = Context::Background();
    LogLines logs;
    EXPECT_TRUE(c->Areas().network->GetNetworkState(ctx).has_value());
    EXPECT_TRUE(Is(c->Areas().network->RunNetworkTest(ctx, {"-f"}).error(), error::kInvalidData));
    EXPECT_TRUE(Is(c->Areas().diagnostics->CollectDiagnosticsBundle(ctx, -1, "").error(),
                   error::kInvalidData));
    EXPECT_TRUE(Is(c->Areas().diagnostics->UploadBackup(ctx, "id", "http://127.0.0.1:1/"),
                   error::kItemNotFound));
    EXPECT_TRUE(
        Is(c->Areas().diagnostics->SendBackupToServer(ctx, "id").error(), error::kItemNotFound));
    EXPECT_EQ(c->Areas().diagnostics->BackupSummary(ctx).LocalCount, 0);
    EXPECT_EQ(logs.Count("not implemented"), 0) << logs.Text();
}

// The printer operations reach the printer area, which asks the spooler.
TEST(ControllerPrinting, PrinterOperationsAskTheSpooler) {
    Fixture f;
    // A spooler without queues, not the machine's own (which may not run).
    f.bin.Install("lpstat");
    f.bin.Install("ipptool");
    auto c = f.New([&](Options& o) {
        o.cups = std::make_shared<CUPS::Client>(CUPS::Client::Options{.runner = f.bin.Runner()});
    });
    auto ctx = Context::Background();
    LogLines logs;
    auto list = c->Areas().printing->ListPrinters(ctx);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(Is(c->Areas().printing->SetDefaultPrinter(ctx, "q"), error::kPrinterNotFound));
    EXPECT_EQ(logs.Count("not implemented"), 0);
}

// The calibration and the screen capture act in the panel area: a terminal
// without a touch device refuses the run, a capture needs an upload address.
TEST(ControllerPanel, CalibrationAndCaptureReachThePanelArea) {
    Fixture f;
    ASSERT_FALSE(File::MkdirAll(f.dir.Join("input"), 0755));
    f.paths.TouchInputDir = f.dir.Join("input");
    auto c = f.New();
    auto ctx = Context::Background();
    LogLines logs;
    auto run = c->Areas().panel->RunCalibration(ctx, 0, "");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Text(),
              "incorrect status: no touch device on this terminal: no touch device found");
    auto shot = c->Areas().panel->CaptureScreen(ctx, "", 0);
    ASSERT_FALSE(shot);
    EXPECT_TRUE(Is(shot.error(), error::kInvalidData));
    auto view = c->Areas().panel->GetCalibration(ctx, false, "", "");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->State, "idle");
    EXPECT_FALSE(view->Available);
    EXPECT_EQ(logs.Count("not implemented"), 0);
}

TEST(ControllerRemoteDesktop, TheDriftCheckIsTheAreasOwn) {
    Fixture f;
    auto c = f.New([&](Options& o) {
        o.rustDeskConfig = std::make_shared<RustDeskConfig::Store>(
            f.dir.Join("rustdesk/kestova-rustdesk.toml"), std::vector{f.dir.Join("machine-id")});
    });
    LogLines logs;
    // Not enrolled and no client here: nothing to check, and no stub.
    EXPECT_FALSE(c->Areas().remoteDesktop->CheckRustDeskDrift(Context::Background()));
    EXPECT_EQ(logs.Count("not implemented"), 0);
}

// The server's commands reach the supervision area: each service number
// through the command of its unit, no call at all for a number outside the
// table, and the reboot after the result.
TEST(ControllerSupervision, ServiceRestartAndRebootThroughTheCommandChannel) {
    struct Case {
        device::ServiceName service;
        std::string tool;
        std::vector<std::string> args;  // empty: refused, nothing runs
    };
    const std::vector<Case> cases = {
        {device::SERVICE_NAME_POS, "systemctl", {"restart", "kestova-pos.service"}},
        {device::SERVICE_NAME_GNOME_SESSION, "loginctl", {"terminate-user", "pos"}},
        {device::SERVICE_NAME_POS_FRONTEND,
         "systemctl",
         {"--user", "-M", "pos@", "restart", "pos-frontend.service"}},
        {device::SERVICE_NAME_UNSPECIFIED, "", {}},
    };
    int id = 0;
    for (const auto& tc : cases) {
        Fixture f;
        auto c = f.New();
        device::ServiceRestartPayload p;
        p.set_service(tc.service);
        device::Command cmd;
        cmd.set_request_id("restart-" + std::to_string(id++));
        cmd.set_type(device::COMMAND_TYPE_SERVICE_RESTART);
        cmd.set_payload(p.SerializeAsString());
        auto [r, err] = Peer::channel(*c).ExecuteCommand(Context::Background(), cmd);
        ASSERT_TRUE(r.has_value()) << err.Text();
        if (tc.args.empty()) {
            EXPECT_FALSE(r->success());
            EXPECT_EQ(r->message(), "invalid data");
            EXPECT_TRUE(f.bin.Calls().empty());
            continue;
        }
        EXPECT_TRUE(r->success()) << r->message();
        auto calls = f.bin.Calls();
        ASSERT_EQ(calls.size(), 1u) << tc.service;
        EXPECT_EQ(calls[0].tool, tc.tool);
        EXPECT_EQ(calls[0].args, tc.args);
    }

    // The grace ends when the test lets it.
    Fixture f;
    std::vector<Duration> waits;
    std::promise<void> graceOver;
    auto over = graceOver.get_future().share();
    auto c = f.New([&](Options& o) {
        o.sleep = [&, over](const Context&, Duration d) {
            waits.push_back(d);
            return over.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        };
    });
    device::Command cmd;
    cmd.set_request_id("reboot-1");
    cmd.set_type(device::COMMAND_TYPE_REBOOT);
    cmd.set_payload(device::RebootPayload().SerializeAsString());
    auto [r, err] = Peer::channel(*c).ExecuteCommand(Context::Background(), cmd);
    ASSERT_TRUE(r.has_value()) << err.Text();
    EXPECT_TRUE(r->success()) << r->message();
    // The result is in hand while the grace runs.
    EXPECT_TRUE(f.bin.Calls("systemctl").empty());
    graceOver.set_value();
    c->Join();
    EXPECT_EQ(waits, std::vector<Duration>{5 * kSecond});
    auto calls = f.bin.Calls("systemctl");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"reboot"});
}

}  // namespace
}  // namespace Logic
