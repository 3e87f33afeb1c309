// Code login, the login guard, session tokens and the portal's LAN probe.
#include <openssl/rand.h>

#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Access/TechnicianAccess.h"
#include "agent/pkg/HTTPServer/HostPort.h"
#include "agent/pkg/JWT/JWT.h"
#include "agent/pkg/TOTP/TOTP.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

// Changes state as well as answering: the first check at or after lockedUntil clears the lock and
// the count, so the technician starts again with the full number of attempts.
bool SessionGuard::Locked(Time now) {
    if (lockedUntil.IsZero()) return false;
    if (now.Before(lockedUntil)) return true;
    failures = 0;
    lockedUntil = Time();
    return false;
}

bool SessionGuard::AlreadyUsed(const std::string& code, Time now) const {
    auto it = usedCodes.find(code);
    return it != usedCodes.end() && now.Sub(it->second) < kUsedCodeMemory;
}

void SessionGuard::Failure(Time now) {
    // The count stays at the limit while locked. With a limit of 3, the first two failures only
    // count and the third sets the lock.
    if (++failures >= kLoginFailureLimit) lockedUntil = now.Add(kLockOut);
}

void SessionGuard::Success(const std::string& code, Time now) {
    failures = 0;
    lockedUntil = Time();
    // Old codes are dropped only here, so the map holds codes that logged in, not wrong guesses.
    // One exactly kUsedCodeMemory old stays in the map, though AlreadyUsed no longer counts it.
    std::erase_if(usedCodes, [&](const auto& e) { return now.Sub(e.second) > kUsedCodeMemory; });
    usedCodes[code] = now;
}

TechnicianAccess::TechnicianAccess(Runtime& runtime, TechnicianAccessOptions opts)
    : runtime_(runtime), opts_(std::move(opts)) {
    // RAND_bytes returns 1 on success only; any other result makes issueSession fail instead of
    // using a weak id.
    if (!opts_.random)
        opts_.random = [](unsigned char* buf, size_t n) { return RAND_bytes(buf, int(n)) == 1; };
}

Result<std::string> TechnicianAccess::Login(const Context& ctx, const std::string& code,
                                            const std::string& clientAddr) {
    auto span = Trace::Start(ctx, "Logic/Login");
    auto fail = [&](const Error& e) -> Result<std::string> {
        span.RecordError(e);
        return std::unexpected(e);
    };
    // Refused before the guard is touched, so a code of the wrong length does not count as a
    // failure.
    if (code.size() != 6) return fail(error::kInvalidData);

    // Held from the lock check to the recorded outcome, so two logins with the same code cannot
    // both find it unused.
    MutexLock lock(guard_.mu);
    Time t = now();
    if (guard_.Locked(t)) return fail(error::kLockedOut);
    auto [cfg, err] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (err || (cfg.TOTPSecret.empty() && cfg.PreviousTOTPSecret.empty())) {
        // Every code fails alike then; say why once, so it can be found.
        if (!err && !noSecretWarned_.exchange(true))
            Log::Warn("technician login refused: no TOTP secret is configured");
        return fail(error::kUnauthorized);
    }
    // Checked before the code is validated, and not counted as a failure, so sending a form twice
    // does not bring the lock-out nearer.
    if (guard_.AlreadyUsed(code, t)) return fail(error::kTOTPCodeAlreadyUsed);
    // The previous secret is accepted beside the current one, so codes from either work.
    if (!TOTP::Valid(code, t, {cfg.TOTPSecret, cfg.PreviousTOTPSecret})) {
        guard_.Failure(t);
        return fail(error::kUnauthorized);
    }
    guard_.Success(code, t);
    // The guard is finished with, so signing does not hold up other logins. The code stays used
    // even if issuing the session fails.
    lock.Unlock();

    auto token = issueSession(clientAddr);
    if (!token) return fail(token.error());
    return token;
}

Result<std::string> TechnicianAccess::issueSession(const std::string& clientAddr) {
    unsigned char id[16];
    if (!opts_.random(id, sizeof id)) return std::unexpected(error::kInternalServerError);
    Time t = now();
    DataStructures::SessionClaims claims;
    claims.Subject = kSessionSubject;
    claims.ExpiresAt = t.Unix() + kSessionLifetime.Seconds();
    claims.IssuedAt = t.Unix();
    // The 16 random bytes become 32 hex digits.
    claims.ID = HexEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof id));
    // Only the host is kept, since a browser's later connections come from other ports.
    claims.RemoteIP = HTTPServer::HostPart(clientAddr);
    return opts_.sessionKey.Sign(claims);
}

Result<DataStructures::SessionClaims> TechnicianAccess::VerifySession(
    const std::string& token, const std::string& clientAddr) {
    return opts_.sessionKey.Verify(token, now(), clientAddr);
}

Result<DataStructures::LANPing> TechnicianAccess::LANPing(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/LANPing");
    DataStructures::LANPing ping{.OK = true};
    auto token = opts_.credentials->Token(ctx);
    // Without a token the ping still reports OK, only with no DeviceId set.
    if (!token) return ping;
    ping.DeviceId = JWTSubject(*token);
    return ping;
}

std::string TechnicianAccess::PortalOrigin(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/PortalOrigin");
    auto [cfg, err] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (err) {
        span.RecordError(err);
        // The caller gets the same empty string for a failed read as for an origin that is not
        // set; only the trace tells them apart.
        return "";
    }
    return cfg.PortalOrigin;
}

std::string JWTSubject(std::string_view token) {
    // The signature is not checked, so the subject may serve as a label but must not decide
    // access. A token that does not parse, or whose sub is absent or not a string, gives an empty
    // string.
    auto claims = JWT::Unverified(token);
    if (!claims) return "";
    auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->is_string()) return "";
    return sub->get<std::string>();
}

}  // namespace Logic
