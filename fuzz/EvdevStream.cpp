// A touch device's raw record stream through the tap detector: any stream
// gives taps inside the panel (0..1 on both axes) from at most 40 samples.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "agent/pkg/Evdev/Evdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    // The first bytes choose the device: multitouch or not, and its axis ranges.
    Evdev::Device dev;
    dev.Multitouch = data[0] & 1;
    int32_t lo, hi;
    std::memcpy(&lo, data + 1, 4);
    std::memcpy(&hi, data + 5, 4);
    dev.X = {.Minimum = lo, .Maximum = hi};
    dev.Y = {.Minimum = hi, .Maximum = lo};
    data += 9, size -= 9;
    Evdev::Detector det(dev);
    if (size % 7 == 3) det.Seed(lo, hi);
    for (size_t off = 0; off + Evdev::kRecordSize <= size; off += Evdev::kRecordSize) {
        Evdev::Tap tap;
        if (!det.Feed(Evdev::DecodeEvent(data + off), tap)) continue;
        if (!(tap.X >= 0 && tap.X <= 1 && tap.Y >= 0 && tap.Y <= 1)) __builtin_trap();
        if (tap.Samples < 1 || tap.Samples + tap.Dropped > int(Evdev::kMaxSamples) ||
            tap.Dropped < 0)
            __builtin_trap();
        if (off % 5 == 0) det.Reset();
    }
    return 0;
}
