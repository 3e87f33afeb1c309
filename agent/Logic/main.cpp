// Construction, start-up steps, background tasks and the shared wait.
#include "agent/Logic/Controller.h"
#include "agent/pkg/enums/error.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

constexpr Duration kWatchdogInterval = 30 * kSecond;
constexpr Duration kCommandChannelRetry = 5 * kSecond;

}  // namespace

// Later members are built from earlier ones and not from the options, which have been moved from
// by then: startedAt reads the stored clock, and technicianAccess takes the stored secret, clock
// and a raw pointer to the state store. These members must therefore be declared before their
// users in the class. An injected touch panel wins over touchInputDir, which falls back to
// /dev/input when empty.
Controller::Controller(Options o)
    : stateStore(std::move(o.stateStore)),
      managementServer(std::move(o.managementServer)),
      systemd(std::move(o.systemd)),
      hardware(std::move(o.hardware)),
      apt(std::move(o.apt)),
      cups(std::move(o.cups)),
      udev(std::move(o.udev)),
      networkManager(std::move(o.networkManager)),
      touch(o.touch ? std::move(o.touch)
                    : std::make_shared<evdevPanel>(o.touchInputDir.empty() ? "/dev/input"
                                                                           : o.touchInputDir)),
      sessionSecret(std::move(o.sessionSecret)),
      heartbeatSeconds(o.heartbeatSeconds),
      now(o.now ? std::move(o.now) : Clock(Time::Now)),
      claimPollSeconds(o.claimPollSeconds),
      preEnrollUpgrade(o.preEnrollUpgrade),
      posInstallDir(std::move(o.posInstallDir)),
      systemdUnitDir(o.systemdUnitDir.empty() ? "/etc/systemd/system"
                                              : std::move(o.systemdUnitDir)),
      aptSourcesPath(std::move(o.aptSourcesPath)),
      stateDirPath(std::move(o.stateDirPath)),
      bundleDir(std::move(o.bundleDir)),
      debCacheDir(std::move(o.debCacheDir)),
      posDataDir(std::move(o.posDataDir)),
      backupDir(std::move(o.backupDir)),
      backupMaxMB(o.backupMaxMB),
      rollbackSeconds(o.rollbackSeconds),
      startedAt(now()),
      rustDeskDriftConfirm(2 * kSecond),
      maintenancePort(o.maintenancePort),
      technicianAccess(
          {.sessionSecret = sessionSecret, .now = now, .stateStore = stateStore.get()}),
      sleepFn(o.sleep ? std::move(o.sleep) : SleepFn(::Sleep)) {}

// The tasks use this object, so they must have ended before its members go. Stop has to come
// first, as Join alone would wait for loops that nobody told to end.
Controller::~Controller() {
    Stop();
    Join();
}

// Only constructs; no thread runs until StartBackgroundTasks is called.
std::unique_ptr<Controller> New(Options opts) {
    return std::make_unique<Controller>(std::move(opts));
}

// Gives the signal and returns without waiting. Waits that are under way end early, and later
// calls of sleep() return true at once.
void Controller::Stop() { stopBackgroundTasks.Close(); }

// Blocks until each task has returned, so it needs Stop before it and must not be called from one
// of the tasks. Clearing the list lets the destructor call it again after an explicit Join.
void Controller::Join() {
    for (auto& t : tasks)
        if (t.joinable()) t.join();
    tasks.clear();
}

// Returns true when the caller should stop and false when the full time has passed, so loops run
// while it is false.
bool Controller::sleep(Duration d) {
    if (stopBackgroundTasks.Closed()) return true;
    // The wait runs on the stop signal's context, so the stop cuts it short.
    bool completed = sleepFn(stopBackgroundTasks.Ctx(), d);
    // The signal is read again because a stop may arrive just as the wait completes.
    return !completed || stopBackgroundTasks.Closed();
}

// Returns the same error on each call but warns only on the first one per operation.
Error Controller::notImplemented(const char* operation) {
    bool first;
    {
        // insert reports whether the name was new, so of two threads with the same operation only
        // one logs. The lock ends before the logging.
        std::lock_guard l(notImplementedMutex);
        first = notImplementedLogged.insert(operation).second;
    }
    if (first) Log::Warn("not implemented", "operation", operation);
    return error::kNotImplemented;
}

// The steps run one after another on the caller's thread, before any task exists, so they do not
// compete with the loops. Only a failure to record the boot id ends the start, and then no task
// has been started. A second call would add a second set of threads.
Error Controller::StartBackgroundTasks() {
    Context ctx = Context::Background();
    if (Error err = recordBootId(ctx)) return err;
    restoreDeviceIdentity(ctx);
    moveLegacyHolds(ctx);
    retireLegacyPoSUnit(ctx);
    restartEnrollmentKioskAfterUpgrade(ctx);
    resumeTransaction(ctx);
    reportBootUpdate(ctx);
    if (apt) (void)apt->RemoveStalePolicyRc(ctx);

    tasks.emplace_back([this] { runEnrollmentLoop(); });
    tasks.emplace_back([this] { runHeartbeatLoop(); });
    tasks.emplace_back([this] { runCommandChannel(); });
    tasks.emplace_back([this] { runWatchdog(); });
    tasks.emplace_back([this] { runUpdateLoop(); });
    tasks.emplace_back([this] { reconcilePrintersAtStart(); });
    return {};
}

// Without a hardware reader or a boot id this succeeds and leaves the stored value as it was.
Error Controller::recordBootId(const Context& ctx) {
    std::string id = hardware ? hardware->BootId() : "";
    if (id.empty()) return {};
    return stateStore->SaveBootId(ctx, id);
}

// A read error or an empty token leaves the server client without a token, and the start goes on.
// The log names the serial and the expiry, but not the token.
void Controller::restoreDeviceIdentity(const Context& ctx) {
    auto [identity, err] = stateStore->GetIdentity(ctx);
    if (err || identity.DeviceJWT.empty()) return;
    if (managementServer) managementServer->SetDeviceJWT(identity.DeviceJWT);
    Log::Info("device identity restored from disk", "serial", identity.Serial, "jwt_expires_at",
              identity.JWTExpiresAt);
}

void Controller::retireLegacyPoSUnit(const Context&) { notImplemented("retireLegacyPoSUnit"); }

// The enrollment loop waits for its poll interval or an early wake-up.
void Controller::runEnrollmentLoop() {
    // A setting of zero or less becomes one second, so the wait never gets an empty interval.
    Duration every = std::max<int64_t>(claimPollSeconds, 1) * kSecond;
    while (enrollmentNow.Wait(stopBackgroundTasks, every) != WakeUp::Reason::Stopped) {
    }
}

void Controller::runHeartbeatLoop() {
    Duration every = std::max<int64_t>(heartbeatSeconds, 1) * kSecond;
    while (heartbeatNow.Wait(stopBackgroundTasks, every) != WakeUp::Reason::Stopped) {
    }
}

void Controller::runCommandChannel() {
    while (!sleep(kCommandChannelRetry)) {
    }
}

void Controller::runWatchdog() {
    while (!sleep(kWatchdogInterval)) {
    }
}

Result<std::string> Controller::Login(const Context& ctx, const std::string& code,
                                      const std::string& clientAddr) {
    return technicianAccess.Login(ctx, code, clientAddr);
}

Result<std::string> Controller::LoginWithTicket(const Context& ctx, const std::string& ticket,
                                                const std::string& clientAddr) {
    return technicianAccess.LoginWithTicket(ctx, ticket, clientAddr);
}

Result<DataStructures::LANPing> Controller::LANPing(const Context& ctx) {
    return technicianAccess.LANPing(ctx);
}

std::string Controller::PortalOrigin(const Context& ctx) {
    return technicianAccess.PortalOrigin(ctx);
}

Error Controller::AcceptMaintenanceTicket(const Context& ctx, const std::string& digest,
                                          Time expiresAt) {
    return technicianAccess.AcceptMaintenanceTicket(ctx, digest, expiresAt);
}

// Queues the outcome of an action for the server. A success carries the action's name as its
// message, a failure the error's text. The returned error concerns the queueing only, not the
// action itself.
Error Controller::RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) {
    auto span = Trace::Start(ctx, "Logic/RecordLocalAction");
    DataStructures::QueuedResult r;
    r.RequestId = requestId;
    r.Success = !outcome;
    r.Message = outcome ? outcome.Text() : action;
    r.FinishedAt = now();
    Error err = stateStore->EnqueueResult(ctx, r);
    span.RecordError(err);
    return err;
}

}  // namespace Logic
