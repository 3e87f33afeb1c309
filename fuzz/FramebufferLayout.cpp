// A scan-out buffer as the kernel describes it, over whatever bytes it
// holds: the layout check and the conversion never read outside the buffer
// and never convert more than the pixel budget.
#include <cstdint>
#include <cstring>
#include <span>

#include "agent/pkg/ScreenGrab/ScreenGrab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Width, height, pitch, offset (u32 each, as GETFB2 gives them), the
    // format, one byte for the modifier; the rest is the buffer.
    if (size < 21) return 0;
    uint32_t v[5];
    std::memcpy(v, data, sizeof v);
    static const uint64_t kModifiers[] = {ScreenGrab::kModLinear, ScreenGrab::kModXTiled,
                                          ScreenGrab::kModYTiled, 0x0100000000000004ULL};
    ScreenGrab::Layout l{.Width = v[0],
                         .Height = v[1],
                         .Pitch = v[2],
                         .Offset = v[3],
                         .Format = v[4],
                         .Modifier = kModifiers[data[20] % 4]};
    std::span<const uint8_t> buffer(data + 21, size - 21);
    (void)l.Supported();
    auto img = l.Decode(buffer);
    if (!img) return 0;
    if (img->Width * img->Height > ScreenGrab::kMaxPixels ||
        img->Pix.size() != size_t(img->Width) * size_t(img->Height) * 4)
        __builtin_trap();
    (void)ScreenGrab::Downscale(*img, 1 + data[0] % 64);
    return 0;
}
