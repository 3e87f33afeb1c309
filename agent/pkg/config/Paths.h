// The agent's own fixed paths: the defaults of its path settings (each one
// can be overridden by its environment variable, config.h) and the device
// directories it reads. The paths of the terminal image are in Image.h.
#pragma once

#include <string_view>

namespace config {

inline constexpr std::string_view kStateDir = "/var/lib/kestova-agent";
inline constexpr std::string_view kBackupDir = "/var/lib/kestova-agent/backups";
inline constexpr std::string_view kEventSocket = "/run/kestova-agent/events.sock";
inline constexpr std::string_view kPublicSocket = "/run/kestova-agent/public.sock";
inline constexpr std::string_view kAptSourcesPath = "/etc/apt/sources.list.d/kestova.sources";
inline constexpr std::string_view kAuthorizedKeysPath = "/root/.ssh/authorized_keys";
inline constexpr std::string_view kBundleDir = "/var/tmp/kestova-agent-bundles";
inline constexpr std::string_view kDebCacheDir = "/var/cache/kestova";
inline constexpr std::string_view kPoSDataDir = "/opt/kestova/pos/data";
// The kernel's input event nodes, where the touch panel is found.
inline constexpr std::string_view kTouchInputDir = "/dev/input";

}  // namespace config
