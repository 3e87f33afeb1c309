// The watchdog: every 30 s on an enrolled terminal it repairs the till
// session, restarts the front-end and the PoS service within their budgets
// and reports services that newly failed.
#include <algorithm>

#include "agent/Logic/Supervision/Supervision.h"
#include "agent/pkg/config/Image.h"
#include "agent/pkg/enums/EventType.h"
#include "agent/pkg/enums/ServiceName.h"
#include "base/Log.h"
#include "base/Trace.h"
#include "proto/device.pb.h"

namespace Logic {

namespace {

// Each pass reads the watched units, leaves alone one whose state is unreadable or still settling,
// and otherwise ends the till user's sessions or restarts the unit. The till session comes first,
// then the front-end that runs inside it, then the PoS service, and the health report last. The
// restart times and the set of unreadable units outlive a pass; watchdogMutex_ guards them and is
// not held while a command runs. After a restart the unit's stored reading is dropped, so the
// health report of the same pass reads it afresh.
const std::string kTillUser(config::kTillUser);
const std::string kSessionUnit(config::kTillSessionTarget);
const std::string kFrontendUnit(config::kPoSFrontendUnit);
const std::string kPoSUnit(config::kPoSUnit);

}  // namespace

// The sleep comes before the pass, so the first pass runs one interval after the start; a sleep
// that returns true ends the loop.
void Supervision::runWatchdog() {
    while (!runtime_.sleep(kWatchdogInterval)) RunWatchdogPass(Context::Background());
}

void Supervision::RunWatchdogPass(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/RunWatchdogPass");
    auto enrolled = opts_.stateStore->IsEnrolled(ctx);
    // An enrolment state that cannot be read counts as not enrolled and ends the pass.
    if (!enrolled || !*enrolled) return;
    // The hold covers the till session and the front-end only; the PoS service is watched even
    // while a calibration has the screen.
    if (!sessionRepairHeld(ctx)) {
        watchSession(ctx);
        watchFrontend(ctx);
    }
    watchPoS(ctx);
    reportNewlyFailedServices(ctx);
}

// Callers test the result before they dereference st. unread_ keeps the units whose last reading
// failed: failures on three passes in a row warn once, and a good reading erases the unit, so a
// later failure warns again.
bool Supervision::readFor(const std::string& unit, const Result<Systemd::UnitStatus>& st) {
    bool first;
    {
        MutexLock l(watchdogMutex_);
        first = st ? false : unread_.insert(unit).second;
        if (st) unread_.erase(unit);
    }
    // Once per spell: the next pass reads again.
    if (first)
        Log::Warn(
            "watchdog: a unit's state could not be read; nothing is done about it until it "
            "can be",
            "unit", unit, "error", st.error());
    return bool(st);
}

void Supervision::watchSession(const Context& ctx) {
    auto st = readUnit(ctx, kSessionUnit, true);
    if (!readFor(kSessionUnit, st) || st->ActiveState == "active") return;
    if (st->ActiveState == "activating") {
        Log::Info("watchdog: the till session is still coming up, leaving it alone", "unit",
                  kSessionUnit, "state", st->ActiveState);
        return;
    }
    Log::Warn("watchdog: the till session is gone, terminating the user so GDM logs it back in",
              "unit", kSessionUnit, "state", st->ActiveState);
    // No budget limits this repair: a session that stays failed is terminated again on every pass
    // that is not held.
    Error err = systemd().TerminateUser(ctx, kTillUser);
    forgetTillSession();
    if (err) Log::Error("watchdog: terminate-user failed", "error", err);
}

void Supervision::watchFrontend(const Context& ctx) {
    auto st = readUnit(ctx, kFrontendUnit, true);
    if (!readFor(kFrontendUnit, st) || st->ActiveState == "active" ||
        st->ActiveState == "activating")
        return;
    // The front-end waits for the session it runs in, and for a session
    // that could be read.
    auto session = readUnit(ctx, kSessionUnit, true);
    if (!readFor(kSessionUnit, session) || session->ActiveState != "active") return;
    // Claimed last because a claim starts the gap at once: taken before the session check, it
    // would be spent on a front-end that is still waiting for its session.
    if (!claimFrontendRestart()) return;
    Log::Warn("watchdog: pos-frontend is down, restarting it", "unit", kFrontendUnit, "state",
              st->ActiveState);
    Error err = systemd().RestartUser(ctx, kTillUser, kFrontendUnit);
    forgetReading(kFrontendUnit, true);
    if (err) Log::Error("watchdog: pos-frontend restart failed", "error", err);
}

void Supervision::watchPoS(const Context& ctx) {
    auto st = readUnit(ctx, kPoSUnit, false);
    if (!readFor(kPoSUnit, st) || !st->Loaded) return;
    if (st->ActiveState == "active" || st->ActiveState == "activating") return;
    // A unit waiting for systemd's own restart can read "failed" with sub-state "auto-restart", so
    // the sub-state is tested too. Returning before the claim leaves the budget untouched.
    if (st->ActiveState == "deactivating" || st->SubState == "auto-restart") {
        Log::Info("watchdog: the PoS service is restarting itself, leaving it alone", "unit",
                  kPoSUnit, "state", st->ActiveState, "sub_state", st->SubState);
        return;
    }
    auto [granted, n] = claimPoSRestart();
    if (!granted) {
        Log::Error("watchdog: the PoS service keeps failing, no longer restarting it", "unit",
                   kPoSUnit, "state", st->ActiveState, "attempts_in_window", n, "window",
                   kPoSRestartWindow);
        return;
    }
    Log::Warn("watchdog: restarting the PoS service", "unit", kPoSUnit, "state", st->ActiveState,
              "attempt", n);
    Error err = systemd().Restart(ctx, kPoSUnit);
    forgetReading(kPoSUnit, false);
    if (err) Log::Error("watchdog: PoS restart failed", "error", err);
}

bool Supervision::claimFrontendRestart() {
    Time now = runtime_.now();
    MutexLock l(watchdogMutex_);
    if (withinWindow(frontendRestart_, now, kFrontendRestartGap)) return false;
    frontendRestart_ = now;
    return true;
}

// Returns whether a restart is granted and the number in the window, counting the granted one.
// With restarts at 0, 30 and 60 s, a call at 90 s gives {false, 3}. At 600 s the first one equals
// begin and is dropped, so the answer is {true, 3}. A refusal records nothing and so does not
// lengthen the wait.
std::pair<bool, int> Supervision::claimPoSRestart() {
    Time now = runtime_.now();
    Time begin = now.Add(-kPoSRestartWindow);
    MutexLock l(watchdogMutex_);
    // A restart recorded ahead of now (the clock was stepped back) is
    // dropped too: it must not hold the budget until the clock catches up.
    std::erase_if(posRestarts_, [&](Time t) { return !t.After(begin) || t.After(now); });
    int n = static_cast<int>(posRestarts_.size());
    if (n >= kPoSRestartsPerWindow) return {false, n};
    posRestarts_.push_back(now);
    return {true, n + 1};
}

void Supervision::reportNewlyFailedServices(const Context& ctx) {
    for (const auto& s : ServiceHealth(ctx)) {
        // A service that is already failed at its first reading gives no event, while a change
        // from "failed" to "activating" gives a new one.
        if (!telemetry_.serviceStateChangedToUnhealthy(s.Name, s.State, s.Healthy)) continue;
        if (Error err = sendServiceFailed(ctx, s.Name, s.State, s.NRestarts))
            Log::Debug("service-failed event not delivered, the heartbeat will carry it", "service",
                       s.Name, "error", err);
    }
}

Error Supervision::sendServiceFailed(const Context& ctx, const std::string& name,
                                     const std::string& state, int64_t restarts) {
    device::ServiceHealth m;
    m.set_name(name);
    m.set_state(state);
    m.set_healthy(false);
    m.set_n_restarts(restarts);
    return link_.ReportEvent(ctx, EventType::kServiceFailed, &m);
}

}  // namespace Logic
