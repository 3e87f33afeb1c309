// Time-based one-time codes of the technician login (RFC 6238: HMAC-SHA-1,
// 30 s steps, six digits, T0 = 0) over secrets written in Base32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Time.h"

namespace TOTP {

inline constexpr int64_t kStepSeconds = 30;
inline constexpr int kDigits = 6;

// RFC 4648 Base32 without padding; false on any other character (padding
// included) or on a length no encoding can have.
bool Base32Decode(std::string_view text, std::string& out);

// Whether a stored secret gives a key: Base32 once trimmed and upper-cased,
// as logins read it.
bool ValidSecret(std::string_view secret);

// The six-digit HOTP value (RFC 4226) of key at counter.
std::string HOTP(std::string_view key, uint64_t counter);

// True when code matches one of the secrets at t, one step either side of
// t's own. Empty secrets and secrets that do not decode are skipped.
bool Valid(std::string_view code, Time t, const std::vector<std::string>& secrets);

}  // namespace TOTP
