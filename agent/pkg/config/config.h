// The agent's configuration: one record, filled once from the environment at
// start and only read afterwards. A variable that is unset takes its default;
// one set to the empty text keeps the empty text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Partial.h"

namespace config {

// The heartbeat interval when HEARTBEAT_SECONDS is unset, and the link's when
// it is given none.
inline constexpr int64_t kDefaultHeartbeatSeconds = 60;

struct Config {
    std::string Environment;
    std::string ServerAddr;
    bool ServerInsecure = false;
    std::string HTTPPort;
    std::string StateDir;
    std::string EventSocket;
    std::string PublicSocket;
    std::string AptSourcesPath;
    std::string AuthorizedKeys;
    std::string BundleDir;
    int64_t HeartbeatSeconds = 0;
    int64_t ClaimPollSeconds = 0;
    bool PreEnrollUpgrade = true;
    std::string NotifySocket;
    std::string DebCacheDir;
    std::string PoSDataDir;
    std::string BackupDir;
    int64_t BackupMaxMB = 0;

    // The port of HTTPPort (":<port>"); 0 when it is no such address.
    int HTTPPortNumber() const;
    // Every remaining problem, in check order, joined by line breaks.
    Error validate() const;
};

// The value of a variable, nullopt when it is unset.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> Getenv(const std::string& name);

// Reads and validates the variables through env.
// The record is kept with the error: the caller reports which variable is wrong.
Partial<Config> load(const Lookup& env = Getenv);

// Loads from the process environment and keeps the record as Current().
Error Init();
const Config& Current();

}  // namespace config

namespace config {

// The agent version, fixed when the agent is built.
const char* AgentVersion();

}  // namespace config
