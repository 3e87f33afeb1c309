/*
 * Turns environment variables into the agent's configuration. Init calls load, which fills a
 * Config from the lookup and its defaults, has validate check the result and gathers the errors of
 * both. Init then stores the Config for the whole process, and Current hands out a reference to
 * it. Call Init before anything reads Current, which until then shows a default-made Config.
 */
#include "agent/pkg/config/config.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "agent/pkg/config/Paths.h"
#include "base/Format.h"

namespace config {
namespace {

Config current;

// What a decimal text-to-integer conversion accepts: an optional sign, then
// decimal digits only, within the signed 64-bit range.
std::optional<int64_t> atoi64(const std::string& s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    // Refuses an empty text and a lone sign.
    if (i == s.size()) return std::nullopt;
    // strtoll alone would skip leading blanks and stop at trailing letters, so " 5" and "5s" are
    // refused here.
    for (size_t j = i; j < s.size(); j++)
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would be
    // mistaken for one of this call.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == ERANGE || end != s.c_str() + s.size()) return std::nullopt;
    return static_cast<int64_t>(v);
}

// A variable that is set but empty counts as set: STATE_DIR="" stays empty instead of taking the
// default, and validate then reports it.
std::string orDefault(const Lookup& env, const char* name, std::string_view def) {
    auto v = env(name);
    return v ? *v : std::string(def);
}

}  // namespace

std::optional<std::string> Getenv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

int Config::HTTPPortNumber() const {
    auto addr = HTTPServer::ParseListenAddress(HTTPPort);
    // An address with a host gives 0 just like one that does not parse, and validate refuses
    // whatever is below 1.
    return addr && addr->host.empty() ? addr->port : 0;
}

Error Config::validate() const {
    std::vector<Error> errs;
    if (Environment != "dev" && Environment != "stg" && Environment != "prod")
        errs.push_back(Errorf("{} must be one of {}, got {}", "ENVIRONMENT", "[dev stg prod]",
                              Quote(Environment)));
    if (ServerAddr.empty()) errs.push_back(Errorf("{} must be set", "SERVER_ADDR"));
    // The length is tested first, so an empty text is never indexed and a lone ":" is refused as
    // well.
    if (HTTPPort.size() <= 1 || HTTPPort[0] != ':') {
        errs.push_back(Errorf("{} must be a listen address of the form \":<port>\", got {}",
                              "HTTP_PORT", Quote(HTTPPort)));
    } else {
        if (HTTPPortNumber() < 1)
            errs.push_back(Errorf("{} must be a valid TCP port, got {}", "HTTP_PORT",
                                  Quote(HTTPPort.substr(1))));
    }
    // These names must match the ones load reads, or the error would point to the wrong variable.
    const std::pair<const char*, const std::string*> required[] = {
        {"STATE_DIR", &StateDir},
        {"EVENT_SOCKET", &EventSocket},
        {"PUBLIC_SOCKET", &PublicSocket},
        {"APT_SOURCES_PATH", &AptSourcesPath},
        {"AUTHORIZED_KEYS_PATH", &AuthorizedKeys},
        {"BUNDLE_DIR", &BundleDir},
        {"DEB_CACHE_DIR", &DebCacheDir},
        {"POS_DATA_DIR", &PoSDataDir},
        {"BACKUP_DIR", &BackupDir},
    };
    for (const auto& [name, value] : required)
        if (value->empty()) errs.push_back(Errorf("{} must be set", name));
    return Join(errs);
}

Partial<Config> load(const Lookup& env) {
    Config c;
    // The whole numbers first, then the rest: every bad setting is told.
    std::vector<Error> errs;
    const std::tuple<const char*, int64_t*, int64_t> numbers[] = {
        {"HEARTBEAT_SECONDS", &c.HeartbeatSeconds, kDefaultHeartbeatSeconds},
        {"CLAIM_POLL_SECONDS", &c.ClaimPollSeconds, 5},
        {"BACKUP_MAX_MB", &c.BackupMaxMB, 2048},
    };
    for (const auto& [name, field, def] : numbers) {
        auto raw = env(name);
        if (!raw) {
            *field = def;
            continue;
        }
        auto n = atoi64(*raw);
        if (!n || *n <= 0) {
            errs.push_back(Errorf("{} must be a positive integer, got {}", name, Quote(*raw)));
            // The field keeps its initial value and the loop goes on, so a second bad number is
            // reported too.
            continue;
        }
        *field = *n;
    }

    c.Environment = orDefault(env, "ENVIRONMENT", "dev");
    c.ServerAddr = orDefault(env, "SERVER_ADDR", "");
    // Only the exact text "true" turns this on; "TRUE" or "1" leave it off.
    c.ServerInsecure = env("SERVER_INSECURE") == std::optional<std::string>("true");
    c.HTTPPort = orDefault(env, "HTTP_PORT", ":8080");
    c.StateDir = orDefault(env, "STATE_DIR", kStateDir);
    c.EventSocket = orDefault(env, "EVENT_SOCKET", kEventSocket);
    c.PublicSocket = orDefault(env, "PUBLIC_SOCKET", kPublicSocket);
    c.AptSourcesPath = orDefault(env, "APT_SOURCES_PATH", kAptSourcesPath);
    c.AuthorizedKeys = orDefault(env, "AUTHORIZED_KEYS_PATH", kAuthorizedKeysPath);
    c.BundleDir = orDefault(env, "BUNDLE_DIR", kBundleDir);
    // The other way round: on unless the text is exactly "false", so an unset variable means on.
    c.PreEnrollUpgrade = env("PRE_ENROLL_UPGRADE") != std::optional<std::string>("false");
    c.NotifySocket = orDefault(env, "NOTIFY_SOCKET", "");
    c.DebCacheDir = orDefault(env, "DEB_CACHE_DIR", kDebCacheDir);
    c.PoSDataDir = orDefault(env, "POS_DATA_DIR", kPoSDataDir);
    c.BackupDir = orDefault(env, "BACKUP_DIR", kBackupDir);
    // validate does not look at the three numbers, so a bad one is reported once, by the loop
    // above.
    errs.push_back(c.validate());
    return {c, Join(errs)};
}

Error Init() {
    auto [c, err] = load();
    // Stored even when err is set, so the caller has to look at the returned error before using
    // Current.
    current = std::move(c);
    return err;
}

// The reference stays valid, but a later Init changes the values seen through it.
const Config& Current() { return current; }

}  // namespace config

namespace config {

const char* AgentVersion() { return KESTOVA_VERSION; }

}  // namespace config
