// The network picture: NetworkManager's devices, default routes, the LAN
// choice, DNS servers and health, the firewall, and the network test's tools.
#include <arpa/inet.h>

#include <algorithm>

#include "agent/pkg/Hardware/Internal.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/NetworkManager/NetworkManager.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"

namespace Hardware {
namespace {

// Interfaces that never carry the terminal's LAN.
constexpr std::string_view kVirtualLinkPrefixes[] = {
    "lo",        "docker", "br-",      "veth", "virbr", "vnet", "cni",   "flannel",
    "kube",      "podman", "lxc",      "lxd",  "vxlan", "tun",  "tap",   "wg",
    "tailscale", "zt",     "teleport", "gre",  "ipip",  "sit",  "dummy",
};

// Names match by prefix, so "br-1a2b" is virtual while "br0" stays a candidate.
bool isVirtualLink(std::string_view name) {
    for (auto p : kVirtualLinkPrefixes)
        if (name.starts_with(p)) return true;
    return false;
}

std::string macString(std::string_view hw) {
    std::string out;
    static const char* d = "0123456789abcdef";
    for (size_t i = 0; i < hw.size(); i++) {
        // Unsigned, or a byte from 0x80 up could be a negative char and index before the start of
        // `d`.
        unsigned char c = static_cast<unsigned char>(hw[i]);
        if (i) out += ':';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Unique local addresses such as fd00::7 pass. An IPv4-mapped address does not, since it counts as
// IPv4.
bool isGlobalUnicastV6(const IPAddress& a) {
    if (a.bytes.size() != 16 || a.IsIPv4()) return false;
    auto b = reinterpret_cast<const unsigned char*>(a.bytes.data());
    if (b[0] == 0xff) return false;                           // multicast
    // The mask keeps the top two bits of the second byte, so everything from fe80 to febf is
    // link-local.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
    bool zeroHead = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
    if (zeroHead && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
    return true;
}

// "a.b.c.d/len": the address when it is IPv4 and usable for the LAN.
std::string usableAddress(std::string_view word) {
    auto [addr, len, found] = parse::CutAt(word, '/');
    if (!found) return "";
    auto bits = parse::Uint(len);
    if (!bits || *bits > 32) return "";
    struct in_addr in {};
    std::string a(addr);
    if (::inet_pton(AF_INET, a.c_str(), &in) != 1) return "";
    uint32_t v = ntohl(in.s_addr);
    if ((v >> 24) == 127 || (v >> 16) == 0xa9fe || v == 0) return "";
    return a;
}

std::string usableIPv4(std::string_view addresses, std::string_view device) {
    for (std::string_view line : parse::Lines(addresses)) {
        auto w = Fields(line);
        if (w.size() <= 3 || w[1] != device || w[2] != "inet") continue;
        if (std::string a = usableAddress(w[3]); !a.empty()) return a;
    }
    return "";
}

std::vector<std::string> colonParts(std::string_view line) { return Split(TrimSpace(line), ":"); }

}  // namespace

// Works on the text of the two listings and starts no command itself. Default routes are filtered
// and ordered first; then the first one whose device has a usable IPv4 address wins. An empty
// choice means that none had one.
LANChoice ActiveLAN(std::string_view routes, std::string_view addresses) {
    struct Route {
        std::string dev;
        int64_t metric = 0;
    };
    std::vector<Route> candidates;
    for (std::string_view line : parse::Lines(routes)) {
        auto w = Fields(line);
        if (w.empty() || w[0] != "default") continue;
        Route r;
        bool down = false;
        // Options are word pairs without a fixed position, so each word is tested and its value is
        // the word after it. The bound stops a trailing "dev" from reading past the end, and
        // "linkdown" stands alone.
        for (size_t i = 0; i < w.size(); i++) {
            if (w[i] == "linkdown") down = true;
            if (i + 1 < w.size() && w[i] == "dev") r.dev = w[i + 1];
            // A route without a metric, or with one that does not parse, counts as 0 and goes
            // ahead of those with positive metrics.
            if (i + 1 < w.size() && w[i] == "metric") r.metric = parse::Int(w[i + 1]).value_or(0);
        }
        if (down || r.dev.empty() || isVirtualLink(r.dev)) continue;
        candidates.push_back(std::move(r));
    }
    // Stable, so routes with equal metrics stay in listing order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Route& a, const Route& b) { return a.metric < b.metric; });
    for (const Route& r : candidates) {
        if (std::string a = usableIPv4(addresses, r.dev); !a.empty()) return {r.dev, a};
    }
    return {};
}

// Keeps the first IPv4 and the first global IPv6 address in the system's order. An unknown name
// gives three empty strings.
InterfaceAddrs Reader::InterfaceAddresses(const std::string& name) const {
    for (const OSInterface& i : interfaces_()) {
        if (i.name != name) continue;
        InterfaceAddrs out;
        out.mac = macString(i.hardwareAddr);
        // The MAC is still returned when the addresses could not be listed.
        if (!i.addrsListed) return out;
        for (const IPAddress& a : i.addrs) {
            if (a.IsIPv4()) {
                if (out.ipv4.empty()) out.ipv4 = a.String();
            } else if (out.ipv6.empty() && isGlobalUnicastV6(a)) {
                out.ipv6 = a.String();
            }
        }
        return out;
    }
    return {};
}

std::string Reader::interfaceIPv4(const std::string& name) const {
    return InterfaceAddresses(name).ipv4;
}

// `name` and `ipv4` are written only on success, so the caller's fields stay as they were when
// nothing is found.
bool Reader::firstRoutableIPv4(std::string& name, std::string& ipv4) const {
    for (const OSInterface& i : interfaces_()) {
        if (!i.up || i.loopback) continue;
        if (std::string a = interfaceIPv4(i.name); !a.empty()) {
            name = i.name;
            ipv4 = a;
            return true;
        }
    }
    return false;
}

// The sources fail one by one: a command that errors leaves its own fields empty and the others
// are still gathered. LinkUp, InterfaceName and IPv4 describe the first connected device, while
// ActiveInterface and ActiveIPv4 come from the default routes, so the two pairs may differ.
DataStructures::NetworkState Reader::NetworkState(const Context& ctx) const {
    DataStructures::NetworkState s;
    Exec::Output dev = run(ctx, {"nmcli", "-t", "-f", "DEVICE,TYPE,STATE", "device"});
    bool connected = false;
    if (!dev.error) {
        for (std::string_view line : parse::Lines(dev.out)) {
            auto p = colonParts(line);
            // Rows need at least three parts; further parts are ignored.
            if (p.size() < 3 || p[0].empty() || p[0] == "lo") continue;
            DataStructures::NetworkInterface ni;
            ni.Name = p[0];
            ni.Type = p[1];
            ni.State = p[2];
            InterfaceAddrs a = InterfaceAddresses(ni.Name);
            ni.IPv4 = a.ipv4;
            ni.IPv6 = a.ipv6;
            ni.MAC = a.mac;
            // Only the first connected device sets the summary fields. This must happen before
            // `ni` is moved into the list.
            if (!connected && ni.State == "connected") {
                connected = true;
                s.LinkUp = true;
                s.InterfaceName = ni.Name;
                s.IPv4 = ni.IPv4;
            }
            s.Interfaces.push_back(std::move(ni));
        }
    }
    // Reached when nmcli failed as well as when it listed no connected device; the system's own
    // interface list then decides.
    if (!connected) s.LinkUp = firstRoutableIPv4(s.InterfaceName, s.IPv4);
    std::tie(s.SSID, s.WiFiSignalDbm) = wifi(ctx);
    // One listing of the IPv4 default routes serves the gateway and the LAN.
    Exec::Output routes = run(ctx, {"ip", "-4", "route", "show", "default"});
    s.Gateway = routes.error ? "" : gatewayIn(routes.out);
    // Without a route listing there is nothing to choose from, so the address command is not run
    // either.
    LANChoice lan = routes.error ? LANChoice{} : activeLAN(ctx, routes.out);
    s.ActiveInterface = lan.interface;
    s.ActiveIPv4 = lan.ipv4;
    s.GatewayIPv6 = defaultGateway(ctx, "-6");
    s.DNS = dnsServers(ctx);
    s.DNSOK = DNSHealthy(ctx);
    return s;
}

// Reports the first row marked active. No such row, or a failed command, gives an empty SSID and
// 0.
std::pair<std::string, int32_t> Reader::wifi(const Context& ctx) const {
    Exec::Output r = run(ctx, {"nmcli", "-t", "-f", "ACTIVE,SSID,SIGNAL", "device", "wifi"});
    if (r.error) return {};
    for (std::string_view line : parse::Lines(r.out)) {
        // An SSID may hold an escaped ":".
        auto p = NetworkManager::SplitEscaped(TrimSpace(line));
        if (p.size() < 3 || p[0] != "yes") continue;
        auto signal = parse::Int(p[2]);
        // The percentage is halved in whole numbers and moved down by 100: 70 and 71 both give
        // -65, 100 gives -50. A signal that does not parse gives 0 but keeps the SSID.
        return {p[1], signal ? int32_t(*signal / 2 - 100) : 0};
    }
    return {};
}

// A default route straight onto a device has no "via", so the search goes on to the next line.
std::string Reader::gatewayIn(std::string_view routes) {
    for (std::string_view line : parse::Lines(routes)) {
        auto w = Fields(line);
        auto via = std::find(w.begin(), w.end(), "via");
        if (via != w.end() && via + 1 != w.end()) return *(via + 1);
    }
    return "";
}

std::string Reader::defaultGateway(const Context& ctx, const char* family) const {
    Exec::Output r = run(ctx, {"ip", family, "route", "show", "default"});
    return r.error ? "" : gatewayIn(r.out);
}

LANChoice Reader::activeLAN(const Context& ctx, const std::string& routes) const {
    Exec::Output addrs = run(ctx, {"ip", "-4", "-o", "addr", "show"});
    if (addrs.error) return {};
    return ActiveLAN(routes, addrs.out);
}

std::vector<std::string> Reader::dnsServers(const Context& ctx) const {
    std::vector<std::string> out;
    Exec::Output r = run(ctx, {"nmcli", "-t", "-f", "IP4.DNS,IP6.DNS", "device", "show"});
    if (r.error) return out;
    for (std::string_view line : parse::Lines(r.out)) {
        std::string t = TrimSpace(line);
        auto [key, value, found] = parse::CutAt(t, ':');
        // The key carries an index, as in "IP4.DNS[1]", hence the comparison by prefix.
        if (!found || !(key.starts_with("IP4.DNS") || key.starts_with("IP6.DNS"))) continue;
        std::string server = TrimSpace(value);
        if (server.empty() || server == "--") continue;
        // Several devices may name the same server; the first mention keeps its place in the
        // order.
        if (std::find(out.begin(), out.end(), server) == out.end()) out.push_back(server);
    }
    return out;
}

// On failure partial output is dropped, so an empty string stands for a failed command as well as
// for an empty ruleset.
std::string Reader::FirewallReport(const Context& ctx) const {
    Exec::Output r = run(ctx, {"nft", "list", "ruleset"});
    return r.error ? std::string() : r.out;
}

std::string Reader::AddressReport(const Context& ctx) const {
    Exec::Output r = run(ctx, {"ip", "a"});
    return r.error ? std::string() : r.out;
}

std::string Reader::KernelVersion() const {
    return TrimSpace(readFile("proc/sys/kernel/osrelease"));
}

// Runs a tool against one host and always answers with text to show: the tool's output, or a line
// naming the tool, the host and the error.
std::string Reader::probe(const Context& ctx, std::string_view tool, std::vector<std::string> argv,
                          const std::string& host) const {
    // A host such as "-f" would be read as an option.
    if (host.starts_with("-")) return fmt::format("{} {}: {}", tool, host, error::kInvalidData);
    // Ends the option list, so the host that follows is taken as an operand.
    argv.push_back("--");
    argv.push_back(host);
    Exec::Output r = run(ctx, std::move(argv));
    // A failing exit does not discard the output: ping exits non-zero when no reply came, and its
    // statistics are then the answer.
    if (!r.error || !r.out.empty()) return r.out;
    return fmt::format("{} {}: {}", tool, host, r.error.Text());
}

std::string Reader::Ping(const Context& ctx, const std::string& host) const {
    // Three requests, with up to two seconds of waiting for a reply.
    return probe(ctx, "ping", {"ping", "-c", "3", "-W", "2"}, host);
}

std::string Reader::Traceroute(const Context& ctx, const std::string& host) const {
    // One probe per hop, two seconds of waiting for each and at most 12 hops keep the run short.
    return probe(ctx, "traceroute", {"traceroute", "-w", "2", "-q", "1", "-m", "12"}, host);
}

}  // namespace Hardware
