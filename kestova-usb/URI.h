// The "kestova-usb://" device URI resolved to a device on the bus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "kestova-usb/pkg/DeviceURI/DeviceURI.h"
#include "kestova-usb/pkg/SysFS/SysFS.h"
#include "kestova-usb/pkg/USBFS/USBFS.h"

namespace KestovaUSB {

using DeviceURI::ErrNotDeviceURI;

struct Resolution {
    std::string note;  // set when several devices matched
    SysFS::Device device;
    bool found = false;
};

// A parsed device URI and what the backend does with it.
struct URI : DeviceURI::URI {
    bool Matches(const SysFS::Device& device) const;
    Resolution Resolve(const std::vector<SysFS::Device>& devices) const;
    USBFS::Target Request(const SysFS::Device& device, const SysFS::Choice& choice) const;
};

Result<URI> ParseURI(std::string_view text);
// Order of sysfs device names by their port numbers: 1-1.2 before 1-1.10.
int ComparePortPaths(std::string_view a, std::string_view b);

}  // namespace KestovaUSB
