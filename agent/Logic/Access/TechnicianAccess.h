// The technician's way in: six-digit codes against the provisioned TOTP
// secrets behind a login guard, single-use tickets from the operators'
// portal, and the session tokens both hand out and the local API checks. The
// secret that signs them is held here alone.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Local.h"
#include "agent/Logic/Access/SessionKey.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/AccessOperations.h"
#include "agent/Logic/Shared/DeviceCredentials.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Required.h"
#include "base/Time.h"

namespace Logic {

inline constexpr Duration kSessionLifetime = 900 * kSecond;
inline constexpr int kLoginFailureLimit = 3;
inline constexpr Duration kLockOut = 60 * kSecond;
inline constexpr Duration kUsedCodeMemory = 90 * kSecond;
inline constexpr Duration kTicketLifetimeLimit = 300 * kSecond;
inline constexpr size_t kTicketMinBytes = 16;
inline constexpr size_t kTicketMaxBytes = 128;
inline constexpr const char* kSessionSubject = "technician";

// Limits code guessing for all clients together. Login holds mu from the
// locked check to the recorded outcome, so concurrent guesses cannot slip
// past a lock-out and one code cannot open two sessions; the other members
// are called with mu held.
class SessionGuard {
  public:
    Mutex mu;

    // An ended lock-out resets the count.
    bool Locked(Time now) REQUIRES(mu);
    bool AlreadyUsed(const std::string& code, Time now) const REQUIRES(mu);
    void Failure(Time now) REQUIRES(mu);
    void Success(const std::string& code, Time now) REQUIRES(mu);

    int failures GUARDED_BY(mu) = 0;
    Time lockedUntil GUARDED_BY(mu);
    std::map<std::string, Time> usedCodes GUARDED_BY(mu);
};

struct TechnicianAccessOptions {
    // Signs and checks the session tokens.
    SessionKey sessionKey{""};
    // Fills a buffer with random bytes, false on failure; OpenSSL when empty.
    std::function<bool(unsigned char*, size_t)> random;
    // Holds the TOTP secrets and the portal origin (configuration); read
    // afresh at every use.
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    // The device token's holder; the LAN probe names the device by it.
    Required<std::shared_ptr<DeviceCredentials>> credentials;
};

class TechnicianAccess : public AccessOperations {
  public:
    // The codes, tickets and tokens are checked against the runtime's clock.
    TechnicianAccess(Runtime& runtime, TechnicianAccessOptions opts);

    // A session token for a right code, offered from clientAddr.
    Result<std::string> Login(const Context& ctx, const std::string& code,
                              const std::string& clientAddr) override EXCLUDES(guard_.mu);
    // A session token for a ticket the server announced; each works once.
    Result<std::string> LoginWithTicket(const Context& ctx, const std::string& ticket,
                                        const std::string& clientAddr) override
        EXCLUDES(ticketMutex_);
    // Stores the SHA-256 (hex) of a ticket until expiresAt, at most 300 s.
    Error AcceptMaintenanceTicket(const Context& ctx, const std::string& ticketHash,
                                  Time expiresAt) override EXCLUDES(ticketMutex_);
    // The one check of those tokens, with the secret and the clock they were
    // signed with.
    Result<DataStructures::SessionClaims> VerifySession(const std::string& token,
                                                        const std::string& clientAddr) override;
    // The portal's LAN probe: always ok, with the terminal's device id.
    Result<DataStructures::LANPing> LANPing(const Context& ctx) override;
    // The configured portal origin; empty when the configuration cannot be read.
    std::string PortalOrigin(const Context& ctx) override;

  private:
    friend struct TechnicianAccessTestPeer;

    // A signed token bound to the host part of clientAddr, valid 900 s.
    Result<std::string> issueSession(const std::string& clientAddr);
    SessionGuard& Guard() { return guard_; }
    Time now() const { return runtime_.now(); }

    Runtime& runtime_;
    TechnicianAccessOptions opts_;
    SessionGuard guard_;
    std::atomic<bool> noSecretWarned_{false};
    Mutex ticketMutex_;
    // Lower-case hex SHA-256 of a ticket to its expiry.
    std::map<std::string, Time> tickets_ GUARDED_BY(ticketMutex_);
};

// The "sub" claim of a token read without verification; empty when the
// token does not parse or its "sub" is not a text.
std::string JWTSubject(std::string_view token);

}  // namespace Logic
