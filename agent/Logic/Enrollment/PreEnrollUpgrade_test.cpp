/*
 * Runs the pre-enrolment upgrade gate through AdvanceEnrollment against a fake unit, a fake server
 * and progress files in the fixture's directory. The table test seeds a record, a unit state and
 * progress files for each case and checks what a single pass makes of them. The other tests take
 * one fixture through several steps and read the log, the stored record and the view in between.
 * The gate's clock is f.now, which the tests move by hand, so the grace, the cap and the budget
 * are met to the second. Starting a run calls ClearUpgradeProgress, so progress meant for a run is
 * written after the pass that starts it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Enrollment/EnrollmentTest.h"
#include "base/Fsync.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

using Record = DataStructures::PreEnrollUpgradeRecord;
using State = FakeUnit::State;

// ASSERT_FALSE needs a void function and, on a failure, leaves just this helper: the calling test
// is marked failed but goes on.
void write(const std::string& path, const std::string& text) {
    ASSERT_FALSE(File::WriteAtomic(path, text, {.mode = 0644})) << path;
}

// Progress files as the unit's script leaves them.
void progress(Fixture& f, const std::string& phase, const std::string& reason,
              const std::string& status = "") {
    // An empty argument writes nothing and removes nothing, so a file left by an earlier call
    // keeps its text.
    std::string path = f.dir.Join("pre.status");
    if (!status.empty()) write(path, status);
    // The newline is part of the file but not of the value: the tests expect a bare "index" back
    // in the record.
    if (!phase.empty()) write(path + ".phase", phase + "\n");
    if (!reason.empty()) write(path + ".reason", reason + "\n");
}

// Each case is one pass. The limits are tried on both sides: 599 s is watched and 600 s stopped,
// 29 s without a phase waits and 30 s is a timeout, and run 2 gives up once the first start is 900
// s back.
TEST(PreEnrollUpgradeGate, TheLadderOverSeededRecordsAndUnitStates) {
    const Time t0 = Time::FromUnix(1765000000);
    // Ages are seconds before t0. Without firstAgo the run counts as the first one, so both start
    // times are the same; run(1, 650, 950) is a run 650 s old, past the 600 s cap, whose first
    // start lies 950 s back, past the 900 s budget.
    auto run = [&](int64_t attempts, int64_t startedAgo, int64_t firstAgo = -1) {
        return Record{.Attempts = attempts,
                      .FirstStartedAt = t0.Add(-(firstAgo < 0 ? startedAgo : firstAgo) * kSecond),
                      .StartedAt = t0.Add(-startedAgo * kSecond)};
    };
    // The record as it must read back from the store after the pass, not the seeded one.
    struct Want {
        int64_t attempts;
        bool failed;
        std::string reason;
        bool finished;
    };
    struct Case {
        const char* what;
        // Whether the done marker is set before the pass.
        bool marker;
        std::optional<Record> rec;  // none: a damaged record file
        // Given to the fixture as the upgrade setting; false must open the gate without touching
        // the unit.
        bool setting;
        State unit;
        std::string phase, reason;
        // Whether the same pass goes on to request the join code.
        bool proceed;
        // What the unit must be asked to do, in this order; an empty list means the gate decided
        // without even asking for its state.
        std::vector<std::string> calls;
        Want want;
        bool markerAfter;
    } cases[] = {
        {"the marker opens the gate whatever the record says",
         true,
         run(1, 10),
         true,
         State::Active,
         "",
         "",
         true,
         {},
         {1, false, "", false},
         true},
        {"a finished record without its marker writes it",
         false,
         Record{.Attempts = 2, .Finished = true, .Failed = true, .Reason = "index"},
         true,
         State::Inactive,
         "",
         "",
         true,
         {},
         {2, true, "index", true},
         true},
        {"the setting false skips the upgrade",
         false,
         Record{},
         false,
         State::Active,
         "",
         "",
         true,
         {},
         {0, false, "", true},
         true},
        {"a fresh terminal starts run 1",
         false,
         Record{},
         true,
         State::Inactive,
         "",
         "",
         false,
         {"start"},
         {1, false, "", false},
         false},
        {"a run under its cap is watched",
         false,
         run(1, 599),
         true,
         State::Active,
         "index",
         "",
         false,
         {"ask"},
         {1, false, "", false},
         false},
        {"a run at its cap is stopped",
         false,
         run(1, 600),
         true,
         State::Active,
         "upgrade",
         "",
         false,
         {"ask", "stop"},
         {1, false, "", false},
         false},
        {"an unknown unit state under the cap waits",
         false,
         run(1, 300),
         true,
         State::Unknown,
         "upgrade",
         "",
         false,
         {"ask"},
         {1, false, "", false},
         false},
        // A reading that failed is no state: past the cap and the budget
        // nothing is stopped, judged or started on it.
        {"an unknown unit state past the cap waits",
         false,
         run(1, 650, 950),
         true,
         State::Unknown,
         "upgrade",
         "",
         false,
         {"ask"},
         {1, false, "", false},
         false},
        {"an is-active killed at its limit after printing inactive waits",
         false,
         run(1, 650),
         true,
         State::KilledAtLimit,
         "",
         "",
         false,
         {"ask"},
         {1, false, "", false},
         false},
        {"an is-active cut by the output budget waits",
         false,
         run(1, 650),
         true,
         State::OverBudget,
         "upgrade",
         "",
         false,
         {"ask"},
         {1, false, "", false},
         false},
        {"a start job that cannot be asked about waits",
         false,
         run(3, 650, 950),
         true,
         State::JobUnknown,
         "",
         "",
         false,
         {"ask"},
         {3, false, "", false},
         false},
        {"a queued start job past the phase grace is watched",
         false,
         run(1, 45),
         true,
         State::Queued,
         "",
         "",
         false,
         {"ask"},
         {1, false, "", false},
         false},
        {"a queued start job at the cap is stopped",
         false,
         run(1, 600),
         true,
         State::Queued,
         "",
         "",
         false,
         {"ask", "stop"},
         {1, false, "", false},
         false},
        {"success",
         false,
         run(1, 200),
         true,
         State::Inactive,
         "done",
         "",
         true,
         {"ask"},
         {1, false, "", true},
         true},
        {"a failed run 1 is retried at once",
         false,
         run(1, 40),
         true,
         State::Inactive,
         "failed",
         "index",
         false,
         {"ask", "start"},
         {2, true, "index", false},
         false},
        {"a third failure gives up",
         false,
         run(3, 40, 500),
         true,
         State::Inactive,
         "failed",
         "upgrade",
         true,
         {"ask"},
         {3, true, "upgrade", true},
         true},
        {"a failure past the budget gives up on run 2",
         false,
         run(2, 100, 900),
         true,
         State::Inactive,
         "failed",
         "index",
         true,
         {"ask"},
         {2, true, "index", true},
         true},
        {"a stopped run without a reason is a timeout",
         false,
         run(1, 610),
         true,
         State::Inactive,
         "upgrade",
         "",
         false,
         {"ask", "start"},
         {2, true, "timeout", false},
         false},
        {"no phase yet within 30 s",
         false,
         run(1, 29),
         true,
         State::Inactive,
         "",
         "",
         false,
         {"ask"},
         {1, false, "", false},
         false},
        {"no phase after 30 s is a timeout",
         false,
         run(1, 30),
         true,
         State::Inactive,
         "",
         "",
         false,
         {"ask", "start"},
         {2, true, "timeout", false},
         false},
        {"a damaged record is set aside and run 1 starts as on a fresh terminal",
         false,
         std::nullopt,
         true,
         State::Inactive,
         "",
         "",
         false,
         {"start"},
         {1, false, "", false},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for each case keeps the store, the progress files and the recorded calls
        // of one case out of the next.
        Fixture f(c.setting);
        f.now = t0;
        f.unit.state = c.unit;
        // Set before the pass, since the gate looks at the marker first and returns before it
        // reads the record.
        if (c.marker) {
            ASSERT_FALSE(f.store->MarkPreEnrollUpgradeDone(f.ctx));
        }
        // A case without a record gets a file cut off in the middle of its JSON, which the store
        // has to move aside and read as an empty record with zero attempts.
        if (c.rec) {
            ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kPreEnrollUpgrade, *c.rec));
        } else {
            write(f.dir.Join("state/pre-enroll-upgrade.json"), "{\"attempts\": ");
        }
        progress(f, c.phase, c.reason);
        // Queued in every case, also where the gate must stay shut, so a gate that opens too early
        // shows as one call where none is expected.
        f.fake.requestJoinCode.Push(code("A"));

        ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
        EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), c.proceed ? 1u : 0u);
        // Compares the whole sequence, so an extra ask, a second start or a stop in the wrong
        // place fails as well.
        EXPECT_EQ(f.unit.calls(), c.calls);
        if (!c.rec) {
            int aside = 0;
            // Each matching file name adds 1. Exactly one is expected: the damaged file is kept
            // for a later look, and reading the record again must not set aside another.
            for (const auto& e : std::filesystem::directory_iterator(f.dir.Join("state")))
                aside +=
                    e.path().filename().string().starts_with("pre-enroll-upgrade.json.corrupt-");
            EXPECT_EQ(aside, 1);
        }
        // Read through the store, because a change that was made in memory but not saved would be
        // lost at a restart of the agent.
        auto [rec, err] = f.store->Get(f.ctx, StateStore::records::kPreEnrollUpgrade);
        ASSERT_FALSE(err);
        EXPECT_EQ(rec.Attempts, c.want.attempts);
        EXPECT_EQ(rec.Failed, c.want.failed);
        EXPECT_EQ(rec.Reason, c.want.reason);
        EXPECT_EQ(rec.Finished, c.want.finished);
        // A record that was finished beforehand keeps its own FinishedAt, so it is left out here.
        // The case without a record expects finished to be false, which ends the condition before
        // c.rec is dereferenced.
        if (c.want.finished && !c.rec->Finished) {
            EXPECT_EQ(rec.FinishedAt, t0);
        }
        // A start moves StartedAt to now but leaves an existing FirstStartedAt alone, because the
        // budget is counted from it. For run(1, 40) the retry stores t0 as StartedAt and keeps t0
        // - 40 s as FirstStartedAt; a record with no attempts gets t0 for both.
        if (c.calls.size() && c.calls.back() == "start") {
            EXPECT_EQ(rec.StartedAt, t0);
            EXPECT_EQ(rec.FirstStartedAt, c.rec && c.rec->Attempts ? c.rec->FirstStartedAt : t0);
        }
        EXPECT_EQ(*f.store->IsPreEnrollUpgradeDone(f.ctx), c.markerAfter);
    }
}

// The unit's state cannot be read for a while: one WARN line, nothing done
// on it, and once a reading comes the run is judged as always.
TEST(PreEnrollUpgradeGate, AStateThatCouldNotBeReadIsLoggedOnceAndDecidesNothing) {
    // The run is started before the log is captured and before the phase is written, so neither
    // the start's log lines nor its clearing of the progress disturbs what follows.
    Fixture f(true);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));  // run 1 starts
    TestSupport::LogCapture logs;
    progress(f, "upgrade", "");
    for (State s : {State::Unknown, State::KilledAtLimit, State::OverBudget, State::JobUnknown}) {
        f.unit.state = s;
        // The four passes see the run at 400, 800, 1200 and 1600 s. From the second on it is past
        // the 600 s cap, and from the third past the 900 s budget too, yet none of them may act.
        f.now = f.now.Add(400 * kSecond);
        ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    }
    // The four states fail in different ways but form one unbroken stretch without a reading, and
    // the warning is armed again just by a reading that succeeds.
    EXPECT_EQ(logs.Count("WARN the pre-enrolment upgrade's unit state could not be read"), 1)
        << logs.Text();
    // The one start is that of the first pass; a retry on an unreadable state would make it two.
    EXPECT_EQ(std::ranges::count(f.unit.calls(), "start"), 1);
    EXPECT_EQ(std::ranges::count(f.unit.calls(), "stop"), 0);
    EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), 0u);
    EXPECT_EQ(f.store->Get(f.ctx, StateStore::records::kPreEnrollUpgrade).value.Attempts, 1);

    // Read at last: ended without "done", past the budget, so the gate gives up.
    f.unit.state = State::Inactive;
    // Pushed as late as this because the gate had to stay shut in all the passes before.
    f.fake.requestJoinCode.Push(code("A"));
    // The phase still says "upgrade" with no reason beside it, which is judged a timeout. At 1600
    // s the budget is spent, so the gate gives up on attempt 1 instead of starting run 2.
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    auto rec = f.store->Get(f.ctx, StateStore::records::kPreEnrollUpgrade).value;
    EXPECT_TRUE(rec.Finished);
    EXPECT_EQ(rec.Reason, "timeout");
    EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), 1u);
}

// Covers the way from the first start to the failure box, with the view and the poll interval
// checked at both ends.
TEST(PreEnrollUpgradeGate, ThreeFailedRunsEndInTheFailureBox) {
    Fixture f(true);
    TestSupport::LogCapture logs;
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));  // run 1 starts
    // While the upgrade is pending the interval is 2 s; once the gate has given up and a code is
    // waiting, the end of this test expects 5 s.
    EXPECT_EQ(f.enrollment->pollInterval(f.ctx), 2 * kSecond);
    auto v = f.enrollment->GetEnrollmentView(f.ctx);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->State, "updating");
    ASSERT_TRUE(v->Upgrade.has_value());
    EXPECT_EQ(v->Upgrade->Kind, "pre_enroll");
    EXPECT_EQ(v->Upgrade->Attempts, 1);
    for (int run = 1; run <= 3; run++) {
        // Three steps of 40 s make the 120 s that the final log line prints as 2m0s, well inside
        // the budget, so it is the attempt limit that ends the runs.
        f.now = f.now.Add(40 * kSecond);
        // Written again for each run, since the retry in the pass before has cleared the progress.
        progress(f, "failed", "index");
        ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    }
    // Runs 1 and 2 are retried; the third failure logs the error line instead.
    EXPECT_EQ(logs.Count("the pre-enrolment upgrade failed, retrying"), 2);
    EXPECT_EQ(logs.Count("ERROR the pre-enrolment upgrade gave up, going on to the join code "
                         "attempts=3 reason=index elapsed=2m0s"),
              1)
        << logs.Text();
    EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), 1u);
    // A finished record that failed still yields a box, but one filled from the record alone: its
    // phase, reason and attempts, with no times, no counts and no running unit.
    v = f.enrollment->GetEnrollmentView(f.ctx);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->Upgrade.has_value());
    EXPECT_EQ(v->Upgrade->Phase, "failed");
    EXPECT_TRUE(v->Upgrade->Finished);
    EXPECT_EQ(v->Upgrade->Attempts, 3);
    EXPECT_EQ(v->Upgrade->Reason, "index");
    EXPECT_FALSE(v->Upgrade->Active);
    EXPECT_TRUE(v->Upgrade->StartedAt.IsZero());
    EXPECT_EQ(v->Upgrade->ElapsedSeconds, 0);
    // The state comes from the join code that the last pass fetched, so the failed upgrade stays
    // visible in the box without holding the page in "updating".
    EXPECT_EQ(v->State, "pending");
    EXPECT_EQ(f.enrollment->pollInterval(f.ctx), 5 * kSecond);
}

TEST(PreEnrollUpgradeGate, TheSettingFalseSkipsInTheSamePass) {
    Fixture f(false);
    TestSupport::LogCapture logs;
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(logs.Count("pre-enrolment apt full-upgrade skipped"), 1);
    EXPECT_EQ(logs.Count("reason=\"PRE_ENROLL_UPGRADE=false\""), 1);
    EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), 1u);
    // Not even the unit's state is asked for: the skip is decided before that.
    EXPECT_TRUE(f.unit.calls().empty());
    auto v = f.enrollment->GetEnrollmentView(f.ctx);
    ASSERT_TRUE(v.has_value());
    // The skipped record has zero attempts, and without an attempt there is no box to show.
    EXPECT_FALSE(v->Upgrade.has_value());
    EXPECT_EQ(v->State, "pending");
}

TEST(PreEnrollUpgradeGate, AnUnqueuedRunCountsAndTimesOutAfterThirtySeconds) {
    Fixture f(true);
    // The start itself fails, so no run ever writes a phase and the grace period is what ends the
    // attempt.
    f.unit.startFails = true;
    TestSupport::LogCapture logs;
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(logs.Count("the pre-enrolment upgrade could not be queued, it counts as an attempt"),
              1);
    // The attempt is saved before the unit is started, so a start that fails has already been
    // counted and cannot be repeated without limit.
    EXPECT_EQ(f.store->Get(f.ctx, StateStore::records::kPreEnrollUpgrade).value.Attempts, 1);
    // At 29 s a missing phase still decides nothing.
    f.now = f.now.Add(29 * kSecond);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.store->Get(f.ctx, StateStore::records::kPreEnrollUpgrade).value.Attempts, 1);
    // At 30 s the grace is over, since the gate waits just while the age is below it. The attempt
    // becomes a timeout and run 2 starts in the same pass.
    f.now = f.now.Add(kSecond);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    auto rec = f.store->Get(f.ctx, StateStore::records::kPreEnrollUpgrade).value;
    EXPECT_EQ(rec.Attempts, 2);
    EXPECT_EQ(rec.Reason, "timeout");
}

TEST(PreEnrollUpgradeGate, TheBoxShowsTheRunAndItsCountsNeverGoBack) {
    Fixture f(true);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    f.unit.state = State::Active;
    f.now = f.now.Add(75 * kSecond);
    // The text gives file 7 of 10 at 20 percent. The percentage alone would make 20 * 10 / 100 = 2
    // files, so the larger count, 7, is shown.
    progress(f, "upgrade", "", "dlstatus:1:20:Retrieving file 7 of 10\n");
    auto box = f.enrollment->GetEnrollmentView(f.ctx)->Upgrade;
    ASSERT_TRUE(box.has_value());
    EXPECT_TRUE(box->Active);
    EXPECT_EQ(box->Phase, "upgrade");
    EXPECT_EQ(box->Percent, 20);
    EXPECT_EQ(box->Done, 7);
    EXPECT_EQ(box->Total, 10);
    EXPECT_EQ(box->Detail, "Retrieving file 7 of 10");
    EXPECT_EQ(box->ElapsedSeconds, 75);
    EXPECT_EQ(box->StartedAt, Time::FromUnix(1765000000));
    // Both the file number and 30 percent of 10 give 3, and the 7 shown before is kept.
    progress(f, "upgrade", "", "dlstatus:1:30:Retrieving file 3 of 10\n");
    box = f.enrollment->GetEnrollmentView(f.ctx)->Upgrade;
    EXPECT_EQ(box->Done, 7);
    // This line names no file count, so the remembered total of 10 stays in use; 50 percent of it
    // is 5, still below 7.
    progress(f, "upgrade", "", "pmstatus:libc6:50:Installing libc6\n");
    EXPECT_EQ(f.enrollment->GetEnrollmentView(f.ctx)->Upgrade->Done, 7);
    // With no total of its own the call uses the remembered 10: 90 * 10 / 100 = 9, which is above
    // 7, so the count moves on.
    EXPECT_EQ(f.enrollment->rememberUpgradeProgress({.Percent = 90}),
              (std::pair<int64_t, int64_t>{10, 9}));
    // A new run counts again from zero.
    f.enrollment->forgetUpgradeProgress();
    // 5 is below the 9 from before, so this result proves that the old count is gone.
    EXPECT_EQ(f.enrollment->rememberUpgradeProgress({.Percent = 50, .Total = 10}),
              (std::pair<int64_t, int64_t>{10, 5}));
    // An enrolled terminal never shows this box and forgets the counts.
    ASSERT_FALSE(f.store->SetEnrolled(f.ctx, true));
    // Building the view of an enrolled terminal is what clears the counts, so this line has to
    // come before the check for zeros.
    EXPECT_FALSE(f.enrollment->GetEnrollmentView(f.ctx)->Upgrade.has_value());
    EXPECT_EQ(f.enrollment->rememberUpgradeProgress({}), (std::pair<int64_t, int64_t>{0, 0}));
}

// The kiosk polls the view every second from the browser and the panel:
// view builds arriving together share one ask of the unit's state, an answer
// younger than a second serves the next ones, an older one serves them while
// the next ask runs, and a new run is never shown with the state from before
// it.
TEST(PreEnrollUpgradeGate, ViewBuildsShareOneAskOfTheUnit) {
    // The start forgets the unit state held for the view, so the first build below has no older
    // answer to fall back on.
    Fixture f(true);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));  // the run starts
    f.unit.state = State::Active;
    // Long enough that the builds meet in one ask.
    f.unit.askTakes = std::chrono::milliseconds(300);
    // Counts all asks, those of the views as well as those of an AdvanceEnrollment pass.
    auto asks = [&] { return std::ranges::count(f.unit.calls(), "ask"); };
    // Eight threads build the view at once and all must see the same answer. The futures come from
    // std::async, so even when an assertion leaves the lambda early, their destructors wait for
    // the threads still running.
    auto build = [&](const std::string& when, bool wantActive) {
        std::vector<std::future<Result<DataStructures::EnrollmentView>>> views;
        for (int i = 0; i < 8; i++)
            views.push_back(std::async(std::launch::async, [&] {
                return f.enrollment->GetEnrollmentView(Context::Background());
            }));
        for (auto& v : views) {
            auto got = v.get();
            ASSERT_TRUE(got.has_value()) << when;
            ASSERT_TRUE(got->Upgrade.has_value()) << when;
            EXPECT_EQ(got->Upgrade->Active, wantActive) << when;
        }
    };
    // Held asks show what the views answer meanwhile; let go, the views
    // settle on the new answer.
    auto heldBuild = [&](const std::string& when, bool wantMeanwhile, bool wantSettled) {
        // While the ask is held it cannot deliver a new answer, so what the views return now is
        // the old one. The hold is lifted before the wait, or the new answer could not arrive.
        f.unit.held = true;
        build(when, wantMeanwhile);
        f.unit.held = false;
        EXPECT_TRUE(TestSupport::WaitFor([&] {
            auto v = f.enrollment->GetEnrollmentView(Context::Background());
            return v && v->Upgrade && v->Upgrade->Active == wantSettled;
        })) << when;
        build(when + ", again", wantSettled);
    };
    build("at first", true);
    EXPECT_EQ(asks(), 1);
    struct Step {
        std::string name;
        Duration later;
        State state;
        // The running total since the start of the test, not the asks of this step.
        int64_t wantAsks;
        bool wantMeanwhile;  // while the ask that the views started is held
        bool wantActive;
    } steps[] = {
        {"0.9 s on: the answer is reused", 900 * kMillisecond, State::Inactive, 1, true, true},
        {"1.1 s on: asked again", 200 * kMillisecond, State::Inactive, 2, true, false},
        {"1.6 s on", 500 * kMillisecond, State::Active, 2, false, false},
        {"the clock set back", -10 * kSecond, State::Active, 3, false, true},
    };
    // The steps add up: 0.9 s, 1.1 s and 1.6 s after the first answer. The answer fetched at 1.1 s
    // is just 0.5 s old at 1.6 s, so it is reused although the unit has changed. Setting the clock
    // back gives that answer a negative age, which must lead to a new ask and not to a long reuse.
    for (const auto& s : steps) {
        f.now = f.now.Add(s.later);
        f.unit.state = s.state;
        heldBuild(s.name, s.wantMeanwhile, s.wantActive);
        EXPECT_EQ(asks(), s.wantAsks) << s.name;
    }
    // A retry within the second of a view: the new run's view asks again.
    f.now = f.now.Add(40 * kSecond);
    f.unit.state = State::Inactive;
    heldBuild("before the retry", true, false);
    progress(f, "failed", "index");
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    ASSERT_EQ(f.store->Get(f.ctx, StateStore::records::kPreEnrollUpgrade).value.Attempts, 2);
    // Taken after the pass, which asks the unit itself before it judges the run, so the difference
    // below counts the views' asks alone.
    const auto beforeView = asks();
    f.unit.state = State::Active;
    // The clock has not moved since the last view, so the old "not running" would still be young
    // enough to be reused; the views see the new run because the start dropped that answer.
    build("after the retry", true);
    EXPECT_EQ(asks(), beforeView + 1);
}

}  // namespace
}  // namespace Logic
