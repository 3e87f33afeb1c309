/*
 * Builds the path record in two steps: settings and fixed paths are copied in, then the file paths
 * inside those directories are joined on. It checks nothing itself, so an empty setting has to be
 * caught by Config::validate before.
 */
#include "agent/pkg/config/Paths.h"

#include "agent/pkg/config/Image.h"
#include "agent/pkg/config/config.h"

namespace config {

Paths PathsFrom(const Config& cfg) {
    Paths p{
        .StateDir = cfg.StateDir,
        .EventSocket = cfg.EventSocket,
        .PublicSocket = cfg.PublicSocket,
        .AptSourcesPath = cfg.AptSourcesPath,
        .AuthorizedKeysPath = cfg.AuthorizedKeys,
        .BundleDir = cfg.BundleDir,
        .DebCacheDir = cfg.DebCacheDir,
        .PoSDataDir = cfg.PoSDataDir,
        .BackupDir = cfg.BackupDir,
        .TouchInputDir = std::string(kTouchInputDir),
        .CalibrationRulesPath = std::string(kCalibrationRulesPath),
        .PoSDir = std::string(kPoSDir),
        .SystemUnitDir = std::string(kSystemUnitDir),
        .TillHomeDir = std::string(kTillHomeDir),
        .TeleportConfigFile = std::string(kTeleportConfigFile),
        .TeleportDataDir = std::string(kTeleportDataDir),
        .RustDeskConfigDir = std::string(kRustDeskConfigDir),
        .CUPSErrorLog = std::string(kCUPSErrorLog),
    };
    // Joined from the record's own directories, so the files move with them: a StateDir of "/data"
    // gives "/data/teleport-join-token".
    p.TeleportHostUUIDFile = p.TeleportDataDir + "/host_uuid";
    p.RustDeskConfigFile = p.RustDeskConfigDir + "/kestova-rustdesk.toml";
    p.TeleportJoinTokenFile = p.StateDir + "/teleport-join-token";
    p.TeleportStampFile = p.StateDir + "/teleport-node.sha256";
    return p;
}

}  // namespace config
