#include <gtest/gtest.h>

#include "agent/Logic/Supervision/Supervision.h"
#include "agent/Logic/Supervision/SupervisionTest.h"
#include "tests/support/FakeBin.h"

namespace Logic {
namespace {

using namespace SupervisionTest;

const std::string kRestartPoS = "systemctl restart kestova-pos.service";
const std::string kRestartFrontend = "systemctl --user -M pos@ restart pos-frontend.service";
const std::string kTerminateTill = "loginctl terminate-user pos";

// A terminal whose display manager came up long ago, so nothing holds the
// session units.
void settled(Bench& b) {
    b.sys.AllHealthy();
    b.sys.system("gdm.service").enteredAt = stamp(b.now().Add(-kHour));
}

// Passes 30 s apart, as the watchdog runs them.
void passes(Bench& b, int n) {
    for (int i = 0; i < n; i++) {
        b.sup.RunWatchdogPass(b.ctx);
        b.advance(Supervision::kWatchdogInterval);
    }
}

TEST(Watchdog, AnUnenrolledTerminalRunsNoCommand) {
    Bench b(/*enrolled=*/false);
    settled(b);
    b.sys.system("kestova-pos.service").active = "failed";
    passes(b, 3);
    EXPECT_TRUE(b.sys.Lines().empty());

    // The task itself: a pass every 30 s until the stop, and not one
    // command on the way.
    b.sys.onCommand = [](const std::string& line) { ADD_FAILURE() << line; };
    b.onSleep = [&](Duration) {
        if (b.slept().size() == 4) b.runtime.Stop();
    };
    b.sup.runWatchdog();
    EXPECT_EQ(b.slept(), std::vector<Duration>(4, 30 * kSecond));
}

TEST(Watchdog, TheTaskPassesOncePerPeriodTheFirstOnePeriodAfterStart) {
    Bench b;
    settled(b);
    b.sys.system("kestova-pos.service") = {.active = "failed", .sub = "failed"};
    std::vector<size_t> linesAtSleep;
    b.onSleep = [&](Duration) {
        linesAtSleep.push_back(b.sys.Lines().size());
        if (linesAtSleep.size() == 3) b.runtime.Stop();
    };
    b.sup.runWatchdog();
    ASSERT_EQ(linesAtSleep.size(), 3u);
    EXPECT_EQ(linesAtSleep[0], 0u);
    EXPECT_GT(linesAtSleep[1], 0u);
    EXPECT_EQ(b.slept(), std::vector<Duration>(3, 30 * kSecond));
    // Two passes: two restarts of the failed PoS service.
    EXPECT_EQ(b.sys.Count(kRestartPoS), 2);
}

TEST(Watchdog, APoSServiceThatStaysFailedGetsThreeRestartsInTheWindow) {
    Bench b;
    settled(b);
    b.sys.system("kestova-pos.service") = {.active = "failed", .sub = "failed"};
    passes(b, 5);
    EXPECT_EQ(b.sys.Count(kRestartPoS), 3);
    for (int n = 1; n <= 3; n++)
        EXPECT_EQ(b.log.Count("WARN watchdog: restarting the PoS service unit=kestova-pos.service "
                              "state=failed attempt=" +
                              std::to_string(n)),
                  1)
            << b.log.Text();
    EXPECT_EQ(b.log.Count("ERROR watchdog: the PoS service keeps failing, no longer restarting it "
                          "unit=kestova-pos.service state=failed attempts_in_window=3 "
                          "window=10m0s"),
              2)
        << b.log.Text();

    // The first restart was at 0 s; passes at 150 s to 570 s are refused,
    // the one at 600 s, once that restart left the window, is granted.
    passes(b, 15);  // 150 s .. 570 s
    EXPECT_EQ(b.sys.Count(kRestartPoS), 3);
    passes(b, 1);  // 600 s
    EXPECT_EQ(b.sys.Count(kRestartPoS), 4);
    EXPECT_EQ(b.log.Count("WARN watchdog: restarting the PoS service"), 4);
}

TEST(Watchdog, APoSRestartThatFailsStillCountsAndIsLogged) {
    Bench b;
    settled(b);
    b.sys.system("kestova-pos.service") = {.active = "failed", .sub = "failed"};
    b.sys.failures[kRestartPoS] = -1;
    passes(b, 4);
    EXPECT_EQ(b.sys.Count(kRestartPoS), 3);
    EXPECT_EQ(b.log.Count("ERROR watchdog: PoS restart failed error=\"systemctl restart "
                          "kestova-pos.service: exit status 1: Job failed.\""),
              3)
        << b.log.Text();
}

TEST(Watchdog, APoSServiceThatRestartsItselfOrIsNotInstalledIsLeftAlone) {
    const std::vector<Unit> cases = {
        {.active = "failed", .sub = "auto-restart"},
        {.active = "activating", .sub = "auto-restart"},
        {.active = "deactivating", .sub = "stop-sigterm"},
        {.load = "not-found", .active = "failed", .sub = "failed"},
        {.active = "activating", .sub = "start"},
    };
    for (const auto& u : cases) {
        Bench b;
        settled(b);
        b.sys.system("kestova-pos.service") = u;
        passes(b, 4);
        EXPECT_EQ(b.sys.Count(kRestartPoS), 0) << u.active << "/" << u.sub;
        // The budget is untouched.
        EXPECT_EQ(b.sup.claimPoSRestart(), std::make_pair(true, 1)) << u.active << "/" << u.sub;
    }
    Bench b;
    settled(b);
    b.sys.system("kestova-pos.service") = {.active = "failed", .sub = "auto-restart"};
    b.sup.RunWatchdogPass(b.ctx);
    EXPECT_EQ(b.log.Count("INFO watchdog: the PoS service is restarting itself, leaving it alone "
                          "unit=kestova-pos.service state=failed sub_state=auto-restart"),
              1)
        << b.log.Text();
}

TEST(Watchdog, APoSBudgetRecordedAheadOfTheClockDoesNotHoldIt) {
    Bench b;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(b.sup.claimPoSRestart().first);
    EXPECT_EQ(b.sup.claimPoSRestart(), std::make_pair(false, 3));
    // The clock is stepped back an hour: the restarts lie ahead of it.
    b.advance(-kHour);
    EXPECT_EQ(b.sup.claimPoSRestart(), std::make_pair(true, 1));
}

TEST(Watchdog, TheFrontendIsRestartedAtMostOncePer120Seconds) {
    Bench b;
    settled(b);
    b.sys.user("pos-frontend.service") = {.active = "failed", .sub = "failed"};
    passes(b, 6);  // 0 s .. 150 s
    EXPECT_EQ(b.sys.Count(kRestartFrontend), 2);
    EXPECT_EQ(b.log.Count("WARN watchdog: pos-frontend is down, restarting it "
                          "unit=pos-frontend.service state=failed"),
              2)
        << b.log.Text();

    // A restart that fails is logged and counts all the same.
    Bench f;
    settled(f);
    f.sys.user("pos-frontend.service") = {.active = "inactive", .sub = "dead"};
    f.sys.failures[kRestartFrontend] = -1;
    passes(f, 4);
    EXPECT_EQ(f.sys.Count(kRestartFrontend), 1);
    EXPECT_EQ(f.log.Count("ERROR watchdog: pos-frontend restart failed"), 1) << f.log.Text();

    // A clock stepped back does not keep the front-end down.
    Bench c;
    settled(c);
    c.sys.user("pos-frontend.service") = {.active = "failed"};
    c.sup.RunWatchdogPass(c.ctx);
    c.advance(-kHour);
    c.sys.system("gdm.service").enteredAt = stamp(c.now().Add(-kHour));
    c.sup.RunWatchdogPass(c.ctx);
    EXPECT_EQ(c.sys.Count(kRestartFrontend), 2);
}

TEST(Watchdog, TheFrontendWaitsForItsSession) {
    const std::vector<std::string> sessionStates = {"activating", "inactive", "failed"};
    for (const auto& state : sessionStates) {
        Bench b;
        settled(b);
        b.sys.user("pos-frontend.service") = {.active = "failed"};
        b.sys.user("graphical-session.target") = {.active = state};
        passes(b, 2);
        EXPECT_EQ(b.sys.Count(kRestartFrontend), 0) << state;
    }
    // Active or coming up: nothing to do.
    for (std::string state : {"active", "activating"}) {
        Bench b;
        settled(b);
        b.sys.user("pos-frontend.service") = {.active = state};
        passes(b, 2);
        EXPECT_EQ(b.sys.Count(kRestartFrontend), 0) << state;
    }
}

TEST(Watchdog, ATillSessionThatIsGoneIsRepairedOnEveryPass) {
    Bench b;
    settled(b);
    b.sys.user("graphical-session.target") = {.active = "failed", .sub = "failed"};
    b.sys.failures[kTerminateTill] = 1;
    passes(b, 3);
    EXPECT_EQ(b.sys.Count(kTerminateTill), 3);
    EXPECT_EQ(b.log.Count("WARN watchdog: the till session is gone, terminating the user so GDM "
                          "logs it back in unit=graphical-session.target state=failed"),
              3)
        << b.log.Text();
    EXPECT_EQ(b.log.Count("ERROR watchdog: terminate-user failed"), 1);

    Bench c;
    settled(c);
    c.sys.user("graphical-session.target") = {.active = "activating"};
    passes(c, 2);
    EXPECT_EQ(c.sys.Count(kTerminateTill), 0);
    EXPECT_EQ(c.log.Count("INFO watchdog: the till session is still coming up, leaving it alone "
                          "unit=graphical-session.target state=activating"),
              2)
        << c.log.Text();
}

TEST(Watchdog, TheSessionRepairIsHeldButThePoSServiceIsStillWatched) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> setUp;
    };
    const std::vector<Case> cases = {
        {"a calibration runs", [](Bench& b) { b.calibrating = true; }},
        {"the agent moved the screen", [](Bench& b) { b.sup.NoteSessionHandover(b.ctx); }},
        {"the display manager just became active",
         [](Bench& b) { b.sys.system("gdm.service").enteredAt = stamp(b.now()); }},
        {"the display manager is activating",
         [](Bench& b) { b.sys.system("gdm.service").active = "activating"; }},
        {"the display manager is deactivating",
         [](Bench& b) { b.sys.system("gdm.service").active = "deactivating"; }},
        {"the display manager cannot be asked",
         [](Bench& b) {
             b.sys.failures
                 ["systemctl show -p LoadState -p ActiveState -p SubState -p NRestarts -p "
                  "ActiveEnterTimestamp gdm.service"] = -1;
         }},
    };
    for (const auto& c : cases) {
        Bench b;
        settled(b);
        b.sys.user("graphical-session.target") = {.active = "failed"};
        b.sys.user("pos-frontend.service") = {.active = "failed"};
        b.sys.system("kestova-pos.service") = {.active = "failed"};
        c.setUp(b);
        b.sup.RunWatchdogPass(b.ctx);
        EXPECT_EQ(b.sys.Count(kTerminateTill), 0) << c.name;
        EXPECT_EQ(b.sys.Count(kRestartFrontend), 0) << c.name;
        EXPECT_EQ(b.sys.Count(kRestartPoS), 1) << c.name;
    }
}

TEST(Watchdog, OnlyAServiceThatNewlyTurnsUnhealthyIsReported) {
    Bench b;
    settled(b);
    // Each report on a reading of its own: one interval apart.
    auto report = [&b] {
        b.sup.reportNewlyFailedServices(b.ctx);
        b.advance(Supervision::kReadingReuse);
    };
    // Failed already on the first pass: no event.
    b.sys.system("teleport.service") = {.active = "failed", .sub = "failed", .restarts = 2};
    report();
    EXPECT_TRUE(b.events.sent().empty());

    // One flip from active to failed: exactly one event.
    b.sys.system("cups.service") = {.active = "failed", .sub = "failed", .restarts = 7};
    report();
    report();
    auto sent = b.events.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "service_failed");
    EXPECT_EQ(sent[0].payload.name(), "cups");
    EXPECT_EQ(sent[0].payload.state(), "failed");
    EXPECT_FALSE(sent[0].payload.healthy());
    EXPECT_EQ(sent[0].payload.n_restarts(), 7);
    EXPECT_EQ(sent[0].payload.active_since(), 0);

    // From one unhealthy state to another: a new event; back to active and
    // unchanged: none.
    b.sys.system("cups.service").active = "activating";
    b.sys.system("teleport.service") = Unit{};
    report();
    report();
    sent = b.events.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].payload.state(), "activating");
}

TEST(Watchdog, AnUndeliveredEventIsLoggedAndNotRepeated) {
    Bench b;
    settled(b);
    b.events.fail = Error::New("not connected to the management server");
    b.sup.RunWatchdogPass(b.ctx);
    b.sys.system("ssh.service") = {.active = "failed"};
    passes(b, 3);
    EXPECT_EQ(b.events.sent().size(), 1u);
    EXPECT_EQ(b.log.Count("DEBUG service-failed event not delivered, the heartbeat will carry it "
                          "service=ssh error=\"not connected to the management server\""),
              1)
        << b.log.Text();
}

TEST(Watchdog, APassRunsItsQueriesInOrder) {
    Bench b;
    settled(b);
    b.sys.user("pos-frontend.service") = {.active = "failed"};
    b.sup.RunWatchdogPass(b.ctx);
    const std::string show =
        "show -p LoadState -p ActiveState -p SubState -p NRestarts -p ActiveEnterTimestamp ";
    const std::string sys = "systemctl " + show;
    const std::string user = "systemctl --user -M pos@ " + show;
    // Each unit read once for the pass and the health list it reports from,
    // but the front-end again after its restart.
    EXPECT_EQ(b.sys.Lines(), (std::vector<std::string>{
                                 sys + "gdm.service",
                                 user + "graphical-session.target",
                                 user + "pos-frontend.service",
                                 kRestartFrontend,
                                 sys + "kestova-pos.service",
                                 sys + "cups.service",
                                 sys + "teleport.service",
                                 sys + "kestova-rustdesk.service",
                                 sys + "ssh.service",
                                 user + "pos-frontend.service",
                             }));
    // The next pass, an interval later, reads again.
    b.advance(Supervision::kWatchdogInterval);
    size_t before = b.sys.Lines().size();
    b.sup.RunWatchdogPass(b.ctx);
    EXPECT_EQ(b.sys.LinesStarting(sys + "gdm.service").size(), 2u);
    EXPECT_EQ(b.sys.Lines().size(), before + 8);
}

// The real client over fake tools: a systemctl and a loginctl that fail,
// hang past their limit, flood past their cap, meet a full output budget
// (answered as the runner answers a run the full budget refused: exit 0,
// nothing kept) or print none of the properties asked give no state, and the
// watchdog restarts nothing and ends no session; the same tools answering
// "inactive" and "failed" get the repairs.
TEST(Watchdog, AReadingThatFailedIsNoStateToActOn) {
    const std::string userShow = "--user";
    const std::vector<std::string> posShow = {
        "show",     "-p", "LoadState", "-p", "ActiveState",          "-p",
        "SubState", "-p", "NRestarts", "-p", "ActiveEnterTimestamp", "kestova-pos.service"};
    const std::string inactive = "LoadState=loaded\nActiveState=inactive\nSubState=dead\n";
    const std::string failed = "LoadState=loaded\nActiveState=failed\nSubState=failed\n";
    const std::string flood = "head -c 1000000 /dev/zero | tr '\\0' '\\n'";
    enum class Mode { Fails, Hangs, Floods, NoBudget, Empty, Answers };
    struct Case {
        std::string name;
        Mode mode;
    } cases[] = {
        {"exit with an error", Mode::Fails},      {"hang past the limit", Mode::Hangs},
        {"flood past the cap", Mode::Floods},     {"meet a full budget", Mode::NoBudget},
        {"exit 0 printing nothing", Mode::Empty}, {"answer inactive and failed", Mode::Answers},
    };
    for (const auto& c : cases) {
        TestSupport::FakeBin bin;
        TestSupport::Reply user{.out = inactive}, pos{.out = failed}, login{};
        if (c.mode == Mode::Fails) {
            user = pos = login = {.err = "Assertion failed\n", .exit = 1};
        } else if (c.mode == Mode::Hangs) {
            user = {.out = inactive, .sleep = kSecond * 600};
            pos = {.out = failed, .sleep = kSecond * 600};
            login = {.sleep = kSecond * 600};
        } else if (c.mode == Mode::Floods) {
            user = pos = login = {.script = flood};
        } else if (c.mode == Mode::Empty) {
            user = pos = {};
        }
        bin.OnPrefix("systemctl", {userShow}, user);
        bin.On("systemctl", posShow, pos);
        bin.OnPrefix("loginctl", {"list-sessions"}, login);
        bin.OnPrefix("loginctl", {"show-session"}, login);
        // The display manager came up long ago: nothing holds the session.
        Time now = TestSupport::FakeClock().Now();
        Exec::Output gdm = TestSupport::FakeRunner::Exited(
            0, "LoadState=loaded\nActiveState=active\nSubState=running\nActiveEnterTimestamp=" +
                   stamp(now.Add(-kHour)) + "\n");
        Exec::Runner tools = bin.Runner();
        bool noBudget = c.mode == Mode::NoBudget;
        Exec::Runner runner = [tools, gdm, noBudget](const Context& ctx, const Exec::Command& cmd) {
            if (cmd.argv.back() == "gdm.service") return gdm;
            Exec::Output out = tools(ctx, cmd);
            if (noBudget && out.exitCode == 0 && !out.out.empty()) {
                out.out.clear();
                out.error = Errorf("{}: the output was cut", Exec::kOutputOverBudget);
            }
            return out;
        };
        // A hang is cut at 2 s; the others must never be, however slow the
        // machine.
        Bench b(true, runner, c.mode == Mode::Hangs ? 2 * kSecond : 5 * kMinute);
        b.sup.RunWatchdogPass(b.ctx);
        b.advance(Supervision::kWatchdogInterval);
        b.sup.RunWatchdogPass(b.ctx);

        int terminated = 0, restarted = 0;
        for (const auto& call : bin.Calls("loginctl"))
            terminated += !call.args.empty() && call.args[0] == "terminate-user";
        for (const auto& call : bin.Calls("systemctl"))
            for (const auto& a : call.args) restarted += a == "restart";
        if (c.mode == Mode::Answers) {
            // The till session is gone on both passes; the front-end waits
            // for it; the PoS service is restarted within its budget.
            EXPECT_EQ(terminated, 2) << c.name << "\n" << b.log.Text();
            EXPECT_EQ(restarted, 2) << c.name << "\n" << b.log.Text();
            continue;
        }
        EXPECT_EQ(terminated, 0) << c.name << "\n" << b.log.Text();
        EXPECT_EQ(restarted, 0) << c.name << "\n" << b.log.Text();
        EXPECT_TRUE(b.events.sent().empty()) << c.name;
        // Said once for each unit, not on every pass.
        EXPECT_EQ(b.log.Count("WARN watchdog: a unit's state could not be read"), 3)
            << c.name << "\n"
            << b.log.Text();
        // The service health leaves out what it could not read.
        auto health = b.sup.ServiceHealth(b.ctx);
        for (const auto& h : health)
            EXPECT_TRUE(h.Name != "pos" && h.Name != "gnome-session" && h.Name != "pos-frontend")
                << c.name << ": " << h.Name << " " << h.State;
    }
}

}  // namespace
}  // namespace Logic
