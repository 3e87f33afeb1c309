// The supervision area's test bench: a service manager and logind modelled
// behind the fake runner (systemctl and loginctl answer as they print), a
// clock that the injected sleep moves on, and an event reporter that keeps
// what it was handed.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Supervision/Supervision.h"
#include "proto/device.pb.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeEvents.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {

// The area with what its tests drive beside its interface: the watchdog's
// passes, the display manager's steps, the stop and the wait for its tasks.
struct SupervisionTestPeer : Supervision {
    using Supervision::claimPoSRestart;
    using Supervision::confirmTillSession;
    using Supervision::Join;
    using Supervision::reportNewlyFailedServices;
    using Supervision::reportNoTillSession;
    using Supervision::runWatchdog;
    using Supervision::RunWatchdogPass;
    using Supervision::sessionUnitsHandedOver;
    using Supervision::startDisplayManagerUnit;
    using Supervision::Stop;
    using Supervision::Supervision;
    using Supervision::unitStatus;
    using Supervision::waitForTillSession;
};

}  // namespace Logic

namespace Logic::SupervisionTest {

// How systemctl show prints a time, in UTC.
inline std::string stamp(Time t) {
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    Civil c = t.UTC();
    return fmt::format("{} {:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", kDays[c.weekday], c.year,
                       c.month, c.day, c.hour, c.minute, c.second);
}

struct Unit {
    std::string load = "loaded";
    std::string active = "active";
    std::string sub = "running";
    int64_t restarts = 0;
    std::string enteredAt;  // as systemctl prints it; empty for none
};

struct Session {
    std::string id;
    std::string user = "pos";
    std::string seat = "seat0";
    std::string klass = "user";
    int vt = 2;
    bool active = true;
};

// systemctl and loginctl as the agent calls them, over a model the test
// changes between calls. Everything else fails as a missing program does.
class FakeSystem {
  public:
    FakeSystem() {
        fake.Handle([this](const Exec::Command& cmd) { return answer(cmd.argv); });
    }

    Unit& system(const std::string& name) {
        std::lock_guard l(mu);
        return systemUnits[name];
    }
    Unit& user(const std::string& name) {
        std::lock_guard l(mu);
        return userUnits[name];
    }
    // Every unit of the terminal active; the till session on the panel.
    void AllHealthy() {
        for (const char* u : {"kestova-pos.service", "cups.service", "teleport.service",
                              "kestova-rustdesk.service", "ssh.service", "gdm.service"})
            systemUnits[u] = Unit{};
        for (const char* u : {"graphical-session.target", "pos-frontend.service"})
            userUnits[u] = Unit{};
        sessions = {Session{.id = "3"}};
    }

    std::vector<std::string> Lines() const { return fake.Lines(); }
    // The command lines that match a prefix.
    std::vector<std::string> LinesStarting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : fake.Lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    int Count(const std::string& line) const {
        int n = 0;
        for (auto& l : fake.Lines()) n += l == line;
        return n;
    }

    TestSupport::FakeRunner fake;
    std::mutex mu;
    std::map<std::string, Unit> systemUnits;
    std::map<std::string, Unit> userUnits;
    std::vector<Session> sessions;
    bool userManagerDown = false;
    bool loginctlBroken = false;
    // Command lines that fail with exit status 1: that many times, or every
    // time for -1.
    std::map<std::string, int> failures;
    // Runs after a command was recorded, before it answers (the model may
    // change in it).
    std::function<void(const std::string& line)> onCommand;

  private:
    static Exec::Output ok(std::string out = "") {
        return TestSupport::FakeRunner::Exited(0, std::move(out));
    }
    static std::string show(const Unit& u) {
        return fmt::format(
            "LoadState={}\nActiveState={}\nSubState={}\nNRestarts={}\nActiveEnterTimestamp={}\n",
            u.load, u.active, u.sub, u.restarts, u.enteredAt);
    }
    static Unit missing() { return Unit{.load = "not-found", .active = "inactive", .sub = "dead"}; }

    std::optional<Exec::Output> answer(const std::vector<std::string>& argv) {
        std::string line = TestSupport::FakeRunner::Line(argv);
        if (onCommand) onCommand(line);
        std::lock_guard l(mu);
        if (auto it = failures.find(line); it != failures.end() && it->second != 0) {
            if (it->second > 0) it->second--;
            return TestSupport::FakeRunner::Exited(1, "Job failed.\n");
        }
        if (argv.empty()) return std::nullopt;
        const std::string& tool = argv[0];
        std::vector<std::string> a(argv.begin() + 1, argv.end());
        if (tool == "systemctl") {
            bool user = a.size() >= 3 && a[0] == "--user" && a[1] == "-M" && a[2] == "pos@";
            if (user) {
                if (userManagerDown) {
                    Exec::Output o = TestSupport::FakeRunner::Exited(1);
                    o.err = "Failed to connect to bus: No such file or directory\n";
                    return o;
                }
                a.erase(a.begin(), a.begin() + 3);
            }
            auto& units = user ? userUnits : systemUnits;
            if (!a.empty() && a[0] == "show") {
                auto it = units.find(a.back());
                return ok(show(it == units.end() ? missing() : it->second));
            }
            return ok();  // restart, start, reset-failed, reboot, poweroff
        }
        if (tool == "loginctl") {
            if (loginctlBroken) return TestSupport::FakeRunner::Exited(1);
            if (a.size() >= 1 && a[0] == "list-sessions") {
                std::string out;
                for (auto& s : sessions)
                    out += fmt::format("{} 1000 {} {}\n", s.id, s.user, s.seat);
                return ok(out);
            }
            if (a.size() >= 2 && a[0] == "show-session") {
                for (auto& s : sessions)
                    if (s.id == a[1])
                        return ok(fmt::format(
                            "Id={}\nName={}\nSeat={}\nType=wayland\nClass={}\nState={}\nVTNr={}\n"
                            "Active={}\n",
                            s.id, s.user, s.seat, s.klass, s.active ? "active" : "online", s.vt,
                            s.active ? "yes" : "no"));
                Exec::Output gone = TestSupport::FakeRunner::Exited(1);
                gone.err = "Failed to get session path: No session '" + a[1] + "' known\n";
                return gone;
            }
            return ok();  // terminate-user, activate
        }
        return std::nullopt;
    }
};

using FakeEvents = TestSupport::RecordingEvents<device::ServiceHealth>;

struct Bench {
    TestSupport::LogCapture log;
    TestSupport::TempDir dir;
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(dir.Join("state"));
    FakeSystem sys;
    FakeEvents events;
    TelemetryCache telemetry;

    TestSupport::FakeClock clock;
    // Held around a sleep's record and its move of the clock.
    std::mutex sleepsMu;
    std::vector<Duration> sleeps;
    // A sleep that waits for the stop instead of moving the clock on.
    bool sleepsWaitForStop = false;
    // Called at each sleep, after the clock moved on.
    std::function<void(Duration)> onSleep;

    Runtime runtime{[this] { return now(); },
                    [this](const Context& ctx, Duration d) { return sleep(ctx, d); }};
    bool calibrating = false;
    // The other areas: a calibration holds the panel while `calibrating`.
    struct Others : TestSupport::StubAreas {
        Bench& b;
        explicit Others(Bench& b) : b(b) {}
        bool CalibrationInProgress() override { return b.calibrating; }
    } others{*this};
    // The tools the client runs (the model's when empty), and their limit.
    Exec::Runner tools;
    Duration toolLimit = 30 * kSecond;
    SupervisionTestPeer sup{
        runtime,
        {.link = events, .telemetry = telemetry, .areas = others.areas},
        SupervisionOptions{
            .stateStore = store,
            .systemd = std::make_shared<Systemd::Client>(Systemd::Client::Options{
                .runner = tools ? tools : sys.fake.Runner(), .commandTimeout = toolLimit}),
        }};
    Context ctx = Context::Background();

    explicit Bench(bool enrolled = true, Exec::Runner runner = {}, Duration limit = 30 * kSecond)
        : tools(std::move(runner)), toolLimit(limit) {
        Log::SetMinLevel(Log::Level::Debug);
        EXPECT_FALSE(store->Init(ctx));
        if (enrolled) {
            EXPECT_FALSE(store->SetEnrolled(ctx, true));
        }
    }
    ~Bench() {
        runtime.Stop();
        sup.Stop();
        sup.Join();
        Log::SetMinLevel(Log::Level::Info);
    }

    Time now() { return clock.Now(); }
    void advance(Duration d) { clock.Advance(d); }
    bool sleep(const Context& ctx, Duration d) {
        {
            std::lock_guard l(sleepsMu);
            sleeps.push_back(d);
            if (!sleepsWaitForStop) clock.Advance(d);
        }
        if (onSleep) onSleep(d);
        if (sleepsWaitForStop) {
            ctx.Wait();
            return false;
        }
        return !ctx.Done();
    }
    std::vector<Duration> slept() {
        std::lock_guard l(sleepsMu);
        return sleeps;
    }
};

}  // namespace Logic::SupervisionTest
