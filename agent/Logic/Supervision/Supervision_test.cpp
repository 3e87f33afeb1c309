/*
 * Service health, the screen hand-over, restarts and power requests are driven here against a
 * modelled systemctl and loginctl. A test builds a Bench, changes the model, calls the area, then
 * compares the answers, the exact command lines run and the log. Time is the bench's fake clock,
 * moved by hand or by the injected sleep, so a grace of a minute passes at once. The health tests
 * set the model up before their first call, since unit and session readings are kept for
 * kReadingReuse and a later change could go unseen. Power actions run in tasks of their own, so
 * Join comes before their commands are checked.
 */
#include "agent/Logic/Supervision/Supervision.h"

#include <gtest/gtest.h>

#include "agent/Logic/Supervision/SupervisionTest.h"
#include "agent/pkg/enums/error.h"

namespace Logic {
namespace {

using namespace SupervisionTest;

// The trailing space lets a unit name be appended to give the whole line. FakeSystem compares
// lines for equality, in Count and as the key into failures, so the properties and their order
// must match what the client runs; otherwise a count stays 0 and a planned failure does not fire.
const std::string kShow =
    "systemctl show -p LoadState -p ActiveState -p SubState -p NRestarts -p ActiveEnterTimestamp ";
// The same query put to the till user's own manager; the model takes exactly "--user -M pos@" as
// the sign to look in userUnits instead of systemUnits.
const std::string kShowUser =
    "systemctl --user -M pos@ show -p LoadState -p ActiveState -p SubState -p NRestarts -p "
    "ActiveEnterTimestamp ";

// Keeps the order of the answer, so one comparison catches a service that is missing, extra or out
// of place.
std::vector<std::string> names(const std::vector<DataStructures::ServiceHealth>& h) {
    std::vector<std::string> out;
    for (auto& s : h) out.push_back(s.Name);
    return out;
}

// The pointer goes into the caller's vector and dies when that vector is reassigned. A missing
// name gives null, which callers that dereference at once rule out by checking the names or the
// size first.
const DataStructures::ServiceHealth* find(const std::vector<DataStructures::ServiceHealth>& h,
                                          const std::string& name) {
    for (auto& s : h)
        if (s.Name == name) return &s;
    return nullptr;
}

TEST(ServiceHealth, TheSevenServicesInTheFixedOrderWithTheirUnitStatus) {
    Bench b;
    b.sys.AllHealthy();
    // The fields not named fall back to Unit's defaults, so enteredAt is empty here, which must
    // come out as the zero ActiveSince below.
    b.sys.system("kestova-pos.service") = {.active = "failed", .sub = "failed", .restarts = 4};
    b.sys.system("cups.service").enteredAt = "Tue 2025-03-04 10:20:30 UTC";
    b.sys.system("teleport.service") = {.load = "not-found", .active = "inactive", .sub = "dead"};
    // "activating" is neither failed nor active and still counts as unhealthy. The display manager
    // has no start time in this model, so no warm-up hold hides the result.
    b.sys.user("pos-frontend.service").active = "activating";
    auto h = b.sup.ServiceHealth(b.ctx);
    EXPECT_EQ(names(h), (std::vector<std::string>{"pos", "cups", "teleport", "rustdesk", "ssh",
                                                  "gnome-session", "pos-frontend"}));
    const auto* pos = find(h, "pos");
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->State, "failed");
    EXPECT_FALSE(pos->Healthy);
    EXPECT_EQ(pos->NRestarts, 4);
    EXPECT_TRUE(pos->ActiveSince.IsZero());
    EXPECT_EQ(find(h, "cups")->ActiveSince, *ParseRFC3339("2025-03-04T10:20:30Z"));
    EXPECT_TRUE(find(h, "cups")->Healthy);
    // A unit that is not installed counts as healthy.
    EXPECT_TRUE(find(h, "teleport")->Healthy);
    EXPECT_EQ(find(h, "teleport")->State, "inactive");
    EXPECT_FALSE(find(h, "pos-frontend")->Healthy);
    // Each key through the unit of its own manager.
    for (std::string unit : {"kestova-pos.service", "cups.service", "teleport.service",
                             "kestova-rustdesk.service", "ssh.service"})
        EXPECT_EQ(b.sys.Count(kShow + unit), 1) << unit;
    // A count of one under the user prefix also shows that these two were asked of the till user's
    // manager, not of the system one.
    for (std::string unit : {"graphical-session.target", "pos-frontend.service"})
        EXPECT_EQ(b.sys.Count(kShowUser + unit), 1) << unit;
}

TEST(ServiceHealth, AServiceWhoseStateCannotBeReadIsLeftOut) {
    Bench b;
    b.sys.AllHealthy();
    // -1 fails the query every time, so a retry could not rescue it. The service must then vanish
    // from the answer, not appear as unhealthy with an invented state.
    b.sys.failures[kShow + "ssh.service"] = -1;
    auto h = b.sup.ServiceHealth(b.ctx);
    EXPECT_EQ(names(h), (std::vector<std::string>{"pos", "cups", "teleport", "rustdesk",
                                                  "gnome-session", "pos-frontend"}));
}

TEST(ServiceHealth, TheSessionUnitsCountAsHealthyWhileHeld) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> setUp;
        bool held;
    };
    // The grace is 60 s and its end is exclusive: 59 s is still held, 60 s is not. The same bound
    // applies to a hand-over and to the display manager's start.
    const std::vector<Case> cases = {
        {"nothing holds them", [](Bench&) {}, false},
        {"a calibration runs", [](Bench& b) { b.calibrating = true; }, true},
        {"the agent moved the screen 30 s ago",
         [](Bench& b) {
             // The hand-over takes its time from the bench clock, so it has to be noted before the
             // clock moves on.
             b.sup.NoteSessionHandover(b.ctx);
             b.advance(30 * kSecond);
         },
         true},
        {"the agent moved the screen 60 s ago",
         [](Bench& b) {
             b.sup.NoteSessionHandover(b.ctx);
             b.advance(60 * kSecond);
         },
         false},
        {"the display manager became active 59 s ago",
         [](Bench& b) {
             b.sys.system("gdm.service").enteredAt = stamp(b.now().Add(-59 * kSecond));
         },
         true},
        {"the display manager became active 60 s ago",
         [](Bench& b) {
             b.sys.system("gdm.service").enteredAt = stamp(b.now().Add(-60 * kSecond));
         },
         false},
        // A start time ahead of the clock (a clock step, a zone systemd
        // names but the terminal does not know) holds nothing.
        {"the display manager's start time lies two hours ahead",
         [](Bench& b) { b.sys.system("gdm.service").enteredAt = stamp(b.now().Add(2 * kHour)); },
         false},
        {"the display manager is activating",
         [](Bench& b) {
             // The start time 5 s back lies within the grace, so this fails if the state is not
             // looked at as well. Health is judged while the display manager is activating or
             // unreadable, although the watchdog's repair is held in both cases.
             b.sys.system("gdm.service") = {.active = "activating",
                                            .enteredAt = stamp(b.now().Add(-5 * kSecond))};
         },
         false},
        {"the display manager cannot be asked",
         [](Bench& b) { b.sys.failures[kShow + "gdm.service"] = -1; }, false},
    };
    for (const auto& c : cases) {
        // A fresh bench for each case, as readings and a noted hand-over would otherwise carry
        // over into the next.
        Bench b;
        b.sys.AllHealthy();
        // An hour puts the display manager well past its warm-up, and both session units are down,
        // so only the hold set up by the case can make them healthy.
        b.sys.system("gdm.service").enteredAt = stamp(b.now().Add(-kHour));
        b.sys.user("graphical-session.target") = {.active = "failed", .sub = "failed"};
        b.sys.user("pos-frontend.service") = {.active = "inactive", .sub = "dead"};
        c.setUp(b);
        auto h = b.sup.ServiceHealth(b.ctx);
        ASSERT_EQ(h.size(), 7u) << c.name;
        EXPECT_EQ(find(h, "gnome-session")->Healthy, c.held) << c.name;
        EXPECT_EQ(find(h, "pos-frontend")->Healthy, c.held) << c.name;
        // A hold changes the verdict, not the reported state, and leaves the system units'
        // verdicts alone.
        EXPECT_EQ(find(h, "gnome-session")->State, "failed") << c.name;
        EXPECT_TRUE(find(h, "pos")->Healthy) << c.name;
    }
}

TEST(ServiceHealth, NoTillSessionInLogindIsNotHealthy) {
    // The till user's manager cannot be asked: its units read as not
    // installed, which alone would count as healthy.
    Bench b;
    b.sys.AllHealthy();
    b.sys.system("gdm.service").enteredAt = stamp(b.now().Add(-kHour));
    b.sys.userManagerDown = true;
    // No session is an answer too and is kept like any other, which is why one listing serves both
    // units.
    b.sys.sessions.clear();
    auto h = b.sup.ServiceHealth(b.ctx);
    ASSERT_EQ(h.size(), 7u);
    EXPECT_FALSE(find(h, "gnome-session")->Healthy);
    EXPECT_EQ(find(h, "gnome-session")->State, "inactive");
    EXPECT_FALSE(find(h, "pos-frontend")->Healthy);
    // logind was asked once for both units.
    EXPECT_EQ(b.sys.Count("loginctl list-sessions --no-legend --no-pager"), 1);

    // With the till session there, a front-end that is not installed is
    // healthy as any other unit that is not.
    Bench c;
    c.sys.AllHealthy();
    c.sys.system("gdm.service").enteredAt = stamp(c.now().Add(-kHour));
    // A unit absent from the model is shown as "not-found", so erasing the entry stands for a
    // front-end that is not installed.
    c.sys.userUnits.erase("pos-frontend.service");
    h = c.sup.ServiceHealth(c.ctx);
    EXPECT_TRUE(find(h, "pos-frontend")->Healthy);
    EXPECT_TRUE(find(h, "gnome-session")->Healthy);

    // A logind that cannot be asked says nothing against them.
    Bench d;
    d.sys.AllHealthy();
    d.sys.system("gdm.service").enteredAt = stamp(d.now().Add(-kHour));
    d.sys.userManagerDown = true;
    // A failed query is not the same as an empty list: only logind's own answer that there is no
    // till session makes the units unhealthy.
    d.sys.loginctlBroken = true;
    h = d.sup.ServiceHealth(d.ctx);
    EXPECT_TRUE(find(h, "gnome-session")->Healthy);
}

TEST(ServiceHandover, NotedUnderItsLockAndLogged) {
    Bench b;
    // Before any hand-over the noted time is zero, which lies within no window.
    EXPECT_FALSE(b.sup.sessionUnitsHandedOver());
    b.sup.NoteSessionHandover(b.ctx);
    EXPECT_TRUE(b.sup.sessionUnitsHandedOver());
    EXPECT_EQ(b.log.Count("DEBUG the agent moved the screen; the session units are not judged for "
                          "the next minute grace=1m0s"),
              1)
        << b.log.Text();
    b.advance(59 * kSecond);
    EXPECT_TRUE(b.sup.sessionUnitsHandedOver());
    b.advance(kSecond);
    EXPECT_FALSE(b.sup.sessionUnitsHandedOver());
    // A hand-over noted ahead of a clock that was then stepped back holds
    // nothing.
    b.sup.NoteSessionHandover(b.ctx);
    // The noted time is now an hour ahead of the clock. Without the check for future times the
    // negative age would count as less than a minute and hold the units until the clock caught up.
    b.advance(-kHour);
    EXPECT_FALSE(b.sup.sessionUnitsHandedOver());
}

TEST(RestartService, EachKeyThroughItsOwnCommand) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pos", "systemctl restart kestova-pos.service"},
        {"cups", "systemctl restart cups.service"},
        {"teleport", "systemctl restart teleport.service"},
        {"rustdesk", "systemctl restart kestova-rustdesk.service"},
        {"ssh", "systemctl restart ssh.service"},
        {"gnome-session", "loginctl terminate-user pos"},
        {"pos-frontend", "systemctl --user -M pos@ restart pos-frontend.service"},
    };
    for (const auto& [key, line] : cases) {
        Bench b;
        EXPECT_FALSE(b.sup.RestartService(b.ctx, key)) << key;
        // The whole list is compared, so a restart may run no status query or second command. The
        // till session is restarted by ending the user's sessions, not through its target unit.
        EXPECT_EQ(b.sys.Lines(), std::vector<std::string>{line}) << key;
    }
    Bench b;
    b.sup.RestartService(b.ctx, "gnome-session");
    b.sup.RestartService(b.ctx, "pos-frontend");
    b.sup.RestartService(b.ctx, "cups");
    EXPECT_EQ(b.log.Count("INFO restarting the till session user=pos"), 1) << b.log.Text();
    EXPECT_EQ(b.log.Count("INFO restarting a user unit unit=pos-frontend.service user=pos"), 1);
    EXPECT_EQ(b.log.Count("INFO restarting a system unit unit=cups.service"), 1);
}

TEST(RestartService, AnUnknownKeyRunsNothingAndAFailureIsAnswered) {
    Bench b;
    // Keys are matched exactly: neither another case nor the unit's own name is accepted, and
    // nothing runs for them.
    for (std::string key : {"", "nginx", "POS", "kestova-pos.service"})
        EXPECT_TRUE(Is(b.sup.RestartService(b.ctx, key), error::kInvalidData)) << key;
    EXPECT_TRUE(Is(b.sup.unitStatus(b.ctx, "nginx").error(), error::kInvalidData));
    EXPECT_TRUE(b.sys.Lines().empty());

    // Fails once. The error must carry the command, the exit status and the tool's output without
    // its final newline.
    b.sys.failures["systemctl restart ssh.service"] = 1;
    Error err = b.sup.RestartService(b.ctx, "ssh");
    EXPECT_EQ(err.Text(), "systemctl restart ssh.service: exit status 1: Job failed.");
}

TEST(PowerRequests, AnsweredAtOnceAndCarriedOutAfterTheGrace) {
    struct Case {
        std::function<Error(Supervision&, const Context&)> request;
        const char* warn;
        const char* line;
        const char* failed;
    };
    const std::vector<Case> cases = {
        {[](Supervision& s, const Context& c) { return s.Reboot(c); },
         "WARN rebooting on request grace=5s", "systemctl reboot", "ERROR reboot failed error="},
        {[](Supervision& s, const Context& c) { return s.Shutdown(c); },
         "WARN shutting down on request grace=5s", "systemctl poweroff",
         "ERROR shutdown failed error="},
    };
    for (const auto& c : cases) {
        Bench b;
        // The caller's context ends with its request; the action does not.
        auto [req, cancel] = WithCancel(b.ctx);
        EXPECT_FALSE(c.request(b.sup, req));
        // Cancelled before the task is joined: an action that used the request's context instead
        // of a fresh one could be lost here.
        cancel();
        // Checked before the join, so the warning has to be written by the request itself and not
        // by its task.
        EXPECT_EQ(b.log.Count(c.warn), 1) << b.log.Text();
        b.sup.Join();
        // A single sleep of 5 s is the whole grace; the fake sleep returns at once, so the test
        // does not wait for it.
        EXPECT_EQ(b.slept(), std::vector<Duration>{5 * kSecond});
        EXPECT_EQ(b.sys.Lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(b.log.Count(c.failed), 0);

        // A failure is only logged: the request was answered long before.
        Bench f;
        f.sys.failures[c.line] = 1;
        EXPECT_FALSE(c.request(f.sup, f.ctx));
        f.sup.Join();
        EXPECT_EQ(f.log.Count(c.failed), 1) << f.log.Text();
    }
}

TEST(PowerRequests, AStopWithinTheGraceDropsTheActionWithAWarning) {
    Bench b;
    // Keeps both tasks inside their grace until the runtime stops. With the usual fake sleep they
    // could run their commands before the stop.
    b.sleepsWaitForStop = true;
    EXPECT_FALSE(b.sup.Reboot(b.ctx));
    EXPECT_FALSE(b.sup.Shutdown(b.ctx));
    // The runtime stops first, which ends the waiting sleeps, and Stop then logs what is still
    // pending. A Join ahead of this would wait forever.
    b.runtime.Stop();
    b.sup.Stop();
    // The lines are there as Stop returns, before any join.
    EXPECT_EQ(b.log.Count("WARN the agent stopped within the grace; the requested action is "
                          "dropped action=reboot"),
              1)
        << b.log.Text();
    EXPECT_EQ(b.log.Count("action=power-off"), 1);
    b.sup.Join();
    EXPECT_TRUE(b.sys.Lines().empty());
    // One line for each of the two requests: a task that wakes after the stop must not log its
    // drop again.
    EXPECT_EQ(b.log.Count("the requested action is dropped"), 2);

    // Once stopping, a new request is dropped the same way.
    EXPECT_FALSE(b.sup.Reboot(b.ctx));
    b.sup.Join();
    EXPECT_TRUE(b.sys.Lines().empty());
    // One line from the first reboot and one from the late one, which was still answered with
    // success.
    EXPECT_EQ(b.log.Count("the requested action is dropped action=reboot"), 2);
}

}  // namespace
}  // namespace Logic
