// Update waves and their protocol numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Wave {

inline constexpr std::string_view kStable = "stable";  // WAVE_STABLE = 1
inline constexpr std::string_view kCanary = "canary";  // WAVE_CANARY = 2

// The wave name of a protocol number, or "" for a number outside the table.
std::string FromProto(int32_t number);

}  // namespace Wave
