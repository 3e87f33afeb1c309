// USB devices, their interfaces and endpoints, from sysfs.
#include <sys/stat.h>

#include <algorithm>

#include "agent/pkg/Hardware/Internal.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Format.h"
#include "base/Fsync.h"

namespace Hardware {
namespace {

constexpr std::string_view kUSBDevices = "sys/bus/usb/devices";

// Reduces a sysfs path or an interface name to its device. The directory goes first, then
// everything from the colon on, so "/sys/bus/usb/devices/1-1.2:1.0" becomes "1-1.2".
std::string normaliseUSBName(std::string_view name) {
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    return std::string(parse::CutAt(name, ':').before);
}

bool isDigits(std::string_view s) {
    // all_of is true for an empty range, so emptiness is tested apart; without that a bare "usb"
    // would pass as a root hub.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A root hub ("usb1") or a port path ("1-1", "1-1.2.3"). Anything else (the
// empty name, "." or "..", a name that would widen a pattern) is no device.
bool isUSBDeviceName(std::string_view n) {
    if (n.starts_with("usb")) return isDigits(n.substr(3));
    auto [bus, ports, found] = parse::CutAt(n, '-');
    if (!found || !isDigits(bus)) return false;
    for (const std::string& p : Split(ports, "."))
        if (!isDigits(p)) return false;
    return true;
}

std::string readTrimmed(const std::string& file) {
    // An unreadable file gives the same result as an empty one, so a device without a serial, say,
    // still gets its other fields.
    auto r = File::Read(file);
    return r ? TrimSpace(*r) : std::string();
}

std::string lowerHexByte(const std::string& file) { return ToLower(readTrimmed(file)); }

uint64_t hexNumber(const std::string& file) {
    // Text that is no hex number, or one wider than 32 bits, counts as 0.
    return parse::Hex(readTrimmed(file), 32).value_or(0);
}

}  // namespace

std::string USBDevice::VIDPID() const {
    if (VendorId.empty() || ProductId.empty()) return "";
    return VendorId + ":" + ProductId;
}

// The struct is spelled Hardware::USBDevice because inside Reader the plain name is this method.
// Present is set only after the name has passed the check and its directory was found; until then
// the result carries just the reduced name.
Hardware::USBDevice Reader::USBDevice(const std::string& name) const {
    Hardware::USBDevice d;
    d.Device = normaliseUSBName(name);
    // Must come before the name enters a path or the glob pattern in usbInterfaces, where ".." or
    // "1-*" would reach beyond one device.
    if (!isUSBDeviceName(d.Device)) return d;
    std::string dir = path(std::string(kUSBDevices) + "/" + d.Device);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return d;
    d.Present = true;
    d.VendorId = readTrimmed(dir + "/idVendor");
    d.ProductId = readTrimmed(dir + "/idProduct");
    d.Serial = readTrimmed(dir + "/serial");
    d.Model = readTrimmed(dir + "/product");
    d.Manufacturer = readTrimmed(dir + "/manufacturer");
    d.Interfaces = usbInterfaces(d.Device);
    return d;
}

std::vector<USBInterface> Reader::usbInterfaces(const std::string& name) const {
    std::vector<USBInterface> out;
    // The colon in the pattern ends the device name, so "1-1" does not take in the interfaces of
    // "1-1.2".
    for (const std::string& dir : glob(std::string(kUSBDevices) + "/" + name + ":*")) {
        USBInterface i;
        i.Number = lowerHexByte(dir + "/bInterfaceNumber");
        i.AlternateSetting = lowerHexByte(dir + "/bAlternateSetting");
        i.Class = lowerHexByte(dir + "/bInterfaceClass");
        i.SubClass = lowerHexByte(dir + "/bInterfaceSubClass");
        i.Protocol = lowerHexByte(dir + "/bInterfaceProtocol");
        i.Endpoints = usbEndpoints(dir);
        // The first bulk OUT endpoint in listing order wins; with none, both fields keep their
        // defaults.
        for (const USBEndpoint& e : i.Endpoints) {
            if (ToLower(e.Direction) == "out" && ToLower(e.Type) == "bulk") {
                i.BulkOutEndpoint = e.Address;
                i.HasBulkOut = true;
                break;
            }
        }
        out.push_back(std::move(i));
    }
    return out;
}

std::vector<USBEndpoint> Reader::usbEndpoints(const std::string& dir) const {
    std::vector<USBEndpoint> out;
    for (const std::string& name : ListDirectory(dir)) {
        if (!name.starts_with("ep_")) continue;
        std::string e = dir + "/" + name;
        std::string addr = lowerHexByte(e + "/bEndpointAddress");
        if (addr.empty()) continue;
        USBEndpoint ep;
        ep.Address = "0x" + addr;
        ep.Direction = readTrimmed(e + "/direction");
        ep.Type = readTrimmed(e + "/type");
        // The low 11 bits hold the packet size, the bits above them the extra transactions of
        // high-bandwidth endpoints: 0x1400 & 0x7ff = 0x400, or 1024.
        ep.MaxPacketSize = int(hexNumber(e + "/wMaxPacketSize") & 0x7ff);
        out.push_back(std::move(ep));
    }
    return out;
}

std::vector<Hardware::USBDevice> Reader::USBDevices() const {
    std::vector<Hardware::USBDevice> out;
    for (const std::string& n : listDir(kUSBDevices)) {
        // isUSBDeviceName accepts root hubs, which USBDevice can still read by name, so the
        // listing has to drop them itself.
        if (n.find(':') != std::string::npos || n.starts_with("usb") || !isUSBDeviceName(n))
            continue;
        out.push_back(USBDevice(n));
    }
    return out;
}

bool Reader::hasPrinterInterface(const std::string& name) const {
    for (const std::string& dir : glob(std::string(kUSBDevices) + "/" + name + ":*"))
        if (readTrimmed(dir + "/bInterfaceClass") == "07") return true;
    return false;
}

std::vector<Hardware::USBDevice> Reader::USBPrinters() const {
    std::vector<Hardware::USBDevice> out;
    for (Hardware::USBDevice& d : USBDevices())
        if (hasPrinterInterface(d.Device)) out.push_back(std::move(d));
    return out;
}

std::vector<std::string> Reader::PrinterDeviceIds() const {
    std::vector<std::string> out;
    // A device lacking either half of the id is dropped. Equal ids stay, one for each printer, and
    // sorting makes the order independent of the ports.
    for (const Hardware::USBDevice& d : USBPrinters())
        if (std::string id = d.VIDPID(); !id.empty()) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace Hardware
