/*
 * Takes a configuration pushed by the server, keeps what is valid, merges it with the stored one
 * and applies the result to the machine. ApplyConfig runs these stages in order: read, compare
 * versions, replace refused values by stored ones, merge, save, then carry out the side effects.
 * The reconcile methods start from the stored configuration and repair apt sources or SSH keys
 * that no longer match it. All of them, and StoreTOTPSecret, hold the configuration mutex from the
 * read to their last step, so no two of them can overwrite each other's result.
 */
#include "agent/Logic/Configuration/Configuration.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Network/Network.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/MaintenanceWindow/MaintenanceWindow.h"
#include "agent/pkg/SSHKeys/SSHKeys.h"
#include "agent/pkg/TOTP/TOTP.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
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
    // On entry merged holds the pushed value. With "a" stored, an empty push gives "a" and reports
    // nothing, while "b" stays "b" and adds the name to changed.
    if (merged.empty())
        merged = old;
    else if (merged != old)
        changed.push_back(name);
}

bool hasControl(std::string_view s) {
    // Read as unsigned, so the bytes of a UTF-8 sequence are 0x80 and above; as negative chars
    // they would pass for control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool hostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// The pushed value replaced by the stored one when check refuses it.
template <class T, class Check>
void refuseUnless(std::vector<std::string>& refused, const char* field, T& pushed, const T& old,
                  Check check) {
    if (check(pushed)) return;
    refused.push_back(field);
    pushed = old;
}

}  // namespace

bool validOrigin(std::string_view o) {
    std::string_view rest;
    if (o.starts_with("https://"))
        rest = o.substr(8);
    else if (o.starts_with("http://"))
        rest = o.substr(7);
    else
        return false;
    std::string_view host = rest, port;
    // An IPv6 host contains colons itself, so the brackets have to be taken off before a port is
    // looked for: "[::1]:8080" gives host "::1" and port "8080".
    if (rest.starts_with('[')) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return false;
        if (!after.empty()) port = after.substr(1);
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != host.npos)
            return false;
        // A colon with no digits after it is refused, as in the branch below; an empty port alone
        // would look like no port at all.
        if (!after.empty() && port.empty()) return false;
    } else {
        // The first colon splits, so a second one lands in the port and fails the digit check:
        // "a:1:2" leaves "1:2".
        size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.')
            return false;
        for (char c : host)
            if (!hostChar(c)) return false;
    }
    if (!port.empty()) {
        // Checked before std::stoi, which throws on text without digits or on a number out of
        // range; five digits reach 99999 at most and fit an int.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) return false;
        int n = std::stoi(std::string(port));
        if (n < 1 || n > 65535) return false;
    }
    return true;
}

// Changes pushed in place: a value that fails its check is replaced by the stored one, and its
// field name is returned. Because the refused value then equals the stored one, the merge sees no
// change in it.
std::vector<std::string> refuseInvalid(AgentConfig& pushed, const AgentConfig& old) {
    std::vector<std::string> refused;
    // Wraps a rule for a text field: empty passes, since it stands for a value that was not sent,
    // and control characters fail before the rule is asked.
    auto text = [](auto rule) {
        return [rule](const std::string& v) { return v.empty() || (!hasControl(v) && rule(v)); };
    };
    // Accepts everything, so for the password that uses it only the control character check
    // remains.
    auto any = [](const std::string&) { return true; };
    refuseUnless(refused, "maintenance_window", pushed.MaintenanceWindow, old.MaintenanceWindow,
                 text([](const std::string& v) { return MaintenanceWindow::Parse(v).valid; }));
    // The wave is the suite of the sources file when the push names none.
    auto suite = text([](const std::string& v) { return !Apt::checkSuite(v); });
    refuseUnless(refused, "wave", pushed.Wave, old.Wave, suite);
    refuseUnless(refused, "apt_suite", pushed.AptSuite, old.AptSuite, suite);
    refuseUnless(refused, "apt_uri", pushed.AptURI, old.AptURI,
                 text([](const std::string& v) { return !Apt::checkSourceURI(v); }));
    refuseUnless(refused, "portal_origin", pushed.PortalOrigin, old.PortalOrigin,
                 text([](const std::string& v) { return validOrigin(v); }));
    // A secret the login cannot decode would lock every technician out.
    auto secret = text([](const std::string& v) { return TOTP::ValidSecret(v); });
    refuseUnless(refused, "totp_secret", pushed.TOTPSecret, old.TOTPSecret, secret);
    refuseUnless(refused, "previous_totp_secret", pushed.PreviousTOTPSecret, old.PreviousTOTPSecret,
                 secret);
    // Named here and left out by the merge, which still takes a set whose
    // every entry is refused as the set that replaces the stored keys.
    for (const auto& r : SSHKeys::Check(pushed.SSHAuthorizedKeys).refused)
        refused.push_back(fmt::format("ssh_authorized_keys[{}]", r.index - 1));
    refuseUnless(refused, "rustdesk_password", pushed.RustDeskPassword, old.RustDeskPassword,
                 text(any));
    // As the network test takes them: trimmed, the empty ones dropped.
    refuseUnless(refused, "network_test_targets", pushed.NetworkTestTargets, old.NetworkTestTargets,
                 [](const std::vector<std::string>& targets) {
                     // Counts the targets left after trimming, so blank entries do not use up the
                     // limit. Exactly kMaxNetworkTestTargets are allowed; one more, or a single
                     // invalid target, refuses the whole list.
                     size_t n = 0;
                     for (const auto& raw : targets) {
                         std::string t = TrimSpace(raw);
                         if (t.empty()) continue;
                         if (++n > kMaxNetworkTestTargets || !ValidNetworkTestTarget(t))
                             return false;
                     }
                     return true;
                 });
    refuseUnless(refused, "heartbeat_interval_s", pushed.HeartbeatIntervalSeconds,
                 old.HeartbeatIntervalSeconds,
                 [](int64_t s) { return s >= 0 && s <= kMaxHeartbeatIntervalSeconds; });
    if (pushed.PrinterRegistryReported) {
        // Entry by entry, by the rules the queue's device URI is made and read
        // with: an entry whose every job would fail stays out, the others land,
        // their endpoints written as the backend writes them.
        std::vector<DataStructures::PrinterRegistryEntry> kept;
        // The index is the position in the push, not in kept: with entry 1 of three invalid, the
        // report says printer_registry[1] and the old entry 2 becomes the second one kept.
        for (size_t i = 0; i < pushed.PrinterRegistry.size(); i++) {
            auto& entry = pushed.PrinterRegistry[i];
            if (const char* field = entry.InvalidField()) {
                refused.push_back(fmt::format("printer_registry[{}].{}", i, field));
                continue;
            }
            entry.OutEndpoint = DataStructures::NormalEndpoint(entry.OutEndpoint).value_or("");
            kept.push_back(std::move(entry));
        }
        pushed.PrinterRegistry = std::move(kept);
    }
    return refused;
}

// Order does not matter but repetition does: {a, b} equals {b, a}, while {a, a, b} and {a, b, b}
// differ. The copies are sorted so that the callers' lists keep their order.
bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    auto x = a, y = b;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

// Fills changed with the names of what differs from old, for the log. It expects a push that has
// already been through refuseInvalid.
AgentConfig mergeConfig(std::vector<std::string>& changed, const AgentConfig& old,
                        const AgentConfig& pushed) {
    // Starting from the push means that a field not handled below is taken over as sent, even when
    // it is empty; one that must survive an empty push needs its own step here.
    AgentConfig m = pushed;
    if (m.MaintenanceWindow != old.MaintenanceWindow) changed.push_back("maintenance_window");
    // Suite and wave are reported under one name, as the wave serves as the suite when none is
    // pushed.
    if (m.Wave != old.Wave || m.AptSuite != old.AptSuite) changed.push_back("wave");
    keepUnlessPushed(changed, "apt_uri", old.AptURI, m.AptURI);
    keepUnlessPushed(changed, "portal_origin", old.PortalOrigin, m.PortalOrigin);

    // The two secrets move together. Without a pushed secret both stored ones stay. A new secret
    // sent without its predecessor makes the stored one the previous: B pushed over A leaves A as
    // the previous secret, so codes from a device not yet updated still work.
    if (pushed.TOTPSecret.empty()) {
        m.TOTPSecret = old.TOTPSecret;
        m.PreviousTOTPSecret = old.PreviousTOTPSecret;
    } else if (pushed.TOTPSecret != old.TOTPSecret) {
        changed.push_back("totp_secret");
        if (pushed.PreviousTOTPSecret.empty()) m.PreviousTOTPSecret = old.TOTPSecret;
    }

    // An empty list counts as not sent, so a push that lacks the keys cannot remove remote access.
    if (pushed.SSHAuthorizedKeys.empty()) {
        m.SSHAuthorizedKeys = old.SSHAuthorizedKeys;
        if (!old.SSHAuthorizedKeys.empty())
            Log::Warn("config push carried an empty ssh key set, keeping the current one", "keys",
                      old.SSHAuthorizedKeys.size());
    } else {
        // The valid entries only: a refused one must not keep the keys that
        // the push removed, nor be stored to fail on every heartbeat.
        SSHKeys::Checked keys = SSHKeys::Check(pushed.SSHAuthorizedKeys);
        // The logged index counts from 1, while the refused names count from 0: index 1 here is
        // ssh_authorized_keys[0] there.
        for (const auto& r : keys.refused)
            Log::Warn("a pushed ssh key was refused", "index", r.index, "error", r.error);
        m.SSHAuthorizedKeys = std::move(keys.valid);
        // Compared as sets, so a push that merely reorders the keys is not reported as a change.
        if (!sameSet(m.SSHAuthorizedKeys, old.SSHAuthorizedKeys))
            changed.push_back("ssh_authorized_keys");
    }

    keepUnlessPushed(changed, "rustdesk_password", old.RustDeskPassword, m.RustDeskPassword);
    if (m.HeartbeatIntervalSeconds != old.HeartbeatIntervalSeconds)
        changed.push_back("heartbeat_interval_s");
    if (m.DiskFullPercentThreshold != old.DiskFullPercentThreshold ||
        m.TemperatureThresholdC != old.TemperatureThresholdC)
        changed.push_back("alert_thresholds");
    // The flag tells an empty registry from one that was not sent: reported and empty clears the
    // stored printers, not reported keeps them.
    if (pushed.PrinterRegistryReported) {
        if (m.PrinterRegistry != old.PrinterRegistry) changed.push_back("printer_registry");
    } else {
        m.PrinterRegistry = old.PrinterRegistry;
    }
    return m;
}

Configuration::Configuration(Runtime& runtime, ConfigurationAreas others, ConfigurationOptions opts)
    : others_(others), opts_(std::move(opts)), configMutex_(runtime.configMutex()) {}

Result<ConfigPushOutcome> Configuration::ApplyConfig(const Context& ctx,
                                                     const AgentConfig& pushed) {
    auto span = Trace::Start(ctx, "Logic/ApplyConfig");
    MutexLock l(configMutex_);
    auto [old, err] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (err) {
        span.RecordError(err);
        return std::unexpected(err);
    }
    // An equal or older version is no error and changes nothing, so a repeated or late delivery
    // does no harm: with 7 stored, 7 is ignored and 8 is applied.
    if (old.ConfigVersion >= pushed.ConfigVersion) return ConfigPushOutcome{};
    // Each value is checked here by the rule of the place that uses it; a
    // refused one keeps the stored value, the rest of the push applies.
    AgentConfig checked = pushed;
    // Works on a copy because the check overwrites refused values and pushed is const.
    std::vector<std::string> refused = refuseInvalid(checked, old);
    for (const auto& field : refused)
        Log::Warn("a pushed configuration value was refused", "field", field);
    std::vector<std::string> changed;
    AgentConfig merged = mergeConfig(changed, old, checked);
    // Saved before the machine is touched. If the save fails, no side effect has run and the
    // stored version is still the old one, so the same push can be applied later.
    if (Error serr = opts_.stateStore->SaveConfig(ctx, merged)) {
        span.RecordError(serr);
        return std::unexpected(serr);
    }
    // Returns no error: a step that fails is logged, and the push still counts as applied because
    // its values are stored.
    applySideEffects(ctx, old, merged);
    Log::Info("agent config applied", "config_version", merged.ConfigVersion, "changed",
              fmt::format("{}", fmt::join(changed, ",")));
    return ConfigPushOutcome{.applied = true, .refused = std::move(refused)};
}

// Called with configMutex_ held and after merged was saved. The three steps are independent, so a
// failure in one does not stop the next.
void Configuration::applySideEffects(const Context& ctx, const AgentConfig& old,
                                     const AgentConfig& merged) {
    // An empty set differs from the stored one only when every pushed entry
    // was refused: no key of the old set stays.
    if (!sameSet(merged.SSHAuthorizedKeys, old.SSHAuthorizedKeys)) {
        if (Error err = others_.remoteAccess.ApplySSHKeys(ctx, merged.SSHAuthorizedKeys))
            Log::Error("applying the ssh key set failed", "error", err);
        else
            Log::Info("ssh key set applied", "keys", merged.SSHAuthorizedKeys.size());
    }

    const std::string suite = suiteOf(merged);
    // Runs at every applied push and not just when the values changed, so a file edited by hand is
    // put right too; r.changed tells whether anything was rewritten. With neither a suite nor a
    // URI there is nothing to write.
    if (!suite.empty() || !merged.AptURI.empty()) {
        ApplyAptSourcesResult r = others_.updates.ApplyAptSources(ctx, merged.AptURI, suite);
        if (r.error)
            Log::Warn("rewriting the apt sources file failed", "uri", merged.AptURI, "suite", suite,
                      "error", r.error);
        else if (r.changed)
            Log::Info("apt sources rewritten", "uri", merged.AptURI, "suite", suite);
    }

    // Set only when it differs from the stored password, so pushes that change other values do not
    // set it again.
    if (!merged.RustDeskPassword.empty() && merged.RustDeskPassword != old.RustDeskPassword) {
        if (Error err = others_.remoteDesktop.SetRustDeskPassword(ctx, merged.RustDeskPassword))
            Log::Warn("rotating the rustdesk password failed", "error", err);
        else
            Log::Info("rustdesk password rotated");
    }
}

// Compares nothing itself: ApplyAptSources gets the stored values and reports whether it had to
// rewrite the file. A rewrite is logged as a warning, because it means that something else had
// altered the file.
void Configuration::ReconcileAptSources(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ReconcileAptSources");
    MutexLock l(configMutex_);
    auto [cfg, err] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    // Without a readable configuration there is nothing to compare with, so the sources file stays
    // as it is.
    if (err) return;
    const std::string suite = suiteOf(cfg);
    if (suite.empty() && cfg.AptURI.empty()) return;
    ApplyAptSourcesResult r = others_.updates.ApplyAptSources(ctx, cfg.AptURI, suite);
    if (r.error)
        Log::Debug("the apt sources file could not be reconciled", "error", r.error);
    else if (r.changed)
        Log::Warn("the apt sources file did not match the pushed configuration and was rewritten",
                  "uri", cfg.AptURI, "suite", suite);
}

void Configuration::ReconcileSSHKeys(const Context& ctx) {
    MutexLock l(configMutex_);
    auto [cfg, err] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    // An empty stored set leaves the managed keys alone instead of removing them, as does a failed
    // read.
    if (err || cfg.SSHAuthorizedKeys.empty()) return;
    // A set stored before its entries were checked applies its valid ones.
    const std::vector<std::string> keys = SSHKeys::Check(cfg.SSHAuthorizedKeys).valid;
    // Asked first, so keys that already match are neither rewritten nor logged.
    if (others_.remoteAccess.SSHKeysMatch(ctx, keys)) return;
    if (Error aerr = others_.remoteAccess.ApplySSHKeys(ctx, keys))
        Log::Error("applying the ssh key set failed", "error", aerr);
    else
        Log::Warn("the managed ssh keys did not match the pushed configuration and were rewritten",
                  "keys", cfg.SSHAuthorizedKeys.size());
}

// Stores a login secret that arrives outside a configuration push. ConfigVersion stays as it was,
// so the next push is still judged against the last one applied.
Error Configuration::StoreTOTPSecret(const Context& ctx, const std::string& secret) {
    if (secret.empty()) return {};
    // Checked before the lock is taken, so an undecodable secret is refused without reading or
    // changing the store.
    if (!TOTP::ValidSecret(secret))
        return Wrap(error::kInvalidData, "the maintenance login secret is not Base32");
    MutexLock l(configMutex_);
    auto [cfg, err] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (err) return err;
    // Storing the same secret again must stop here: going on would copy it into PreviousTOTPSecret
    // and lose the real predecessor, whose codes may still be in use.
    if (cfg.TOTPSecret == secret) return {};
    // Copied before the next line overwrites it; with A stored and B given, the result is B as the
    // current and A as the previous secret.
    cfg.PreviousTOTPSecret = cfg.TOTPSecret;
    cfg.TOTPSecret = secret;
    return opts_.stateStore->SaveConfig(ctx, cfg);
}

}  // namespace Logic
