// Provisioning step names, in their fixed order.
#pragma once

#include <array>
#include <string_view>

namespace ProvisioningStep {

inline constexpr std::string_view kJWTPersisted = "jwt_persisted";
inline constexpr std::string_view kAptSources = "apt_sources";
inline constexpr std::string_view kSSHKeys = "ssh_keys";
inline constexpr std::string_view kTOTP = "totp";
inline constexpr std::string_view kPoS = "pos";
inline constexpr std::string_view kTeleport = "teleport";
inline constexpr std::string_view kRustDesk = "rustdesk";
inline constexpr std::string_view kRustDeskAssigned = "rustdesk_assigned";
inline constexpr std::string_view kMarker = "marker";

// The size is written out, so a new step needs it raised as well: too many entries do not compile,
// while a size larger than the list leaves empty names at the end. A constant above joins the
// sequence only by being listed here.
inline constexpr std::array<std::string_view, 9> kOrder = {
    kJWTPersisted, kAptSources, kSSHKeys,          kTOTP,   kPoS,
    kTeleport,     kRustDesk,   kRustDeskAssigned, kMarker,
};

}  // namespace ProvisioningStep
