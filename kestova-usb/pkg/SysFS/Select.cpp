// The endpoint a job is written to. Every error carries the device's whole
// endpoint listing, so the spooler's log shows what the device offers.
#include <algorithm>

#include "kestova-usb/pkg/SysFS/SysFS.h"

namespace SysFS {

namespace {

// The interface number is not among these, because selectWithin is handed the settings of one
// interface only and the caller has already made that choice.
struct Constraints {
    bool hasAlternate = false;
    uint8_t alternateSetting = 0;
    uint8_t endpoint = 0;  // 0: not given
};

// Why one interface had no usable endpoint; the caller words its error.
struct Miss {
    // Set when an alternate setting was asked for and the interface does not have it; stays false
    // when the setting exists but offers no usable endpoint.
    bool noAlternate = false;
    bool namedNotBulkOut = false;  // the named address exists but is not bulk-OUT
};

// Keeps the order of the layout, so lower alternate settings are tried first. A number the device
// does not have gives an empty list.
std::vector<Interface> settingsOf(const std::vector<Interface>& layout, uint8_t number) {
    std::vector<Interface> out;
    for (const auto& i : layout) {
        if (i.Number == number) out.push_back(i);
    }
    return out;
}

// Each number once, in order of first appearance, which is ascending because Layout() sorts.
std::vector<uint8_t> interfaceNumbers(const std::vector<Interface>& layout) {
    std::vector<uint8_t> out;
    for (const auto& i : layout) {
        if (std::find(out.begin(), out.end(), i.Number) == out.end()) out.push_back(i.Number);
    }
    return out;
}

// A named endpoint must be bulk-OUT too: anything else would turn the job's
// write into a read or an unsupported transfer.
std::optional<Endpoint> endpointWithin(const Interface& setting, uint8_t address, Miss& miss) {
    // No address was named, so the first bulk-OUT endpoint of the setting will do. Address 0 is
    // free for this meaning because in USB it is the control endpoint.
    if (address == 0) return setting.BulkOut();
    for (const auto& ep : setting.Endpoints) {
        if (ep.Address != address) continue;
        if (ep.IsBulkOut()) return ep;
        // The search goes on after this, and a later setting may still succeed; callers look at
        // the flag only when nothing was found.
        miss.namedNotBulkOut = true;
    }
    return std::nullopt;
}

// The first setting that yields an endpoint wins. If alternates 0 and 1 both have a bulk-OUT and
// no alternate was asked for, the choice is 0.
std::optional<Choice> selectWithin(const std::vector<Interface>& settings, const Constraints& c,
                                   Miss& miss) {
    for (const auto& s : settings) {
        if (c.hasAlternate && s.AlternateSetting != c.alternateSetting) continue;
        if (auto ep = endpointWithin(s, c.endpoint, miss)) {
            return Choice{s.Number, s.AlternateSetting, *ep};
        }
    }
    // Separates a missing setting from one without a usable endpoint. An empty list counts as
    // missing too, since none_of is true over nothing.
    if (c.hasAlternate && std::none_of(settings.begin(), settings.end(), [&](const Interface& s) {
            return s.AlternateSetting == c.alternateSetting;
        })) {
        miss.noAlternate = true;
    }
    return std::nullopt;
}

}  // namespace

// The parsed descriptors are preferred because they list all alternate settings, while sysfs
// directories show just the current one; the directories are used when parsing gave nothing.
// Sorting makes the selection independent of the order in which the device lists its interfaces.
std::vector<Interface> Device::Layout() const {
    std::vector<Interface> out = Descriptors.empty() ? Interfaces : Descriptors;
    std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) {
        if (a.Number != b.Number) return a.Number < b.Number;
        return a.AlternateSetting < b.AlternateSetting;
    });
    return out;
}

std::string Device::EndpointListing() const {
    std::string out;
    for (const auto& i : Layout()) {
        for (const auto& ep : i.Endpoints) {
            if (!out.empty()) out += ", ";
            // One entry reads, for example, "0:1 ep 0x02 bulk out 512": interface, alternate
            // setting, address, type, direction and packet size.
            out += fmt::format("{}:{} ep 0x{:02x} {} {} {}", i.Number, i.AlternateSetting,
                               ep.Address, ep.Type, ep.Direction, ep.MaxPacketSize);
        }
    }
    return out.empty() ? "no endpoints" : out;
}

Result<Choice> Device::Select(uint8_t interfaceNumber, bool hasInterface, uint8_t alternateSetting,
                              bool hasAlternate, uint8_t endpoint) const {
    const std::string listing = EndpointListing();
    const std::vector<Interface> layout = Layout();
    const Constraints c{hasAlternate, alternateSetting, endpoint};

    // A named interface is binding: if it has no match, the call fails and does not fall back to
    // another interface.
    if (hasInterface) {
        Miss miss;
        if (auto choice = selectWithin(settingsOf(layout, interfaceNumber), c, miss)) {
            return *choice;
        }
        // When this is set no endpoint was looked at, so namedNotBulkOut cannot be set as well.
        // The checks then go from the more specific reason to the general one.
        if (miss.noAlternate) {
            return std::unexpected(
                Error::New(fmt::format("no alternate setting {} on interface {}; device has {}",
                                       alternateSetting, interfaceNumber, listing)));
        }
        if (miss.namedNotBulkOut) {
            return std::unexpected(
                Error::New(fmt::format("endpoint 0x{:02x} on interface {} is not bulk-OUT; "
                                       "device has {}",
                                       endpoint, interfaceNumber, listing)));
        }
        if (endpoint != 0) {
            return std::unexpected(
                Error::New(fmt::format("no endpoint 0x{:02x} on interface {}; device has {}",
                                       endpoint, interfaceNumber, listing)));
        }
        return std::unexpected(Error::New(
            fmt::format("no bulk-OUT on interface {}; device has {}", interfaceNumber, listing)));
    }

    // One Miss gathers findings over all the interfaces: if the address is an IN endpoint on
    // interface 0 and absent from interface 1, the error still says that it is not bulk-OUT.
    Miss miss;
    for (uint8_t number : interfaceNumbers(layout)) {
        if (auto choice = selectWithin(settingsOf(layout, number), c, miss)) return *choice;
    }
    if (miss.namedNotBulkOut) {
        return std::unexpected(Error::New(
            fmt::format("endpoint 0x{:02x} is not bulk-OUT on any interface; device has {}",
                        endpoint, listing)));
    }
    if (hasAlternate && endpoint != 0) {
        return std::unexpected(Error::New(fmt::format(
            "no endpoint 0x{:02x} in alternate setting {} of any interface; device has {}",
            endpoint, alternateSetting, listing)));
    }
    if (hasAlternate) {
        return std::unexpected(Error::New(fmt::format(
            "no alternate setting {} on any interface; device has {}", alternateSetting, listing)));
    }
    if (endpoint != 0) {
        return std::unexpected(Error::New(fmt::format(
            "no endpoint 0x{:02x} on any interface; device has {}", endpoint, listing)));
    }
    return std::unexpected(
        Error::New(fmt::format("no bulk-OUT on any interface; device has {}", listing)));
}

// With no constraint given, this is true exactly when some setting in the layout has a bulk-OUT
// endpoint; the interface class plays no part.
bool Device::Printable() const { return Select(0, false, 0, false, 0).has_value(); }

}  // namespace SysFS
