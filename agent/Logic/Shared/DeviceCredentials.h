// The device token's one holder. The token lives in the identity record and
// in the server client, which sends it with every call; both change here
// together, under one lock, so a claim, a renewal and a decommission are
// seen by every user at once and never interleave. Users read the token
// from here, never from the identity record: it is read from the store
// once and then kept in step by the writes below, and a change of it ends
// the context that NextChange handed out before.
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
    DeviceCredentials(Required<std::shared_ptr<StateStore::FileStore>> store,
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
    // Decommission: the identity and what hangs on it removed from the
    // store, then the server client's token dropped.
    Error Clear(const Context& ctx) EXCLUDES(mutex_);
    // De-enrolment: the identity and what hangs on it removed from the
    // store; the server client goes on sending its token until a restart or
    // a new claim, so the server still hears from the terminal.
    Error ClearStored(const Context& ctx) EXCLUDES(mutex_);

    // The current token, empty when there is none. The first call reads the
    // store; a read that failed is tried again by the next call.
    Result<std::string> Token(const Context& ctx) EXCLUDES(mutex_);
    // Ends at the next change of the token. Taken before Token, it also ends
    // for a change that came between the two.
    Context NextChange() EXCLUDES(mutex_);

  private:
    Error clear(const Context& ctx, bool dropClientToken) EXCLUDES(mutex_);
    // The token as now stored. What it answers ends the waits on a change;
    // the caller runs it once it has let go of mutex_, so that no waiter's
    // hook runs under it.
    [[nodiscard]] CancelFunc keep(std::string token) REQUIRES(mutex_);
    [[nodiscard]] CancelFunc announce() REQUIRES(mutex_);

    Mutex mutex_;
    std::shared_ptr<StateStore::FileStore> store_;
    std::shared_ptr<ManagementServer::Client> server_;
    std::string token_ GUARDED_BY(mutex_);  // secret
    bool loaded_ GUARDED_BY(mutex_) = false;
    Context changed_ GUARDED_BY(mutex_) = Context::Background();
    CancelFunc endChanged_ GUARDED_BY(mutex_);
};

// The "exp" claim of an unverified token; zero when there is none.
Time JWTExpiry(std::string_view token);

}  // namespace Logic
