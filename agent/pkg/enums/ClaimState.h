// The server's claim states of a join code, as the agent names them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ClaimState {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kClaimed = "claimed";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kRejected = "rejected";
// The agent's own state after a decommission; no claim reply carries it.
inline constexpr std::string_view kDecommissioned = "decommissioned";

// The name of a protocol claim state; nullopt for 0 and numbers outside the
// table.
std::optional<std::string> FromProto(int32_t number);

}  // namespace ClaimState
