// The calibration run and its kiosk hand-shake, the view both pages poll,
// the reset, and results posted by the outside calibration program.
#include "agent/DataStructures/Calibration.h"

#include <cmath>

#include "agent/Logic/Panel/Panel.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Trace.h"
#include "proto/command.pb.h"

namespace Logic {

namespace {

// Sent to the pages in the idle view and the running view alike, as the interval at which to poll
// GetCalibration.
constexpr int64_t kPollIntervalMS = 250;
// Only told to the page. The agent's own wait in waitForCalibrationShown uses timings.resultHold,
// so the two have to be kept in step by hand.
constexpr int64_t kResultHoldMS = 2500;
constexpr size_t kMaxDevicePath = 128;
// A fraction of the panel, not a percentage: verification accepts a worst target up to 4 % off. A
// worst error of 0.0399 passes and 0.0401 fails.
constexpr double kMaxVerifyError = 0.04;
// Far below one device unit (1/4096 of a common panel), far above the
// floating-point error of a residual.
constexpr double kVerifyRounding = 1e-9;

// Rounds half away from zero, since the integer division truncates: 1,499,999 ns becomes 1 ms,
// 1,500,000 ns becomes 2 ms and -1,500,000 ns becomes -2 ms. Used for log values only.
Duration roundMs(Duration d) {
    const int64_t ns = d.Nanoseconds();
    return Duration((ns >= 0 ? ns + 500000 : ns - 500000) / 1000000 * 1000000);
}

// Builds the digits from the lowest up, each put in front: 71 gives 'z' (35), then '1', so "1z".
// The do-while makes zero come out as "0" rather than an empty string, and negative input is
// treated as zero.
std::string base36(int64_t v) {
    uint64_t u = v < 0 ? 0 : uint64_t(v);
    std::string out;
    do {
        out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
        u /= 36;
    } while (u);
    return out;
}

// For the log line only. A record without a matrix, or with one that FromSlice refuses, reads
// "none".
std::string matrixText(const DataStructures::CalibrationRecord& rec) {
    Calibration::Matrix m;
    return rec.HasMatrix() && Calibration::FromSlice(rec.Matrix, m) ? m.String() : "none";
}

// Accepts exactly four hex digits in either case: "04F3" passes, "4f3" does not. The cast is
// needed because isxdigit is undefined for negative char values.
bool hexId(std::string_view s) {
    if (s.size() != 4) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A failed run or result leaves the rule in force as it was, so the record
// keeps describing it.
void keepStoredMatrix(DataStructures::CalibrationRecord& rec,
                      const DataStructures::CalibrationRecord& stored) {
    // The three fields change together. With nothing stored they are all emptied, so a record
    // never claims a rule path or a verified state without a matrix.
    rec.Matrix = stored.HasMatrix() ? stored.Matrix : std::vector<double>{};
    rec.RulePath = stored.HasMatrix() ? stored.RulePath : "";
    rec.Verified = stored.HasMatrix() && stored.Verified;
}

}  // namespace

// These are the states of a run that has no result yet. "passed", "failed", "aborted", "idle" and
// the empty string all count as not live; a new intermediate state has to be added here, or
// finishCalibration will not turn it into "aborted".
bool liveState(const std::string& state) {
    return state == "starting" || state == "capturing" || state == "solving" ||
           state == "verifying";
}

Panel::Panel(Runtime& runtime, PanelAreas others, PanelOptions opts)
    : runtime_(runtime),
      link_(others.link),
      supervision_(others.supervision),
      opts_(std::move(opts)) {}

// The task threads hold a raw pointer to this object, so they must be joined before its members go
// away.
Panel::~Panel() { Stop(); }

// The task list is moved out under the lock, but the join happens after it is released: a task
// still has to take calibrationMutex_ in finishCalibration, and joining it with the mutex held
// would deadlock. A repeated call finds no tasks left to join.
void Panel::Stop() {
    RunPtr run;
    std::vector<std::thread> tasks;
    {
        MutexLock l(calibrationMutex_);
        run = calibration_;
        tasks = std::move(tasks_);
        tasks_.clear();
    }
    if (run) run->cancel();
    for (auto& t : tasks)
        if (t.joinable()) t.join();
}

// Stays true after the result is known, through the result hold and the return of the till's
// screen, until finishCalibration drops the pointer.
bool Panel::CalibrationInProgress() {
    MutexLock l(calibrationMutex_);
    return calibration_ != nullptr;
}

Result<Panel::RunPtr> Panel::beginCalibration(const Context& ctx, const std::string& mode,
                                              const std::string& source, int64_t targets,
                                              const std::string& device) {
    // The target count is only checked, not used: 0 and 9 are accepted, and the run takes its list
    // from Calibration::Targets() either way.
    if ((targets != 0 && targets != 9) || device.size() > kMaxDevicePath)
        return std::unexpected(error::kInvalidData);
    // The device is looked up before the lock is taken, so a slow lookup does not block polls or
    // Stop.
    auto found = opts_.touch->Find(device);
    if (!found) {
        if (Is(found.error(), Evdev::kNoTouchDevice))
            return std::unexpected(Errorf("{}: no touch device on this terminal: {}",
                                          error::kIncorrectStatus, found.error()));
        return std::unexpected(found.error());
    }

    // Held to the end of the function, so that the check for a running calibration and the setting
    // of calibration_ are one step. Of two simultaneous requests, one gets the run and the other
    // the error.
    MutexLock l(calibrationMutex_);
    if (calibration_)
        return std::unexpected(
            Errorf("{}: a calibration is already running", error::kIncorrectStatus));
    // Earlier runs have handed the panel back; their tasks are ending.
    for (auto& t : tasks_)
        if (t.joinable()) t.join();
    // Joining with the mutex held does not deadlock here: calibration_ is null, so the earlier
    // task is past the point in finishCalibration that needs this mutex.
    tasks_.clear();

    auto run = std::make_shared<CalibrationRun>();
    // The id, mode, source, targets, device and times are filled in before the run is published
    // and stay fixed afterwards, which is why viewOf reads them without a lock. State, progress,
    // message, record and the page's reports change later and belong under run->mutex.
    run->startedAt = runtime_.now();
    run->id = ContextValue::GetRequestId(ctx);
    // A request without an id still gets a run id, made from the start time in nanoseconds.
    if (run->id.empty()) run->id = base36(run->startedAt.UnixNano());
    run->mode = mode;
    run->source = source;
    run->targets = Calibration::Targets();
    run->device = *found;
    // The limit exists twice: as a time on the controller's clock, for NextTap and the view, and
    // as the timeout of the run's context, for everything else that blocks.
    run->deadlineAt = run->startedAt.Add(opts_.timings.runDeadline);
    // Keeps the caller's values, not the end of its request.
    auto [runCtx, cancel] = WithTimeout(WithoutCancel(ctx), opts_.timings.runDeadline);
    run->ctx = runCtx;
    run->cancel = cancel;
    {
        MutexLock rl(run->mutex);
        run->state = "starting";
    }
    calibration_ = run;
    Log::Info("calibration starting", "run_id", run->id, "mode", mode, "source", source, "device",
              run->device.Path, "vid_pid", run->device.VIDPID(), "targets",
              int64_t(run->targets.size()));
    // The thread shares ownership of the run, so the run outlives the reset of calibration_. The
    // Panel itself is captured as a bare pointer and relies on Stop joining the thread.
    tasks_.emplace_back([this, run] { runCalibration(run, run->ctx); });
    return run;
}

// The body of the task thread. It prepares the device and kiosk, collects the taps and hands them
// to the solving or verifying step, which publishes the result; the cleanup at the end then runs
// whatever the outcome.
void Panel::runCalibration(RunPtr run, Context ctx) {
    // The agent's stop ends the run like its deadline.
    Context::Hook onStop = runtime_.stopSignal().Ctx().OnCancel([run] { run->cancel(); });
    std::unique_ptr<TouchReader> reader;
    std::thread watch;
    // The watcher gets a context of its own, so it can be ended while the run's context is still
    // alive.
    auto [watchCtx, stopWatch] = WithCancel(ctx);

    // The steps sit in a lambda so that each early return ends only the steps and still reaches
    // the cleanup below. The reader and the watcher are declared outside it for the same reason.
    [&] {
        auto opened = opts_.touch->Open(run->device);
        if (!opened) {
            failCalibration(run, "failed",
                            "the touch device could not be opened: " + opened.error().Text());
            return;
        }
        reader = std::move(*opened);
        // Has to be read before the kiosk starts, because the kiosk takes the screen over. A
        // failure is not fatal: the run goes on with tillSession left unset.
        auto till = opts_.systemd->GraphicalSession(ctx, kTillUser);
        if (!till) {
            Log::Warn(
                "the till's session could not be read before the calibration kiosk started; the "
                "restore will start the display manager instead",
                "error", till.error());
        } else {
            run->tillSession = *till;
            Log::Info("the panel will be handed back to this session when the run ends", "session",
                      till->ID, "vt", int64_t(till->VTNr), "type", till->Type);
        }
        if (Error e = opts_.systemd->Start(ctx, kCalibrationKioskUnit)) {
            failCalibration(run, "failed", "the calibration kiosk did not start: " + e.Text());
            return;
        }
        watch = std::thread([this, run, wctx = watchCtx] { watchCalibrationKiosk(run, wctx); });
        // The result is not checked: a page that never reports does not stop the run, and a
        // cancelled context is picked up by the capture that follows.
        waitForCalibrationPage(run, ctx);
        std::vector<Calibration::Pair> pairs;
        auto got = captureTargets(run, ctx, *reader, pairs);
        if (!got) {
            const Error& e = got.error();
            // The context is checked as well as the error, because a cancelled run may surface as
            // some other read error. Such a run is "aborted"; only a read error under a live
            // context is "failed".
            if (Is(e, kDeadlineExceeded) || Is(e, kCanceled) || Is(e, Evdev::kTapTimeout) ||
                ctx.Done())
                failCalibration(run, "aborted", "the calibration was abandoned or timed out");
            else
                failCalibration(run, "failed", "reading the touch panel failed: " + e.Text());
            return;
        }
        if (run->mode == "verify")
            completeVerification(run, ctx, pairs);
        else
            completeCalibration(run, ctx, pairs);
    }();

    if (reader) reader->Close();
    // run->done is closed only in finishCalibration, so without this cancel the join would wait
    // for the run's deadline. The watcher must also be gone before finishCalibration stops the
    // kiosk, or it could take that stop for a crash.
    stopWatch();
    if (watch.joinable()) watch.join();
    finishCalibration(run);
    run->cancel();
}

// Two inactive readings abort the run, and only an active one clears the count. Inactive, active,
// inactive goes on; inactive, unreadable, inactive aborts, since an unreadable state leaves the
// count as it was.
void Panel::watchCalibrationKiosk(RunPtr run, Context ctx) {
    int misses = 0;
    // Limits the warning to the first failure of a stretch; the next successful reading arms it
    // again.
    bool unread = false;
    // The wait doubles as the pause between checks, so the first check comes one interval after
    // the kiosk was started.
    while (!run->done.Wait(ctx, opts_.timings.kioskCheck) && !ctx.Done()) {
        auto active = opts_.systemd->IsActive(ctx, kCalibrationKioskUnit);
        // A reading that failed is no miss: the next one decides.
        if (!active) {
            if (!unread && !ctx.Done())
                Log::Warn("the calibration kiosk's state could not be read; the run goes on",
                          "run_id", run->id, "error", active.error());
            unread = true;
            continue;
        }
        unread = false;
        if (*active) {
            misses = 0;
            continue;
        }
        if (++misses >= 2) {
            Log::Warn("the calibration kiosk stopped under a running calibration, aborting",
                      "run_id", run->id);
            // Cancelling the run's context is what gets captureTargets out of its wait for a tap;
            // runCalibration then records the run as "aborted".
            run->cancel();
            return;
        }
    }
}

// Waits for GetCalibration to close pageReady, which it does on the first poll that reports a
// painted page.
void Panel::waitForCalibrationPage(const RunPtr& run, const Context& ctx) {
    if (run->pageReady.Wait(ctx, opts_.timings.pageWait)) {
        Log::Info("the calibration page is up", "run_id", run->id, "after",
                  roundMs(runtime_.now().Sub(run->startedAt)));
        return;
    }
    // A cancelled run is not the page's fault, so the warning is left out and captureTargets deals
    // with the cancellation.
    if (ctx.Done()) return;
    Log::Warn("the calibration page never polled, continuing anyway", "run_id", run->id);
}

Result<std::vector<Calibration::Pair>> Panel::captureTargets(
    const RunPtr& run, const Context& ctx, TouchReader& reader,
    std::vector<Calibration::Pair>& pairs) {
    for (const auto& t : run->targets) {
        {
            // Published before the tap is awaited, so that polling pages can show the target now
            // due. The captured count comes from the pairs collected so far: while the third
            // target is awaited it is 2.
            MutexLock l(run->mutex);
            run->state = "capturing";
            run->current = t.Index;
            run->captured = int64_t(pairs.size());
        }
        // The order matters: publish the target, drain the reader, then wait. Input left over from
        // the previous target must not be paired with this one.
        reader.Drain(ctx);
        auto tap = reader.NextTap(ctx, run->deadlineAt);
        if (!tap) return std::unexpected(tap.error());
        Log::Info("calibration target captured", "run_id", run->id, "target", int64_t(t.Index),
                  "target_x", t.X, "target_y", t.Y, "raw_x", tap->X, "raw_y", tap->Y, "samples",
                  int64_t(tap->Samples), "dropped", int64_t(tap->Dropped));
        // Raw reading first, then the target's position. Solve and Evaluate both take the pairs in
        // this form.
        pairs.push_back({tap->X, tap->Y, t.X, t.Y});
    }
    // The loop updates the count only before each tap, so the last one has to be added here. With
    // nine targets both values end at 9.
    MutexLock l(run->mutex);
    run->current = int64_t(run->targets.size());
    run->captured = int64_t(pairs.size());
    return pairs;
}

// Fits a matrix to the taps, writes it as a udev rule and only then settles the run. A failed fit
// and a failed write share one path, which keeps whatever matrix was stored before.
void Panel::completeCalibration(const RunPtr& run, const Context& ctx,
                                const std::vector<Calibration::Pair>& pairs) {
    {
        MutexLock l(run->mutex);
        run->state = "solving";
    }
    const Evdev::Device& dev = run->device;
    DataStructures::CalibrationRecord rec{.VIDPID = dev.VIDPID(),
                                          .DeviceName = dev.Name,
                                          .DevicePath = dev.Path,
                                          .RulePath = opts_.udev->Path(),
                                          .Targets = int64_t(run->targets.size()),
                                          .Mode = run->mode,
                                          .CalibratedAt = runtime_.now()};
    auto fit = Calibration::Solve(pairs);
    rec.RMSError = fit.rms;
    rec.MaxError = fit.worst;
    Error err = fit.error;
    // Receives what writeMatrix replaced, so that settleCalibration can put it back if the record
    // cannot be saved.
    Udev::Previous previous;
    if (!err) {
        // Ids key the rule only on USB; elsewhere the name does.
        const std::string vendor = dev.USB() ? dev.Vendor : "";
        const std::string product = dev.USB() ? dev.Product : "";
        rec.Matrix = fit.matrix.Slice();
        err = writeMatrix(ctx, rec, vendor, product, dev.Name, dev.Path, fit.matrix, &previous);
    }
    if (err) {
        rec.Message = err.Text();
        rec.Passed = false;
        // If the store cannot be read either, an empty record stands in and the result is saved
        // without a matrix.
        auto stored = opts_.stateStore->Get(ctx, StateStore::records::kCalibration);
        keepStoredMatrix(rec, stored.err ? DataStructures::CalibrationRecord{} : stored.value);
        settleCalibration(run, std::move(rec), "failed");
        return;
    }
    rec.Passed = true;
    rec.Message = fmt::format("worst target off by {:.2f} % of the panel", 100 * rec.MaxError);
    // The only call that passes the previous rule, because only here has a new one been written.
    // The other results leave nothing to revert.
    settleCalibration(run, std::move(rec), "passed", &previous);
}

// Measures the taps against the stored matrix. No rule is written, so a failed verification leaves
// the calibration in force and only marks the record as not passed.
void Panel::completeVerification(const RunPtr& run, const Context& ctx,
                                 const std::vector<Calibration::Pair>& pairs) {
    {
        MutexLock l(run->mutex);
        run->state = "verifying";
    }
    // VerifyCalibration made the same check before the run, but the record is read afresh here
    // because minutes of tapping may lie between the two.
    auto stored = opts_.stateStore->Get(ctx, StateStore::records::kCalibration);
    if (stored.err) return failCalibration(run, "failed", stored.err.Text());
    Calibration::Matrix m;
    if (!stored.value.HasMatrix() || !Calibration::FromSlice(stored.value.Matrix, m))
        return failCalibration(run, "failed", "this terminal has no calibration to verify");
    auto [rms, worst] = Calibration::Evaluate(pairs, m);
    // Starts from the stored record so that the matrix, its rule path, the device and the verified
    // flag survive the save; only the fields of this measurement are replaced.
    DataStructures::CalibrationRecord rec = stored.value;
    rec.Mode = "verify";
    rec.RMSError = rms;
    rec.MaxError = worst;
    rec.Targets = int64_t(run->targets.size());
    rec.CalibratedAt = runtime_.now();
    rec.Message = fmt::format("worst target off by {:.2f} % of the panel", 100 * worst);
    // A tap at the limit passes: the residual's own rounding must not fail it.
    rec.Passed = worst <= kMaxVerifyError + kVerifyRounding;
    const std::string state = rec.Passed ? "passed" : "failed";
    settleCalibration(run, std::move(rec), state);
}

// Saves first, then publishes, then reports. A polling page therefore cannot see "passed" before
// the record is on disk. A non-null wrote means that a new rule is in place and must be undone if
// the save fails.
void Panel::settleCalibration(const RunPtr& run, DataStructures::CalibrationRecord rec,
                              std::string state, const Udev::Previous* wrote) {
    // Detached from the run's cancellation, so a result reached just before the deadline can still
    // be saved; saveLimit bounds it instead.
    auto [ctx, cancel] = WithTimeout(WithoutCancel(run->ctx), opts_.timings.saveLimit);
    if (Error e = opts_.stateStore->Save(ctx, StateStore::records::kCalibration, rec)) {
        Log::Error("persisting the calibration result failed", "run_id", run->id, "error", e);
        // Nothing records the new rule: the earlier one goes back, and the
        // run is not shown as what the disk does not hold.
        Error undo = wrote ? Udev::Revert(ctx, *opts_.udev, *wrote) : Error();
        std::string why = "saving the calibration record failed: " + e.Text();
        if (undo) why += " (putting the earlier rule back failed: " + undo.Text() + ")";
        // For a passed run the save error replaces the message, as "worst target off by ..." would
        // be misleading. A failed run keeps its own reason and gets the save error in brackets.
        rec.Message = rec.Passed ? why : rec.Message + " (" + why + ")";
        rec.Passed = false;
        if (wrote) {
            // With the new rule undone, the record must stop describing it, so it takes the matrix
            // fields of the record still in the store.
            auto stored = opts_.stateStore->Get(ctx, StateStore::records::kCalibration);
            keepStoredMatrix(rec, stored.err ? DataStructures::CalibrationRecord{} : stored.value);
        }
        state = "failed";
    }
    {
        // State, message and record change under one lock, so a poll cannot pair the new state
        // with the old message.
        MutexLock l(run->mutex);
        run->record = rec;
        run->state = state;
        run->message = rec.Message;
    }
    Log::Info("calibration finished", "run_id", run->id, "mode", run->mode, "state", state,
              "passed", rec.Passed, "verified", rec.Verified, "vid_pid", rec.VIDPID, "matrix",
              matrixText(rec), "max_error", rec.MaxError, "took",
              roundMs(runtime_.now().Sub(run->startedAt)));
    reportCalibrationFinished(ctx, rec);
    cancel();
}

// For runs that end without a usable measurement. The outcome is published and reported but not
// saved, so the stored calibration stays as it was.
void Panel::failCalibration(const RunPtr& run, const std::string& state,
                            const std::string& message) {
    const Evdev::Device& dev = run->device;
    DataStructures::CalibrationRecord rec{.VIDPID = dev.VIDPID(),
                                          .DeviceName = dev.Name,
                                          .DevicePath = dev.Path,
                                          .Targets = int64_t(run->targets.size()),
                                          .Mode = run->mode,
                                          .Message = message,
                                          .CalibratedAt = runtime_.now()};
    {
        MutexLock l(run->mutex);
        run->record = rec;
        run->state = state;
        run->message = message;
    }
    Log::Warn("calibration did not complete", "run_id", run->id, "state", state, "message",
              message);
    // The run's context is often cancelled by now, and a report sent on it would end at once.
    auto [ctx, cancel] = WithTimeout(WithoutCancel(run->ctx), opts_.timings.saveLimit);
    reportCalibrationFinished(ctx, rec);
    cancel();
}

void Panel::reportCalibrationFinished(const Context& ctx,
                                      const DataStructures::CalibrationRecord& rec) {
    device::CalibrationResult msg;
    msg.set_passed(rec.Passed);
    msg.set_vid_pid(rec.VIDPID);
    // A failed record may still carry the earlier matrix, kept by keepStoredMatrix. It is left out
    // of the event so that the receiver does not take it for a new result.
    if (rec.Passed)
        for (double v : rec.Matrix) msg.add_matrix(v);
    // The event is best effort: a failed push is logged and does not change the outcome of the
    // run.
    if (Error e = link_.ReportEvent(ctx, "calibration_finished", &msg))
        Log::Debug("pushing CALIBRATION_FINISHED failed", "error", e);
}

void Panel::finishCalibration(const RunPtr& run) {
    auto [ctx, cancel] = WithTimeout(WithoutCancel(run->ctx), opts_.timings.finishLimit);
    // The restore's waits run on the controller's clock; they get what is left.
    const Time finishBy = runtime_.now().Add(opts_.timings.finishLimit);
    // Must come before the kiosk is stopped, because the result is shown on the kiosk's page.
    waitForCalibrationShown(run);
    // A failed stop does not end the sequence: the till's screen still has to be restored and the
    // run released.
    if (Error e = opts_.systemd->Stop(ctx, kCalibrationKioskUnit))
        Log::Warn("stopping the calibration kiosk", "unit", kCalibrationKioskUnit, "error", e);
    supervision_.ClearKioskSession(ctx);
    runtime_.sleep(opts_.timings.kioskPause);
    supervision_.RestoreTillScreen(ctx, run->tillSession, finishBy);
    supervision_.NoteSessionHandover(ctx);
    {
        // Released only after the screen has been handed back, so a new run cannot start its kiosk
        // in the middle of the restore.
        MutexLock l(calibrationMutex_);
        if (calibration_ == run) calibration_.reset();
    }
    {
        MutexLock l(run->mutex);
        // A run that reaches this point without a result must not be left looking active to
        // whoever still holds it.
        if (liveState(run->state)) run->state = "aborted";
    }
    // Closed last, after the final state is set, because RunCalibration reads the record as soon
    // as this opens.
    run->done.Close();
    Log::Info("display manager restored after a calibration", "run_id", run->id, "unit",
              "gdm.service", "took", roundMs(runtime_.now().Sub(run->startedAt)));
    cancel();
}

// Works in two stages: wait until the page reports the final state, for at most resultReport, then
// keep the panel until that state has been up for resultHold. The state can be copied once, since
// no other thread changes it.
void Panel::waitForCalibrationShown(const RunPtr& run) {
    const auto& t = opts_.timings;
    std::string state;
    Time polledAt;
    {
        MutexLock l(run->mutex);
        state = run->state;
        polledAt = run->shownPolledAt;
    }
    if (state.empty() || liveState(state)) return;
    // If no page has polled, or the last poll is older than pageAlive, nobody is there to show the
    // result and waiting would only delay the till.
    if (polledAt.IsZero() || runtime_.now().Sub(polledAt) > t.pageAlive) {
        Log::Info("no calibration page is reporting, not holding the panel", "run_id", run->id,
                  "state", state, "last_poll", polledAt);
        return;
    }
    const Time start = runtime_.now();
    Time shownAt;
    for (;;) {
        std::string showing;
        {
            MutexLock l(run->mutex);
            showing = run->shownState;
            shownAt = run->shownStateAt;
        }
        if (showing == state) break;
        const Duration waited = runtime_.now().Sub(start);
        if (waited >= t.resultReport) {
            Log::Info("the calibration page never reported the result, releasing the panel anyway",
                      "run_id", run->id, "state", state, "waited", roundMs(waited), "showing",
                      showing);
            return;
        }
        // A sleep that returns true was cut short, and the wait is given up at once.
        if (runtime_.sleep(t.resultCheck)) return;
    }
    for (;;) {
        // Counted from the page's report, not from the start of this wait. With a hold of 2500 ms
        // and a report 600 ms old, 1900 ms are left, slept in steps of at most resultCheck.
        const Duration left = shownAt.Add(t.resultHold).Sub(runtime_.now());
        if (left <= Duration{}) break;
        if (runtime_.sleep(std::min(left, t.resultCheck))) return;
    }
    std::string held;
    {
        MutexLock l(run->mutex);
        // Only logged. A page that never acknowledges the hold does not keep the panel any longer.
        held = run->heldState;
    }
    const Time now = runtime_.now();
    Log::Info("the calibration result has been on the panel for its minimum, releasing it",
              "run_id", run->id, "state", state, "hold", t.resultHold, "on_glass",
              roundMs(now.Sub(shownAt)), "waited", roundMs(now.Sub(start)), "page_acknowledged",
              held == state);
}

DataStructures::CalibrationView Panel::viewOf(CalibrationRun& run) {
    DataStructures::CalibrationView v;
    v.RunId = run.id;
    v.Mode = run.mode;
    v.Source = run.source;
    for (const auto& t : run.targets) v.Targets.push_back({t.Index, t.X, t.Y});
    v.Device = {.Path = run.device.Path,
                .Name = run.device.Name,
                .VIDPID = run.device.VIDPID(),
                .Multitouch = run.device.Multitouch,
                .Direct = run.device.Direct};
    v.StartedAt = run.startedAt;
    v.DeadlineAt = run.deadlineAt;
    v.PollIntervalMS = kPollIntervalMS;
    v.ResultHoldMS = kResultHoldMS;
    v.Available = true;
    // Taken only for the fields that change during the run, and held until the return so that they
    // form one consistent snapshot.
    MutexLock l(run.mutex);
    v.State = run.state;
    v.Current = run.current;
    v.Captured = run.captured;
    v.Message = run.message;
    return v;
}

// Serves both as the view and as the page's sign of life: painted, shown and held are what the
// page reports about itself, and waitForCalibrationPage and waitForCalibrationShown act on them.
Result<DataStructures::CalibrationView> Panel::GetCalibration(const Context& ctx, bool painted,
                                                              const std::string& shown,
                                                              const std::string& held) {
    // An unreadable store fails the poll before the page's report is noted, so such polls do not
    // count as a living page.
    auto stored = opts_.stateStore->Get(ctx, StateStore::records::kCalibration);
    if (stored.err) return std::unexpected(stored.err);
    RunPtr run;
    {
        MutexLock l(calibrationMutex_);
        // Copying the pointer keeps the run alive for the rest of the call, even if
        // finishCalibration drops it meanwhile.
        run = calibration_;
    }
    if (!run) {
        DataStructures::CalibrationView v{.State = "idle", .PollIntervalMS = kPollIntervalMS};
        // Without a run the device is looked up on each poll, and the view is marked available
        // only if one is found.
        if (auto dev = opts_.touch->Find("")) {
            v.Available = true;
            v.Device = {.Path = dev->Path,
                        .Name = dev->Name,
                        .VIDPID = dev->VIDPID(),
                        .Multitouch = dev->Multitouch,
                        .Direct = dev->Direct};
        }
        v.Last = stored.value;
        return v;
    }
    const Time now = runtime_.now();
    bool firstPaint = false;
    std::string newShown, lastHeld;
    uint64_t unlogged = 0;
    {
        MutexLock l(run->mutex);
        if (painted) {
            run->shownPolledAt = now;
            firstPaint = !run->pageSeen;
            run->pageSeen = true;
        }
        if (!shown.empty() || !held.empty()) {
            run->shownPolledAt = now;
            if (!held.empty()) run->heldState = held;
            // The time is set only when the state changes. Repeated polls with the same state must
            // not restart the hold in waitForCalibrationShown.
            if (!shown.empty() && shown != run->shownState) {
                run->shownState = shown;
                run->shownStateAt = now;
                Time since;
                // Limits how often changes are logged. A change that is not admitted is still
                // stored above and is counted in a later line through unlogged.
                if (run->shownLog.Admit(now, shown.size() + run->heldState.size(), unlogged,
                                        since)) {
                    newShown = shown;
                    lastHeld = run->heldState;
                }
            }
        }
    }
    // Waking the waiting run and writing the log are done after run->mutex is released, so neither
    // holds up the task thread.
    if (firstPaint) run->pageReady.Close();
    if (!newShown.empty() && unlogged > 0)
        Log::Info("the calibration page is showing a state", "run_id", run->id, "state", newShown,
                  "last_held", lastHeld, "changes_not_logged", unlogged);
    else if (!newShown.empty())
        Log::Info("the calibration page is showing a state", "run_id", run->id, "state", newShown,
                  "last_held", lastHeld);
    auto v = viewOf(*run);
    v.Last = stored.value;
    return v;
}

// Returns as soon as the run has been started; the page follows the rest by polling
// GetCalibration.
Result<DataStructures::CalibrationView> Panel::StartCalibration(const Context& ctx, int64_t targets,
                                                                const std::string& device) {
    auto run = beginCalibration(ctx, "calibrate", "local", targets, device);
    if (!run) return std::unexpected(run.error());
    return viewOf(**run);
}

Result<DataStructures::CalibrationView> Panel::VerifyCalibration(const Context& ctx,
                                                                 int64_t targets,
                                                                 const std::string& device) {
    auto stored = opts_.stateStore->Get(ctx, StateStore::records::kCalibration);
    if (stored.err) return std::unexpected(stored.err);
    // Refused here, before the kiosk takes the till's screen for a run that could not succeed.
    if (!stored.value.HasMatrix())
        return std::unexpected(
            Errorf("{}: this terminal has no calibration to verify", error::kIncorrectStatus));
    auto run = beginCalibration(ctx, "verify", "local", targets, device);
    if (!run) return std::unexpected(run.error());
    return viewOf(**run);
}

// Unlike StartCalibration, this blocks until the run is over and the screen restored. A failed or
// aborted run is not an error here: it comes back as a record with Passed unset.
Result<DataStructures::CalibrationRecord> Panel::RunCalibration(const Context& ctx, int64_t targets,
                                                                const std::string& device) {
    auto span = Trace::Start(ctx, "Logic/RunCalibration");
    auto run = beginCalibration(ctx, "calibrate", "command", targets, device);
    if (!run) return std::unexpected(run.error());
    // If the caller's context ends first, only the waiting stops. The run has a context detached
    // from the caller's cancellation and goes on to its own end.
    if (!(*run)->done.Wait(ctx, Duration(-1))) return std::unexpected(ctx.Err());
    MutexLock l((*run)->mutex);
    return (*run)->record;
}

Error Panel::ResetCalibration(const Context& ctx) {
    if (CalibrationInProgress())
        return Errorf("{}: a calibration is running", error::kIncorrectStatus);
    // The rule goes first: if it cannot be removed, the record is left alone and still matches it.
    if (Error e = opts_.udev->Remove()) return e;
    Error reload = opts_.udev->Reload(ctx);
    if (reload) Log::Warn("reloading udev rules after a calibration reset", "error", reload);
    // Attempted even if the reload failed, so that both errors can be reported together.
    Error trigger = opts_.udev->Trigger(ctx);
    if (trigger)
        Log::Warn("re-triggering input devices after a calibration reset", "error", trigger);
    // The rule is gone, so the panel is uncalibrated from the next boot on
    // while the devices may keep the old matrix until then: the record says
    // that, never "calibrated", and a retry finishes the reset.
    if (reload || trigger) {
        Error failed = Errorf("the calibration rule was removed but udev did not apply it: {}",
                              Join({reload, trigger}));
        // Has no matrix, so VerifyCalibration refuses to run against it.
        DataStructures::CalibrationRecord rec{
            .Message =
                "the calibration was removed, but udev did not apply the removal: the panel "
                "may keep its old calibration until the terminal restarts; reset again"};
        if (Error e = opts_.stateStore->Save(ctx, StateStore::records::kCalibration, rec))
            return Join({failed, e});
        return failed;
    }
    Log::Info("calibration reset", "rule", opts_.udev->Path());
    return opts_.stateStore->Clear(ctx, StateStore::records::kCalibration);
}

// Takes a result measured by another program. The matrix and the ids must be valid even when
// passed is false; the matrix is then dropped in favour of the stored one.
Error Panel::RecordCalibrationResult(const Context& ctx, bool passed,
                                     const std::vector<double>& matrix, const std::string& vidPid) {
    Calibration::Matrix m;
    // A matrix that is no number would end up in the rule as such.
    if (!Calibration::FromSlice(matrix, m) || vidPid.empty()) return error::kInvalidData;
    const size_t colon = vidPid.find(':');
    if (colon == std::string::npos) return error::kInvalidData;
    // Splits at the first colon: "04F3:2A1C" gives "04F3" and "2A1C". A second colon would end up
    // in the product, which hexId then refuses for its length.
    const std::string vendor = vidPid.substr(0, colon), product = vidPid.substr(colon + 1);
    if (!hexId(vendor) || !hexId(product)) return error::kInvalidData;

    DataStructures::CalibrationRecord rec{.Passed = passed,
                                          .Matrix = matrix,
                                          .VIDPID = vidPid,
                                          .RulePath = opts_.udev->Path(),
                                          .Mode = "calibrate",
                                          .Message = "reported over the privileged socket",
                                          .CalibratedAt = runtime_.now()};
    Udev::Previous previous;
    if (passed) {
        // udev compares ids case-sensitively, and sysfs writes them in lower case.
        if (Error e =
                writeMatrix(ctx, rec, ToLower(vendor), ToLower(product), "", "", m, &previous))
            return e;
    } else {
        // No rule was written, so the record must go on describing the one in force. If that
        // cannot be read, nothing is saved.
        auto stored = opts_.stateStore->Get(ctx, StateStore::records::kCalibration);
        if (stored.err) return stored.err;
        keepStoredMatrix(rec, stored.value);
    }
    if (Error e = opts_.stateStore->Save(ctx, StateStore::records::kCalibration, rec)) {
        // Nothing records the new rule: the earlier one goes back.
        if (passed) Udev::Revert(ctx, *opts_.udev, previous);
        return e;
    }
    reportCalibrationFinished(ctx, rec);
    return {};
}

// Applies the matrix through udev and sets only rec.Verified; the caller fills in rec.Matrix. On
// success the rule is in place but not yet recorded, so a caller whose save then fails has to
// revert it with previous.
Error Panel::writeMatrix(const Context& ctx, DataStructures::CalibrationRecord& rec,
                         const std::string& vendor, const std::string& product,
                         const std::string& name, const std::string& node,
                         const Calibration::Matrix& m, Udev::Previous* previous) {
    auto verified = Udev::ApplyMatrix(
        ctx, *opts_.udev, {.Vendor = vendor, .Product = product, .Name = name, .Node = node},
        m.String(), runtime_.now(), previous);
    if (!verified) return verified.error();
    rec.Verified = *verified;
    return {};
}

}  // namespace Logic
