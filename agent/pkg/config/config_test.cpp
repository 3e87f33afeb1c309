/*
 * Checks how the agent's configuration is read from named variables, which values are refused and
 * with what text, and which paths follow from the finished record. Apart from the Init case, which
 * sets real variables, loading goes through loadFrom, which hands config::load a lookup over a
 * map, so the process environment plays no part there. Every load that is expected to succeed
 * supplies SERVER_ADDR, since an empty one is refused. Refusals are compared as whole texts, so
 * the wording, the quoting and the order of the messages are all pinned.
 */
#include "agent/pkg/config/config.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/pkg/config/Paths.h"

namespace {

using Env = std::map<std::string, std::string>;

// An absent key answers nullopt and a key with empty text answers the empty text, so a case can
// tell an unset variable from an empty one. The lambda holds env by reference; a map written in
// the call itself lives until the caller's full expression ends, which is after load has returned.
Partial<config::Config> loadFrom(const Env& env) {
    return config::load([&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// Only SERVER_ADDR is given, so every other value checked here is a default. The defaults must
// also pass validation together, or the first assertion fails.
TEST(Config, DefaultsWhenUnset) {
    auto [c, err] = loadFrom({{"SERVER_ADDR", "mgmt.example:443"}});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(c.Environment, "dev");
    EXPECT_EQ(c.ServerAddr, "mgmt.example:443");
    EXPECT_FALSE(c.ServerInsecure);
    EXPECT_EQ(c.HTTPPort, ":8080");
    EXPECT_EQ(c.HTTPPortNumber(), 8080);
    EXPECT_EQ(c.StateDir, "/var/lib/kestova-agent");
    EXPECT_EQ(c.EventSocket, "/run/kestova-agent/events.sock");
    EXPECT_EQ(c.PublicSocket, "/run/kestova-agent/public.sock");
    EXPECT_EQ(c.AptSourcesPath, "/etc/apt/sources.list.d/kestova.sources");
    EXPECT_EQ(c.AuthorizedKeys, "/root/.ssh/authorized_keys");
    EXPECT_EQ(c.BundleDir, "/var/tmp/kestova-agent-bundles");
    EXPECT_EQ(c.HeartbeatSeconds, 60);
    EXPECT_EQ(c.ClaimPollSeconds, 5);
    EXPECT_TRUE(c.PreEnrollUpgrade);
    // An empty NotifySocket is a valid default, whereas the path settings are refused when empty.
    EXPECT_EQ(c.NotifySocket, "");
    EXPECT_EQ(c.DebCacheDir, "/var/cache/kestova");
    EXPECT_EQ(c.PoSDataDir, "/opt/kestova/pos/data");
    EXPECT_EQ(c.BackupDir, "/var/lib/kestova-agent/backups");
    EXPECT_EQ(c.BackupMaxMB, 2048);
}

// Each setting is given something other than its default, so an asserted field whose variable was
// ignored would fail. The address "x" also shows that no host and port form is asked of
// SERVER_ADDR.
TEST(Config, ValuesAreTakenAsGiven) {
    auto [c, err] = loadFrom({
        {"ENVIRONMENT", "prod"},
        {"SERVER_ADDR", "x"},
        {"SERVER_INSECURE", "true"},
        {"HTTP_PORT", ":65535"},
        {"STATE_DIR", "/s"},
        {"EVENT_SOCKET", "/e.sock"},
        {"PUBLIC_SOCKET", "/p.sock"},
        {"APT_SOURCES_PATH", "/a"},
        {"AUTHORIZED_KEYS_PATH", "/k"},
        {"BUNDLE_DIR", "/b"},
        {"HEARTBEAT_SECONDS", "+7"},
        {"CLAIM_POLL_SECONDS", "007"},
        {"PRE_ENROLL_UPGRADE", "false"},
        {"NOTIFY_SOCKET", "@n"},
        {"DEB_CACHE_DIR", "/d"},
        {"POS_DATA_DIR", "/pd"},
        {"BACKUP_DIR", "/bd"},
        {"BACKUP_MAX_MB", "9223372036854775807"},
    });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(c.Environment, "prod");
    EXPECT_TRUE(c.ServerInsecure);
    // The highest port that passes; ":65536" is among the refusals below.
    EXPECT_EQ(c.HTTPPortNumber(), 65535);
    // A leading plus sign is accepted, "+7" giving 7, and so are leading zeros, "007" giving 7 in
    // the next line.
    EXPECT_EQ(c.HeartbeatSeconds, 7);
    EXPECT_EQ(c.ClaimPollSeconds, 7);
    EXPECT_FALSE(c.PreEnrollUpgrade);
    EXPECT_EQ(c.NotifySocket, "@n");
    // The largest int64_t is still a valid number; one more, 9223372036854775808, is refused for
    // the heartbeat in the refusals below.
    EXPECT_EQ(c.BackupMaxMB, INT64_MAX);
    EXPECT_EQ(c.StateDir, "/s");
}

// A flag leaves its default only on one exact lower-case text: "true" for SERVER_INSECURE, "false"
// for PRE_ENROLL_UPGRADE. Anything else, such as "1", "TRUE", the empty text or a padded word,
// keeps the default and is not reported as an error.
TEST(Config, Flags) {
    struct Case {
        // nullopt leaves the variable out of the map altogether, which is a different case from
        // the empty text.
        std::optional<std::string> insecure, preEnroll;
        bool wantInsecure, wantPreEnroll;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, std::nullopt, false, true},
             {"true", "false", true, false},
             {"TRUE", "FALSE", false, true},
             {"1", "0", false, true},
             {"", "", false, true},
             {" true", "false ", false, true},
         }) {
        Env env{{"SERVER_ADDR", "x"}};
        if (c.insecure) env["SERVER_INSECURE"] = *c.insecure;
        if (c.preEnroll) env["PRE_ENROLL_UPGRADE"] = *c.preEnroll;
        auto [cfg, err] = loadFrom(env);
        ASSERT_FALSE(err);
        EXPECT_EQ(cfg.ServerInsecure, c.wantInsecure) << c.insecure.value_or("<unset>");
        EXPECT_EQ(cfg.PreEnrollUpgrade, c.wantPreEnroll) << c.preEnroll.value_or("<unset>");
    }
}

// Each row names the variables to set and the complete error text they must give, with several
// problems joined by line breaks.
TEST(Config, Refusals) {
    struct Case {
        const char* name;
        Env env;  // SERVER_ADDR is added unless the case sets it
        std::string want;
    };
    // The order of the messages comes from load and not from the map: BACKUP_MAX_MB sorts before
    // CLAIM_POLL_SECONDS in Env, yet is reported after it. A port that has its colon but a bad
    // number is quoted without the colon, so ":65536" is reported as "65536", while a wrong form
    // is quoted whole.
    const std::vector<Case> cases = {
        // Whole numbers are checked first, then every other setting.
        {"heartbeat zero, server unset",
         {{"HEARTBEAT_SECONDS", "0"}, {"SERVER_ADDR", ""}},
         "HEARTBEAT_SECONDS must be a positive integer, got \"0\"\nSERVER_ADDR must be set"},
        {"heartbeat empty",
         {{"HEARTBEAT_SECONDS", ""}},
         "HEARTBEAT_SECONDS must be a positive integer, got \"\""},
        {"heartbeat blank",
         {{"HEARTBEAT_SECONDS", " 5"}},
         "HEARTBEAT_SECONDS must be a positive integer, got \" 5\""},
        {"heartbeat negative",
         {{"HEARTBEAT_SECONDS", "-3"}},
         "HEARTBEAT_SECONDS must be a positive integer, got \"-3\""},
        {"heartbeat out of range",
         {{"HEARTBEAT_SECONDS", "9223372036854775808"}},
         "HEARTBEAT_SECONDS must be a positive integer, got \"9223372036854775808\""},
        {"every bad number and the rest",
         {{"CLAIM_POLL_SECONDS", "x"}, {"BACKUP_MAX_MB", "0"}, {"ENVIRONMENT", "qa"}},
         "CLAIM_POLL_SECONDS must be a positive integer, got \"x\"\nBACKUP_MAX_MB must be a "
         "positive integer, got \"0\"\nENVIRONMENT must be one of [dev stg prod], got \"qa\""},
        {"backup size",
         {{"BACKUP_MAX_MB", "1.5"}},
         "BACKUP_MAX_MB must be a positive integer, got \"1.5\""},
        {"quoting escapes",
         {{"CLAIM_POLL_SECONDS", "a\"b\n"}},
         "CLAIM_POLL_SECONDS must be a positive integer, got \"a\\\"b\\n\""},
        // Every other check, all of them, in order.
        {"environment and server",
         {{"ENVIRONMENT", "qa"}, {"SERVER_ADDR", ""}},
         "ENVIRONMENT must be one of [dev stg prod], got \"qa\"\nSERVER_ADDR must be set"},
        {"environment case counts",
         {{"ENVIRONMENT", "Prod"}},
         "ENVIRONMENT must be one of [dev stg prod], got \"Prod\""},
        {"environment empty",
         {{"ENVIRONMENT", ""}},
         "ENVIRONMENT must be one of [dev stg prod], got \"\""},
        {"port without colon",
         {{"HTTP_PORT", "8080"}},
         "HTTP_PORT must be a listen address of the form \":<port>\", got \"8080\""},
        {"colon alone",
         {{"HTTP_PORT", ":"}},
         "HTTP_PORT must be a listen address of the form \":<port>\", got \":\""},
        {"port with host",
         {{"HTTP_PORT", "127.0.0.1:80"}},
         "HTTP_PORT must be a listen address of the form \":<port>\", got \"127.0.0.1:80\""},
        {"port zero", {{"HTTP_PORT", ":0"}}, "HTTP_PORT must be a valid TCP port, got \"0\""},
        {"port too big",
         {{"HTTP_PORT", ":65536"}},
         "HTTP_PORT must be a valid TCP port, got \"65536\""},
        {"port not a number",
         {{"HTTP_PORT", ":http"}},
         "HTTP_PORT must be a valid TCP port, got \"http\""},
        {"state dir empty", {{"STATE_DIR", ""}}, "STATE_DIR must be set"},
        {"every path empty",
         {{"STATE_DIR", ""},
          {"EVENT_SOCKET", ""},
          {"PUBLIC_SOCKET", ""},
          {"APT_SOURCES_PATH", ""},
          {"AUTHORIZED_KEYS_PATH", ""},
          {"BUNDLE_DIR", ""},
          {"DEB_CACHE_DIR", ""},
          {"POS_DATA_DIR", ""},
          {"BACKUP_DIR", ""},
          {"HTTP_PORT", ""}},
         "HTTP_PORT must be a listen address of the form \":<port>\", got \"\"\n"
         "STATE_DIR must be set\nEVENT_SOCKET must be set\nPUBLIC_SOCKET must be set\n"
         "APT_SOURCES_PATH must be set\nAUTHORIZED_KEYS_PATH must be set\nBUNDLE_DIR must be "
         "set\nDEB_CACHE_DIR must be set\nPOS_DATA_DIR must be set\nBACKUP_DIR must be set"},
    };
    for (const auto& c : cases) {
        Env env = c.env;
        // emplace leaves an existing key alone, so the rows that set SERVER_ADDR to the empty text
        // keep it and still get its message. An assignment here would overwrite it.
        env.emplace("SERVER_ADDR", "mgmt:443");
        auto [cfg, err] = loadFrom(env);
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err.Text(), c.want) << c.name;
    }
}

// Every path of the record: the names on disk, and which of them follow
// their setting.
TEST(Config, PathsFollowTheirSettings) {
    // One override for each setting that is a path. Paths with no variable of their own are either
    // fixed or built from one of these.
    const Env overrides = {
        {"STATE_DIR", "/srv/state"},
        {"EVENT_SOCKET", "/e.sock"},
        {"PUBLIC_SOCKET", "/p.sock"},
        {"APT_SOURCES_PATH", "/a.sources"},
        {"AUTHORIZED_KEYS_PATH", "/keys"},
        {"BUNDLE_DIR", "/b"},
        {"DEB_CACHE_DIR", "/d"},
        {"POS_DATA_DIR", "/pd"},
        {"BACKUP_DIR", "/bd"},
    };
    // A path that no setting moves has the same text in both columns.
    struct Want {
        std::string byDefault, overridden;
    };
    // Keyed by the names that Paths::visit reports. The last two rows are derived: with STATE_DIR
    // at "/srv/state" the join token becomes "/srv/state/teleport-join-token", so both Teleport
    // files move with the state directory while the Teleport data directory stays put.
    const std::map<std::string, Want> want = {
        {"StateDir", {"/var/lib/kestova-agent", "/srv/state"}},
        {"EventSocket", {"/run/kestova-agent/events.sock", "/e.sock"}},
        {"PublicSocket", {"/run/kestova-agent/public.sock", "/p.sock"}},
        {"AptSourcesPath", {"/etc/apt/sources.list.d/kestova.sources", "/a.sources"}},
        {"AuthorizedKeysPath", {"/root/.ssh/authorized_keys", "/keys"}},
        {"BundleDir", {"/var/tmp/kestova-agent-bundles", "/b"}},
        {"DebCacheDir", {"/var/cache/kestova", "/d"}},
        {"PoSDataDir", {"/opt/kestova/pos/data", "/pd"}},
        {"BackupDir", {"/var/lib/kestova-agent/backups", "/bd"}},
        {"TouchInputDir", {"/dev/input", "/dev/input"}},
        {"CalibrationRulesPath",
         {"/etc/udev/rules.d/99-kestova-calibration.rules",
          "/etc/udev/rules.d/99-kestova-calibration.rules"}},
        {"PoSDir", {"/opt/kestova/pos", "/opt/kestova/pos"}},
        {"SystemUnitDir", {"/etc/systemd/system", "/etc/systemd/system"}},
        {"TillHomeDir", {"/home/pos", "/home/pos"}},
        {"TeleportConfigFile", {"/etc/teleport.yaml", "/etc/teleport.yaml"}},
        {"TeleportDataDir", {"/var/lib/teleport", "/var/lib/teleport"}},
        {"TeleportHostUUIDFile", {"/var/lib/teleport/host_uuid", "/var/lib/teleport/host_uuid"}},
        {"RustDeskConfigDir", {"/root/.config/kestova-rustdesk", "/root/.config/kestova-rustdesk"}},
        {"RustDeskConfigFile",
         {"/root/.config/kestova-rustdesk/kestova-rustdesk.toml",
          "/root/.config/kestova-rustdesk/kestova-rustdesk.toml"}},
        {"CUPSErrorLog", {"/var/log/cups/error_log", "/var/log/cups/error_log"}},
        {"TeleportJoinTokenFile",
         {"/var/lib/kestova-agent/teleport-join-token", "/srv/state/teleport-join-token"}},
        {"TeleportStampFile",
         {"/var/lib/kestova-agent/teleport-node.sha256", "/srv/state/teleport-node.sha256"}},
    };
    for (bool overridden : {false, true}) {
        Env env = overridden ? overrides : Env{};
        env.emplace("SERVER_ADDR", "x");
        auto [cfg, err] = loadFrom(env);
        ASSERT_FALSE(err) << err.Text();
        config::Paths paths = config::PathsFrom(cfg);
        // Counts the visited fields. The lookup in check catches a field that has no row in want;
        // the count compared after the visit catches a row whose field is no longer visited.
        size_t fields = 0;
        auto check = [&](const char* name, const std::string& value) {
            fields++;
            auto it = want.find(name);
            // A failed ASSERT returns from the lambda only, so the remaining fields are still
            // visited and checked. It also keeps the next line from reading through an end
            // iterator.
            ASSERT_NE(it, want.end()) << name;
            EXPECT_EQ(value, overridden ? it->second.overridden : it->second.byDefault) << name;
        };
        paths.visit(check);
        EXPECT_EQ(fields, want.size());
    }
}

// Sets the field directly, because HTTPPortNumber has to cope with a record that did not pass
// validation: load hands the record back along with its error. ":x" has the colon but no number,
// and the empty text has neither.
TEST(Config, PortNumberOfAnUnconvertibleTextIsZero) {
    config::Config c;
    c.HTTPPort = ":x";
    EXPECT_EQ(c.HTTPPortNumber(), 0);
    c.HTTPPort = "";
    EXPECT_EQ(c.HTTPPortNumber(), 0);
}

// Init reads the process environment, so real variables are needed; the final argument 1 replaces
// a value that is already set. The checks are EXPECT and not ASSERT, so a failure still reaches
// the unsetenv calls and the variables do not leak into later tests.
TEST(Config, InitKeepsTheRecord) {
    setenv("SERVER_ADDR", "init-test:1", 1);
    setenv("HTTP_PORT", ":9191", 1);
    EXPECT_FALSE(config::Init());
    EXPECT_EQ(config::Current().ServerAddr, "init-test:1");
    EXPECT_EQ(config::Current().HTTPPortNumber(), 9191);
    unsetenv("SERVER_ADDR");
    unsetenv("HTTP_PORT");
}

}  // namespace
