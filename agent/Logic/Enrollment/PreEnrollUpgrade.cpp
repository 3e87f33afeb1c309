// The pre-enrolment upgrade gate: before a fresh terminal asks for its join
// code, apt brings the system up to date in a transient unit that survives a
// restart of the agent; the enrollment passes watch it, retry a failed run
// and give up within their budgets, so a run the service manager answers
// about never holds enrollment back for good. A state that could not be read
// decides nothing.
#include <algorithm>

#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Enrollment/Enrollment.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

constexpr int64_t kMaxAttempts = 3;
constexpr Duration kBudget = 900 * kSecond;
constexpr Duration kRunCap = 600 * kSecond;
// How long a run may go without writing a phase before it counts as failed.
constexpr Duration kPhaseGrace = 30 * kSecond;

Duration roundToSecond(Duration d) {
    int64_t ns = d.Nanoseconds();
    int64_t s = (ns + (ns >= 0 ? 500000000 : -500000000)) / 1000000000;
    return s * kSecond;
}

}  // namespace

UpgradeOutcome preEnrollUpgradeOutcome(const Apt::Progress& progress,
                                       const DataStructures::PreEnrollUpgradeRecord& record,
                                       Time now) {
    if (progress.Phase == "done") return {.finished = true};
    if (!progress.Phase.empty())
        return {.finished = true, .reason = progress.Reason.empty() ? "timeout" : progress.Reason};
    if (now.Sub(record.StartedAt) < kPhaseGrace) return {};
    return {.finished = true, .reason = "timeout"};
}

Partial<bool> Enrollment::advancePreEnrollUpgrade(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/advancePreEnrollUpgrade");
    auto done = opts_.stateStore->IsPreEnrollUpgradeDone(ctx);
    if (!done) return {true, done.error()};
    if (*done) return {true, {}};
    auto [rec, readErr] = opts_.stateStore->Get(ctx, StateStore::records::kPreEnrollUpgrade);
    if (readErr) return {false, readErr};
    if (rec.Finished) return {true, finishPreEnrollUpgrade(ctx, rec)};
    if (!opts_.preEnrollUpgrade) {
        Log::Info("pre-enrolment apt full-upgrade skipped", "reason", "PRE_ENROLL_UPGRADE=false");
        rec.Finished = true;
        rec.FinishedAt = runtime_.now();
        return {true, finishPreEnrollUpgrade(ctx, rec)};
    }
    if (rec.Attempts == 0) return {false, startPreEnrollUpgrade(ctx, rec)};

    Time now = runtime_.now();
    // A queued start job counts as running: the unit reads "inactive" until
    // it runs.
    auto running = opts_.apt->PreEnrollUpgradeRunning(ctx);
    if (!running) {
        // Nothing is known of the run: it is neither stopped, judged nor
        // started again on this, only asked about again on the next pass.
        if (!upgradeUnreadable_)
            Log::Warn(
                "the pre-enrolment upgrade's unit state could not be read, waiting for a "
                "reading",
                "attempt", rec.Attempts, "error", running.error());
        upgradeUnreadable_ = true;
        return {false, {}};
    }
    upgradeUnreadable_ = false;
    Duration runFor = now.Sub(rec.StartedAt);
    if (*running) {
        if (runFor < kRunCap) return {false, {}};
        Log::Warn("the pre-enrolment upgrade ran past its cap, stopping it", "attempt",
                  rec.Attempts, "cap", kRunCap);
        if (Error err = opts_.apt->options().systemd->Stop(ctx, std::string(Apt::kPreEnrollUnit)))
            Log::Warn("could not stop the pre-enrolment upgrade", "error", err);
        return {false, {}};
    }
    // Read once the unit has ended, so its last phase is in them.
    Apt::Progress progress = opts_.apt->UpgradeProgress();
    UpgradeOutcome outcome = preEnrollUpgradeOutcome(progress, rec, now);
    if (!outcome.finished) return {false, {}};
    Duration elapsed = roundToSecond(now.Sub(rec.FirstStartedAt));
    if (outcome.reason.empty()) {
        Log::Info("the pre-enrolment upgrade finished, going on to the join code", "attempts",
                  rec.Attempts, "elapsed", elapsed);
        rec.Finished = true;
        rec.FinishedAt = now;
        return {true, finishPreEnrollUpgrade(ctx, rec)};
    }
    rec.Failed = true;
    rec.Reason = outcome.reason;
    if (rec.Attempts >= kMaxAttempts || now.Sub(rec.FirstStartedAt) >= kBudget) {
        Log::Error("the pre-enrolment upgrade gave up, going on to the join code", "attempts",
                   rec.Attempts, "reason", rec.Reason, "elapsed", elapsed);
        rec.Finished = true;
        rec.FinishedAt = now;
        return {true, finishPreEnrollUpgrade(ctx, rec)};
    }
    Log::Warn("the pre-enrolment upgrade failed, retrying", "attempt", rec.Attempts, "reason",
              rec.Reason);
    return {false, startPreEnrollUpgrade(ctx, rec)};
}

Error Enrollment::startPreEnrollUpgrade(const Context& ctx,
                                        DataStructures::PreEnrollUpgradeRecord rec) {
    Time now = runtime_.now();
    if (rec.FirstStartedAt.IsZero()) rec.FirstStartedAt = now;
    rec.Attempts++;
    rec.StartedAt = now;
    if (Error err =
            viewChanged(opts_.stateStore->Save(ctx, StateStore::records::kPreEnrollUpgrade, rec)))
        return err;
    Log::Info("starting the pre-enrolment apt full-upgrade in a transient unit", "attempt",
              rec.Attempts, "max_attempts", kMaxAttempts);
    forgetUpgradeProgress();
    opts_.apt->ClearUpgradeProgress();
    Error err = opts_.apt->StartPreEnrollUpgrade(ctx);
    // The view shows the new run at once, not the unit's state from before.
    upgradeRunning_.Forget();
    forgetView();
    if (err)
        Log::Warn("the pre-enrolment upgrade could not be queued, it counts as an attempt",
                  "attempt", rec.Attempts, "error", err);
    return {};
}

Error Enrollment::finishPreEnrollUpgrade(const Context& ctx,
                                         const DataStructures::PreEnrollUpgradeRecord& rec) {
    if (Error err =
            viewChanged(opts_.stateStore->Save(ctx, StateStore::records::kPreEnrollUpgrade, rec)))
        return err;
    auto done = opts_.stateStore->IsPreEnrollUpgradeDone(ctx);
    if (!done) return done.error();
    if (*done) return {};
    return viewChanged(opts_.stateStore->MarkPreEnrollUpgradeDone(ctx));
}

Partial<bool> Enrollment::preEnrollUpgradePending(const Context& ctx) {
    auto done = opts_.stateStore->IsPreEnrollUpgradeDone(ctx);
    if (!done) return {false, done.error()};
    if (*done || !opts_.preEnrollUpgrade) return {false, {}};
    auto [rec, err] = opts_.stateStore->Get(ctx, StateStore::records::kPreEnrollUpgrade);
    if (err) return {false, err};
    return {!rec.Finished, {}};
}

std::optional<DataStructures::UpgradeView> Enrollment::upgradeView(const Context& ctx,
                                                                   bool enrolled) {
    if (enrolled) {
        forgetUpgradeProgress();
        return std::nullopt;
    }
    auto [rec, err] = opts_.stateStore->Get(ctx, StateStore::records::kPreEnrollUpgrade);
    if (err) return std::nullopt;
    if (rec.Attempts == 0) {
        forgetUpgradeProgress();
        return std::nullopt;
    }
    DataStructures::UpgradeView box{.Attempts = rec.Attempts, .Kind = "pre_enroll"};
    if (rec.Finished) {
        forgetUpgradeProgress();
        if (!rec.Failed) return std::nullopt;
        box.Phase = "failed";
        box.Finished = true;
        box.Reason = rec.Reason;
        return box;
    }
    Apt::Progress p = opts_.apt->UpgradeProgress();
    auto [total, done] = rememberUpgradeProgress(p);
    auto running = upgradeRunning_.GetOrLast(ctx, Duration());
    box.Active = running && *running;
    box.Phase = p.Phase;
    box.Percent = p.Percent;
    box.Done = done;
    box.Total = total;
    box.Detail = p.Detail;
    box.Reason = p.Reason;
    box.StartedAt = rec.FirstStartedAt;
    if (!rec.FirstStartedAt.IsZero()) {
        int64_t s = runtime_.now().Sub(rec.FirstStartedAt).Seconds();
        if (s > 0) box.ElapsedSeconds = s;
    }
    return box;
}

std::pair<int64_t, int64_t> Enrollment::rememberUpgradeProgress(const Apt::Progress& p) {
    MutexLock l(upgradeMutex_);
    upgradeTotal_ = std::max<int64_t>(upgradeTotal_, p.Total);
    int64_t done = p.Done;
    if (upgradeTotal_ > 0 && p.Percent > 0)
        done = std::max<int64_t>(done, p.Percent * upgradeTotal_ / 100);
    upgradeDone_ = std::min(std::max(upgradeDone_, done), upgradeTotal_);
    return {upgradeTotal_, upgradeDone_};
}

void Enrollment::forgetUpgradeProgress() {
    MutexLock l(upgradeMutex_);
    upgradeTotal_ = 0;
    upgradeDone_ = 0;
}

}  // namespace Logic
