// Times one screen capture's image work: decode of a 1920x1080 XRGB8888
// linear frame, downscale to 1280 wide and PNG encode at the best level.
//   screengrab_bench <runs> <raw-out>
// Prints the median seconds and the PNG size; writes the scaled RGB pixels
// (what the PNG holds) to raw-out for the zlib comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "agent/pkg/ScreenGrab/ScreenGrab.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: screengrab_bench <runs> <raw-out>\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const int64_t w = 1920, h = 1080;
    // A desktop-like frame: flat panels, gradients and some noisy text rows.
    std::vector<uint8_t> buf(size_t(w * h * 4));
    uint32_t seed = 12345;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            uint8_t* p = buf.data() + (y * w + x) * 4;
            seed = seed * 1103515245 + 12345;
            const bool text = (y / 16) % 5 == 2 && (x / 8) % 3 != 0;
            const uint8_t noise = text ? uint8_t(seed >> 24) : 0;
            p[0] = uint8_t(x * 255 / w) ^ noise;
            p[1] = uint8_t(y * 255 / h);
            p[2] = x < w / 3 ? 40 : 200;
            p[3] = 0;
        }
    ScreenGrab::Layout layout{.Width = w, .Height = h, .Pitch = w * 4, .Format = 0x34325258};
    std::vector<double> times;
    size_t bytes = 0;
    ScreenGrab::Image last;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto img = layout.Decode(buf);
        if (!img) {
            std::fprintf(stderr, "decode: %s\n", img.error().Text().c_str());
            return 1;
        }
        last = ScreenGrab::Downscale(*img, 1280);
        auto png = ScreenGrab::EncodePNG(last);
        if (!png) {
            std::fprintf(stderr, "png: %s\n", png.error().Text().c_str());
            return 1;
        }
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        bytes = png->size();
    }
    std::ofstream out(argv[2], std::ios::binary);
    for (size_t i = 0; i < last.Pix.size(); i += 4)
        out.write(reinterpret_cast<const char*>(last.Pix.data() + i), 3);
    std::sort(times.begin(), times.end());
    std::printf("%.4f %zu\n", times[times.size() / 2], bytes);
    return 0;
}
