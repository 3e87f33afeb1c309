// Supervision: the health of the seven supervised services, a restart of one
// on request, the reboot and power-off after a grace, the watchdog that
// repairs the till session, the front-end and the PoS service within fixed
// budgets, and the hand-over of the panel from a kiosk back to the till.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/System.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/SupervisionOperations.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/Logic/Shared/TelemetryCache.h"
#include "agent/pkg/Systemd/Client.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Required.h"
#include "base/Time.h"

namespace Logic {

// Whether less than window has passed from since to now. The zero time, and
// a time ahead of now (a clock stepped back, a zone systemd printed that the
// terminal does not know), are never within it.
bool withinWindow(Time since, Time now, Duration window);

struct Areas;

// What the area reaches; each outlives it.
struct SupervisionAreas {
    // Where "service_failed" goes.
    LinkOperations& link;
    // The last seen service states.
    TelemetryCache& telemetry;
    // The panel, built after this area, whose calibration holds the watchdog
    // off the till session; read only once the tasks run.
    const Areas& areas;
};

struct SupervisionOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<Systemd::Client>> systemd;
};

class Supervision : public SupervisionOperations {
  public:
    static constexpr Duration kWatchdogInterval = 30 * kSecond;
    static constexpr Duration kSessionGrace = 60 * kSecond;
    static constexpr Duration kFrontendRestartGap = 120 * kSecond;
    static constexpr Duration kPoSRestartWindow = 10 * kMinute;
    static constexpr int kPoSRestartsPerWindow = 3;
    static constexpr Duration kGrace = 5 * kSecond;
    static constexpr Duration kTillSessionLimit = 60 * kSecond;
    static constexpr Duration kRestoreLimit = 10 * kSecond;
    static constexpr Duration kReadingReuse = kWatchdogInterval;

    Supervision(Runtime& runtime, SupervisionAreas others, SupervisionOptions opts);
    // Joins the tasks it started; the owner stops the runtime first.
    ~Supervision() override;
    Supervision(const Supervision&) = delete;
    Supervision& operator=(const Supervision&) = delete;

    // ---- Service health ----

    // The services whose state could be read, in the fixed order.
    std::vector<DataStructures::ServiceHealth> ServiceHealth(const Context& ctx) override;

    // The agent has just moved the screen.
    void NoteSessionHandover(const Context& ctx) override EXCLUDES(sessionHandoverMutex_);

    // ---- Restarts and power ----

    Error RestartService(const Context& ctx, const std::string& key) override;
    // Both answer success at once and act after the grace.
    Error Reboot(const Context& ctx) override;
    Error Shutdown(const Context& ctx) override;
    // Runs f in a task of its own 5 s from now with a fresh context, unless
    // the agent stops first; `action` names it in the log when it is dropped.
    void AfterGrace(std::string_view action, std::function<void(const Context&)> f) override
        EXCLUDES(graceMutex_);

    // ---- The display manager and the till session ----

    // Starts the display manager and confirms the till session in a task of
    // its own; true when the unit started.
    bool StartDisplayManager(const Context& ctx) override;
    // Brings back the till session a calibration took the panel from, by the
    // deadline.
    bool RestoreTillScreen(const Context& ctx, const Systemd::SessionInfo& till,
                           Time deadline) override;
    void ClearKioskSession(const Context& ctx) override;

  private:
    // The controller starts and stops the tasks; tests reach the steps below
    // through their peer.
    friend class Controller;
    friend struct SupervisionTestPeer;

    Result<Systemd::UnitStatus> unitStatus(const Context& ctx, const std::string& key);
    // A unit's state, read again only once the last reading is older than
    // kReadingReuse: the watchdog's pass and the telemetry share one. A
    // reading that failed is not kept.
    Result<Systemd::UnitStatus> readUnit(const Context& ctx, const std::string& unit, bool user)
        EXCLUDES(readingsMutex_);
    // The till's graphical session, kept the same way (no session is an
    // answer too).
    Result<Systemd::SessionInfo> readTillSession(const Context& ctx) EXCLUDES(readingsMutex_);
    // After an action on the unit (or the till user's session, for the user
    // units) its next reading is a fresh one.
    void forgetReading(const std::string& unit, bool user) EXCLUDES(readingsMutex_);
    void forgetTillSession() EXCLUDES(readingsMutex_);

    // The holds on judging the till session's units, tested in this order.
    bool sessionUnitsSuppressed();
    bool sessionUnitsHandedOver() EXCLUDES(sessionHandoverMutex_);
    bool sessionUnitsWarmingUp(const Context& ctx);
    bool sessionUnitsHeld(const Context& ctx);
    // Held, or the display manager is changing state or cannot be asked.
    bool sessionRepairHeld(const Context& ctx);

    // Drops every action still waiting for its grace, logging each; called
    // right after the runtime's stop so the log has it before the exit.
    void Stop() EXCLUDES(graceMutex_);
    // Waits for the tasks this area started (tests; the entry never waits).
    void Join() { tasks_.Join(); }

    // ---- The watchdog ----

    void runWatchdog();
    void RunWatchdogPass(const Context& ctx);
    void watchSession(const Context& ctx);
    void watchFrontend(const Context& ctx);
    void watchPoS(const Context& ctx);
    // Whether the unit's state was read; the first failure of a spell is
    // logged.
    bool readFor(const std::string& unit, const Result<Systemd::UnitStatus>& st)
        EXCLUDES(watchdogMutex_);
    bool claimFrontendRestart() EXCLUDES(watchdogMutex_);
    // Granted or not, and the restarts in the window (this one included).
    std::pair<bool, int> claimPoSRestart() EXCLUDES(watchdogMutex_);
    void reportNewlyFailedServices(const Context& ctx);

    // by: no retry wait or stale-session wait runs past it (none: no limit).
    bool startDisplayManagerUnit(const Context& ctx, std::optional<Time> by = std::nullopt);
    // by: the wait ends there at the latest, the limit notwithstanding.
    std::pair<bool, Systemd::SessionInfo> waitForTillSession(const Context& ctx, Duration limit,
                                                             std::optional<Time> by = std::nullopt);
    bool confirmTillSession(const Context& ctx, const std::string& reason, Duration limit,
                            std::optional<Time> by = std::nullopt);
    void reportNoTillSession(const Context& ctx, const std::string& reason);
    void clearStaleTillSession(const Context& ctx, std::optional<Time> by = std::nullopt);

    Systemd::Client& systemd() { return *opts_.systemd; }
    Error sendServiceFailed(const Context& ctx, const std::string& name, const std::string& state,
                            int64_t restarts);

    // One action waiting for its grace: pending until its task claims it or
    // the stop drops it.
    struct GraceAction {
        std::string name;
        bool pending = true;
    };

    Runtime& runtime_;
    LinkOperations& link_;
    TelemetryCache& telemetry_;
    const Areas& areas_;
    SupervisionOptions opts_;

    Mutex sessionHandoverMutex_;
    Time sessionHandoverAt_ GUARDED_BY(sessionHandoverMutex_);

    Mutex watchdogMutex_;
    std::vector<Time> posRestarts_ GUARDED_BY(watchdogMutex_);
    Time frontendRestart_ GUARDED_BY(watchdogMutex_);
    // The units whose last reading failed.
    std::set<std::string> unread_ GUARDED_BY(watchdogMutex_);

    struct UnitReading {
        Systemd::UnitStatus status;
        Time at;
    };
    struct SessionReading {
        Result<Systemd::SessionInfo> session;
        Time at;
    };
    Mutex readingsMutex_;
    // By unit name, the user units under "<user>@<unit>".
    std::map<std::string, UnitReading> readings_ GUARDED_BY(readingsMutex_);
    std::optional<SessionReading> tillSession_ GUARDED_BY(readingsMutex_);

    Mutex graceMutex_;
    std::vector<std::shared_ptr<GraceAction>> graceActions_ GUARDED_BY(graceMutex_);

    // The grace tasks and the till-session confirmations; last, so they are
    // joined before anything they use goes.
    Tasks tasks_;
};

}  // namespace Logic
