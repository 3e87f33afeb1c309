// The device token's one holder. The token lives in the identity record and
// in the server client, which sends it with every call; both change here
// together, under one lock, so a claim, a renewal and a decommission are
// seen by every user at once and never interleave.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/DB/StateStore.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Required.h"
#include "base/Time.h"

namespace Logic {

inline const Error kNoDeviceJWT = Error::New("the claim carried no device JWT");

class DeviceCredentials {
  public:
    DeviceCredentials(Required<std::shared_ptr<DB::StateStore>> store,
                      Required<std::shared_ptr<ManagementServer::Client>> server);
    DeviceCredentials(const DeviceCredentials&) = delete;
    DeviceCredentials& operator=(const DeviceCredentials&) = delete;

    // Start-up: the stored token handed to the server client. Answers the
    // identity read, or its error.
    Partial<DataStructures::Identity> Restore(const Context& ctx) EXCLUDES(mutex_);
    // Stores token with its expiry, then hands it to the server client: only
    // a stored token is handed on, so a restart carries the same one. True
    // when it differs from the token stored before; an empty token is
    // refused.
    Result<bool> Replace(const Context& ctx, const std::string& token) EXCLUDES(mutex_);
    // The identity and what hangs on it removed from the store, then the
    // server client's token dropped.
    Error Clear(const Context& ctx) EXCLUDES(mutex_);

  private:
    Mutex mutex_;
    std::shared_ptr<DB::StateStore> store_;
    std::shared_ptr<ManagementServer::Client> server_;
};

// The "exp" claim of an unverified token; zero when there is none.
Time JWTExpiry(std::string_view token);

}  // namespace Logic
