// What technician access offers: codes, portal tickets and session tokens.
#pragma once

#include <string>

#include "agent/DataStructures/Local.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Logic {

// Technician access: codes, portal tickets and the session tokens.
class AccessOperations {
  public:
    virtual ~AccessOperations() = default;
    // A session token for a code or a ticket offered from clientAddr (the
    // connection's "host:port").
    virtual Result<std::string> Login(const Context& ctx, const std::string& code,
                                      const std::string& clientAddr) = 0;
    virtual Result<std::string> LoginWithTicket(const Context& ctx, const std::string& ticket,
                                                const std::string& clientAddr) = 0;
    // The claims of a session token this process signed, unexpired and
    // presented from the host it was issued for; "unauthorized" otherwise.
    virtual Result<DataStructures::SessionClaims> VerifySession(const std::string& token,
                                                                const std::string& clientAddr) = 0;
    // Keeps a one-time ticket (the SHA-256 digest in hex) until its expiry,
    // at most 300 s from now.
    virtual Error AcceptMaintenanceTicket(const Context& ctx, const std::string& digest,
                                          Time expiresAt) = 0;
    virtual Result<DataStructures::LANPing> LANPing(const Context& ctx) = 0;
    // The origin of the operators' portal; empty when none is configured.
    virtual std::string PortalOrigin(const Context& ctx) = 0;
};

}  // namespace Logic
