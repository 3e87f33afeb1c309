// USB devices as the kernel lists them under sys/bus/usb/devices, with their
// interfaces and endpoints, and the choice of the endpoint a job is written to.
// Only reads files; never opens a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace SysFS {

struct Endpoint {
    uint8_t Address = 0;    // bit 7 set for IN
    std::string Direction;  // "in", "out" ("both" for a control endpoint in sysfs)
    std::string Type;       // "control", "isoc", "bulk" or "interrupt"
    int MaxPacketSize = 0;  // low 11 bits of wMaxPacketSize

    bool IsBulkOut() const;
};

// One alternate setting of one interface.
struct Interface {
    uint8_t Number = 0;
    uint8_t AlternateSetting = 0;
    std::string Class;  // two lower-case hex digits each
    std::string SubClass;
    std::string Protocol;
    std::string DeviceId;  // IEEE 1284 id; only interfaces read from sysfs have one
    std::vector<Endpoint> Endpoints;

    std::optional<Endpoint> BulkOut() const;
};

struct Choice {
    uint8_t Interface = 0;
    uint8_t AlternateSetting = 0;
    SysFS::Endpoint Endpoint;

    // "%d:%d:0x%02x": interface, alternate setting, endpoint address.
    std::string String() const;
};

struct Device {
    std::string Name;  // such as 1-1.2
    std::string VendorId;
    std::string ProductId;
    std::string Serial;
    std::string Product;
    std::string Manufacturer;
    int BusNumber = 0;
    int DeviceNumber = 0;
    std::vector<Interface> Interfaces;   // the sysfs interface directories
    std::vector<Interface> Descriptors;  // the active configuration of "descriptors"

    // The descriptors when there are any, else the sysfs interfaces, sorted
    // stably by interface number and alternate setting.
    std::vector<Interface> Layout() const;
    // An endpoint address of 0 means none is given.
    Result<Choice> Select(uint8_t interfaceNumber, bool hasInterface, uint8_t alternateSetting,
                          bool hasAlternate, uint8_t endpoint) const;
    std::string EndpointListing() const;
    bool Printable() const;
    std::string VIDPID() const;
    std::optional<Interface> SysFSInterface(uint8_t number) const;
};

// The interfaces of one configuration: the one whose bConfigurationValue is
// given, or the first when none is. A device lists every configuration it
// has, but only the active one can be claimed and written to.
std::vector<Interface> ParseDescriptors(std::string_view bytes,
                                        std::optional<uint8_t> configuration = std::nullopt);

class Reader {
  public:
    explicit Reader(std::string root) : root_(std::move(root)) {}

    // In byte order of the sysfs names; never fails (an unreadable tree gives
    // fewer or no devices).
    std::vector<Device> Devices() const;
    // The flag is false when the device has no vendor or product id.
    std::pair<Device, bool> ReadDevice(const std::string& name) const;

    const std::string& Root() const { return root_; }

  private:
    std::string path(std::string_view relative) const;
    std::string attribute(std::string_view relative) const;
    std::vector<Interface> interfaces(const std::string& name) const;
    std::vector<Endpoint> endpoints(const std::string& interfaceDir) const;

    std::string root_;
};

inline Reader New(std::string root) { return Reader(std::move(root)); }

}  // namespace SysFS
