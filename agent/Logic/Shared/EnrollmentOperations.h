// What the enrolment area offers: its view, the kiosk page's reports, the
// re-adoption, de-enrolment and decommission, and the completion and the
// timeline that provisioning reaches.
#pragma once

#include <memory>
#include <string>

#include "agent/DataStructures/Enrollment.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Json.h"

namespace Logic {

class EnrollmentOperations {
  public:
    virtual ~EnrollmentOperations() = default;
    // The enrollment screen's view: open on TCP and on both sockets.
    virtual Result<DataStructures::EnrollmentView> GetEnrollmentView(const Context& ctx) = 0;
    // The same view encoded as the local API sends it.
    virtual Result<std::shared_ptr<const std::string>> GetEnrollmentViewJSON(const Context& ctx) {
        auto v = GetEnrollmentView(ctx);
        if (!v) return std::unexpected(v.error());
        return std::make_shared<const std::string>(Json::Encode(*v));
    }
    // That JSON when a view was built a moment ago (or one is kept while the
    // next is built), without waiting for anything; null when there is none.
    virtual std::shared_ptr<const std::string> RecentEnrollmentViewJSON() { return nullptr; }
    // What the kiosk page's poll reports: panel when its query "panel" is
    // exactly "1", with its "shown" and "held" texts; local when the peer is
    // on this machine (loopback or a socket). Other peers' reports are
    // ignored, so nothing on the LAN can steer the panel hand-over.
    virtual void NoteEnrollmentShown(bool panel, const std::string& shown, const std::string& held,
                                     bool local) = 0;
    // A fresh join code for a terminal that is not enrolled.
    virtual Error RequestReadopt(const Context& ctx) = 0;
    virtual Error DeEnroll(const Context& ctx) = 0;
    virtual Error Decommission(const Context& ctx, const std::string& confirmHostname) = 0;
    // The last provisioning step: the marker and its step recorded, then the
    // panel handed from the kiosk to the till (a reboot instead on a first
    // completion that needs one). Runs inside a pass, under the enrollment
    // lock, and takes none itself.
    virtual Error CompleteEnrollment(const Context& ctx) = 0;
    // Appends a state to the stored timeline; failures are only logged.
    virtual void NoteEnrollmentState(const Context& ctx, const std::string& state) = 0;
};

}  // namespace Logic
