// Construction and wiring of the areas, start-up steps, background tasks.
#include "agent/Logic/Controller.h"

#include "agent/pkg/config/config.h"
#include "base/Log.h"

namespace Logic {

namespace {

// The heartbeat reads the network state once an interval: a reading younger
// than that, less a margin so that each heartbeat takes one of its own,
// serves the pages and the kiosk meanwhile.
Duration networkReuse(int64_t heartbeatSeconds) {
    // Zero or a negative interval means the default, the value the margin is then taken from.
    if (heartbeatSeconds <= 0) heartbeatSeconds = config::kDefaultHeartbeatSeconds;
    // With a 60 second interval a reading serves for 55 seconds. With 5 the difference is 0, so
    // the floor makes it 1 second and the reuse time never reaches zero or below.
    return kSecond * std::max<int64_t>(1, heartbeatSeconds - 5);
}

}  // namespace

// The areas in dependency order, each built the same way: the runtime, the
// record of what it reaches (the areas built before it, the shared telemetry),
// then its clients and settings. The record of the link, the supervision and
// provisioning also holds the Areas record, filled below, for the areas built
// after them.
Controller::Controller(Options o)
    : opts_(std::move(o)),
      runtime_(opts_.now, opts_.sleep),
      credentials_(std::make_shared<DeviceCredentials>(opts_.stateStore, opts_.managementServer)),
      access_(runtime_, {.sessionKey = opts_.sessionKey,
                         .stateStore = opts_.stateStore,
                         .credentials = credentials_}),
      link_(runtime_, {.telemetry = telemetry_, .areas = areas_},
            {.stateStore = opts_.stateStore,
             .managementServer = opts_.managementServer,
             .credentials = credentials_,
             .hardware = opts_.hardware,
             .apt = opts_.apt,
             .screenCast = opts_.screenCast,
             .heartbeatSeconds = opts_.heartbeatSeconds,
             .maintenancePort = opts_.maintenancePort,
             .teleportHostUUIDPath = opts_.paths.TeleportHostUUIDFile}),
      remoteAccess_({.authorizedKeysPath = opts_.paths.AuthorizedKeysPath,
                     .systemd = opts_.systemd,
                     .apt = opts_.apt,
                     .runner = opts_.runner,
                     .teleportConfigPath = opts_.paths.TeleportConfigFile,
                     .teleportTokenPath = opts_.paths.TeleportJoinTokenFile,
                     .teleportStampPath = opts_.paths.TeleportStampFile}),
      remoteDesktop_(runtime_, {.link = link_},
                     {.stateStore = opts_.stateStore,
                      .systemd = opts_.systemd,
                      .rustDeskConfig = opts_.rustDeskConfig,
                      .runner = opts_.runner}),
      supervision_(runtime_, {.link = link_, .telemetry = telemetry_, .areas = areas_},
                   {.stateStore = opts_.stateStore, .systemd = opts_.systemd}),
      panel_(runtime_, {.link = link_, .supervision = supervision_},
             {.stateStore = opts_.stateStore,
              .udev = opts_.udev,
              .touch = opts_.touch,
              .systemd = opts_.systemd,
              .screen = opts_.screen}),
      printing_(runtime_, {.link = link_, .telemetry = telemetry_},
                {.stateStore = opts_.stateStore, .cups = opts_.cups, .hardware = opts_.hardware}),
      updates_(runtime_, {.link = link_, .supervision = supervision_},
               {.stateStore = opts_.stateStore,
                .systemd = opts_.systemd,
                .apt = opts_.apt,
                .hardware = opts_.hardware,
                .debCacheDir = opts_.paths.DebCacheDir}),
      configuration_(
          runtime_,
          {.remoteAccess = remoteAccess_, .updates = updates_, .remoteDesktop = remoteDesktop_},
          {.stateStore = opts_.stateStore}),
      network_(runtime_, {.link = link_},
               {.stateStore = opts_.stateStore,
                .networkManager = opts_.networkManager,
                .hardware = opts_.hardware,
                .rollbackSeconds = opts_.rollbackSeconds,
                .stateReuse = networkReuse(opts_.heartbeatSeconds)}),
      diagnostics_(runtime_, {.panel = panel_},
                   {.stateStore = opts_.stateStore,
                    .managementServer = opts_.managementServer,
                    .systemd = opts_.systemd,
                    .apt = opts_.apt,
                    .cups = opts_.cups,
                    .hardware = opts_.hardware,
                    .bundleDir = opts_.paths.BundleDir,
                    .stateDirPath = opts_.paths.StateDir,
                    .posDataDir = opts_.paths.PoSDataDir,
                    .backupDir = opts_.paths.BackupDir,
                    .backupMaxMB = opts_.backupMaxMB,
                    .agentVersion = config::AgentVersion(),
                    .cupsErrorLogPath = opts_.paths.CUPSErrorLog}),
      provisioning_(runtime_,
                    {.link = link_,
                     .updates = updates_,
                     .remoteAccess = remoteAccess_,
                     .configuration = configuration_,
                     .remoteDesktop = remoteDesktop_,
                     .areas = areas_},
                    {.stateStore = opts_.stateStore,
                     .managementServer = opts_.managementServer,
                     .credentials = credentials_,
                     .systemd = opts_.systemd,
                     .apt = opts_.apt,
                     .artifacts = opts_.artifacts,
                     .runner = opts_.runner,
                     .posInstallDir = opts_.paths.PoSDir,
                     .systemdUnitDir = opts_.paths.SystemUnitDir,
                     .aptSourcesPath = opts_.paths.AptSourcesPath,
                     .authorizedKeysPath = opts_.paths.AuthorizedKeysPath,
                     .teleportConfigPath = opts_.paths.TeleportConfigFile}),
      enrollment_(runtime_,
                  {.link = link_,
                   .provisioning = provisioning_,
                   .supervision = supervision_,
                   .printing = printing_,
                   .remoteAccess = remoteAccess_,
                   .network = network_,
                   .updates = updates_},
                  {.stateStore = opts_.stateStore,
                   .managementServer = opts_.managementServer,
                   .credentials = credentials_,
                   .hardware = opts_.hardware,
                   .apt = opts_.apt,
                   .claimPollSeconds = opts_.claimPollSeconds,
                   .preEnrollUpgrade = opts_.preEnrollUpgrade,
                   .agentVersion = config::AgentVersion(),
                   // Well under the kiosk's one-second poll, so a poll shows a view
                   // built after the one before; while the next is built, polls take
                   // the last rather than wait.
                   .viewReuse = 250 * kMillisecond,
                   .viewKeep = 5 * kSecond,
                   .systemd = opts_.systemd,
                   .runner = opts_.runner,
                   .paths = opts_.paths}) {
    // Filled once every area exists. The link, the supervision and provisioning were handed this
    // record while it was still empty, so their constructors must not follow its pointers. The
    // pointers lead to members of this object, so the controller has to stay at one address for
    // its whole life.
    areas_ = {.access = &access_,
              .link = &link_,
              .enrollment = &enrollment_,
              .printing = &printing_,
              .updates = &updates_,
              .panel = &panel_,
              .supervision = &supervision_,
              .configuration = &configuration_,
              .remoteAccess = &remoteAccess_,
              .remoteDesktop = &remoteDesktop_,
              .provisioning = &provisioning_,
              .network = &network_,
              .diagnostics = &diagnostics_};
}

// Both steps are needed before the members go away: the task threads use them through this, and
// destroying a std::thread that is still joinable ends the process. Stop comes first because Join
// waits for loops that would otherwise have no reason to end. With no tasks started, the list is
// empty and there is nothing to wait for.
Controller::~Controller() {
    Stop();
    Join();
}

// Built directly on the heap, so handing the unique_ptr on moves the pointer and not the
// controller, and the addresses kept in areas_ stay valid.
std::unique_ptr<Controller> New(Options opts) {
    return std::make_unique<Controller>(std::move(opts));
}

// Asks the runtime and then the supervision to stop, without joining the task threads. A caller
// that needs them finished must call Join afterwards.
void Controller::Stop() {
    runtime_.Stop();
    supervision_.Stop();
}

// Expects Stop to have been called; otherwise the wait for the loops may not end. Telemetry and
// the panel are stopped before the first wait, then the tasks are joined, then the areas that have
// a Join of their own.
void Controller::Join() {
    link_.StopTelemetry();
    panel_.Stop();
    for (auto& t : tasks_)
        if (t.joinable()) t.join();
    // An emptied list lets Join run again, as it does when a caller joins and the destructor
    // follows.
    tasks_.clear();
    // The areas come after the tasks because the watchdog, update and printer threads call into
    // them until they are joined; waiting for an area earlier could miss work that such a thread
    // starts later.
    supervision_.Join();
    network_.Join();
    diagnostics_.Join();
    updates_.Join();
    printing_.Join();
}

// Waits on the link's command channel for at most the given limit and passes its answer on. It
// stops nothing itself.
bool Controller::WaitForCommands(Duration limit) { return link_.Channel().WaitForCommands(limit); }

// Runs the start-up steps one after the other on the calling thread, then starts the loops. Just
// the boot id can make it fail, and it does so before any thread exists, so a failed start leaves
// no tasks behind. Call it once: a second call would add a second set of loops.
Error Controller::StartBackgroundTasks() {
    Context ctx = Context::Background();
    if (Error err = recordBootId(ctx)) return err;
    // These steps finish before the first thread starts, so the enrollment, heartbeat and update
    // loops do not run alongside them and see the state they leave. A new step that changes what a
    // loop reads belongs here, above the threads.
    enrollment_.restoreDeviceIdentity(ctx);
    updates_.moveLegacyHolds(ctx);
    enrollment_.retireLegacyPoSUnit(ctx);
    updates_.restartEnrollmentKioskAfterUpgrade(ctx);
    updates_.resumeTransaction(ctx);
    updates_.reportBootUpdate(ctx);
    updates_.removeStalePolicyRc(ctx);

    // Each thread holds a bare this, so the controller must outlive them all; Join in the
    // destructor sees to that. The threads run at once and in no fixed order, so no loop may count
    // on another having begun.
    tasks_.emplace_back([this] { enrollment_.runEnrollmentLoop(); });
    tasks_.emplace_back([this] { link_.runHeartbeatLoop(); });
    tasks_.emplace_back([this] { link_.runCommandChannel(); });
    tasks_.emplace_back([this] { supervision_.runWatchdog(); });
    tasks_.emplace_back([this] { updates_.runUpdateLoop(); });
    // Unlike the loops above, this is start-up work, but on a thread of its own so that the start
    // does not wait for the printers.
    tasks_.emplace_back([this] { printing_.reconcilePrintersAtStart(); });
    return {};
}

// Needs a hardware reader and a state store in the options, since both are used without a null
// check.
Error Controller::recordBootId(const Context& ctx) {
    std::string id = opts_.hardware->BootId();
    // An empty id counts as success: the start goes on, and the stored record is left as it was
    // rather than overwritten with nothing.
    if (id.empty()) return {};
    // A failed save is returned to StartBackgroundTasks, which then gives up the start.
    return opts_.stateStore->Save(ctx, StateStore::records::kBootId, id);
}

}  // namespace Logic
