#include "agent/Logic/Controller.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/DB/StateStore/StateStore.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Log.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/TempDir.h"

namespace Logic {

struct ControllerTestPeer {
    static bool sleep(Controller& c, Duration d) { return c.sleep(d); }
    static size_t tasks(Controller& c) { return c.tasks.size(); }
    static bool printerListChanged(Controller& c, const std::vector<DataStructures::Printer>& p) {
        return c.printerListChanged(p);
    }
    static void rememberPrinterSignature(Controller& c,
                                         const std::vector<DataStructures::Printer>& p) {
        c.rememberPrinterSignature(p);
    }
    static void reconcilePrintersAtStart(Controller& c) { c.reconcilePrintersAtStart(); }
    static void restartEnrollmentKioskAfterUpgrade(Controller& c) {
        c.restartEnrollmentKioskAfterUpgrade(Context::Background());
    }
    static WakeUp& heartbeatNow(Controller& c) { return c.heartbeatNow; }
    static const StopSignal& stop(Controller& c) { return c.stopBackgroundTasks; }
};

namespace {

using Peer = ControllerTestPeer;
using std::chrono::steady_clock;

// Captures the log lines of one test.
class LogLines {
  public:
    LogLines() {
        Log::SetSink([this](std::string_view l) {
            std::lock_guard g(mu_);
            lines_.emplace_back(l);
        });
    }
    ~LogLines() { Log::SetSink(nullptr); }
    int Count(std::string_view text) {
        std::lock_guard g(mu_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) n++;
        return n;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// A controller over a real state store in a temporary directory, a hardware
// reader over a fake root and the service-manager client over fake tools.
struct Fixture {
    TestSupport::TempDir dir;
    TestSupport::FakeRoot root;
    TestSupport::FakeBin bin;
    std::shared_ptr<StateStore::StateStore> store;

    explicit Fixture(bool initStore = true)
        : store(std::make_shared<StateStore::StateStore>(dir.Join("state"))) {
        if (initStore) {
            EXPECT_FALSE(store->Init(Context::Background()));
        }
    }

    std::unique_ptr<Controller> New(Options o = {}) {
        o.stateStore = store;
        o.hardware =
            std::make_shared<Hardware::Reader>(Hardware::Reader::Options{.root = root.Path()});
        o.systemd = Systemd::New(bin.Runner());
        o.managementServer = ManagementServer::Client::New("127.0.0.1:1", true);
        if (!o.sleep) o.sleep = ::Sleep;
        return Logic::New(std::move(o));
    }
};

TEST(ControllerSleep, AnswersAtOnceWhenAlreadyStopped) {
    Fixture f;
    auto c = f.New();
    c->Stop();
    auto t0 = steady_clock::now();
    EXPECT_TRUE(Peer::sleep(*c, kHour));
    EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(1));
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
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(stopping.get());
}

TEST(ControllerWakeUp, TwoSendsMakeOneWakeUpAndNeverBlock) {
    Fixture f;
    auto c = f.New();
    auto t0 = steady_clock::now();
    for (int i = 0; i < 1000; i++) c->WakeHeartbeat();
    EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(1));
    WakeUp& w = Peer::heartbeatNow(*c);
    const StopSignal& stop = Peer::stop(*c);
    EXPECT_EQ(w.Wait(stop, kHour), WakeUp::Reason::Woken);
    EXPECT_EQ(w.Wait(stop, kMillisecond), WakeUp::Reason::Timer);
    // A wake-up sent during the wait ends it.
    auto waiting = std::async(std::launch::async, [&] { return w.Wait(stop, kHour); });
    c->WakeHeartbeat();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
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
    EXPECT_EQ(f.store->GetBootId(Context::Background()).value, "0b2f6c1e-boot");
    auto joined = std::async(std::launch::async, [&] {
        c->Stop();
        c->Join();
    });
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(ControllerStart, AnEmptyBootIdWritesNothing) {
    Fixture f;
    auto c = f.New();
    ASSERT_FALSE(c->StartBackgroundTasks());
    auto [id, err] = f.store->GetBootId(Context::Background());
    EXPECT_EQ(id, "");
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
        ASSERT_FALSE(f.store->SaveIdentity(Context::Background(), id));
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

TEST(ControllerStart, EnrollmentKioskFollowsAnAgentUpgrade) {
    struct Case {
        const char* name;
        std::string stored;  // last-run version; "-" for the running one
        const char* isActive;
        int wantRestarts;
        const char* wantLog;
    };
    const std::string running = config::AgentVersion();
    for (const auto& tc : std::vector<Case>{
             {"first start", "", "active\n", 0, "first recorded start of the agent"},
             {"same version", "-", "active\n", 0, nullptr},
             {"upgraded, kiosk up", "0.0.1", "active\n", 1,
              "enrolment kiosk restarted onto the new agent's bundle"},
             {"upgraded, kiosk down", "0.0.1", "inactive\n", 0,
              "the enrolment kiosk is not running, nothing to reload"},
         }) {
        Fixture f;
        auto ctx = Context::Background();
        if (!tc.stored.empty()) {
            ASSERT_FALSE(
                f.store->SaveLastRunAgentVersion(ctx, tc.stored == "-" ? running : tc.stored));
        }
        f.bin.On("systemctl", {"is-active", "kestova-enrollment.service"},
                 {.out = tc.isActive, .exit = std::string(tc.isActive) == "active\n" ? 0 : 3});
        LogLines logs;
        auto c = f.New();
        Peer::restartEnrollmentKioskAfterUpgrade(*c);
        int restarts = 0;
        for (const auto& call : f.bin.Calls("systemctl"))
            if (!call.args.empty() && call.args[0] == "restart") restarts++;
        EXPECT_EQ(restarts, tc.wantRestarts) << tc.name;
        if (tc.wantLog) {
            EXPECT_EQ(logs.Count(tc.wantLog), 1) << tc.name;
        }
        EXPECT_EQ(f.store->GetLastRunAgentVersion(ctx).value, running) << tc.name;
    }
}

TEST(ControllerPrinters, SignatureIsSortedAndChangesAreSeenOnce) {
    using DataStructures::Printer;
    std::vector<Printer> two = {
        {.Name = "b", .DeviceURI = "usb://B", .State = "idle"},
        {.Name = "a", .DeviceURI = "serial:/dev/ttyS0", .State = "stopped"}};
    EXPECT_EQ(printerSignature(two), "a|serial:/dev/ttyS0|stopped\nb|usb://B|idle");
    EXPECT_EQ(printerSignature({}), "");

    Fixture f;
    auto c = f.New();
    EXPECT_FALSE(Peer::printerListChanged(*c, {})) << "the stored signature starts empty";
    EXPECT_TRUE(Peer::printerListChanged(*c, two));
    EXPECT_FALSE(Peer::printerListChanged(*c, {two[1], two[0]}));
    Peer::rememberPrinterSignature(*c, {});
    EXPECT_TRUE(Peer::printerListChanged(*c, two));
}

TEST(ControllerPrinters, ReconcileDoesNothingWhenStoppedWithinItsDelay) {
    Fixture f;
    std::vector<Duration> waits;
    Controller* self = nullptr;
    auto c = f.New({.sleep = [&](const Context& ctx, Duration d) {
        waits.push_back(d);
        self->Stop();  // the agent stops during the wait
        return !ctx.Done();
    }});
    self = c.get();
    LogLines logs;
    Peer::reconcilePrintersAtStart(*c);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], 10 * kSecond);
    EXPECT_EQ(logs.Count("not implemented"), 0);
}

TEST(ControllerTickets, AnAcceptedTicketLogsInOnce) {
    Fixture f;
    auto c = f.New({.sessionSecret = std::string(32, 's')});
    auto ctx = Context::Background();
    const std::string ticket = "a-portal-ticket-of-enough-bytes";
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(ticket.data()), ticket.size(), d);
    std::string digest = HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
    EXPECT_TRUE(
        Is(c->AcceptMaintenanceTicket(ctx, "abc", Time::Now().Add(kMinute)), error::kInvalidData));
    ASSERT_FALSE(c->AcceptMaintenanceTicket(ctx, digest, Time::Now().Add(kMinute)));
    EXPECT_TRUE(c->LoginWithTicket(ctx, ticket, "10.0.0.5:4000").has_value());
    EXPECT_FALSE(c->LoginWithTicket(ctx, ticket, "10.0.0.5:4000").has_value());
}

TEST(ControllerStubs, NotImplementedIsAnsweredAndLoggedOnce) {
    Fixture f;
    auto c = f.New();
    LogLines logs;
    auto ctx = Context::Background();
    EXPECT_TRUE(Is(c->SetDefaultPrinter(ctx, "q"), error::kNotImplemented));
    EXPECT_TRUE(Is(c->SetDefaultPrinter(ctx, "q"), error::kNotImplemented));
    EXPECT_EQ(logs.Count("operation=SetDefaultPrinter"), 1);
}

TEST(ControllerLocalAction, QueuesAResult) {
    Fixture f;
    auto c = f.New();
    auto ctx = Context::Background();
    ASSERT_FALSE(c->RecordLocalAction(ctx, "req-1", "printer.remove", Error()));
    ASSERT_FALSE(c->RecordLocalAction(ctx, "req-2", "printer.remove", Error::New("boom")));
    auto [queued, err] = f.store->ListQueuedResults(ctx);
    ASSERT_FALSE(err);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_TRUE(queued[0].Success);
    EXPECT_FALSE(queued[1].Success);
    EXPECT_EQ(queued[1].Message, "boom");
}

}  // namespace
}  // namespace Logic
