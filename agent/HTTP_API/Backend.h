// What the local API needs of the central controller. The controller
// implements it; tests hand in their own.
#pragma once

#include <string>

#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Local.h"
#include "base/Context.h"
#include "base/Error.h"

namespace HTTP_API {

class Backend {
  public:
    virtual ~Backend() = default;
    // Queues a maintenance action as a command result for the server.
    virtual Error RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) = 0;

    // Technician access: a session token for a code or a ticket offered from
    // clientAddr (the connection's "host:port").
    virtual Result<std::string> Login(const Context& ctx, const std::string& code,
                                      const std::string& clientAddr) = 0;
    virtual Result<std::string> LoginWithTicket(const Context& ctx, const std::string& ticket,
                                                const std::string& clientAddr) = 0;
    virtual Result<DataStructures::LANPing> LANPing(const Context& ctx) = 0;
    // The origin of the operators' portal; empty when none is configured.
    virtual std::string PortalOrigin(const Context& ctx) = 0;

    // The enrollment screen's view: open on TCP and on both sockets.
    virtual Result<DataStructures::EnrollmentView> GetEnrollmentView(const Context& ctx) = 0;
    // What the kiosk page's poll reports: panel when its query "panel" is
    // exactly "1", with its "shown" and "held" texts; local when the peer is
    // on this machine (loopback or a socket). Other peers' reports are
    // ignored, so nothing on the LAN can steer the panel hand-over.
    virtual void NoteEnrollmentShown(bool panel, const std::string& shown, const std::string& held,
                                     bool local) = 0;
    // A fresh join code for a terminal that is not enrolled.
    virtual Error RequestReadopt(const Context& ctx) = 0;
};

}  // namespace HTTP_API
