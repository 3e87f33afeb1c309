// Authorized-key lines as the server sends them.
#include "agent/pkg/SSHKeys/SSHKeys.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty()) {
        size_t nl = in.find('\n');
        auto fp = SSHKeys::Fingerprint(in.substr(0, nl));
        // A line that gives no fingerprint is passed over.
        if (fp && !fp->starts_with("SHA256:")) __builtin_trap();
        // A last line without a line feed removes the whole rest, which ends the loop.
        in.remove_prefix(nl == in.npos ? in.size() : nl + 1);
    }
    return 0;
}
