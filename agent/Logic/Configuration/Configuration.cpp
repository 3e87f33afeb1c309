#include "agent/Logic/Configuration/Configuration.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "agent/pkg/SSHKeys/SSHKeys.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

using DataStructures::AgentConfig;

namespace {

// The pushed suite, or the wave when the push names none.
std::string suiteOf(const AgentConfig& c) { return c.AptSuite.empty() ? c.Wave : c.AptSuite; }

// A pushed text that keeps the stored one when empty.
void keepUnlessPushed(std::vector<std::string>& changed, const char* name, const std::string& old,
                      std::string& merged) {
    if (merged.empty())
        merged = old;
    else if (merged != old)
        changed.push_back(name);
}

}  // namespace

bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    auto x = a, y = b;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

AgentConfig mergeConfig(std::vector<std::string>& changed, const AgentConfig& old,
                        const AgentConfig& pushed) {
    AgentConfig m = pushed;
    if (m.MaintenanceWindow != old.MaintenanceWindow) changed.push_back("maintenance_window");
    if (m.Wave != old.Wave || m.AptSuite != old.AptSuite) changed.push_back("wave");
    keepUnlessPushed(changed, "apt_uri", old.AptURI, m.AptURI);
    keepUnlessPushed(changed, "portal_origin", old.PortalOrigin, m.PortalOrigin);

    if (pushed.TOTPSecret.empty()) {
        m.TOTPSecret = old.TOTPSecret;
        m.PreviousTOTPSecret = old.PreviousTOTPSecret;
    } else if (pushed.TOTPSecret != old.TOTPSecret) {
        changed.push_back("totp_secret");
        if (pushed.PreviousTOTPSecret.empty()) m.PreviousTOTPSecret = old.TOTPSecret;
    }

    if (pushed.SSHAuthorizedKeys.empty()) {
        m.SSHAuthorizedKeys = old.SSHAuthorizedKeys;
        if (!old.SSHAuthorizedKeys.empty())
            Log::Warn("config push carried an empty ssh key set, keeping the current one", "keys",
                      old.SSHAuthorizedKeys.size());
    } else {
        // The valid entries only: a refused one must not keep the keys that
        // the push removed, nor be stored to fail on every heartbeat.
        SSHKeys::Checked keys = SSHKeys::Check(pushed.SSHAuthorizedKeys);
        for (const auto& r : keys.refused)
            Log::Warn("a pushed ssh key was refused", "index", r.index, "error", r.error);
        m.SSHAuthorizedKeys = std::move(keys.valid);
        if (!sameSet(m.SSHAuthorizedKeys, old.SSHAuthorizedKeys))
            changed.push_back("ssh_authorized_keys");
    }

    keepUnlessPushed(changed, "rustdesk_password", old.RustDeskPassword, m.RustDeskPassword);
    if (m.HeartbeatIntervalSeconds != old.HeartbeatIntervalSeconds)
        changed.push_back("heartbeat_interval_s");
    if (m.DiskFullPercentThreshold != old.DiskFullPercentThreshold ||
        m.TemperatureThresholdC != old.TemperatureThresholdC)
        changed.push_back("alert_thresholds");
    if (pushed.PrinterRegistryReported) {
        if (m.PrinterRegistry != old.PrinterRegistry) changed.push_back("printer_registry");
    } else {
        m.PrinterRegistry = old.PrinterRegistry;
    }
    return m;
}

Configuration::Configuration(const Areas& areas, Mutex& configMutex, ConfigurationOptions opts)
    : areas_(areas), opts_(std::move(opts)), configMutex_(configMutex) {}

Result<bool> Configuration::ApplyConfig(const Context& ctx, const AgentConfig& pushed) {
    auto span = Trace::Start(ctx, "Logic/ApplyConfig");
    MutexLock l(configMutex_);
    auto [old, err] = opts_.stateStore->Get(ctx, DB::records::kConfig);
    if (err) {
        span.RecordError(err);
        return std::unexpected(err);
    }
    if (old.ConfigVersion >= pushed.ConfigVersion) return false;
    std::vector<std::string> changed;
    AgentConfig merged = mergeConfig(changed, old, pushed);
    if (Error serr = opts_.stateStore->SaveConfig(ctx, merged)) {
        span.RecordError(serr);
        return std::unexpected(serr);
    }
    applySideEffects(ctx, old, merged);
    Log::Info("agent config applied", "config_version", merged.ConfigVersion, "changed",
              fmt::format("{}", fmt::join(changed, ",")));
    return true;
}

void Configuration::applySideEffects(const Context& ctx, const AgentConfig& old,
                                     const AgentConfig& merged) {
    // An empty set differs from the stored one only when every pushed entry
    // was refused: no key of the old set stays.
    if (!sameSet(merged.SSHAuthorizedKeys, old.SSHAuthorizedKeys)) {
        if (Error err = areas_.remoteAccess->ApplySSHKeys(ctx, merged.SSHAuthorizedKeys))
            Log::Error("applying the ssh key set failed", "error", err);
        else
            Log::Info("ssh key set applied", "keys", merged.SSHAuthorizedKeys.size());
    }

    const std::string suite = suiteOf(merged);
    if (!suite.empty() || !merged.AptURI.empty()) {
        ApplyAptSourcesResult r = areas_.updates->ApplyAptSources(ctx, merged.AptURI, suite);
        if (r.error)
            Log::Warn("rewriting the apt sources file failed", "uri", merged.AptURI, "suite", suite,
                      "error", r.error);
        else if (r.changed)
            Log::Info("apt sources rewritten", "uri", merged.AptURI, "suite", suite);
    }

    if (!merged.RustDeskPassword.empty() && merged.RustDeskPassword != old.RustDeskPassword) {
        if (Error err = areas_.remoteDesktop->SetRustDeskPassword(ctx, merged.RustDeskPassword))
            Log::Warn("rotating the rustdesk password failed", "error", err);
        else
            Log::Info("rustdesk password rotated");
    }
}

void Configuration::ReconcileAptSources(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ReconcileAptSources");
    MutexLock l(configMutex_);
    auto [cfg, err] = opts_.stateStore->Get(ctx, DB::records::kConfig);
    if (err) return;
    const std::string suite = suiteOf(cfg);
    if (suite.empty() && cfg.AptURI.empty()) return;
    ApplyAptSourcesResult r = areas_.updates->ApplyAptSources(ctx, cfg.AptURI, suite);
    if (r.error)
        Log::Debug("the apt sources file could not be reconciled", "error", r.error);
    else if (r.changed)
        Log::Warn("the apt sources file did not match the pushed configuration and was rewritten",
                  "uri", cfg.AptURI, "suite", suite);
}

void Configuration::ReconcileSSHKeys(const Context& ctx) {
    MutexLock l(configMutex_);
    auto [cfg, err] = opts_.stateStore->Get(ctx, DB::records::kConfig);
    if (err || cfg.SSHAuthorizedKeys.empty()) return;
    // A set stored before its entries were checked applies its valid ones.
    const std::vector<std::string> keys = SSHKeys::Check(cfg.SSHAuthorizedKeys).valid;
    if (areas_.remoteAccess->sshKeysMatch(ctx, keys)) return;
    if (Error aerr = areas_.remoteAccess->ApplySSHKeys(ctx, keys))
        Log::Error("applying the ssh key set failed", "error", aerr);
    else
        Log::Warn("the managed ssh keys did not match the pushed configuration and were rewritten",
                  "keys", cfg.SSHAuthorizedKeys.size());
}

Error Configuration::storeTOTPSecret(const Context& ctx, const std::string& secret) {
    if (secret.empty()) return {};
    MutexLock l(configMutex_);
    auto [cfg, err] = opts_.stateStore->Get(ctx, DB::records::kConfig);
    if (err) return err;
    if (cfg.TOTPSecret == secret) return {};
    cfg.PreviousTOTPSecret = cfg.TOTPSecret;
    cfg.TOTPSecret = secret;
    return opts_.stateStore->SaveConfig(ctx, cfg);
}

}  // namespace Logic
