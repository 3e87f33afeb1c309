// The technician's session tokens: signed at login with the secret drawn at
// each start of the agent, and checked with the same secret on every request
// of the session routes. Both sides live here so that they cannot disagree.
#pragma once

#include <string>
#include <string_view>

#include "agent/DataStructures/Local.h"
#include "base/Error.h"
#include "base/Time.h"

namespace SessionToken {

// Signs claims with HS256.
Result<std::string> Sign(const DataStructures::SessionClaims& claims, std::string_view secret);

// The claims of a token signed with secret (HS256, HS384 or HS512), not
// expired and already valid at now (no leeway), and presented from the host
// it was issued for; "unauthorized" otherwise.
Result<DataStructures::SessionClaims> Verify(std::string_view token, std::string_view secret,
                                             Time now, std::string_view clientAddr);

}  // namespace SessionToken
