/*
 * Picks the one bus device that a parsed URI means and builds the usbfs request for it. Matches
 * filters by ids and serial, Resolve chooses among the matches, and Request combines the chosen
 * device with an endpoint choice. When several devices match a URI without a serial, port order
 * makes the choice independent of the order in which the devices were listed.
 */
#include "kestova-usb/URI.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/Format.h"

namespace KestovaUSB {

namespace {

// Splits a name at "-" and ".", so "1-1.10" gives 1, 1, 10. Empty fields are skipped, and a field
// that is not a number becomes -1, which sorts before any port.
std::vector<long long> portPathNumbers(std::string_view name) {
    std::vector<long long> out;
    size_t i = 0;
    while (i <= name.size()) {
        size_t end = name.find_first_of("-.", i);
        if (end == std::string_view::npos) end = name.size();
        std::string_view field = name.substr(i, end - i);
        if (!field.empty()) {
            long long v = 0;
            // 18 digits always fit a long long; longer fields count as not numeric.
            bool ok = field.size() <= 18;
            for (char c : field) {
                if (c < '0' || c > '9') ok = false;
                if (ok) v = v * 10 + (c - '0');
            }
            out.push_back(ok ? v : -1);
        }
        i = end + 1;
    }
    return out;
}

}  // namespace

Result<URI> ParseURI(std::string_view text) {
    auto parsed = DeviceURI::Parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    return URI{std::move(*parsed)};
}

// An empty serial in the URI matches any device with the right ids. Otherwise the comparison is
// exact, including case.
bool URI::Matches(const SysFS::Device& d) const {
    if (d.VendorId != VendorId || d.ProductId != ProductId) return false;
    return Serial.empty() || d.Serial == Serial;
}

int ComparePortPaths(std::string_view a, std::string_view b) {
    auto na = portPathNumbers(a), nb = portPathNumbers(b);
    for (size_t i = 0; i < na.size() && i < nb.size(); i++) {
        if (na[i] != nb[i]) return na[i] < nb[i] ? -1 : 1;
    }
    // With equal leading numbers the shorter path comes first: 1-1 before 1-1.2.
    if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
    // Names with equal numbers, such as 1-01 and 1-1, still get a fixed order from their bytes.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

Resolution URI::Resolve(const std::vector<SysFS::Device>& devices) const {
    std::vector<const SysFS::Device*> candidates;
    for (const auto& d : devices) {
        if (Matches(d)) candidates.push_back(&d);
    }
    if (candidates.empty()) return {};
    // The port hint is not consulted here: a serial or a single match decides, without a note.
    if (!Serial.empty() || candidates.size() == 1) return {"", *candidates.front(), true};
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](auto* x, auto* y) { return ComparePortPaths(x->Name, y->Name) < 0; });
    const std::string vidpid = VendorId + ":" + ProductId;
    // The hint has to equal the whole name; failing that, the lowest port is taken and the note
    // lists the candidates in port order.
    for (auto* d : candidates) {
        if (!Port.empty() && d->Name == Port) {
            return {fmt::format("{} devices are {}; using the hinted port {}", candidates.size(),
                                vidpid, d->Name),
                    *d, true};
        }
    }
    std::string names;
    for (auto* d : candidates) names += (names.empty() ? "" : " ") + d->Name;
    return {fmt::format("{} devices are {} ({}); the hinted port {} is not among them, using {}",
                        candidates.size(), vidpid, names, Port.empty() ? "none" : Port,
                        candidates.front()->Name),
            *candidates.front(), true};
}

USBFS::Target URI::Request(const SysFS::Device& device, const SysFS::Choice& choice) const {
    USBFS::Target t;
    t.BusNumber = device.BusNumber;
    t.DeviceNumber = device.DeviceNumber;
    t.InterfaceNumber = choice.Interface;
    t.AlternateSetting = choice.AlternateSetting;
    // A bulk-OUT endpoint found only in a non-zero alternate setting is
    // unusable until that setting is selected.
    t.SetAlternate = HasAlternate || choice.AlternateSetting != 0;
    t.Endpoint = choice.Endpoint.Address;
    return t;
}

}  // namespace KestovaUSB
