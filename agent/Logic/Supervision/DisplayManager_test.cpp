/*
 * Drives Supervision's hand-over of the screen through Bench, whose system answers the command
 * lines from set-up state and records them. Each test sets the unit, the sessions and the failing
 * commands, calls one method, and then compares commands, pauses, log lines and events. Pauses
 * move the bench's clock, so the counts of looks and starts follow from the limits by arithmetic.
 * StartDisplayManager leaves a task behind, so tests that use it must call Join before they check
 * the confirmation's results.
 */
#include <gtest/gtest.h>

#include "agent/Logic/Supervision/Supervision.h"
#include "agent/Logic/Supervision/SupervisionTest.h"

namespace Logic {
namespace {

using namespace SupervisionTest;

// Compared as whole strings with the recorded commands, so a change in the order of the properties
// asked for breaks the tests that use it.
const std::string kShowGdm =
    "systemctl show -p LoadState -p ActiveState -p SubState -p NRestarts -p ActiveEnterTimestamp "
    "gdm.service";
const std::string kStartGdm = "systemctl start gdm.service";
const std::string kResetGdm = "systemctl reset-failed gdm.service";
const std::string kTerminateTill = "loginctl terminate-user pos";
const std::string kListSessions = "loginctl list-sessions --no-legend --no-pager";

// The display manager is down; the till session will come once it starts.
void loggedOut(Bench& b) {
    // With the unit inactive and no session listed, the stale-session check finds nothing to
    // terminate and goes straight on to the start.
    b.sys.system("gdm.service") = {.active = "inactive", .sub = "dead"};
    b.sys.sessions.clear();
}

TEST(DisplayManager, SixFailedStartsWithTheirWaitsThenTheErrorAndTheNoSessionEvent) {
    Bench b;
    loggedOut(b);
    // A count of -1 makes the command fail each time, while a positive count fails that many calls
    // and then lets it succeed.
    b.sys.failures[kStartGdm] = -1;
    EXPECT_FALSE(b.sup.StartDisplayManager(b.ctx));
    EXPECT_EQ(b.sys.Count(kStartGdm), 6);
    EXPECT_EQ(b.sys.Count(kResetGdm), 6);
    // The background confirmation may already have added its own one-second pauses. They come
    // after the retries' waits, since the task starts only once the retries are over, so cutting
    // the list to five leaves just the waits under test.
    std::vector<Duration> waits = b.slept();
    waits.resize(5);
    EXPECT_EQ(waits, (std::vector<Duration>{1 * kSecond, 2 * kSecond, 5 * kSecond, 15 * kSecond,
                                            45 * kSecond}));
    for (int n = 1; n <= 6; n++)
        EXPECT_EQ(b.log.Count("WARN starting the display manager failed unit=gdm.service attempt=" +
                              std::to_string(n) + " of=6 error="),
                  1)
            << b.log.Text();
    EXPECT_EQ(b.log.Count("ERROR the display manager did not start; the terminal has no session on "
                          "its screen unit=gdm.service attempts=6"),
              1);

    // The confirmation still runs, and after 60 s reports that no till
    // session came.
    b.sup.Join();
    EXPECT_EQ(b.log.Count("ERROR no till session reached the panel after the screen was handed "
                          "over; the terminal may be showing a login screen reason=\"display "
                          "manager start\" user=pos waited=1m0s unit=gdm.service"),
              1)
        << b.log.Text();
    auto sent = b.events.sent();
    // Exactly one event: the failed start itself sends none, only the confirmation that found no
    // session does.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "service_failed");
    EXPECT_EQ(sent[0].payload.name(), "gdm.service");
    EXPECT_EQ(sent[0].payload.state(), "no-session");
    EXPECT_FALSE(sent[0].payload.healthy());
    EXPECT_EQ(sent[0].payload.n_restarts(), 0);
}

TEST(DisplayManager, AStartAfterFailuresAndATillSessionThatComesEndTheWait) {
    Bench b;
    loggedOut(b);
    // Two failures, then success, which makes three starts in all.
    b.sys.failures[kStartGdm] = 2;
    // The session is there from the fourth look on, first not yet active.
    int looks = 0;
    b.sys.onCommand = [&](const std::string& line) {
        if (line != kListSessions) return;
        looks++;
        std::lock_guard l(b.sys.mu);
        // The first listing belongs to the stale-session check before the start, and the
        // confirmation makes the later ones. It thus meets no session, then an inactive one at the
        // third listing, and ends at the fifth, where the session is active.
        if (looks == 3) b.sys.sessions = {Session{.id = "7", .vt = 1, .active = false}};
        if (looks == 5) b.sys.sessions[0].active = true;
    };
    EXPECT_TRUE(b.sup.StartDisplayManager(b.ctx));
    EXPECT_EQ(b.sys.Count(kStartGdm), 3);
    b.sup.Join();
    EXPECT_EQ(b.log.Count("INFO the till's session is on the panel reason=\"display manager "
                          "start\" session=7 seat=seat0 vt=1 type=wayland"),
              1)
        << b.log.Text();
    EXPECT_TRUE(b.events.sent().empty());
}

TEST(DisplayManager, ATillSessionThatIsNotActiveDoesNotEndTheWait) {
    Bench b;
    // The display manager is not involved here: waitForTillSession looks at the sessions only.
    b.sys.sessions = {Session{.id = "4", .active = false}};
    auto [found, s] = b.sup.waitForTillSession(b.ctx, 10 * kSecond);
    EXPECT_FALSE(found);
    // The last session read comes back with the answer.
    EXPECT_EQ(s.ID, "4");
    // The first look is immediate, then one a second until the limit.
    EXPECT_EQ(b.sys.Count(kListSessions), 12);
    for (Duration d : b.slept()) EXPECT_EQ(d, kSecond);

    // Without any session, and with loginctl failing, the wait goes on
    // quietly or with a DEBUG line.
    Bench c;
    c.sys.loginctlBroken = true;
    EXPECT_FALSE(c.sup.waitForTillSession(c.ctx, 2 * kSecond).first);
    // A limit of 2 s gives looks at 0, 1, 2 and 3 s, and each failed one writes its line.
    EXPECT_EQ(c.log.Count("DEBUG reading the till's session failed"), 4) << c.log.Text();
    Bench d;
    EXPECT_FALSE(d.sup.waitForTillSession(d.ctx, 2 * kSecond).first);
    // Having no matching session is an expected answer during the wait and must not be logged as a
    // failed reading.
    EXPECT_EQ(d.log.Count("reading the till's session failed"), 0);
}

TEST(DisplayManager, AnActiveDisplayManagerEndsNoSessionBeforeTheStart) {
    Bench b;
    b.sys.AllHealthy();
    EXPECT_TRUE(b.sup.startDisplayManagerUnit(b.ctx));
    // The full list proves two things: no session is even listed while the unit is active, and the
    // failure state is reset before the start.
    EXPECT_EQ(b.sys.Lines(), (std::vector<std::string>{kShowGdm, kResetGdm, kStartGdm}));
}

TEST(DisplayManager, AStaleTillSessionIsTerminatedAndAwaited) {
    Bench b;
    b.sys.AllHealthy();
    b.sys.system("gdm.service") = {.active = "inactive", .sub = "dead"};
    // The session is gone on the third look after the termination.
    int looks = 0;
    b.sys.onCommand = [&](const std::string& line) {
        // Starts the count again, so that the look which found the stale session before the
        // termination is left out.
        if (line == kTerminateTill) looks = 0;
        if (line != kListSessions) return;
        if (++looks == 3) {
            std::lock_guard l(b.sys.mu);
            b.sys.sessions.clear();
        }
    };
    EXPECT_TRUE(b.sup.startDisplayManagerUnit(b.ctx));
    EXPECT_EQ(b.log.Count("WARN a till session outlived the display manager; terminating it so the "
                          "autologin can register user=pos session=3 vt=2"),
              1)
        << b.log.Text();
    EXPECT_EQ(b.sys.Count(kTerminateTill), 1);
    // Looks one and two still find the session and each is followed by a pause. The third finds it
    // gone and returns at once.
    EXPECT_EQ(b.slept(), std::vector<Duration>(2, 200 * kMillisecond));
    auto lines = b.sys.Lines();
    ASSERT_GE(lines.size(), 2u);
    // The start must be the last command, after the look that found the session gone. An earlier
    // start would meet the old session.
    EXPECT_EQ(lines[lines.size() - 1], kStartGdm);
}

TEST(DisplayManager, AStaleTillSessionThatStaysIsGivenTenSeconds) {
    Bench b;
    b.sys.AllHealthy();
    // A failed unit counts as down just like an inactive one.
    b.sys.system("gdm.service") = {.active = "failed", .sub = "failed"};
    EXPECT_TRUE(b.sup.startDisplayManagerUnit(b.ctx));
    // 10 s divided by 200 ms gives 50 pauses. The look after the last of them still finds the
    // session and the limit reached.
    EXPECT_EQ(b.slept(), std::vector<Duration>(50, 200 * kMillisecond));
    EXPECT_EQ(b.log.Count("WARN the stale till session did not go; starting the display manager "
                          "anyway waited=10s"),
              1)
        << b.log.Text();
    EXPECT_EQ(b.sys.Count(kStartGdm), 1);

    // A termination that fails goes straight on to the start.
    Bench c;
    c.sys.AllHealthy();
    c.sys.system("gdm.service") = {.active = "inactive"};
    c.sys.failures[kTerminateTill] = 1;
    EXPECT_TRUE(c.sup.startDisplayManagerUnit(c.ctx));
    // No pause at all: after a failed termination there is nothing to wait for.
    EXPECT_TRUE(c.slept().empty());
    EXPECT_EQ(c.log.Count("WARN terminating the stale till session failed; starting the display "
                          "manager anyway"),
              1)
        << c.log.Text();
}

TEST(DisplayManager, AStopEndsTheRetriesAtOnce) {
    Bench b;
    loggedOut(b);
    b.sys.failures[kStartGdm] = -1;
    // The stop comes during the first wait, so the sleep reports it and the loop leaves after a
    // single start.
    b.onSleep = [&](Duration) { b.runtime.Stop(); };
    EXPECT_FALSE(b.sup.startDisplayManagerUnit(b.ctx));
    EXPECT_EQ(b.sys.Count(kStartGdm), 1);
    // The error is kept for attempts that ran out. A stop returns before that line is reached.
    EXPECT_EQ(b.log.Count("did not start"), 0);
    // A confirmation cut short by the stop reports nothing.
    EXPECT_FALSE(b.sup.confirmTillSession(b.ctx, "display manager start", 60 * kSecond));
    EXPECT_TRUE(b.events.sent().empty());
    EXPECT_EQ(b.log.Count("no till session reached the panel"), 0);
}

TEST(RestoreTillScreen, TheSavedSessionComesBackToTheForeground) {
    Bench b;
    b.sys.AllHealthy();
    // The session exists but is in the background, and only the activation command below brings it
    // to the front.
    b.sys.sessions = {Session{.id = "5", .vt = 2, .active = false}};
    b.sys.onCommand = [&](const std::string& line) {
        if (line != "loginctl activate 5") return;
        std::lock_guard l(b.sys.mu);
        b.sys.sessions[0].active = true;
    };
    // An hour is far beyond the limits of the single steps, so the deadline plays no part here.
    EXPECT_TRUE(b.sup.RestoreTillScreen(b.ctx, {.ID = "5", .VTNr = 2}, b.now().Add(kHour)));
    EXPECT_EQ(b.log.Count("INFO the till's session is back on the panel session=5 vt=2"), 1)
        << b.log.Text();
    EXPECT_EQ(b.sys.Count(kStartGdm), 0);
}

TEST(RestoreTillScreen, FallsBackToADisplayManagerStart) {
    // The set-up runs after the common state is in place and can override it. A null warn means
    // that no particular warning is checked, as with an empty saved session, where activation is
    // skipped.
    struct Case {
        const char* name;
        Systemd::SessionInfo saved;
        std::function<void(Bench&)> setUp;
        const char* warn;
    };
    const std::vector<Case> cases = {
        {"no saved session", {}, [](Bench&) {}, nullptr},
        {"activating fails",
         {.ID = "5"},
         [](Bench& b) { b.sys.failures["loginctl activate 5"] = 1; },
         "WARN activating the till's session failed, falling back to a display-manager start "
         "session=5 error="},
        {"the session does not come back",
         {.ID = "5"},
         [](Bench&) {},
         "WARN the till's session did not come back to the foreground, falling back to a "
         "display-manager start session=5 waited=10s"},
    };
    for (const auto& c : cases) {
        Bench b;
        b.sys.AllHealthy();
        b.sys.sessions = {Session{.id = "5", .active = false}};
        c.setUp(b);
        // The display manager's start brings the till session up.
        b.sys.onCommand = [&](const std::string& line) {
            if (line != kStartGdm) return;
            std::lock_guard l(b.sys.mu);
            // The new session has another ID than the saved one: the confirmation accepts
            // whichever till session is active, not just session 5.
            b.sys.sessions = {Session{.id = "9", .vt = 1}};
        };
        EXPECT_TRUE(b.sup.RestoreTillScreen(b.ctx, c.saved, b.now().Add(kHour))) << c.name;
        if (c.warn) {
            EXPECT_EQ(b.log.Count(c.warn), 1) << c.name << "\n" << b.log.Text();
        }
        // One start is enough, and since the unit is active, the stale-session check leaves
        // session 5 alone.
        EXPECT_EQ(b.sys.Count(kStartGdm), 1) << c.name;
        EXPECT_EQ(b.log.Count("INFO the till's session is on the panel reason=\"calibration "
                              "restore\" session=9"),
                  1)
            << c.name << "\n"
            << b.log.Text();
    }
    // Without a till session after the start, the restore answers false
    // after 60 s with the event.
    Bench b;
    b.sys.AllHealthy();
    b.sys.sessions.clear();
    // Here the step's own limit of 60 s ends the wait, as the deadline is an hour away.
    EXPECT_FALSE(b.sup.RestoreTillScreen(b.ctx, {}, b.now().Add(kHour)));
    EXPECT_EQ(b.events.sent().size(), 1u);
    EXPECT_EQ(b.log.Count("reason=\"calibration restore\" user=pos waited=1m0s"), 1)
        << b.log.Text();
}

// The calibration's finish hands the restore what is left of its minute:
// the session wait, the start's retries and the confirmation all end by then
// (unbounded they take 10 s + 68 s + 60 s).
TEST(RestoreTillScreen, EndsByTheCallersDeadline) {
    Bench b;
    b.sys.AllHealthy();
    b.sys.sessions = {Session{.id = "5", .active = false}};
    b.sys.failures[kStartGdm] = -1;
    const Time start = b.now();
    // The session wait takes 11 s, the five starts reach to 34 s, and the confirmation gets the
    // remaining 26 s, which ends the call at 60 s.
    EXPECT_FALSE(b.sup.RestoreTillScreen(b.ctx, {.ID = "5"}, start.Add(60 * kSecond)));
    EXPECT_LE(b.now().Sub(start), 60 * kSecond);
    // The line prints the limit that was given, 10 s, although the wait lasted until the look at
    // 11 s.
    EXPECT_EQ(b.log.Count("WARN the till's session did not come back to the foreground, falling "
                          "back to a display-manager start session=5 waited=10s"),
              1)
        << b.log.Text();
    // Starts at 11, 12, 14, 19 and 34 s; the next would come at 79 s.
    EXPECT_EQ(b.sys.Count(kStartGdm), 5);
    EXPECT_EQ(b.log.Count("ERROR the display manager did not start; the terminal has no session "
                          "on its screen unit=gdm.service attempts=5"),
              1)
        << b.log.Text();
    // The confirmation's usual 60 s are cut to 60 - 34 = 26 s.
    EXPECT_EQ(b.log.Count("reason=\"calibration restore\" user=pos waited=26s"), 1) << b.log.Text();
    EXPECT_EQ(b.events.sent().size(), 1u);

    // A deadline already passed: one look for the session, no wait.
    Bench late;
    late.sys.AllHealthy();
    late.sys.sessions.clear();
    const Time at = late.now();
    // The deadline is the present moment. The first start is still made, as the limit only holds
    // back retries, and the clock must not move.
    EXPECT_FALSE(late.sup.RestoreTillScreen(late.ctx, {}, at));
    EXPECT_EQ(late.now(), at);
    EXPECT_EQ(late.sys.Count(kStartGdm), 1);
}

TEST(KioskSession, EveryKioskSessionIsEnded) {
    Bench b;
    b.sup.ClearKioskSession(b.ctx);
    // The termination is sent without first asking whether the kiosk user has a session.
    EXPECT_EQ(b.sys.Lines(), std::vector<std::string>{"loginctl terminate-user kestova-kiosk"});
    b.sys.failures["loginctl terminate-user kestova-kiosk"] = 1;
    // The second call fails, which is treated as the ordinary case of no session and logged at
    // DEBUG only.
    b.sup.ClearKioskSession(b.ctx);
    EXPECT_EQ(b.log.Count("DEBUG the kiosk user had no session to close user=kestova-kiosk error="),
              1)
        << b.log.Text();
}

TEST(DisplayManager, AnUndeliveredNoSessionEventIsLogged) {
    Bench b;
    // Makes the delivery fail, so the reason and the error have to turn up in the log instead.
    b.events.fail = Error::New("deadline exceeded");
    b.sup.reportNoTillSession(b.ctx, "display manager start");
    EXPECT_EQ(b.log.Count("DEBUG the no-session event was not delivered, the heartbeat will carry "
                          "the session state reason=\"display manager start\" error=\"deadline "
                          "exceeded\""),
              1)
        << b.log.Text();
}

}  // namespace
}  // namespace Logic
