// The "kestova-usb://" device URI: vendor id, product id and optionally the
// serial number or port, interface, alternate setting and endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "kestova-usb/pkg/SysFS/SysFS.h"
#include "kestova-usb/pkg/USBFS/USBFS.h"

namespace KestovaUSB {

inline const Error ErrNotDeviceURI = Error::New("not an kestova-usb device uri");

struct Resolution {
    std::string note;  // set when several devices matched
    SysFS::Device device;
    bool found = false;
};

struct URI {
    std::string VendorId;
    std::string ProductId;
    std::string Serial;
    std::string Port;
    uint8_t Interface = 0;
    bool HasInterface = false;
    uint8_t AlternateSetting = 0;
    bool HasAlternate = false;
    uint8_t Endpoint = 0;  // 0: not given

    // The canonical form.
    std::string String() const;
    bool Matches(const SysFS::Device& device) const;
    Resolution Resolve(const std::vector<SysFS::Device>& devices) const;
    USBFS::Target Request(const SysFS::Device& device, const SysFS::Choice& choice) const;
};

Result<URI> ParseURI(std::string_view text);
// Order of sysfs device names by their port numbers: 1-1.2 before 1-1.10.
int ComparePortPaths(std::string_view a, std::string_view b);
// Form encoding with a blank written "%20".
std::string escapeQueryValue(std::string_view value);

}  // namespace KestovaUSB
