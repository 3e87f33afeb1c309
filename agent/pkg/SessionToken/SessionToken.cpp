/*
 * Signs session claims as a JWT and reads them back. Verify checks the signature first, then the
 * shape of the claims, their times and the client's host; each refusal returns the same error, so
 * a caller cannot tell which check failed.
 */
#include "agent/pkg/SessionToken/SessionToken.h"

#include <vector>

#include "agent/pkg/HTTPServer/HostPort.h"
#include "agent/pkg/JWT/JWT.h"
#include "agent/pkg/enums/error.h"

namespace SessionToken {

namespace {

// Verification is held to this list, whatever algorithm a token's header names.
const std::vector<std::string> kAlgorithms = {"HS256", "HS384", "HS512"};

}  // namespace

Result<std::string> Sign(const DataStructures::SessionClaims& claims, std::string_view secret) {
    return JWT::Sign(Json::ToValue(claims), "HS256", secret);
}

Result<DataStructures::SessionClaims> Verify(std::string_view token, std::string_view secret,
                                             Time now, std::string_view clientAddr) {
    auto refused = std::unexpected(error::kUnauthorized);
    auto raw = JWT::Verify(token, secret, kAlgorithms);
    if (!raw) return refused;
    DataStructures::SessionClaims claims;
    if (Json::FromValue(*raw, claims)) return refused;
    // Whole seconds: the claims record refuses anything else. No leeway.
    auto present = [&](const char* key) {
        auto it = raw->find(key);
        return it != raw->end() && !it->is_null();
    };
    // The expiry second itself is already too late, while the nbf second is already valid.
    if (present("exp") && !now.Before(Time::FromUnix(claims.ExpiresAt))) return refused;
    if (present("nbf") && now.Before(Time::FromUnix(claims.NotBefore))) return refused;
    if (claims.RemoteIP != HTTPServer::HostPart(clientAddr)) return refused;
    return claims;
}

}  // namespace SessionToken
