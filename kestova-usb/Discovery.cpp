// Device discovery: one line per USB device with a bulk-OUT endpoint, in the
// spooler's order: class, URI, make and model, info, IEEE 1284 id, location.
#include "base/Format.h"
#include "kestova-usb/Backend.h"

namespace KestovaUSB {

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

URI URIForDevice(const SysFS::Device& d) {
    URI u;
    u.VendorId = d.VendorId;
    u.ProductId = d.ProductId;
    u.Serial = d.Serial;
    if (d.Serial.empty()) u.Port = d.Name;
    return u;
}

namespace {

// The strings come from the device: a line break in them would end the
// discovery line early and hand the spooler a line of the device's choosing.
std::string deviceText(const SysFS::Device& d) {
    return FoldLine(d.Manufacturer + " " + d.Product);
}

}  // namespace

std::string MakeAndModel(const SysFS::Device& d) {
    std::string text = deviceText(d);
    return text.empty() ? "Unknown" : text;
}

std::string DeviceInfo(const SysFS::Device& d) {
    std::string text = deviceText(d);
    if (text.empty()) text = "USB printer";
    return fmt::format("{} ({}:{})", text, d.VendorId, d.ProductId);
}

std::string DiscoveryLine(const SysFS::Device& d) {
    std::string deviceId;
    if (auto choice = d.Select(0, false, 0, false, 0)) {
        if (auto i = d.SysFSInterface(choice->Interface)) deviceId = i->DeviceId;
    }
    return fmt::format("direct {} {} {} {} {}", URIForDevice(d).String(), quote(MakeAndModel(d)),
                       quote(DeviceInfo(d)), quote(deviceId), quote(""));
}

int Backend::Discover() {
    for (const auto& d : Devices.Devices()) {
        if (!d.Printable()) continue;
        if (!Output || !Output(DiscoveryLine(d) + "\n")) break;
    }
    return kExitOK;
}

}  // namespace KestovaUSB
