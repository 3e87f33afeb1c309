// The supervised services: key, protocol number and systemd unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ServiceName {

inline constexpr std::string_view kPoS = "pos";
inline constexpr std::string_view kCUPS = "cups";
inline constexpr std::string_view kTeleport = "teleport";
inline constexpr std::string_view kRustDesk = "rustdesk";
inline constexpr std::string_view kSSH = "ssh";
inline constexpr std::string_view kGnomeSession = "gnome-session";
inline constexpr std::string_view kPoSFrontend = "pos-frontend";

// The till user whose user units the session services are.
inline constexpr std::string_view kTillUser = "pos";

struct UnitInfo {
    std::string Name;   // e.g. "kestova-pos.service"
    bool User = false;  // a user unit of the till user
};

// The protocol number of a key, or nullopt for a key outside the table.
std::optional<int32_t> ToProto(std::string_view key);
// The key of a protocol number, or "" (0 included).
std::string FromProto(int32_t number);
// The unit of a key, or nullopt for a key outside the table.
std::optional<UnitInfo> Unit(std::string_view key);
// The seven keys, in no fixed order.
std::vector<std::string> All();

}  // namespace ServiceName
