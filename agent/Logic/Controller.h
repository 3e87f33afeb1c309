// The composition root of the agent. It builds the areas (one directory each
// beside this file) in dependency order, each as X(runtime, XAreas, XOptions):
// the interfaces of the areas built before it that it reaches, then the
// clients and settings it uses (an area that reaches one built after it reads
// it from the Areas record, once the tasks run), and starts and stops the
// background tasks. It forwards no operation and holds no area's state: the
// local API and the server's commands reach each area through its own
// interface (Areas).
//
// Lock order, where one task holds two locks at once (outer before inner;
// no path takes a pair the other way round):
// - Enrollment::enrollmentMutex_ (a whole pass, a readopt, a de-enrolment, a
//   decommission and its wipe) before Runtime::configMutex_ (the stored TOTP
//   secret), RemoteDesktop::rustDeskMutex_ (the rustdesk step and its id),
//   DeviceCredentials::mutex_ (the stored token), Updates::pendingMutex_ (the
//   apt sources step), Provisioning::refreshedMutex_,
//   Provisioning::posProgressMutex_, Enrollment::upgradeMutex_,
//   Enrollment::shownMutex_, Supervision::sessionHandoverMutex_,
//   Supervision::graceMutex_, the supervision Tasks::mu_, WakeUp::mu_ (its
//   own and the heartbeat's wake-up), the command channel's
//   StreamCloser::mu_ (a claim's token, a de-enrolment, a decommission) and every innermost
//   lock below.
// - Runtime::configMutex_ before RemoteDesktop::rustDeskMutex_ (a pushed
//   password rotation), Updates::pendingMutex_ (a rewrite of the apt
//   sources) and FileStore::lock_.
// - RemoteDesktop::rustDeskMutex_, Printing::printerMutex_ and
//   Updates::bootReportMutex_ before the innermost locks their records and
//   events take; Updates::bootReportMutex_ also before Updates::pendingMutex_.
// - Network::networkMutex_ before TelemetryCache::telemetryMutex_ (the
//   reachability read) and the Tasks::mu_ of its watches (arming the
//   rollback).
// - DeviceCredentials::mutex_ before FileStore::lock_ and
//   ManagementServer::Client::jwtMutex_.
// - The command channel's StreamCloser::mu_ before a call's Target::mu (a
//   change of the device token closes the stream).
// - CommandChannel::streamMutex_ before GrpcCommandStream::sendMutex_.
// - Panel::calibrationMutex_ before CalibrationRun::mutex.
// - Diagnostics::backupMutex_, SessionGuard::mu and CommandChannel::laterMutex_
//   before FileStore::lock_.
// - Hardware::Reader::lookupsMutex_ before Reader::Lookup::mu.
// Innermost, holding no other lock of the agent: the state store's
// FileStore::lock_, TelemetryCache::telemetryMutex_ (an event the server took
// marks it reachable), ManagementServer::Client::jwtMutex_ (read by every call
// to the server), a call's Target::mu and the apt client's Probes::mu; the
// contexts' and the log's own locks come after all of them. Every other lock
// is held alone. A new lock either stays alone or takes its place here.
// Pairs of one class's fields carry ACQUIRED_BEFORE/AFTER, which clang checks
// within a function; the pairs across areas are taken in two functions, which
// the analysis does not follow, so they are kept by hand.
// Held across a remote call or a command: the enrollment, configuration,
// RustDesk, printer, network, boot-report and backup locks and the screen
// capture's; every other lock only around its own area's state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/Logic/Access/TechnicianAccess.h"
#include "agent/Logic/Configuration/Configuration.h"
#include "agent/Logic/Diagnostics/Diagnostics.h"
#include "agent/Logic/Enrollment/Enrollment.h"
#include "agent/Logic/Link/ServerLink.h"
#include "agent/Logic/Network/Network.h"
#include "agent/Logic/Panel/Panel.h"
#include "agent/Logic/Panel/TouchPanel.h"
#include "agent/Logic/Printing/Printing.h"
#include "agent/Logic/Provisioning/Provisioning.h"
#include "agent/Logic/RemoteAccess/RemoteAccess.h"
#include "agent/Logic/RemoteDesktop/RemoteDesktop.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/Areas.h"
#include "agent/Logic/Shared/ScreenCastProbe.h"
#include "agent/Logic/Supervision/Supervision.h"
#include "agent/Logic/Updates/Updates.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Artifact/Artifact.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "agent/pkg/NetworkManager/NetworkManager.h"
#include "agent/pkg/RustDeskConfig/RustDeskConfig.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/Udev/Udev.h"
#include "agent/pkg/config/Paths.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"
#include "base/Required.h"
#include "base/Time.h"

namespace Logic {

// What the entry hands to New: the clients it built, the settings and the
// paths.
struct Options {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<ManagementServer::Client>> managementServer;
    Required<std::shared_ptr<Systemd::Client>> systemd;
    Required<std::shared_ptr<Hardware::Reader>> hardware;
    Required<std::shared_ptr<Apt::Client>> apt;
    Required<std::shared_ptr<CUPS::Client>> cups;
    Required<std::shared_ptr<Udev::Writer>> udev;
    Required<std::shared_ptr<NetworkManager::Client>> networkManager;
    // The touch panel (the evdev panel over paths.TouchInputDir).
    Required<std::shared_ptr<TouchPanel>> touch;
    // What the screen captures read (the kernel's display driver).
    Required<std::shared_ptr<ScreenGrabber>> screen;
    // The session-bus probe of the screen cast; may be absent.
    std::shared_ptr<ScreenCastProbe> screenCast;
    // The RustDesk client's configuration files.
    Required<std::shared_ptr<RustDeskConfig::RustDeskPasswordStore>> rustDeskConfig;
    // The downloads of the PoS archive.
    Required<std::shared_ptr<const Artifact::Client>> artifacts;
    // Runs the tools the areas call themselves (the RustDesk client, the PoS
    // program, the Teleport tool and installer).
    Required<Exec::Runner> runner;

    // Signs and checks the technician's session tokens.
    SessionKey sessionKey{""};
    int64_t heartbeatSeconds = 0;
    Clock now;  // the system clock when empty
    int64_t claimPollSeconds = 0;
    bool preEnrollUpgrade = false;
    // Every path the areas use, made once from the configuration.
    config::Paths paths;
    int64_t backupMaxMB = 0;
    int64_t rollbackSeconds = 0;  // the network code's own default when 0
    int64_t maintenancePort = 0;

    // The waits of the controller's loops: answers false when the stop cut it
    // short. A wait on the stop signal when empty; tests shorten it.
    SleepFn sleep;
};

class Controller final {
  public:
    explicit Controller(Options opts);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The start-up steps, then the six background tasks. Fails only when the
    // boot id was read but could not be recorded; no task is started then.
    Error StartBackgroundTasks();
    // Closes the stop signal; every loop and wait ends at its next check. A
    // reboot or power-off still in its grace is dropped and logged before
    // this returns.
    void Stop();
    // Waits for the background tasks to return (tests; the entry never waits).
    void Join();
    // After Stop: waits for the server's commands still running; each ends by
    // itself and queues its result or leaves itself unfinished. False when one
    // was still running after limit.
    bool WaitForCommands(Duration limit);

    // Every area's operations, for the local API and the tests.
    const Logic::Areas& Areas() const { return areas_; }

  private:
    friend struct ControllerTestPeer;

    // Start-up step: records the boot id the hardware reader gives.
    Error recordBootId(const Context& ctx);

    // The inputs as New received them.
    Options opts_;
    // The clock, the stop signal, the loops' wait.
    Runtime runtime_;

    // The device token's one holder, which several areas share.
    std::shared_ptr<DeviceCredentials> credentials_;
    // The server's reachability and the last readings: the link keeps them,
    // the supervision and the printers read and mark them.
    TelemetryCache telemetry_;

    // Filled in once the areas below stand, before any task starts; the
    // link, the supervision and provisioning read the areas built after them
    // from it.
    Logic::Areas areas_;

    // The areas, built in this order: each takes, in its own record, a
    // reference to the interfaces of those above it that it reaches.
    TechnicianAccess access_;
    ServerLink link_;
    RemoteAccess remoteAccess_;
    RemoteDesktop remoteDesktop_;
    Supervision supervision_;
    Panel panel_;
    Printing printing_;
    Updates updates_;
    Configuration configuration_;
    Network network_;
    Diagnostics diagnostics_;
    Provisioning provisioning_;
    Enrollment enrollment_;

    // The started background tasks.
    std::vector<std::thread> tasks_;
};

// Builds the controller; starts nothing and never fails.
std::unique_ptr<Controller> New(Options opts);

}  // namespace Logic
