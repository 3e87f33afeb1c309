// The matrix text udev reads back off the touch device, and the rule that a
// device's name and ids key: a parsed matrix prints and parses back as
// itself, and no name or id breaks the rule out of its eleven lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pkg/Calibration/Calibration.h"
#include "agent/pkg/Udev/Udev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Calibration::Matrix m;
    if (Calibration::ParseMatrix(in, m)) {
        const std::string text = m.String();
        Calibration::Matrix again;
        if (!Calibration::ParseMatrix(text, again) || again.String() != text) __builtin_trap();
    }

    // The input split into vendor, product and name at its first two line feeds.
    const size_t a = in.find('\n');
    const size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
    Udev::Device dev;
    if (b != std::string_view::npos) {
        dev.Vendor = std::string(in.substr(0, a));
        dev.Product = std::string(in.substr(a + 1, b - a - 1));
        dev.Name = std::string(in.substr(b + 1));
    } else {
        dev.Name = std::string(in);
    }
    auto rule = Udev::Render(dev, Calibration::Matrix{.a = 1, .e = 1}.String(), Time{});
    if (rule) {
        size_t lines = 0;
        for (char c : *rule) lines += c == '\n';
        if (lines != 11 || rule->find('\r') != std::string::npos) __builtin_trap();
    }
    return 0;
}
