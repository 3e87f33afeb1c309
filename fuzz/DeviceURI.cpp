// "kestova-usb://" URIs as queues and the server carry them; a parsed URI
// reads back from its canonical form as itself.
#include "kestova-usb/pkg/DeviceURI/DeviceURI.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)DeviceURI::HasScheme(in);
    auto uri = DeviceURI::Parse(in);
    if (!uri) return 0;
    auto again = DeviceURI::Parse(uri->String());
    if (!again || again->String() != uri->String()) __builtin_trap();
    return 0;
}
