/*
 * Reads the terminal's network state, changes its connection profiles through NetworkManager and
 * runs ping and traceroute tests. Each change goes through applyNetworkChange, which under one
 * lock takes a snapshot, runs the change and, if the server was reachable before, starts a
 * background watch. The watch probes the server and restores the snapshot when the window ends
 * with missed probes and no answer. Page and kiosk reads share state_, which forgets its last
 * result after a change or a rollback. Text from a request is checked before it becomes a tool's
 * argument.
 */
#include "agent/Logic/Network/Network.h"

#include <arpa/inet.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "agent/DataStructures/Provisioning.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

constexpr Duration kDefaultWindow = kSecond * 60;
// Floor for the pause between probes, which is a sixth of the window; a window of one second gives
// about 166 ms, still above it.
constexpr Duration kMinProbeInterval = kMillisecond * 100;
constexpr Duration kProbeLimit = kSecond * 8;
// The watch's context is cut loose from the request, so the restore needs a limit of its own.
constexpr Duration kRestoreLimit = kSecond * 60;
constexpr Duration kStateReuse = kSecond;
// A public resolver's address and the package mirror: the test's targets
// when neither the request nor the configuration names any.
const std::vector<std::string> kBuiltInTargets = {"1.1.1.1", std::string(Hardware::kDNSProbeHost)};

// The report names a lookup only for targets that are not addresses.
bool isIPTarget(const std::string& t) {
    // No host name that passes validation holds a colon, so one is enough to tell an IPv6 literal,
    // with or without a zone.
    if (t.find(':') != std::string::npos) return true;
    // Digits and dots alone count as an address. The shape is not checked here, since only the
    // "dns:" line of the report depends on the answer.
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool hostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool validHostName(std::string_view name) {
    // One trailing dot is legal in a fully qualified name; left in place, it would give the loop
    // an empty last label to refuse.
    if (name.ends_with('.')) name.remove_suffix(1);
    // DNS allows 253 characters for a name and, in the loop below, 63 for a label.
    if (name.empty() || name.size() > 253) return false;
    for (const auto& label : Split(name, ".")) {
        if (label.empty() || label.size() > 63 || label.front() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), hostNameChar)) return false;
    }
    return true;
}

bool validIPv6(const std::string& text) {
    // A link-local address may carry its interface after "%".
    auto percent = text.find('%');
    // Without a "%" the position is npos, and substr then takes the whole text.
    std::string addr = text.substr(0, percent);
    if (percent != std::string::npos) {
        // inet_pton knows no zones, so the zone is checked on its own and only the part before "%"
        // is parsed. "fe80::1%" fails here on its empty zone.
        std::string zone = text.substr(percent + 1);
        if (zone.empty() || zone.size() > 15 || !std::all_of(zone.begin(), zone.end(), [](char c) {
                return hostNameChar(c) || c == '.';
            }))
            return false;
    }
    in6_addr a{};
    return inet_pton(AF_INET6, addr.c_str(), &a) == 1;
}

// Trims each target and drops the blank ones before counting, so blanks take no place under the
// limit. Order and duplicates are kept; what follows the last place is cut without an error.
std::vector<std::string> cleanTargets(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& t : in) {
        std::string v = TrimSpace(t);
        if (v.empty()) continue;
        out.push_back(std::move(v));
        if (out.size() == kMaxNetworkTestTargets) break;
    }
    return out;
}

// The test looks at the trimmed line but the untrimmed one is kept, so a tool's indentation
// survives in the report.
void appendNonBlank(std::vector<std::string>& out, const std::string& text) {
    for (auto& line : Split(text, "\n"))
        if (!TrimSpace(line).empty()) out.push_back(std::move(line));
}

}  // namespace

bool ValidIPv4(const std::string& text, bool withPrefix) {
    std::string addr = text;
    if (withPrefix) {
        auto slash = text.find('/');
        if (slash == std::string::npos) return false;
        std::string prefix = text.substr(slash + 1);
        int bits = -1;
        // from_chars stops at the first character that is no digit, so p must have reached the
        // end: "24x" parses as 24 and is refused for its rest. The length check turns away "024",
        // the range check "33" and "-1".
        auto [p, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
        if (prefix.empty() || prefix.size() > 2 || ec != std::errc() ||
            p != prefix.data() + prefix.size() || bits < 0 || bits > 32)
            return false;
        addr = text.substr(0, slash);
    }
    in_addr a{};
    // inet_pton takes four decimal parts and nothing after them, so an address with a "/" fails
    // when no prefix is wanted.
    return inet_pton(AF_INET, addr.c_str(), &a) == 1;
}

bool ValidNetworkTestTarget(const std::string& target) {
    if (target.empty() || target.front() == '-') return false;
    // A colon commits the target to IPv6. Everything else, dotted IPv4 included, goes through the
    // host-name rule, which does not check the range of the numbers.
    if (target.find(':') != std::string::npos) return validIPv6(target);
    return validHostName(target);
}

// The read function takes its pointer from opts_, because the parameter has been moved from by
// then; this needs opts_ declared before state_. The raw pointer stays valid because opts_ shares
// ownership of the reader and is destroyed after state_.
Network::Network(Runtime& runtime, NetworkAreas others, NetworkOptions opts)
    : runtime_(runtime),
      link_(others.link),
      opts_(std::move(opts)),
      state_(
          [hw = opts_.hardware.get()](const Context& ctx) -> Result<DataStructures::NetworkState> {
              return hw->NetworkState(ctx);
          },
          opts_.stateReuse > Duration() ? opts_.stateReuse : kStateReuse, runtime_.stopSignal(),
          runtime_.clock()) {}

Network::~Network() {
    // The watches come first, since a rollback still calls state_.Forget(). Nothing here tells a
    // watch to stop: unless the runtime is stopping, this waits until each has run its course.
    Join();
    state_.Join();
}

Duration Network::window() const {
    // Zero and negative settings both fall back to the default, so the window is never empty.
    return opts_.rollbackSeconds > 0 ? kSecond * opts_.rollbackSeconds : kDefaultWindow;
}

Result<DataStructures::NetworkState> Network::GetNetworkState(const Context& ctx) {
    return readState(ctx, false);
}

Result<DataStructures::NetworkState> Network::GetNetworkStateOrLast(const Context& ctx) {
    return readState(ctx, true);
}

Result<DataStructures::NetworkState> Network::readState(const Context& ctx, bool orLast) {
    auto span = Trace::Start(ctx, orLast ? "Logic/GetNetworkStateOrLast" : "Logic/GetNetworkState");
    // The kiosk's view waits as it always did: it has a last state to show.
    Result<DataStructures::NetworkState> state;
    if (orLast) {
        state = state_.GetOrLast(ctx, Duration());
    } else {
        // The limit covers this caller's wait, not the shared read, which goes on for the other
        // readers.
        auto [limited, cancel] = WithTimeout(ctx, opts_.readLimit);
        state = state_.Get(limited, true);
        cancel();
    }
    // With the caller's own context still alive, the deadline that ran out was not the caller's,
    // so it is told to ask again later. A caller that was cancelled or timed out gets its error
    // unchanged.
    if (!state && !ctx.Err() && Is(state.error(), kDeadlineExceeded)) {
        span.RecordError(state.error());
        return std::unexpected(Wrap(error::kStillCollecting,
                                    "the terminal is busy and its network state is being read"));
    }
    if (!state) return state;
    // Reachability is filled in at each call, after the shared read, so it is current even when
    // the rest of the state is reused.
    state->BackendReachable = link_.BackendReachable();
    state->BackendKnown = link_.BackendReachabilityKnown();
    return state;
}

Result<DataStructures::NetworkState> Network::GetNetworkSettings(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/GetNetworkSettings");
    auto read = GetNetworkState(ctx);
    if (!read) return read;
    DataStructures::NetworkState state = std::move(*read);
    auto devices = opts_.networkManager->Interfaces(ctx);
    // The profile details are an extra: if NetworkManager cannot list its devices, the page still
    // gets the plain state.
    if (!devices) {
        Log::Warn("listing NetworkManager interfaces failed", "error", devices.error());
        return state;
    }
    for (const auto& d : *devices) {
        auto it = std::find_if(state.Interfaces.begin(), state.Interfaces.end(),
                               [&](const auto& i) { return i.Name == d.Name; });
        // A device that only NetworkManager reports gets an entry built here. Its IPv4 address
        // comes from NetworkManager if it has one, otherwise from the system, like the IPv6 and
        // MAC addresses.
        if (it == state.Interfaces.end()) {
            DataStructures::NetworkInterface entry{
                .Name = d.Name, .Type = d.Type, .State = d.State};
            Hardware::InterfaceAddrs addrs = opts_.hardware->InterfaceAddresses(d.Name);
            entry.IPv4 = d.IPv4.empty() ? addrs.ipv4 : d.IPv4;
            entry.IPv6 = addrs.ipv6;
            entry.MAC = addrs.mac;
            state.Interfaces.push_back(std::move(entry));
            // push_back may move the vector's storage, so the iterator is taken again; the fields
            // below are then written to the new entry.
            it = state.Interfaces.end() - 1;
        }
        it->Method = d.Method;
        it->Connection = d.Connection;
        it->Gateway = d.Gateway;
        if (!d.Connection.empty()) {
            // This is one more query for each device with a profile; if it fails, the DNS list
            // stays as it was.
            if (auto s = opts_.networkManager->IPv4(ctx, d.Connection)) it->DNS = s->DNS;
        }
    }
    return state;
}

Error Network::ConfigureInterface(const Context& ctx, const std::string& device,
                                  const std::string& method, const std::string& address,
                                  const std::string& gateway, const std::vector<std::string>& dns) {
    auto span = Trace::Start(ctx, "Logic/ConfigureInterface");
    // An empty device means the active link, and the other arguments are then ignored.
    if (device.empty()) return reapplyNetwork(ctx);
    DataStructures::InterfaceConfigRequest req{
        .Method = method, .Address = address, .Gateway = gateway, .DNS = dns};
    if (!req.Valid()) return error::kInvalidData;
    // What reaches nmcli is an address, never a word it could read otherwise.
    if (method == "static") {
        if (!ValidIPv4(address, true)) return Wrap(error::kInvalidData, "address");
        if (!gateway.empty() && !ValidIPv4(gateway, false))
            return Wrap(error::kInvalidData, "gateway");
        for (const auto& d : dns)
            if (!ValidIPv4(d, false)) return Wrap(error::kInvalidData, "dns");
    }
    // The settings belong to the profile, not to the device, so a device without one cannot be
    // configured and the call ends before any change.
    auto profile = opts_.networkManager->ConnectionFor(ctx, device);
    if (!profile) return profile.error();
    Log::Info("reconfiguring a network interface", "interface", device, "connection", *profile,
              "method", method, "address", method == "static" ? address : "");
    // DHCP sends nothing of the rest.
    DataStructures::InterfaceConfigRequest settings = req;
    // The other fields were checked only for "static", so dropping them also keeps unchecked text
    // away from nmcli. Sent empty, they clear what an earlier static setup left in the profile.
    if (method != "static") settings = {.Method = method};
    auto nm = opts_.networkManager;
    std::string name = *profile;
    // Modifying the profile only stores the settings; bringing it up makes them take effect. If
    // the first step fails, the second is not run.
    return applyNetworkChange(ctx, device, [nm, name, settings](const Context& c) {
        if (Error e = nm->ConfigureIPv4(c, name, settings)) return e;
        return nm->Up(c, name);
    });
}

Error Network::reapplyNetwork(const Context& ctx) {
    // This may be a shared reading up to the reuse time old, not necessarily a fresh one.
    auto read = GetNetworkState(ctx);
    if (!read) return read.error();
    const DataStructures::NetworkState& state = *read;
    if (state.InterfaceName.empty())
        return Wrap(error::kItemNotFound, "this terminal has no active link to re-apply");
    auto profile = opts_.networkManager->ConnectionFor(ctx, state.InterfaceName);
    if (!profile) return profile.error();
    Log::Info("re-applying the current network configuration", "interface", state.InterfaceName,
              "connection", *profile);
    // Bringing a profile up again can lose the server as any change can, so
    // it is covered by the same lock and rollback.
    auto nm = opts_.networkManager;
    std::string name = *profile;
    return applyNetworkChange(ctx, state.InterfaceName,
                              [nm, name](const Context& c) { return nm->Up(c, name); });
}

Result<std::vector<DataStructures::WiFiNetwork>> Network::ScanWiFi(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ScanWiFi");
    return opts_.networkManager->ScanWiFi(ctx);
}

Error Network::JoinWiFi(const Context& ctx, const std::string& ssid, const std::string& psk) {
    auto span = Trace::Start(ctx, "Logic/JoinWiFi");
    if (!DataStructures::WiFiJoinRequest{.SSID = ssid, .PSK = psk}.Valid())
        return error::kInvalidData;
    // Before any nmcli runs: nmcli takes "-h" or "help" for itself.
    if (Error e = NetworkManager::CheckSSID(ssid)) return Wrap(error::kInvalidData, e.Text());
    // The caller names no device, so NetworkManager picks the wireless one; the snapshot and the
    // join must both use that same name.
    auto device = opts_.networkManager->WiFiInterface(ctx);
    if (!device) return device.error();
    // The log names the network and the device but never the key.
    Log::Info("joining a wireless network", "ssid", ssid, "interface", *device);
    auto nm = opts_.networkManager;
    std::string dev = *device;
    return applyNetworkChange(ctx, dev, [nm, dev, ssid, psk](const Context& c) {
        return nm->JoinWiFi(c, dev, ssid, psk);
    });
}

Error Network::applyNetworkChange(const Context& ctx, const std::string& device,
                                  const Change& change) {
    // Held from the snapshot until the watch is started, so two changes cannot interleave and no
    // snapshot catches another change half made.
    MutexLock l(networkMutex_);
    // Asked before the change: afterwards, a link broken by the change would look like a server
    // that had been away all along, and no rollback would be armed.
    bool reachable = link_.BackendReachable();
    // A failed snapshot does not block the change; it only means there will be nothing to roll
    // back to.
    auto snap = opts_.networkManager->TakeSnapshot(ctx, device);
    if (!snap)
        Log::Warn("no rollback snapshot for this interface", "interface", device, "error",
                  snap.error());
    Error changed = change(ctx);
    // Even a change that failed half-way may have moved the picture.
    state_.Forget();
    // A failed change ends here with its own error, and no watch is started for it.
    if (changed) return changed;
    // Both are needed: if the server was already away, missed probes would say nothing about the
    // change, and without a snapshot there is nothing to restore.
    if (reachable && snap) {
        // The request's context may end as soon as this returns, which would cancel the probes, so
        // the watch gets one without that cancellation and its own copy of the snapshot.
        watches_.Start(
            [this, wctx = WithoutCancel(ctx), s = *snap] { watchNetworkRollback(wctx, s); });
        return {};
    }
    Log::Info("network change applied with no rollback armed", "interface", device,
              "backend_was_reachable", reachable, "snapshot", snap.has_value());
    return {};
}

void Network::watchNetworkRollback(const Context& ctx, const NetworkManager::Snapshot& snap) {
    Duration w = window();
    Time deadline = runtime_.now().Add(w);
    Log::Info("network rollback armed", "interface", snap.Interface, "connection", snap.Connection,
              "window", w);
    // A window of 60 s gives a probe every 10 s, each cut at 8 s; one of 3 s gives a probe every
    // 500 ms, each cut at 3 s.
    Duration every = std::max(w / 6, kMinProbeInterval);
    Duration probeLimit = std::min(w, kProbeLimit);
    // Only a check that reached for the server and missed it speaks against
    // the change; one that could not be made says nothing of the network.
    bool missed = false;
    // The deadline is tested before the pause, so the last probe may fall right on it: at 50 s the
    // loop still goes on and probes at 60 s. Slow probes push the later ones back.
    while (runtime_.now().Before(deadline)) {
        // A true result means the agent is stopping; the change is then left as it is.
        if (runtime_.sleep(every)) return;
        auto [probeCtx, cancel] = WithTimeout(ctx, probeLimit);
        ServerProbe probe = link_.ProbeServer(probeCtx);
        cancel();
        // One answer is enough to keep the change for good, even after earlier misses.
        if (probe.asked && !probe.err) {
            Log::Info("network change confirmed, rollback disarmed", "interface", snap.Interface);
            return;
        }
        if (!probe.asked) {
            Log::Warn("the management server could not be asked after a network change",
                      "interface", snap.Interface, "error", probe.err);
            continue;
        }
        missed = true;
        Log::Warn("the management server is not reachable after a network change", "interface",
                  snap.Interface, "error", probe.err);
    }
    // A stop can also come during the last probe, when the loop ends by its deadline; without this
    // check a restore would begin in the middle of the shutdown.
    if (runtime_.Stopping()) return;
    if (!missed) {
        Log::Warn("no check reached the management server within the window, the change stands",
                  "interface", snap.Interface);
        return;
    }
    Log::Error("the management server did not come back, rolling the network change back",
               "interface", snap.Interface, "connection", snap.Connection, "method",
               snap.IPv4.Method);
    auto [restoreCtx, cancel] = WithTimeout(ctx, kRestoreLimit);
    Error err = opts_.networkManager->Restore(restoreCtx, snap);
    cancel();
    // Done before the error is looked at, since a restore that failed may still have changed part
    // of the network.
    state_.Forget();
    if (err) {
        Log::Error("the network rollback failed; this terminal needs a visit", "interface",
                   snap.Interface, "error", err);
        return;
    }
    Log::Warn("network change rolled back", "interface", snap.Interface);
}

Result<std::vector<std::string>> Network::RunNetworkTest(
    const Context& ctx, const std::vector<std::string>& requested) {
    auto span = Trace::Start(ctx, "Logic/RunNetworkTest");
    // The limit counts the request as sent, blanks included, and refuses it whole; a configured
    // list that is too long is cut by cleanTargets instead.
    if (requested.size() > kMaxNetworkTestTargets) return std::unexpected(error::kInvalidData);
    std::vector<std::string> targets;
    if (!requested.empty()) {
        // A request holding only blanks leaves no targets and does not fall back to the
        // configuration; its report is just the opening lines.
        targets = cleanTargets(requested);
    } else {
        auto cfg = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
        if (cfg.err) return std::unexpected(cfg.err);
        targets = cleanTargets(cfg.value.NetworkTestTargets);
        if (targets.empty()) targets = kBuiltInTargets;
    }
    // Targets reach ping and traceroute as operands: names and addresses only.
    for (const auto& t : targets)
        if (!ValidNetworkTestTarget(t)) return std::unexpected(Wrap(error::kInvalidData, "target"));

    // Read straight from the hardware and not through state_, so the report shows the network as
    // it is now.
    DataStructures::NetworkState state = opts_.hardware->NetworkState(ctx);
    bool reachable = link_.BackendReachable();
    std::vector<std::string> lines = {
        fmt::format("link: up={} interface={} ipv4={} gateway={}", state.LinkUp ? "yes" : "no",
                    state.InterfaceName, state.IPv4, state.Gateway),
        fmt::format("dns servers: {}", fmt::join(state.DNS, ", ")),
        std::string("backend reachable: ") + (reachable ? "yes" : "no"), ""};
    for (const auto& t : targets) {
        lines.push_back("=== " + t + " ===");
        if (!isIPTarget(t)) {
            auto addrs = opts_.hardware->ResolveHost(ctx, t);
            // A failed lookup becomes a line of the report, and the target is still pinged and
            // traced.
            lines.push_back("dns: " + (addrs ? fmt::format("{}", fmt::join(*addrs, ", "))
                                             : addrs.error().Text()));
        }
        // Both tools give back text, their failures included, so a dead target does not end the
        // test for those after it.
        appendNonBlank(lines, opts_.hardware->Ping(ctx, t));
        appendNonBlank(lines, opts_.hardware->Traceroute(ctx, t));
        lines.push_back("");
    }
    return lines;
}

}  // namespace Logic
