// Enrollment and the terminal's lifecycle: the enrollment loop (device
// identity, the pre-enrolment upgrade gate, join code, claim), its timeline
// of states, the enrollment screen's view with what the kiosk page reports
// back, re-adoption, the device identity restored at start, and the
// retirement of the PoS unit of the old product name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Store.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/DeviceCredentials.h"
#include "agent/Logic/Shared/EnrollmentOperations.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/LogWindow.h"
#include "agent/Logic/Shared/NetworkOperations.h"
#include "agent/Logic/Shared/PrinterOperations.h"
#include "agent/Logic/Shared/ProvisioningOperations.h"
#include "agent/Logic/Shared/RemoteAccessOperations.h"
#include "agent/Logic/Shared/SharedRead.h"
#include "agent/Logic/Shared/SupervisionOperations.h"
#include "agent/Logic/Shared/UpdateOperations.h"
#include "agent/Logic/Signals.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/config/Paths.h"
#include "agent/pkg/enums/error.h"
#include "base/Context.h"
#include "base/Exec.h"
#include "base/Mutex.h"
#include "base/Partial.h"
#include "base/Required.h"

namespace Logic {

// The areas the enrollment reaches; each outlives it.
struct EnrollmentAreas {
    // The heartbeat's wake-up after the completion; whether the server
    // answered, for the view.
    LinkOperations& link;
    // The run for a claim, the completion step's record, the PoS row of the
    // view.
    ProvisioningOperations& provisioning;
    // The panel handed back to the till, the grace before a wipe.
    SupervisionOperations& supervision;
    // The printers present count as a change at the next report once the
    // kiosk is back.
    PrinterOperations& printing;
    // The managed SSH keys, cleared when the terminal leaves.
    RemoteAccessOperations& remoteAccess;
    // The view's link and the boot-time install's box.
    NetworkOperations& network;
    UpdateOperations& updates;
};

struct EnrollmentOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<ManagementServer::Client>> managementServer;
    // The device token's holder: restored at start, cleared on leaving.
    Required<std::shared_ptr<DeviceCredentials>> credentials;
    Required<std::shared_ptr<Hardware::Reader>> hardware;
    // Runs and watches the pre-enrolment upgrade.
    Required<std::shared_ptr<Apt::Client>> apt;
    int64_t claimPollSeconds = 0;
    bool preEnrollUpgrade = false;
    // The version the join-code request and the view report.
    std::string agentVersion;
    // How long a built view answers later polls (the kiosk polls every
    // second from each screen); each view is built anew when zero.
    Duration viewReuse;
    // How long a built view answers while a newer one is built beside, so
    // that no poll of a kiosk that keeps polling waits for a build; a poll
    // after a longer pause waits for a fresh one. None when zero.
    Duration viewKeep;
    // The loop's wait between passes, answering why it ended; the wake-up and
    // the stop signal when empty (tests see the waits through it).
    std::function<WakeUp::Reason(Duration)> enrollmentWait;

    // ---- The lifecycle ----
    Required<std::shared_ptr<Systemd::Client>> systemd;
    // Runs the PoS program's own stop and uninstall.
    Required<Exec::Runner> runner;
    // The state directory, which a decommission wipes (nothing is wiped
    // when it is empty); the PoS, Teleport, RustDesk, udev and till-user
    // paths it removes; where the PoS units are registered.
    config::Paths paths;
};

// Whether dir may be wiped: absolute, in its plain form, its own real path
// (no link on the way), and neither the root nor a system directory. The
// answer names what is wrong; empty when it may.
std::string stateDirectoryProblem(const std::string& dir);

// d to the nearest millisecond, as the log lines show waits.
Duration roundToMillisecond(Duration d);

// Re-adoption found an enrollment pass holding the enrollment lock past its
// wait; the caller may try again later.
inline const Error kEnrollmentBusy =
    Wrap(error::kIncorrectStatus, "an enrolment pass is under way, try again later");

// Whether the record's join code has expired at now (a zero expiry never does).
bool joinCodeExpired(Time now, const DataStructures::EnrollmentState& st);
// Appends state to the timeline unless it is empty or repeats the last one;
// keeps the newest 64 events. True when something was appended.
bool noteState(DataStructures::EnrollmentState& st, const std::string& state, Time now);

// How a pre-enrolment upgrade run whose unit is not running ended.
struct UpgradeOutcome {
    bool finished = false;
    std::string reason;  // empty for success
    bool operator==(const UpgradeOutcome&) const = default;
};
UpgradeOutcome preEnrollUpgradeOutcome(const Apt::Progress& progress,
                                       const DataStructures::PreEnrollUpgradeRecord& record,
                                       Time now);

// The enrollment screen's word for where the terminal stands.
std::string viewState(const std::vector<DataStructures::ProvisioningStep>& steps,
                      bool upgradePending, const DataStructures::Identity& identity,
                      const DataStructures::EnrollmentState& record);
// The nine step rows in their fixed order, without progress.
std::vector<DataStructures::EnrollmentStepView> viewSteps(
    const std::vector<DataStructures::ProvisioningStep>& steps);

// What the kiosk page last reported, copied under the lock.
struct ShownReports {
    std::string shown;
    std::string held;
    Time polledAt;
    Time shownAt;
};

class Enrollment : public EnrollmentOperations {
  public:
    Enrollment(Runtime& runtime, EnrollmentAreas others, EnrollmentOptions opts);

    // Appends a state to the stored timeline; failures are only logged.
    void NoteEnrollmentState(const Context& ctx, const std::string& state) override;

    // ---- The enrollment view and the kiosk page's reports ----
    // A view built less than the reuse age ago, or a new one; one build at a
    // time, which the readers that arrive meanwhile then take.
    Result<DataStructures::EnrollmentView> GetEnrollmentView(const Context& ctx) override;
    // The shared view's JSON, encoded once per build.
    Result<std::shared_ptr<const std::string>> GetEnrollmentViewJSON(const Context& ctx) override;
    std::shared_ptr<const std::string> RecentEnrollmentViewJSON() override;
    // A poll of the kiosk page: panel when its "panel" query is "1", local
    // when the peer is on this machine (loopback or a socket). Reports from
    // anywhere else are ignored, so the LAN cannot steer the panel hand-over.
    void NoteEnrollmentShown(bool panel, const std::string& shown, const std::string& held,
                             bool local) override EXCLUDES(shownMutex_);

    // ---- Re-adoption ----
    // A fresh join code for a terminal that is not enrolled. Waits for a pass
    // in progress at most until the request's deadline (and 30 s), then
    // answers kEnrollmentBusy.
    Error RequestReadopt(const Context& ctx) override EXCLUDES(enrollmentMutex_);

    // ---- Completion ----
    // The last provisioning step: the marker and its step recorded, then the
    // panel handed from the kiosk to the till (a reboot instead on a first
    // completion that needs one). Runs inside a pass, under the enrollment
    // lock, and takes none itself.
    Error CompleteEnrollment(const Context& ctx) override;

    // ---- De-enrolment and decommissioning ----
    // Back to the enrollment kiosk with the installed software left in place.
    Error DeEnroll(const Context& ctx) override EXCLUDES(enrollmentMutex_);
    // Checks the hostname confirmation, then decommissions.
    Error Decommission(const Context& ctx, const std::string& confirmHostname) override;

  private:
    // The controller starts and stops the tasks; tests reach the steps below
    // through their peer.
    friend class Controller;
    friend struct EnrollmentTestPeer;

    // Start-up: hands a stored device token to the server client.
    void restoreDeviceIdentity(const Context& ctx);
    // Start-up: retires the old product's PoS unit once the current one is in.
    void retireLegacyPoSUnit(const Context& ctx);

    // The enrollment task: one pass after another until the terminal is
    // enrolled, then idle passes.
    void runEnrollmentLoop();
    // Runs the next pass at once; never blocks.
    void WakeEnrollment() { enrollmentNow_.Send(); }

    // One pass, under the enrollment lock.
    Error AdvanceEnrollment(const Context& ctx) EXCLUDES(enrollmentMutex_);
    // Makes sure the device key and the identity exist.
    Partial<DataStructures::Identity> EnsureIdentity(const Context& ctx);

    // The waits after a failed pass (d grown by the loop) and a successful one.
    Duration enrollmentRetryInterval(const Context& ctx, Duration d);
    Duration pollInterval(const Context& ctx);

    // ---- The pre-enrolment upgrade gate ----
    // Whether the pass may go on to the join code; an error comes with true.
    Partial<bool> advancePreEnrollUpgrade(const Context& ctx) REQUIRES(enrollmentMutex_);
    // Whether the upgrade still holds the road.
    Partial<bool> preEnrollUpgradePending(const Context& ctx);
    // The upgrade box of the view; none when enrolled or nothing to show.
    std::optional<DataStructures::UpgradeView> upgradeView(const Context& ctx, bool enrolled)
        EXCLUDES(upgradeMutex_);
    // The file counts to show: never lower than those shown before in this run.
    std::pair<int64_t, int64_t> rememberUpgradeProgress(const Apt::Progress& p)
        EXCLUDES(upgradeMutex_);
    void forgetUpgradeProgress() EXCLUDES(upgradeMutex_);

    Result<DataStructures::EnrollmentView> buildEnrollmentView(const Context& ctx);
    // The views built so far, and one being built, answer no later poll: the
    // area has just changed what they show.
    void forgetView();
    // err, after forgetView: for the writes of what the view shows.
    Error viewChanged(Error err) {
        forgetView();
        return err;
    }
    ShownReports ShownEnrollmentState() EXCLUDES(shownMutex_);
    void forgetEnrollmentShownState() EXCLUDES(shownMutex_);
    void forgetEnrollmentPanel() EXCLUDES(shownMutex_);
    // Holds the panel until the page has shown state (reported after since)
    // for its minimum, within its bounds. True when the page showed it.
    bool waitForEnrollmentShown(const Context& ctx, const std::string& state, Time since)
        EXCLUDES(shownMutex_);

    // The marker, and the identity's enrolment time unless it has one.
    Error markEnrolled(const Context& ctx);
    // Lets a kiosk that is still starting reach its session before it is
    // stopped: until it has been active 5 s, at most 20 s.
    void waitForKioskToSettle(const Context& ctx);

    // The server's word that the terminal is de-enrolled; bounded, never cut
    // short by the caller, and only logged.
    void reportDeEnrolled(const Context& ctx);
    Error decommission(const Context& ctx) EXCLUDES(enrollmentMutex_);
    void uninstallPoS(const Context& ctx);
    void stopUnitsForDecommission(const Context& ctx);
    void wipeStateDirectory(const Context& ctx) REQUIRES(enrollmentMutex_);
    void showDecommissionedScreen(const Context& ctx) REQUIRES(enrollmentMutex_);

    // The kiosk back on the panel: the page's reports and the printers
    // forgotten, the hand-over noted.
    void afterKioskReturn(const Context& ctx);
    bool waitForEnrollmentPass(Duration d);
    Error requestJoinCode(const Context& ctx, const DataStructures::Identity& id);
    Error pollClaim(const Context& ctx, DataStructures::EnrollmentState st);
    Error recordEnrollmentError(const Context& ctx, const Error& err);
    Duration base() const;

    Error startPreEnrollUpgrade(const Context& ctx, DataStructures::PreEnrollUpgradeRecord rec);
    Error finishPreEnrollUpgrade(const Context& ctx,
                                 const DataStructures::PreEnrollUpgradeRecord& rec);
    // Takes the enrollment lock unless the context ends or the wait runs out.
    bool lockEnrollmentBefore(const Context& ctx, Duration limit)
        TRY_ACQUIRE(true, enrollmentMutex_);

    Runtime& runtime_;
    EnrollmentAreas others_;
    EnrollmentOptions opts_;
    WakeUp enrollmentNow_;
    // Held for a whole pass, server calls and provisioning included, and by
    // a re-adoption; the only lock of this area held while another is taken.
    TimedMutex enrollmentMutex_ ACQUIRED_BEFORE(upgradeMutex_, shownMutex_);

    // The pre-enrolment upgrade's unit state could not be read on the last
    // pass: logged once until a reading succeeds.
    bool upgradeUnreadable_ GUARDED_BY(enrollmentMutex_) = false;
    // The highest file counts shown while the current upgrade run is watched.
    Mutex upgradeMutex_;
    int64_t upgradeTotal_ GUARDED_BY(upgradeMutex_) = 0;
    int64_t upgradeDone_ GUARDED_BY(upgradeMutex_) = 0;

    // What the kiosk page last reported (wall clock times).
    Mutex shownMutex_;
    std::string shownState_ GUARDED_BY(shownMutex_);
    std::string heldState_ GUARDED_BY(shownMutex_);
    Time shownStateAt_ GUARDED_BY(shownMutex_);
    Time shownPolledAt_ GUARDED_BY(shownMutex_);
    // Each poll's query may report another state: its lines are bounded.
    LogWindow shownLog_ GUARDED_BY(shownMutex_);

    struct BuiltView {
        DataStructures::EnrollmentView view;
        std::string json;
    };
    Result<std::shared_ptr<const BuiltView>> sharedView(const Context& ctx);
    Result<std::shared_ptr<const BuiltView>> buildSharedView(const Context& ctx);

    // Whether the pre-enrolment unit runs, as the view shows it: the kiosk
    // polls every second from each screen, and each ask is a systemctl run,
    // which on a loaded terminal takes longer than that; once one has ended
    // the view takes the last answer while the next runs. Last, so that its
    // read ends before the rest goes.
    SharedRead<bool> upgradeRunning_;
    // The view as built last, with its JSON, on the runtime's clock: one
    // build at a time; one built less than the reuse age ago answers, and
    // one less than the keep age ago while the next is built.
    // After upgradeRunning_, so that its build, which reads that, ends first.
    SharedRead<std::shared_ptr<const BuiltView>> view_;
};

}  // namespace Logic
