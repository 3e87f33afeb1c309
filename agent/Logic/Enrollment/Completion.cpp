// The completion of the enrollment: the marker, then the panel from the
// enrollment kiosk to the till session, or a reboot on a first completion
// that needs one.
#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Enrollment/Enrollment.h"
#include "agent/pkg/config/Image.h"
#include "agent/pkg/config/Paths.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

constexpr Duration kKioskSettleLimit = 20 * kSecond;
constexpr Duration kKioskSettled = 5 * kSecond;
constexpr Duration kKioskSettleTick = 500 * kMillisecond;
constexpr Duration kBeforeDisplayManager = 1 * kSecond;
// Named in the completion line whatever the configured state directory.
const std::string kMarkerShown = std::string(config::kStateDir) + "/enrolled";

}  // namespace

Error Enrollment::CompleteEnrollment(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/CompleteEnrollment");
    Time started = runtime_.now();
    auto already = opts_.stateStore->IsEnrolled(ctx);
    if (!already) return already.error();
    if (Error err = markEnrolled(ctx)) return err;
    others_.provisioning.RecordMarkerStep(ctx);
    NoteEnrollmentState(ctx, "enrolled");
    others_.link.WakeHeartbeat();
    if (*already) Log::Info("enrolment already complete, re-asserting the display handover");

    waitForKioskToSettle(ctx);
    if (!*already) waitForEnrollmentShown(ctx, "enrolled", started);

    const std::string kiosk(config::kEnrollmentKioskUnit);
    if (Error err = opts_.systemd->Stop(ctx, kiosk))
        Log::Warn("stopping the enrollment kiosk", "unit", kiosk, "error", err);
    others_.supervision.ClearKioskSession(ctx);

    if (!*already && opts_.apt->RebootRequired()) {
        Log::Info(
            "reboot required after provisioning, rebooting instead of starting the display "
            "manager");
        Error err = opts_.systemd->Reboot(ctx);
        if (!err) return {};
        // The kiosk is gone: a panel left blank until someone reboots by hand
        // is worse than a till session that still wants its reboot.
        Log::Error("the reboot after provisioning failed, starting the display manager instead",
                   "error", err);
    }

    // A stop cuts the wait short; the panel is handed over all the same.
    runtime_.sleep(kBeforeDisplayManager);
    others_.supervision.StartDisplayManager(ctx);
    others_.supervision.NoteSessionHandover(ctx);
    Log::Info("enrolment complete", "marker", kMarkerShown, "display_manager",
              config::kDisplayManagerUnit);
    return {};
}

Error Enrollment::markEnrolled(const Context& ctx) {
    if (Error err = viewChanged(opts_.stateStore->SetEnrolled(ctx, true))) return err;
    return viewChanged(opts_.stateStore->Update(ctx, StateStore::records::kIdentity,
                                                [&](DataStructures::Identity& id) {
                                                    if (!id.EnrolledAt.IsZero()) return false;
                                                    id.Enrolled = true;
                                                    id.EnrolledAt = runtime_.now();
                                                    return true;
                                                }));
}

void Enrollment::waitForKioskToSettle(const Context& ctx) {
    const std::string kiosk(config::kEnrollmentKioskUnit);
    Time deadline = runtime_.now().Add(kKioskSettleLimit);
    while (true) {
        auto status = opts_.systemd->Show(ctx, kiosk);
        if (!status || !status->Loaded || status->ActiveState != "active" ||
            status->ActiveEnterAt.IsZero())
            return;
        Time now = runtime_.now();
        Duration activeFor = now.Sub(status->ActiveEnterAt);
        if (activeFor >= kKioskSettled) return;
        if (now.After(deadline)) {
            Log::Warn("the enrollment kiosk never settled, stopping it anyway", "unit", kiosk,
                      "active_for", roundToMillisecond(activeFor));
            return;
        }
        Log::Info("waiting for the enrollment kiosk's session before stopping it", "unit", kiosk,
                  "active_for", roundToMillisecond(activeFor));
        if (runtime_.sleep(kKioskSettleTick)) return;
    }
}

}  // namespace Logic
