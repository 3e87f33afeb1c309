// The agent's paths: the defaults of its path settings (each one can be
// overridden by its environment variable, config.h), the fixed paths it
// relies on, and the one record of them all that the entry makes once from
// the configuration and hands to everything that needs a path. The other
// things of the terminal image are in Image.h.
#pragma once

#include <string>
#include <string_view>

namespace config {

struct Config;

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
// The agent's rule carrying the panel's calibration matrix.
inline constexpr std::string_view kCalibrationRulesPath =
    "/etc/udev/rules.d/99-kestova-calibration.rules";

// Every path of the agent. Fields are absolute paths; none is empty in a
// record made by PathsFrom.
struct Paths {
    // ---- Settings ----
    std::string StateDir;
    std::string EventSocket;
    std::string PublicSocket;
    std::string AptSourcesPath;
    std::string AuthorizedKeysPath;
    std::string BundleDir;
    std::string DebCacheDir;
    std::string PoSDataDir;
    std::string BackupDir;

    // ---- Fixed: the agent's own and the terminal image's ----
    std::string TouchInputDir;
    std::string CalibrationRulesPath;
    std::string PoSDir;
    std::string SystemUnitDir;
    std::string TillHomeDir;
    std::string TeleportConfigFile;
    std::string TeleportDataDir;
    std::string TeleportHostUUIDFile;
    std::string RustDeskConfigDir;
    std::string RustDeskConfigFile;
    std::string CUPSErrorLog;

    // ---- Files of the agent kept in the state directory ----
    // The join token for the Teleport tool and the joining node.
    std::string TeleportJoinTokenFile;
    // The digest of the node configuration the agent left.
    std::string TeleportStampFile;

    template <class V>
    void visit(V& v) {
        v("StateDir", StateDir);
        v("EventSocket", EventSocket);
        v("PublicSocket", PublicSocket);
        v("AptSourcesPath", AptSourcesPath);
        v("AuthorizedKeysPath", AuthorizedKeysPath);
        v("BundleDir", BundleDir);
        v("DebCacheDir", DebCacheDir);
        v("PoSDataDir", PoSDataDir);
        v("BackupDir", BackupDir);
        v("TouchInputDir", TouchInputDir);
        v("CalibrationRulesPath", CalibrationRulesPath);
        v("PoSDir", PoSDir);
        v("SystemUnitDir", SystemUnitDir);
        v("TillHomeDir", TillHomeDir);
        v("TeleportConfigFile", TeleportConfigFile);
        v("TeleportDataDir", TeleportDataDir);
        v("TeleportHostUUIDFile", TeleportHostUUIDFile);
        v("RustDeskConfigDir", RustDeskConfigDir);
        v("RustDeskConfigFile", RustDeskConfigFile);
        v("CUPSErrorLog", CUPSErrorLog);
        v("TeleportJoinTokenFile", TeleportJoinTokenFile);
        v("TeleportStampFile", TeleportStampFile);
    }
};

// The paths of a loaded configuration: its path settings, the fixed paths,
// and the files under the configured state directory.
Paths PathsFrom(const Config& cfg);

}  // namespace config
