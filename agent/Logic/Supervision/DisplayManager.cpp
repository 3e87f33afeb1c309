// The hand-over of the panel to the till: the display manager's start with
// retries, the till session it logs in, and the kiosk user's sessions.
#include <algorithm>
#include <array>

#include "agent/Logic/Supervision/Supervision.h"
#include "agent/pkg/config/Image.h"
#include "base/Log.h"
#include "base/Trace.h"
#include "proto/device.pb.h"

namespace Logic {

namespace {

const std::string kTillUser(config::kTillUser);
const std::string kKioskUser(config::kKioskUser);
const std::string kDisplayManager(config::kDisplayManagerUnit);

// The waits after each failed start but the last.
constexpr std::array<Duration, 5> kStartWaits = {1 * kSecond, 2 * kSecond, 5 * kSecond,
                                                 15 * kSecond, 45 * kSecond};
// Six attempts share five waits, so kStartWaits[n - 1] is a valid index only for n from 1 to 5.
// The retry loop must leave on attempt 6 before it reads a wait.
constexpr int kStartAttempts = kStartWaits.size() + 1;
constexpr Duration kStaleSessionLimit = 10 * kSecond;
constexpr Duration kStaleSessionPoll = 200 * kMillisecond;
constexpr Duration kTillSessionPoll = 1 * kSecond;

}  // namespace

// The start and its retries run in the caller's thread, and the session check follows in a
// background task, also after a failed start. The answer therefore tells only whether the unit
// started, not whether a till session reached the panel.
bool Supervision::StartDisplayManager(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/StartDisplayManager");
    bool started = startDisplayManagerUnit(ctx);
    // The confirmation keeps the caller's values but not its end.
    Context detached = WithoutCancel(ctx);
    // The task uses this, which holds because the destructor joins tasks_ before the members go.
    tasks_.Start([this, detached] {
        confirmTillSession(detached, "display manager start", kTillSessionLimit);
    });
    return started;
}

// The limit in by governs only further attempts: the first one is made even when by has already
// passed. False means either that the attempts ran out, which is logged as an error, or that a
// stop cut a wait short, which is not.
bool Supervision::startDisplayManagerUnit(const Context& ctx, std::optional<Time> by) {
    clearStaleTillSession(ctx, by);
    int attempts = 0;
    for (int n = 1; n <= kStartAttempts; n++) {
        attempts = n;
        // A failed reset is no reason to skip the start. Without the reset, quick repeated
        // failures could run into systemd's start limit, and it would then refuse the next
        // attempt.
        if (Error err = systemd().ResetFailed(ctx, kDisplayManager))
            Log::Debug("resetting the display manager's failure state", "unit", kDisplayManager,
                       "error", err);
        Error err = systemd().Start(ctx, kDisplayManager);
        // Dropped after a failed start too, as either result can make the stored state of the unit
        // outdated for the health checks.
        forgetReading(kDisplayManager, false);
        if (!err) return true;
        Log::Warn("starting the display manager failed", "unit", kDisplayManager, "attempt", n,
                  "of", kStartAttempts, "error", err);
        if (n == kStartAttempts) break;
        // A caller with a time limit gets no attempt that would start past it.
        if (by && runtime_.now().Add(kStartWaits[n - 1]).After(*by)) break;
        // The sleep answers true when the agent is stopping, and no further attempt is made then.
        if (runtime_.sleep(kStartWaits[n - 1])) return false;
    }
    Log::Error("the display manager did not start; the terminal has no session on its screen",
               "unit", kDisplayManager, "attempts", attempts);
    return false;
}

// Has to run before the start, while the old session can still be told from a new one. It answers
// nothing, because each way out of it, even a failed termination, lets the start go ahead.
void Supervision::clearStaleTillSession(const Context& ctx, std::optional<Time> by) {
    auto dm = systemd().Show(ctx, kDisplayManager);
    if (!dm) {
        // Only a display manager known to be down leaves a stale session.
        Log::Warn(
            "the display manager's state could not be read; the till session is left as it is",
            "unit", kDisplayManager, "error", dm.error());
        return;
    }
    // Only "active" spares the session. Any other state, such as "failed" or "inactive", goes on
    // to the session check.
    if (dm->ActiveState == "active") return;
    auto s = systemd().GraphicalSession(ctx, kTillUser);
    if (!s) return;
    Log::Warn(
        "a till session outlived the display manager; terminating it so the autologin can "
        "register",
        "user", kTillUser, "session", s->ID, "vt", s->VTNr);
    // The stored session reading is dropped before the error is looked at, so it goes whatever the
    // termination answered.
    Error terminated = systemd().TerminateUser(ctx, kTillUser);
    forgetTillSession();
    if (Error err = terminated) {
        Log::Warn("terminating the stale till session failed; starting the display manager anyway",
                  "error", err);
        return;
    }
    Time terminatedAt = runtime_.now();
    // Looks first and checks the time afterwards. With a look every 200 ms and a limit of 10 s, a
    // session that stays costs 50 pauses and 51 looks.
    while (true) {
        if (!systemd().GraphicalSession(ctx, kTillUser)) return;
        if (runtime_.now().Sub(terminatedAt) >= kStaleSessionLimit) {
            Log::Warn("the stale till session did not go; starting the display manager anyway",
                      "waited", kStaleSessionLimit);
            return;
        }
        // Past the caller's limit the wait ends without a log line, and the start still gets its
        // one attempt.
        if (by && !runtime_.now().Before(*by)) return;
        if (runtime_.sleep(kStaleSessionPoll)) return;
    }
}

// Answers true with the session once it is active, otherwise false with what the latest look
// found, which may be an empty SessionInfo. It asks systemd() directly, since the stored reading
// of readTillSession could hide a session that has just become active.
std::pair<bool, Systemd::SessionInfo> Supervision::waitForTillSession(const Context& ctx,
                                                                      Duration limit,
                                                                      std::optional<Time> by) {
    Time deadline = runtime_.now().Add(limit);
    Systemd::SessionInfo last;
    while (true) {
        auto s = systemd().GraphicalSession(ctx, kTillUser);
        if (s) {
            if (s->Active) return {true, *s};
            last = *s;
        } else {
            last = {};
            if (!Is(s.error(), Systemd::kNoMatchingSession))
                Log::Debug("reading the till's session failed", "error", s.error());
        }
        // The comparison is strict: a look exactly at the deadline is followed by one more pause
        // and look. A limit of 10 s thus gives looks at 0 to 11 s, twelve in all, unless by ends
        // the wait earlier.
        if (runtime_.now().After(deadline)) return {false, last};
        Duration pause = kTillSessionPoll;
        // A caller's own limit cuts the last pause short and ends the wait.
        if (by) {
            // With 400 ms left until by, the pause is 400 ms instead of a second. One last look
            // follows, then rest is zero and the wait ends.
            const Duration rest = by->Sub(runtime_.now());
            if (rest <= Duration{}) return {false, last};
            pause = std::min(pause, rest);
        }
        if (runtime_.sleep(pause)) return {false, last};
    }
}

bool Supervision::confirmTillSession(const Context& ctx, const std::string& reason, Duration limit,
                                     std::optional<Time> by) {
    auto [found, s] = waitForTillSession(ctx, limit, by);
    if (found) {
        Log::Info("the till's session is on the panel", "reason", reason, "session", s.ID, "seat",
                  s.Seat, "vt", s.VTNr, "type", s.Type);
        return true;
    }
    // A wait the stop cut short says nothing about the panel.
    if (runtime_.Stopping()) return false;
    Log::Error(
        "no till session reached the panel after the screen was handed over; the terminal "
        "may be showing a login screen",
        "reason", reason, "user", kTillUser, "waited", limit, "unit", kDisplayManager);
    reportNoTillSession(ctx, reason);
    return false;
}

// Sends the event under the display manager's unit name with a restart count of 0. A failed
// delivery is only logged and does not change the caller's answer.
void Supervision::reportNoTillSession(const Context& ctx, const std::string& reason) {
    if (Error err = sendServiceFailed(ctx, kDisplayManager, "no-session", 0))
        Log::Debug(
            "the no-session event was not delivered, the heartbeat will carry the session "
            "state",
            "reason", reason, "error", err);
}

bool Supervision::RestoreTillScreen(const Context& ctx, const Systemd::SessionInfo& till,
                                    Time deadline) {
    auto span = Trace::Start(ctx, "Logic/RestoreTillScreen");
    // Each wait gets what is left of the caller's limit at most.
    auto left = [&](Duration limit) {
        // Never negative: once the deadline has passed, the limit becomes zero. With 34 s of a 60
        // s allowance used up, a limit of 60 s shrinks to 26 s.
        const Duration rest = deadline.Sub(runtime_.now());
        return std::max(Duration{}, std::min(limit, rest));
    };
    Duration activationWait;
    // Without a saved session there is nothing to activate, and the display manager's start is the
    // only way left.
    if (!till.ID.empty()) {
        if (Error err = systemd().ActivateSession(ctx, till.ID)) {
            Log::Warn(
                "activating the till's session failed, falling back to a display-manager "
                "start",
                "session", till.ID, "error", err);
        } else if (waitForTillSession(ctx, activationWait = left(kRestoreLimit), deadline).first) {
            Log::Info("the till's session is back on the panel", "session", till.ID, "vt",
                      till.VTNr);
            return true;
        } else {
            // When the agent is stopping, the fallback must not begin a new start.
            if (runtime_.Stopping()) return false;
            Log::Warn(
                "the till's session did not come back to the foreground, falling back to a "
                "display-manager start",
                "session", till.ID, "waited", activationWait);
        }
    }
    // The result is ignored on purpose of the next line: the confirmation decides the answer and
    // reports a missing session, also when the start failed.
    startDisplayManagerUnit(ctx, deadline);
    return confirmTillSession(ctx, "calibration restore", left(kTillSessionLimit), deadline);
}

void Supervision::ClearKioskSession(const Context& ctx) {
    if (Error err = systemd().TerminateUser(ctx, kKioskUser))
        Log::Debug("the kiosk user had no session to close", "user", kKioskUser, "error", err);
}

}  // namespace Logic
