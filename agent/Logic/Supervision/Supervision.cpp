// Service health with the holds on the till session's units, restarts on
// request, and the reboot and power-off after their grace.
#include "agent/Logic/Supervision/Supervision.h"

#include <array>

#include "agent/Logic/Shared/Areas.h"
#include "agent/pkg/config/Image.h"
#include "agent/pkg/enums/ServiceName.h"
#include "agent/pkg/enums/error.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

// Fixes the order of the entries in the health report. A key added here also needs a unit in
// ServiceName, or the report leaves it out.
constexpr std::array<std::string_view, 7> kServiceOrder = {
    ServiceName::kPoS,         ServiceName::kCUPS, ServiceName::kTeleport,
    ServiceName::kRustDesk,    ServiceName::kSSH,  ServiceName::kGnomeSession,
    ServiceName::kPoSFrontend,
};

const std::string kTillUser(config::kTillUser);
const std::string kDisplayManager(config::kDisplayManagerUnit);

}  // namespace

// The window includes its start and excludes its end: with 10 s, an age of 0 s or 9.9 s is inside
// and 10 s is not. An unset time is outside, and so is a time later than now, so a clock set back
// cannot keep a reading or a hold alive.
bool withinWindow(Time since, Time now, Duration window) {
    if (since.IsZero()) return false;
    Duration elapsed = now.Sub(since);
    return elapsed >= Duration() && elapsed < window;
}

Supervision::Supervision(Runtime& runtime, SupervisionAreas others, SupervisionOptions opts)
    : runtime_(runtime),
      link_(others.link),
      telemetry_(others.telemetry),
      areas_(others.areas),
      opts_(std::move(opts)) {}

// The tasks capture this, so they have to end before the members are destroyed.
Supervision::~Supervision() { tasks_.Join(); }

// ---- Service health ----

Result<Systemd::UnitStatus> Supervision::unitStatus(const Context& ctx, const std::string& key) {
    // An unknown key is refused here, before systemd is asked anything.
    auto unit = ServiceName::Unit(key);
    if (!unit) return std::unexpected(error::kInvalidData);
    return readUnit(ctx, unit->Name, unit->User);
}

namespace {

// The prefix keeps a user unit apart from a system unit of the same name. forgetTillSession finds
// the user units by this same prefix, so the two must change together.
std::string readingKey(const std::string& unit, bool user) {
    return user ? kTillUser + "@" + unit : unit;
}

}  // namespace

Result<Systemd::UnitStatus> Supervision::readUnit(const Context& ctx, const std::string& unit,
                                                  bool user) {
    // Serves a stored status younger than kReadingReuse and otherwise asks systemd. The lock is
    // released during the call so that a slow answer does not block other readers; two callers may
    // therefore ask at the same time.
    const std::string key = readingKey(unit, user);
    {
        MutexLock l(readingsMutex_);
        if (auto it = readings_.find(key);
            it != readings_.end() && withinWindow(it->second.at, runtime_.now(), kReadingReuse))
            return it->second.status;
    }
    // Taken before the call, so the age of a reading counts from the question and a slow answer is
    // not taken for a fresher one.
    Time at = runtime_.now();
    auto st = user ? systemd().ShowUser(ctx, kTillUser, unit) : systemd().Show(ctx, unit);
    MutexLock l(readingsMutex_);
    // Failures are not stored, and they remove the older status, so the next caller asks again.
    if (st)
        readings_[key] = {.status = *st, .at = at};
    else
        readings_.erase(key);
    return st;
}

Result<Systemd::SessionInfo> Supervision::readTillSession(const Context& ctx) {
    {
        MutexLock l(readingsMutex_);
        if (tillSession_ && withinWindow(tillSession_->at, runtime_.now(), kReadingReuse))
            return tillSession_->session;
    }
    Time at = runtime_.now();
    auto s = systemd().GraphicalSession(ctx, kTillUser);
    MutexLock l(readingsMutex_);
    // Having no session is an answer worth storing, unlike a failed reading. Any other error
    // clears the entry, and the next call asks again.
    if (s || Is(s.error(), Systemd::kNoMatchingSession))
        tillSession_ = SessionReading{.session = s, .at = at};
    else
        tillSession_.reset();
    return s;
}

void Supervision::forgetReading(const std::string& unit, bool user) {
    MutexLock l(readingsMutex_);
    readings_.erase(readingKey(unit, user));
}

void Supervision::forgetTillSession() {
    MutexLock l(readingsMutex_);
    tillSession_.reset();
    // The till user's units run under a manager that depends on the session, so their stored
    // states are dropped along with it.
    std::erase_if(readings_, [](const auto& r) { return r.first.starts_with(kTillUser + "@"); });
}

bool Supervision::sessionUnitsSuppressed() { return areas_.panel->CalibrationInProgress(); }

bool Supervision::sessionUnitsHandedOver() {
    // The time is copied under the lock and judged outside it. Before the first hand-over it is
    // unset, which withinWindow answers with false.
    Time at;
    {
        MutexLock l(sessionHandoverMutex_);
        at = sessionHandoverAt_;
    }
    return withinWindow(at, runtime_.now(), kSessionGrace);
}

bool Supervision::sessionUnitsWarmingUp(const Context& ctx) {
    auto st = readUnit(ctx, kDisplayManager, false);
    // An unreadable state does not count as warming up, so this check alone gives no hold.
    // sessionRepairHeld decides the opposite way.
    if (!st || st->ActiveState != "active") return false;
    return withinWindow(st->ActiveEnterAt, runtime_.now(), kSessionGrace);
}

bool Supervision::sessionUnitsHeld(const Context& ctx) {
    // The unit's state comes last because it may need a call to systemd, which the two cheaper
    // checks can spare.
    return sessionUnitsSuppressed() || sessionUnitsHandedOver() || sessionUnitsWarmingUp(ctx);
}

bool Supervision::sessionRepairHeld(const Context& ctx) {
    if (sessionUnitsHeld(ctx)) return true;
    auto st = readUnit(ctx, kDisplayManager, false);
    // When the display manager's state is unknown, a repair is held back rather than risked. The
    // same goes for a unit that is just starting or stopping.
    if (!st) return true;
    return st->ActiveState == "activating" || st->ActiveState == "deactivating";
}

void Supervision::NoteSessionHandover(const Context&) {
    {
        // The block releases this lock before forgetTillSession takes the one for the readings, so
        // the two are not nested here.
        MutexLock l(sessionHandoverMutex_);
        sessionHandoverAt_ = runtime_.now();
    }
    forgetTillSession();
    Log::Debug("the agent moved the screen; the session units are not judged for the next minute",
               "grace", kSessionGrace);
}

std::vector<DataStructures::ServiceHealth> Supervision::ServiceHealth(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ServiceHealth");
    // Read once for the whole report, so that all session units in it are judged by the same hold.
    bool held = sessionUnitsHeld(ctx);
    // Asked at most once: whether logind has the till user's session at all.
    std::optional<bool> tillSessionGone;
    std::vector<DataStructures::ServiceHealth> out;
    for (std::string_view k : kServiceOrder) {
        std::string key(k);
        auto st = unitStatus(ctx, key);
        // A unit whose state cannot be read is missing from the report instead of appearing as
        // unhealthy.
        if (!st) continue;
        bool sessionUnit = ServiceName::Unit(key)->User;
        bool healthy = st->Healthy();
        // The hold changes the verdict only. State and restart count are still reported as they
        // were read.
        if (sessionUnit && held) {
            healthy = true;
        } else if (sessionUnit && !st->Loaded) {
            // The till user's manager answers nothing without the till
            // session, which reads as a unit that is not installed; without
            // a session of the till user the session units are not healthy.
            if (!tillSessionGone) {
                auto s = readTillSession(ctx);
                // Only the definite answer that there is no session counts. If the session could
                // not be read, the unit keeps its own verdict.
                tillSessionGone = !s && Is(s.error(), Systemd::kNoMatchingSession);
            }
            if (*tillSessionGone) healthy = false;
        }
        out.push_back({.Name = key,
                       .State = st->ActiveState,
                       .Healthy = healthy,
                       .NRestarts = st->NRestarts,
                       .ActiveSince = st->ActiveEnterAt});
    }
    return out;
}

// ---- Restarts and power ----

Error Supervision::RestartService(const Context& ctx, const std::string& key) {
    auto span = Trace::Start(ctx, "Logic/RestartService");
    auto unit = ServiceName::Unit(key);
    if (!unit) return error::kInvalidData;
    Error err;
    // The till session is not restarted as a unit: its user is terminated, and the stored session
    // and user-unit readings go with it.
    if (key == ServiceName::kGnomeSession) {
        Log::Info("restarting the till session", "user", kTillUser);
        err = systemd().TerminateUser(ctx, kTillUser);
        forgetTillSession();
    } else if (unit->User) {
        Log::Info("restarting a user unit", "unit", unit->Name, "user", kTillUser);
        err = systemd().RestartUser(ctx, kTillUser, unit->Name);
    } else {
        Log::Info("restarting a system unit", "unit", unit->Name);
        err = systemd().Restart(ctx, unit->Name);
    }
    // Done after a failed restart as well, so the next health report asks systemd instead of
    // repeating the state from before.
    forgetReading(unit->Name, unit->User);
    span.RecordError(err);
    return err;
}

Error Supervision::Reboot(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/Reboot");
    Log::Warn("rebooting on request", "grace", kGrace);
    // The caller gets its success before the action runs, so a later failure can only be logged.
    // The action takes the context handed to it, not the request's, which may have ended by then.
    AfterGrace("reboot", [this](const Context& bg) {
        if (Error err = systemd().Reboot(bg)) Log::Error("reboot failed", "error", err);
    });
    return {};
}

Error Supervision::Shutdown(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/Shutdown");
    Log::Warn("shutting down on request", "grace", kGrace);
    AfterGrace("power-off", [this](const Context& bg) {
        if (Error err = systemd().Poweroff(bg)) Log::Error("shutdown failed", "error", err);
    });
    return {};
}

// The action is shared by the list and the task, and its pending flag, changed only under
// graceMutex_, settles which of the task and Stop deals with it. Whoever clears the flag first
// runs or drops the action, so it is neither run after being dropped nor logged twice.
void Supervision::AfterGrace(std::string_view action, std::function<void(const Context&)> f) {
    auto a = std::make_shared<GraceAction>(GraceAction{.name = std::string(action)});
    {
        MutexLock l(graceMutex_);
        graceActions_.push_back(a);
    }
    tasks_.Start([this, a, f = std::move(f)] {
        bool stopping = runtime_.sleep(kGrace);
        {
            MutexLock l(graceMutex_);
            // Finds nothing if Stop has already emptied the list. The task's own pointer keeps the
            // action valid in that case.
            std::erase(graceActions_, a);
            if (!a->pending) return;  // the stop dropped it and said so
            a->pending = false;
            if (stopping) {
                // The request was already answered with success.
                Log::Warn("the agent stopped within the grace; the requested action is dropped",
                          "action", a->name);
                return;
            }
        }
        // Runs outside the lock, so a slow action does not hold up Stop or another request. From
        // here on a stop no longer holds the action back.
        f(Context::Background());
    });
}

void Supervision::Stop() {
    MutexLock l(graceMutex_);
    // Logged under the lock, so a task that gets there first has written its
    // line before this returns and the process exits.
    for (auto& a : graceActions_) {
        if (!a->pending) continue;
        // Clearing the flag is what holds the action back. Emptying the list would not be enough,
        // as the sleeping task has its own pointer and checks only the flag.
        a->pending = false;
        Log::Warn("the agent stopped within the grace; the requested action is dropped", "action",
                  a->name);
    }
    graceActions_.clear();
}

}  // namespace Logic
