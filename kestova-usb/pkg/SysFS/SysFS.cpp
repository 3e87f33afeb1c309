/*
 * Builds Device values from the sysfs tree below a Reader's root. Devices() picks the directory
 * names, and ReadDevice() fills in one device from its attributes, its interface directories and
 * its binary descriptors file. Files that cannot be read come back as empty text, not as errors,
 * so each step decides what empty means: a device without ids is refused, an interface or endpoint
 * without a number is skipped, and other fields stay empty or zero. Nothing is cached, so a
 * further call reads the files again.
 */
#include "kestova-usb/pkg/SysFS/SysFS.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "base/Format.h"

namespace SysFS {

namespace {

// Has no leading slash, because Reader::path() puts it below the root.
constexpr std::string_view kDevicesDir = "sys/bus/usb/devices";
// sysfs attributes are one page; the descriptors file of a device holds at
// most a device descriptor and configurations of 64 KiB each.
constexpr size_t kMaxAttribute = 64 * 1024;
// A longer file is cut off here, and ParseDescriptors() then stops at the descriptor that is no
// longer whole.
constexpr size_t kMaxDescriptors = 1024 * 1024;

// Transfer type names by the two low bits of bmAttributes.
const std::array<std::string, 4> kTransferTypes = {"control", "isoc", "bulk", "interrupt"};

// Returns whatever could be read: nothing if the file does not open, the bytes so far if a later
// read fails. It loops because one read may deliver less than was asked for.
std::string readFile(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    char buf[8192];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        // A signal interrupted the read before any data came, so it is tried again and not taken
        // for the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

// The error_code overloads turn a missing directory into an empty list instead of an exception.
// Directory order is unspecified, so callers sort what they build from it.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    return names;
}

// Accepts the whole text or nothing: a sign, a blank or a "0x" prefix is refused, leading zeros
// are fine. In base 16 with max 0xff, "ff" gives 15 * 16 + 15 = 255, while "100" reaches 256 and
// is refused.
std::optional<unsigned> parseUnsigned(std::string_view s, int base, unsigned max) {
    if (s.empty()) return std::nullopt;
    unsigned long v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        v = v * unsigned(base) + unsigned(d);
        if (v > max) return std::nullopt;
    }
    return unsigned(v);
}

std::string hexByte(uint8_t b) { return fmt::format("{:02x}", b); }

}  // namespace

// Works for endpoints from either source, because ParseDescriptors() uses the same words that
// sysfs gives.
bool Endpoint::IsBulkOut() const { return ToLower(Direction) == "out" && ToLower(Type) == "bulk"; }

std::optional<Endpoint> Interface::BulkOut() const {
    for (const auto& ep : Endpoints) {
        if (ep.IsBulkOut()) return ep;
    }
    return std::nullopt;
}

// Gives, for example, "0:1:0x02".
std::string Choice::String() const {
    return fmt::format("{}:{}:0x{:02x}", Interface, AlternateSetting, Endpoint.Address);
}

std::string Device::VIDPID() const { return VendorId + ":" + ProductId; }

// Searches the sysfs interfaces and not the descriptors, since DeviceId is filled in only there.
std::optional<Interface> Device::SysFSInterface(uint8_t number) const {
    for (const auto& i : Interfaces) {
        if (i.Number == number) return i;
    }
    return std::nullopt;
}

// Walks a chain of USB descriptors, each starting with its length and type. Types 2, 4 and 5 are
// configuration, interface and endpoint; others are stepped over by their length. An endpoint
// belongs to the interface before it, so the order of the bytes carries the structure.
std::vector<Interface> ParseDescriptors(std::string_view b, std::optional<uint8_t> configuration) {
    std::vector<Interface> out;
    size_t off = 0;
    int configurations = 0;
    // Descriptors before any configuration count as the first one's.
    bool inConfiguration = !configuration;
    bool inInterface = false;
    while (b.size() - off >= 2) {
        size_t len = uint8_t(b[off]);
        uint8_t type = uint8_t(b[off + 1]);
        // A zero length would keep the loop in place forever, and one beyond the end would read
        // outside the buffer. What was parsed up to here is kept.
        if (len < 2 || len > b.size() - off) break;
        auto at = [&](size_t i) { return uint8_t(b[off + i]); };
        if (type == 2 && len >= 9) {
            configurations++;
            // Byte 5 is the configuration's own value, which is compared with the active one. If
            // none is active, the first configuration is used.
            inConfiguration = configuration ? at(5) == *configuration : configurations == 1;
            // Keeps an endpoint that comes before the new configuration's first interface from
            // being added to the previous one's last.
            inInterface = false;
        } else if (type == 4 && len >= 9) {
            // Interfaces of other configurations clear the flag, so their endpoints are skipped
            // too. Where it stays true an interface is pushed below, which is what makes
            // out.back() valid for endpoints.
            inInterface = inConfiguration;
            if (!inInterface) {
                off += len;
                continue;
            }
            Interface i;
            i.Number = at(2);
            i.AlternateSetting = at(3);
            i.Class = hexByte(at(5));
            i.SubClass = hexByte(at(6));
            i.Protocol = hexByte(at(7));
            i.Endpoints.reserve(at(4));
            out.push_back(std::move(i));
        } else if (type == 5 && len >= 7 && inInterface) {
            Endpoint ep;
            ep.Address = at(2);
            // The top bit of the address is the direction: 0x81 is in, 0x01 is out.
            ep.Direction = (ep.Address & 0x80) ? "in" : "out";
            ep.Type = kTransferTypes[at(3) & 3];
            // The value is stored low byte first and only its low 11 bits are the size; high-speed
            // devices use bits above them for extra transactions. Bytes 00 14 give 0x1400, masked
            // to 0x400, or 1024.
            ep.MaxPacketSize = (at(4) | (at(5) << 8)) & 0x7ff;
            out.back().Endpoints.push_back(std::move(ep));
        }
        off += len;
    }
    return out;
}

// Joins with a single slash whether or not the root ends in one; an empty root becomes "/".
std::string Reader::path(std::string_view relative) const {
    std::string p = root_;
    if (p.empty() || p.back() != '/') p += '/';
    p += relative;
    return p;
}

// sysfs ends its values with a newline, which parseUnsigned() would refuse.
std::string Reader::attribute(std::string_view relative) const {
    return TrimSpace(readFile(path(relative), kMaxAttribute));
}

std::vector<Device> Reader::Devices() const {
    std::vector<std::string> names;
    for (auto& n : listDir(path(kDevicesDir))) {
        // Names with a colon are interfaces, such as 1-1:1.0, and usb1 and the like are root hubs.
        if (n.find(':') != std::string::npos || StartsWith(n, "usb")) continue;
        names.push_back(std::move(n));
    }
    // This is plain text order, so 1-10 comes before 1-2.
    std::sort(names.begin(), names.end());
    std::vector<Device> out;
    for (const auto& n : names) {
        // A device unplugged since the listing has no readable ids any more and is left out here.
        auto [d, ok] = ReadDevice(n);
        if (ok) out.push_back(std::move(d));
    }
    return out;
}

std::pair<Device, bool> Reader::ReadDevice(const std::string& name) const {
    Device d;
    // A name is a single directory entry; anything else cannot be a device.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return {d, false};
    }
    std::string dir = std::string(kDevicesDir) + "/" + name + "/";
    d.Name = name;
    d.VendorId = ToLower(attribute(dir + "idVendor"));
    d.ProductId = ToLower(attribute(dir + "idProduct"));
    if (d.VendorId.empty() || d.ProductId.empty()) return {d, false};
    d.Serial = attribute(dir + "serial");
    d.Product = attribute(dir + "product");
    d.Manufacturer = attribute(dir + "manufacturer");
    auto num = [&](const char* attr) {
        return int(parseUnsigned(attribute(dir + attr), 10, 0x7fffffff).value_or(0));
    };
    d.BusNumber = num("busnum");
    d.DeviceNumber = num("devnum");
    d.Interfaces = interfaces(name);
    // Empty while the device is not configured; the sysfs interface
    // directories then are empty too.
    auto active = parseUnsigned(attribute(dir + "bConfigurationValue"), 10, 0xff);
    // The descriptors are binary and must not go through attribute(), whose trimming could remove
    // bytes that look like white space.
    d.Descriptors =
        ParseDescriptors(readFile(path(dir + "descriptors"), kMaxDescriptors),
                         active ? std::optional<uint8_t>(uint8_t(*active)) : std::nullopt);
    return {d, true};
}

std::vector<Interface> Reader::interfaces(const std::string& name) const {
    std::string dir = std::string(kDevicesDir) + "/" + name + "/";
    std::vector<Interface> out;
    for (const auto& entry : listDir(path(dir))) {
        // The device directory also holds its attributes and, for a hub, its child devices: for
        // 1-1, the entry 1-1:1.0 matches and 1-1.2 does not.
        if (!StartsWith(entry, name + ":")) continue;
        std::string idir = dir + entry + "/";
        // The number is hexadecimal, so "0a" is interface 10.
        auto number = parseUnsigned(attribute(idir + "bInterfaceNumber"), 16, 0xff);
        if (!number) continue;
        Interface i;
        i.Number = uint8_t(*number);
        // The kernel writes bAlternateSetting in decimal, unlike its other
        // descriptor fields.
        i.AlternateSetting =
            uint8_t(parseUnsigned(attribute(idir + "bAlternateSetting"), 10, 0xff).value_or(0));
        i.Class = ToLower(attribute(idir + "bInterfaceClass"));
        i.SubClass = ToLower(attribute(idir + "bInterfaceSubClass"));
        i.Protocol = ToLower(attribute(idir + "bInterfaceProtocol"));
        i.DeviceId = FoldLine(attribute(idir + "ieee1284_id"));
        i.Endpoints = endpoints(idir);
        out.push_back(std::move(i));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Interface& a, const Interface& b) { return a.Number < b.Number; });
    return out;
}

std::vector<Endpoint> Reader::endpoints(const std::string& interfaceDir) const {
    std::vector<Endpoint> out;
    for (const auto& entry : listDir(path(interfaceDir))) {
        if (!StartsWith(entry, "ep_")) continue;
        std::string edir = interfaceDir + entry + "/";
        auto address = parseUnsigned(attribute(edir + "bEndpointAddress"), 16, 0xff);
        if (!address) continue;
        Endpoint ep;
        ep.Address = uint8_t(*address);
        // sysfs prints this in hexadecimal: "0200" is 512. The mask is the one used for the raw
        // descriptors, so both sources agree.
        ep.MaxPacketSize =
            int(parseUnsigned(attribute(edir + "wMaxPacketSize"), 16, 0xffff).value_or(0) & 0x7ff);
        ep.Direction = ToLower(attribute(edir + "direction"));
        ep.Type = ToLower(attribute(edir + "type"));
        out.push_back(std::move(ep));
    }
    // OUT addresses sort before IN ones, whose top bit is set, and BulkOut() therefore finds the
    // lowest bulk-OUT address first.
    std::sort(out.begin(), out.end(),
              [](const Endpoint& a, const Endpoint& b) { return a.Address < b.Address; });
    return out;
}

}  // namespace SysFS
