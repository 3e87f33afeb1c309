/*
 * Drives nmcli to list devices, read and change a profile's IPv4 settings, roll a change back, and
 * scan for and join Wi-Fi networks. Operations build an argument list and hand it to run; those
 * that read go through the output with Lines, then SplitEscaped or property. A change that may
 * need undoing goes in the order TakeSnapshot, ConfigureIPv4, Up, with Restore as the way back.
 * ConfigureIPv4 edits only the stored profile, so Up has to follow before the device uses it. The
 * client keeps no state but its runner, so nothing is cached between calls.
 */
#include "agent/pkg/NetworkManager/NetworkManager.h"

#include <algorithm>
#include <charconv>

#include "base/Exec.h"
#include "base/Format.h"

namespace NetworkManager {

namespace {

// A scan of a crowded band or a profile's every setting is a few tens of KB.
constexpr Exec::ToolRule kNmcli{
    .cLocale = false, .timeout = 45 * kSecond, .mergeOutput = true, .maxOutput = 256 << 10};

}  // namespace

Exec::Output Client::run(const Context& ctx, std::vector<std::string> args,
                         std::optional<std::string> input) {
    // Checked before anything is started: argv entries are C strings, so "off\0ice" would reach
    // nmcli as "off" and could name another profile. Only the arguments are checked, not the text
    // for standard input.
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) {
            Exec::Output refused;
            refused.error = Errorf("{}: {}", kUnpassableValue, Quote(a));
            return refused;
        }
    args.insert(args.begin(), "nmcli");
    Exec::Command cmd = Exec::Tool(kNmcli, std::move(args), std::move(input));
    Exec::Output out = o_.runner(ctx, cmd);
    // Failure needs both the command and its output, which is why cmd is kept in a variable.
    // Callers then test only the error field.
    out.error = Exec::Failure(cmd, out);
    return out;
}

namespace {

// What nmcli would take for an option or for its help, or what cannot pass
// whole through argv (a NUL ends the argument early) or a log line.
bool unsafeOperand(std::string_view name) {
    size_t dashes = 0;
    while (dashes < name.size() && dashes < 2 && name[dashes] == '-') dashes++;
    std::string_view bare = name.substr(dashes);
    // The test runs from "help" towards the name, so "h", "he", "hel" and "help" are refused while
    // "hx" and "helpdesk" pass. The empty string needs its own test because every string starts
    // with it.
    bool help = !bare.empty() && std::string_view("help").starts_with(bare);
    // The cast matters where char is signed: bytes of a UTF-8 name from 0x80 up would be negative
    // there, and would count as below 0x20.
    bool control = std::any_of(name.begin(), name.end(),
                               [](char c) { return uint8_t(c) < 0x20 || uint8_t(c) == 0x7f; });
    // The empty test comes first so that name[0] is never read from an empty name.
    return name.empty() || name[0] == '-' || help || control;
}

}  // namespace

Error CheckProfileName(const std::string& name) {
    if (unsafeOperand(name)) return Errorf("{}: {}", kInvalidProfileName, Quote(name));
    return {};
}

Error CheckSSID(const std::string& ssid) {
    if (unsafeOperand(ssid)) return Errorf("{}: {}", kInvalidSSID, Quote(ssid));
    return {};
}

// Splits nmcli's output into lines, dropping blank ones and every trailing '\r'. Other trailing
// blanks stay, since the last field may end in one: "two " is returned as it is.
std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> out;
    for (auto& piece : Split(output, "\n")) {
        while (!piece.empty() && piece.back() == '\r') piece.pop_back();
        if (!TrimSpace(piece).empty()) out.push_back(std::move(piece));
    }
    return out;
}

// Splits one terse line at its unescaped colons and removes the escapes: a\:b:c\\d: gives "a:b",
// "c\d" and "". The result has at least one field, even for an empty line, but callers must check
// the size before they read further ones.
std::vector<std::string> SplitEscaped(const std::string& line) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\\') {
            // Stepping over the escaped character here keeps an escaped ':' from ending the field.
            // A lone backslash at the end of the line is dropped.
            if (i + 1 < line.size()) fields.back() += line[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Removes the escapes from a value that is not a list of fields. Colons that split it are put
// back, so a\:b:c becomes "a:b:c".
std::string Unescape(const std::string& value) {
    auto f = SplitEscaped(value);
    std::string out;
    for (size_t i = 0; i < f.size(); i++) out += (i ? ":" : "") + f[i];
    return out;
}

namespace {

std::string firstOf(const std::string& list) {
    auto comma = list.find(',');
    return TrimSpace(comma == std::string::npos ? list : list.substr(0, comma));
}

// "key:value" lines of the show listings; false for a line without ':'.
bool property(const std::string& line, std::string& key, std::string& value) {
    // Only the first ':' separates key from value; later ones belong to the value.
    auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    key = TrimSpace(line.substr(0, colon));
    value = TrimSpace(Unescape(line.substr(colon + 1)));
    // nmcli prints "--" for an unset value. As an empty string it can be written back to clear the
    // setting.
    if (value == "--") value.clear();
    return true;
}

}  // namespace

// Fails only when the device listing itself fails. The settings and the address of each device are
// extra nmcli runs, and an error there just leaves those fields empty.
Result<std::vector<DataStructures::NetworkInterface>> Client::Interfaces(const Context& ctx) {
    Exec::Output r = run(ctx, {"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"});
    if (r.error) return std::unexpected(r.error);
    std::vector<DataStructures::NetworkInterface> list;
    for (const auto& line : Lines(r.out)) {
        auto f = SplitEscaped(line);
        if (f.size() < 4) continue;
        DataStructures::NetworkInterface i{
            .Name = f[0], .Type = f[1], .State = f[2], .Connection = f[3]};
        if (i.Type == "loopback" || i.Name == "lo") continue;
        if (!i.Connection.empty() && i.Connection != "--") {
            if (auto s = IPv4(ctx, i.Connection)) {
                i.Method = s->Method;
                i.Gateway = s->Gateway;
                // A DHCP profile's own address is not the leased one, so only a static profile
                // supplies it here. Whatever is still empty afterwards is asked of the device
                // itself.
                if (s->Method == "static") i.IPv4 = s->Address;
            }
        }
        if (i.IPv4.empty()) i.IPv4 = deviceAddress(ctx, i.Name);
        list.push_back(std::move(i));
    }
    return list;
}

std::string Client::deviceAddress(const Context& ctx, const std::string& device) {
    if (unsafeOperand(device)) return "";
    Exec::Output r = run(ctx, {"-t", "-f", "IP4.ADDRESS", "device", "show", device});
    if (r.error) return "";
    for (const auto& line : Lines(r.out)) {
        std::string k, v;
        if (property(line, k, v) && !v.empty()) return v;
    }
    return "";
}

// Looks among active connections only, so a device whose profile is down gives kNoConnection. The
// device name is compared with the output and never passed to nmcli.
Result<std::string> Client::ConnectionFor(const Context& ctx, const std::string& device) {
    Exec::Output r = run(ctx, {"-t", "-f", "NAME,DEVICE", "connection", "show", "--active"});
    if (r.error) return std::unexpected(r.error);
    for (const auto& line : Lines(r.out)) {
        auto f = SplitEscaped(line);
        if (f.size() >= 2 && f[1] == device) return f[0];
    }
    return std::unexpected(Errorf("{}: {}", kNoConnection, device));
}

Result<DataStructures::InterfaceConfigRequest> Client::IPv4(const Context& ctx,
                                                            const std::string& profile) {
    return readIPv4(ctx, profile, nullptr);
}

Result<DataStructures::InterfaceConfigRequest> Client::readIPv4(const Context& ctx,
                                                                const std::string& profile,
                                                                std::string* nmMethod) {
    if (Error e = CheckProfileName(profile)) return std::unexpected(e);
    Exec::Output r = run(ctx, {"-t", "-f", "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns",
                               "connection", "show", "id", profile});
    if (r.error) return std::unexpected(r.error);
    // Method stays empty when nmcli prints no "ipv4.method" line.
    DataStructures::InterfaceConfigRequest s;
    for (const auto& line : Lines(r.out)) {
        std::string k, v;
        if (!property(line, k, v)) continue;
        // What could not be written back would make the snapshot a rollback
        // that fails: refused before anything changes.
        if (v.find('\0') != std::string::npos)
            return std::unexpected(Errorf("{}: {} {}", kUnpassableValue, k, Quote(v)));
        if (k == "ipv4.method") {
            // Every method but "auto" reads as "static", "disabled" and "shared" included. Restore
            // needs the difference, so the raw word goes out through nmMethod.
            s.Method = v == "auto" ? "dhcp" : "static";
            if (nmMethod) *nmMethod = v;
        } else if (k == "ipv4.addresses") {
            s.Address = firstOf(v);
        } else if (k == "ipv4.gateway") {
            s.Gateway = v;
        } else if (k == "ipv4.dns") {
            for (const auto& item : Split(v, ",")) {
                std::string t = TrimSpace(item);
                if (!t.empty()) s.DNS.push_back(t);
            }
        }
    }
    return s;
}

// Writes method, address, gateway and DNS in a single modify, so no earlier value of these four
// stays behind. An empty argument clears its setting.
Error Client::configure(const Context& ctx, const std::string& profile,
                        const DataStructures::InterfaceConfigRequest& s, bool keepDNS) {
    if (Error e = CheckProfileName(profile)) return e;
    std::string dns;
    for (size_t i = 0; i < s.DNS.size(); i++) dns += (i ? "," : "") + s.DNS[i];
    if (s.Method == "static") {
        return run(ctx, {"connection", "modify", "id", profile, "ipv4.method", "manual",
                         "ipv4.addresses", s.Address, "ipv4.gateway", s.Gateway, "ipv4.dns", dns})
            .error;
    }
    // Any method other than "static", an empty one too, ends up here as "auto". The address and
    // gateway are cleared even if s carries them; its DNS servers are written only with keepDNS.
    return run(ctx, {"connection", "modify", "id", profile, "ipv4.method", "auto", "ipv4.addresses",
                     "", "ipv4.gateway", "", "ipv4.dns", keepDNS ? dns : ""})
        .error;
}

Error Client::ConfigureIPv4(const Context& ctx, const std::string& profile,
                            const DataStructures::InterfaceConfigRequest& s) {
    return configure(ctx, profile, s, false);
}

Error Client::Up(const Context& ctx, const std::string& profile) {
    if (Error e = CheckProfileName(profile)) return e;
    return run(ctx, {"connection", "up", "id", profile}).error;
}

// Has to run before the change, as it reads what the profile holds at that moment. If the profile
// can't be found or read there is no snapshot, and the caller gets the error.
Result<Snapshot> Client::TakeSnapshot(const Context& ctx, const std::string& device) {
    auto profile = ConnectionFor(ctx, device);
    if (!profile) return std::unexpected(profile.error());
    std::string nmMethod;
    auto s = readIPv4(ctx, *profile, &nmMethod);
    if (!s) return std::unexpected(s.error());
    return Snapshot{*profile, device, *s, true, nmMethod};
}

Error Client::Restore(const Context& ctx, const Snapshot& snap) {
    // A default Snapshot has nothing to put back, which counts as success without running nmcli.
    if (!snap.Taken) return {};
    const std::string& m = snap.NMMethod;
    // These methods were read as "static", so configure would write them back as "manual".
    if (m == "disabled" || m == "shared" || m == "link-local") {
        // Neither DHCP nor a manual address: the method goes back as it was,
        // with whatever the profile held beside it.
        if (Error e = CheckProfileName(snap.Connection)) return e;
        std::string dns;
        for (size_t i = 0; i < snap.IPv4.DNS.size(); i++) dns += (i ? "," : "") + snap.IPv4.DNS[i];
        Error e = run(ctx, {"connection", "modify", "id", snap.Connection, "ipv4.method", m,
                            "ipv4.addresses", snap.IPv4.Address, "ipv4.gateway", snap.IPv4.Gateway,
                            "ipv4.dns", dns})
                      .error;
        if (e) return e;
        return Up(ctx, snap.Connection);
    }
    // A DHCP profile can carry its own DNS servers; the restore puts them back.
    if (Error e = configure(ctx, snap.Connection, snap.IPv4, true)) return e;
    // Reached only after the modify succeeded, so a failed restore does not reactivate a
    // half-known profile.
    return Up(ctx, snap.Connection);
}

// Returns one row per SSID, the one with the strongest signal, in the order in which the names
// first appear.
Result<std::vector<DataStructures::WiFiNetwork>> Client::ScanWiFi(const Context& ctx) {
    Exec::Output r = run(ctx, {"-t", "-f", "IN-USE,SSID,SIGNAL,SECURITY", "device", "wifi", "list",
                               "--rescan", "yes"});
    if (r.error) return std::unexpected(r.error);
    std::vector<DataStructures::WiFiNetwork> rows;
    for (const auto& line : Lines(r.out)) {
        auto f = SplitEscaped(line);
        if (f.size() < 4) continue;
        DataStructures::WiFiNetwork n;
        n.InUse = TrimSpace(f[0]) == "*";
        n.SSID = f[1];
        std::string sig = TrimSpace(f[2]);
        int32_t v = 0;
        auto [p, ec] = std::from_chars(sig.data(), sig.data() + sig.size(), v);
        // The number must fill the whole field: "70" counts, while "strong", "70x" and an empty
        // field give 0.
        n.Signal = (ec == std::errc() && p == sig.data() + sig.size()) ? v : 0;
        n.Security = f[3];
        // A hidden network has no name to show or join by.
        if (n.SSID.empty() || n.SSID == "--") continue;
        bool seen = false;
        for (auto& r : rows) {
            if (r.SSID != n.SSID) continue;
            seen = true;
            // The whole row is replaced in its old place, so InUse and Security also come from the
            // stronger one. On equal signals the first row stays.
            if (n.Signal > r.Signal) r = n;
            break;
        }
        if (!seen) rows.push_back(std::move(n));
    }
    return rows;
}

Error Client::JoinWiFi(const Context& ctx, const std::string& device, const std::string& ssid,
                       const std::string& key) {
    if (Error e = CheckSSID(ssid)) return e;
    if (!device.empty() && unsafeOperand(device))
        return Errorf("{}: {}", kNoInterface, Quote(device));
    std::vector<std::string> args;
    // "--ask" is an option of nmcli itself and so stands before "device". It makes nmcli prompt
    // for the missing password, which it then reads from standard input; the newline added below
    // ends that answer.
    if (!key.empty()) args.push_back("--ask");
    args.insert(args.end(), {"device", "wifi", "connect", ssid});
    // Without a device, nmcli picks the Wi-Fi interface.
    if (!device.empty()) args.insert(args.end(), {"ifname", device});
    // The key travels only on standard input: never in argv, errors or logs.
    return run(ctx, std::move(args),
               key.empty() ? std::nullopt : std::optional<std::string>(key + "\n"))
        .error;
}

// Takes the first device of type "wifi" in nmcli's order. It goes through Interfaces, so it also
// pays for the extra runs per device.
Result<std::string> Client::WiFiInterface(const Context& ctx) {
    auto list = Interfaces(ctx);
    if (!list) return std::unexpected(list.error());
    for (const auto& i : *list)
        if (i.Type == "wifi") return i.Name;
    return std::unexpected(kNoInterface);
}

}  // namespace NetworkManager
