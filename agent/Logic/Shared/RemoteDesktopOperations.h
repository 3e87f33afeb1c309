// What the remote-desktop area offers: the RustDesk client.
#pragma once

#include <string>

#include "agent/DataStructures/Provisioning.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

// The RustDesk client.
class RemoteDesktopOperations {
  public:
    virtual ~RemoteDesktopOperations() = default;
    // The provisioning step "rustdesk": answers whether it was skipped (no
    // password in the payload, or no client on the terminal).
    virtual Result<bool> ConfigureRustDesk(const Context& ctx,
                                           const DataStructures::Provisioning& payload) = 0;
    // The rotation to a newly pushed password.
    virtual Error SetRustDeskPassword(const Context& ctx, const std::string& password) = 0;
    // The client id read last; empty until one was read. Taken under the
    // area's lock, so never call it while a RustDesk operation runs in the
    // same task.
    virtual std::string LastRustDeskId() = 0;
    // Repairs the client's configuration when it drifted from the stored one.
    virtual Error CheckRustDeskDrift(const Context& ctx) = 0;
};

}  // namespace Logic
