/*
 * Drives CompleteEnrollment from end to end against a fixture with a settable clock, a state store
 * and scripted systemctl answers. The hand-over steps and the systemctl lines other than "show"
 * land in one list, f.handed, so a single comparison checks both which steps ran and their order.
 * Waiting shows up as movement of f.now, which lets the tests assert exact durations. In each test
 * the fixture comes first and the systemctl handler is installed before completion runs, because
 * the kiosk's reported state decides how long completion waits.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent/Logic/Enrollment/EnrollmentTest.h"

namespace Logic {
namespace {

using TestSupport::FakeRunner;

// Has to equal the unit CompleteEnrollment stops: the handler answers "show" with a status for
// this name alone, and the expected stop lines are built from it.
const std::string kKiosk = "kestova-enrollment.service";

// Renders a time in the form systemctl prints for ActiveEnterTimestamp, with weekday 0 as Sunday.
// Fractions of a second are dropped, so an active time computed from the result can come out up to
// a second longer than the real one.
std::string systemdTime(Time t) {
    Civil c = t.UTC();
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %04d-%02d-%02d %02d:%02d:%02d UTC", days[c.weekday], c.year,
                  c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

// The kiosk unit as "show" answers for it (status from the fixture's clock),
// every other systemctl line noted in the fixture's hand-over list and
// answered with `others`.
void kiosk(Fixture& f, std::function<std::optional<Exec::Output>()> status,
           Exec::Output others = FakeRunner::Exited(0)) {
    // The handler keeps a reference to the fixture and runs during completion. A `status` that
    // yields nothing becomes exit code 1, which makes the kiosk's state unreadable, and `others`
    // answers the stop and the reboot alike.
    f.tools.Handle([&f, status, others](const Exec::Command& c) -> std::optional<Exec::Output> {
        if (c.argv.size() > 1 && c.argv[1] == "show") {
            if (c.argv.back() != kKiosk) return FakeRunner::Exited(0, "LoadState=not-found\n");
            if (auto o = status()) return *o;
            return FakeRunner::Exited(1, "Failed to connect to bus\n");
        }
        f.handed.push_back(FakeRunner::Line(c.argv));
        return others;
    });
}

// Active since `ago` before the fixture's clock at each read.
std::function<std::optional<Exec::Output>()> activeFor(Fixture& f, Duration ago, Time* since) {
    // With `since` set, the start time is fixed and the kiosk ages as the clock moves. With null
    // or a zero time it is worked out again at each read, so the kiosk looks freshly restarted
    // every time. The pointer is read on each call, so its target must outlive the handler.
    return [&f, ago, since]() -> std::optional<Exec::Output> {
        Time enter = since && !since->IsZero() ? *since : f.now.Add(-ago);
        return FakeRunner::Exited(0, "LoadState=loaded\nActiveState=active\nActiveEnterTimestamp=" +
                                         systemdTime(enter) + "\n");
    };
}

// The temporary stream closes at the end of the statement, so the file is on disk before the test
// goes on.
void needReboot(Fixture& f) { std::ofstream(f.dir.Join("reboot-required")) << "*** reboot\n"; }

TEST(CompleteEnrollment, AFirstCompletionHandsThePanelToTheTillInOrder) {
    Fixture f;
    TestSupport::LogCapture logs;
    Time kioskUp = f.now.Add(-2 * kSecond);
    kiosk(f, activeFor(f, 0 * kSecond, &kioskUp));
    // The step is recorded once the marker is down and before the timeline
    // tells anyone.
    bool enrolledAtStep = false;
    std::vector<std::string> timelineAtStep;
    // Runs in the middle of CompleteEnrollment and captures what is visible at that moment. The
    // timeline copy starts out empty anyway, so it is the enrolled flag turning true that proves
    // the hook ran.
    f.onMarkerStep = [&] {
        enrolledAtStep = *f.store->IsEnrolled(f.ctx);
        timelineAtStep = f.states();
    };
    Time started = f.now;

    ASSERT_FALSE(f.enrollment->CompleteEnrollment(f.ctx));
    EXPECT_TRUE(enrolledAtStep);
    EXPECT_TRUE(timelineAtStep.empty());
    EXPECT_EQ(f.states(), std::vector<std::string>{"1:enrolled"});
    EXPECT_EQ(f.handed,
              (std::vector<std::string>{"marker step", "heartbeat", "systemctl stop " + kKiosk,
                                        "kiosk sessions", "display manager", "handover"}));
    auto id = f.store->GetIdentity(f.ctx).value;
    EXPECT_TRUE(id.Enrolled);
    // The time is stamped before the first wait, so it equals the clock at the start and not the 4
    // s later at which completion ends.
    EXPECT_EQ(id.EnrolledAt, started);

    // Active 2 s: six waits of 500 ms, then the 1 s before the display manager.
    EXPECT_EQ(logs.Count("waiting for the enrollment kiosk's session before stopping it"), 6)
        << logs.Text();
    EXPECT_EQ(logs.Count("active_for=4.5s"), 1) << logs.Text();
    EXPECT_EQ(f.now.Sub(started), 4 * kSecond);
    EXPECT_EQ(logs.Count("no enrolment page is polling, not holding the panel"), 1);
    EXPECT_EQ(logs.Count("enrolment already complete"), 0);
    EXPECT_EQ(logs.Count("INFO enrolment complete marker=/var/lib/kestova-agent/enrolled "
                         "display_manager=gdm.service"),
              1)
        << logs.Text();
}

// Each case makes the settle loop return on its first read, before any sleep. The 1 s that still
// passes is the pause before the display manager. The activating case carries a start time, so the
// state alone must end the wait.
TEST(CompleteEnrollment, AKioskThatIsNotRunningIsNotWaitedFor) {
    struct Case {
        const char* name;
        std::optional<std::string> show;  // none: the read fails
    };
    for (const auto& c : std::vector<Case>{
             {"inactive", "LoadState=loaded\nActiveState=inactive\nActiveEnterTimestamp=\n"},
             {"not loaded", "LoadState=not-found\nActiveState=inactive\n"},
             {"unreadable", std::nullopt},
             {"active since an unknown time",
              "LoadState=loaded\nActiveState=active\nActiveEnterTimestamp=\n"},
             {"activating",
              "LoadState=loaded\nActiveState=activating\nActiveEnterTimestamp=Sat 2025-12-06 "
              "05:46:39 UTC\n"},
         }) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TestSupport::LogCapture logs;
        kiosk(f, [&]() -> std::optional<Exec::Output> {
            if (!c.show) return std::nullopt;
            return FakeRunner::Exited(0, *c.show);
        });
        Time started = f.now;
        ASSERT_FALSE(f.enrollment->CompleteEnrollment(f.ctx));
        EXPECT_EQ(logs.Count("waiting for the enrollment kiosk"), 0);
        EXPECT_EQ(f.now.Sub(started), 1 * kSecond);
        EXPECT_EQ(f.handed.back(), "handover");
    }
}

// The limit is checked with a strict "after": at exactly 20 s the loop sleeps once more and gives
// up at 20.5 s. The 1 s pause then brings the total to 21.5 s, inside the bounds below.
TEST(CompleteEnrollment, AKioskThatNeverSettlesIsStoppedAfterTwentySeconds) {
    Fixture f;
    TestSupport::LogCapture logs;
    // Restarted again and again: never active for more than 1 s.
    kiosk(f, activeFor(f, 1 * kSecond, nullptr));
    Time started = f.now;
    ASSERT_FALSE(f.enrollment->CompleteEnrollment(f.ctx));
    EXPECT_EQ(logs.Count("WARN the enrollment kiosk never settled, stopping it anyway unit=" +
                         kKiosk + " active_for="),
              1)
        << logs.Text();
    Duration took = f.now.Sub(started);
    EXPECT_GT(took, 20 * kSecond);
    EXPECT_LE(took, 22 * kSecond);
    EXPECT_EQ(f.handed.back(), "handover");
}

TEST(CompleteEnrollment, ARepeatedCompletionSkipsTheHoldAndTheRebootAndKeepsTheEnrolmentTime) {
    Fixture f;
    kiosk(f, [] { return std::nullopt; });
    ASSERT_FALSE(f.enrollment->CompleteEnrollment(f.ctx));
    Time first = f.store->GetIdentity(f.ctx).value.EnrolledAt;
    ASSERT_FALSE(first.IsZero());
    f.handed.clear();
    // Moving the clock an hour on makes an overwritten enrolment time differ from the first one.
    // The reboot file is created only now, since the first completion would otherwise have
    // rebooted.
    f.now = f.now.Add(kHour);
    needReboot(f);

    // Capturing starts after the first completion, so the counts below cover the repeated one
    // only.
    TestSupport::LogCapture logs;
    ASSERT_FALSE(f.enrollment->CompleteEnrollment(f.ctx));
    EXPECT_EQ(f.store->GetIdentity(f.ctx).value.EnrolledAt, first);
    EXPECT_EQ(logs.Count("INFO enrolment already complete, re-asserting the display handover"), 1);
    EXPECT_EQ(logs.Count("not holding the panel"), 0);
    EXPECT_EQ(f.handed,
              (std::vector<std::string>{"marker step", "heartbeat", "systemctl stop " + kKiosk,
                                        "kiosk sessions", "display manager", "handover"}));
    // The timeline does not repeat its last state.
    EXPECT_EQ(f.states(), std::vector<std::string>{"1:enrolled"});
}

TEST(CompleteEnrollment, AFirstCompletionThatNeedsARebootRebootsInsteadOfTheDisplayManager) {
    Fixture f;
    TestSupport::LogCapture logs;
    needReboot(f);
    kiosk(f, [] { return std::nullopt; });
    ASSERT_FALSE(f.enrollment->CompleteEnrollment(f.ctx));
    EXPECT_EQ(f.handed,
              (std::vector<std::string>{"marker step", "heartbeat", "systemctl stop " + kKiosk,
                                        "kiosk sessions", "systemctl reboot"}));
    EXPECT_EQ(logs.Count("INFO reboot required after provisioning, rebooting instead of starting "
                         "the display manager"),
              1);
    // The reboot path returns before the final log line and before the display manager. The marker
    // was written earlier, so the device already counts as enrolled when it goes down.
    EXPECT_EQ(logs.Count("enrolment complete"), 0);
    EXPECT_TRUE(*f.store->IsEnrolled(f.ctx));
}

// The kiosk is gone by then: a failed reboot must not leave the panel blank.
TEST(CompleteEnrollment, AFailedRebootStartsTheDisplayManager) {
    Fixture f;
    TestSupport::LogCapture logs;
    needReboot(f);
    // Exit code 1 fails the stop as well as the reboot. The failed stop is only warned about and
    // the sequence carries on, so both lines still appear in the list.
    kiosk(
        f, [] { return std::nullopt; }, FakeRunner::Exited(1, "Failed to connect to bus\n"));
    ASSERT_FALSE(f.enrollment->CompleteEnrollment(f.ctx));
    EXPECT_EQ(f.handed, (std::vector<std::string>{
                            "marker step", "heartbeat", "systemctl stop " + kKiosk,
                            "kiosk sessions", "systemctl reboot", "display manager", "handover"}));
    EXPECT_EQ(logs.Count("WARN stopping the enrollment kiosk unit=" + kKiosk), 1) << logs.Text();
    EXPECT_EQ(
        logs.Count("ERROR the reboot after provisioning failed, starting the display manager"), 1)
        << logs.Text();
    EXPECT_EQ(logs.Count("INFO enrolment complete"), 1);
}

// The error has to come back before the first hand-over step. An empty list shows that the
// heartbeat was not woken and the kiosk was not stopped, so the panel keeps what it was showing.
TEST(CompleteEnrollment, AMarkerThatCannotBeWrittenEndsTheCompletion) {
    Fixture f;
    kiosk(f, [] { return std::nullopt; });
    // The state directory turned into a file: nothing can be written there.
    std::filesystem::remove_all(f.dir.Join("state"));
    // The directory must be removed first, because a file cannot be opened for writing under the
    // name of an existing directory.
    std::ofstream(f.dir.Join("state")) << "x";
    EXPECT_TRUE(f.enrollment->CompleteEnrollment(f.ctx));
    EXPECT_TRUE(f.handed.empty());
}

}  // namespace
}  // namespace Logic
