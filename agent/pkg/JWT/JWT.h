// JSON Web Tokens in the compact JWS form, signed and checked with HMAC
// (HS256, HS384, HS512) on OpenSSL. The verifier takes the list of
// algorithms it accepts; anything the header names outside it is refused,
// "none" included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Json.h"

namespace JWT {

inline const Error kMalformed = Error::New("token is malformed");
inline const Error kAlgorithm = Error::New("token is signed with an algorithm that is not allowed");
inline const Error kSignature = Error::New("token signature is invalid");
inline const Error kKey = Error::New("key is invalid");

// Base64url without padding (RFC 7515).
std::string Base64URLEncode(std::string_view bytes);
bool Base64URLDecode(std::string_view text, std::string& out);

// The token of claims with the header {"alg": alg, "typ": "JWT"}.
Result<std::string> Sign(const Json::Value& claims, std::string_view alg, std::string_view key);

// The claims of a token whose header names one of algorithms and whose
// signature verifies under key. Time claims are the caller's to check.
Result<Json::Value> Verify(std::string_view token, std::string_view key,
                           const std::vector<std::string>& algorithms);

// The claims of a well-formed token, its signature not checked.
Result<Json::Value> Unverified(std::string_view token);

}  // namespace JWT
