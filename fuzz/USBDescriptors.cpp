// The raw descriptors a USB device reports through sysfs.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestova-usb/pkg/SysFS/SysFS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)SysFS::ParseDescriptors(in);
    if (size > 0) (void)SysFS::ParseDescriptors(in.substr(1), uint8_t(data[0]));
    return 0;
}
