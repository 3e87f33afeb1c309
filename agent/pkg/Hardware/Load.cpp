// Uptime, load average, memory, CPU busy share and temperature.
#include "agent/pkg/Hardware/Internal.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Format.h"
#include "base/Fsync.h"

namespace Hardware {
namespace {

// Empty text yields an empty string, which then fails to parse as a number and becomes 0 in the
// callers.
std::string firstField(const std::string& text) {
    auto f = Fields(text);
    return f.empty() ? std::string() : f[0];
}

}  // namespace

int64_t Reader::UptimeSeconds() const {
    auto v = parse::Float(firstField(readFile("proc/uptime")));
    return v ? parse::Truncate(*v) : 0;
}

double Reader::LoadAverage1m() const {
    return parse::Float(firstField(readFile("proc/loadavg"))).value_or(0);
}

// `used` is total less available, in bytes: 8000 kB total and 6000 kB available give 8192000 and
// 2048000. Without a MemAvailable line everything counts as used; more available than total gives
// 0 instead of an unsigned wrap.
ByteUsage Reader::Memory() const {
    constexpr size_t kMaxLine = 64 * 1024;
    uint64_t total = 0, available = 0;
    const std::string text = readFile("proc/meminfo");
    for (std::string_view line : parse::Lines(text)) {
        if (line.size() > kMaxLine) continue;
        auto [key, rest, found] = parse::CutAt(line, ':');
        if (!found) continue;
        auto f = Fields(rest);
        if (f.empty()) continue;
        auto kb = parse::Uint(f[0]);
        if (!kb) continue;
        if (key == "MemTotal") total = *kb * 1024;
        if (key == "MemAvailable") available = *kb * 1024;
    }
    return {total, available < total ? total - available : 0};
}

// The share is measured between this call and the previous one on the same Reader, so the first
// call stores its sample and returns 0. An unreadable or all-zero file returns before the exchange
// and leaves the stored sample alone.
double Reader::CPUPercent() {
    // Sample outside the lock: only the exchange of the stored sample is
    // serialised.
    CPUSample cur;
    bool valid = false;
    const std::string text = readFile("proc/stat");
    for (std::string_view line : parse::Lines(text)) {
        // The blank after "cpu" selects the sum over all processors and passes over "cpu0".
        if (!line.starts_with("cpu ")) continue;
        auto f = Fields(line);
        for (size_t i = 1; i < f.size(); i++) {
            auto v = parse::Uint(f[i]);
            // A damaged field is skipped but keeps its index, so idle stays field 4 and I/O wait
            // field 5.
            if (!v) continue;
            cur.total += *v;
            if (i == 4 || i == 5) cur.idle += *v;  // idle and I/O wait
        }
        valid = cur.total != 0;
        break;
    }
    if (!valid) return 0;

    CPUSample prev;
    bool hadPrev;
    {
        MutexLock lock(mutex_);
        prev = lastCPU_;
        hadPrev = haveLast_;
        lastCPU_ = cur;
        haveLast_ = true;
    }
    // Counters that did not advance give 0, yet the new sample is already stored, so the next call
    // measures from it.
    if (!hadPrev || cur.total <= prev.total) return 0;
    uint64_t dTotal = cur.total - prev.total;
    uint64_t dIdle = cur.idle > prev.idle ? cur.idle - prev.idle : 0;
    if (dIdle > dTotal) return 0;
    return double(dTotal - dIdle) / double(dTotal) * 100;
}

double Reader::Temperature() const {
    double best = 0;
    for (const std::string& f : glob("sys/class/thermal/thermal_zone*/temp")) {
        auto r = File::Read(f);
        if (!r) continue;
        auto v = parse::Float(TrimSpace(*r));
        if (!v) continue;
        // A reading of 61500 becomes 61.5, while 45 is taken as whole degrees.
        double c = *v >= 1000 ? *v / 1000 : *v;  // millidegrees
        if (c > best) best = c;
    }
    return best;
}

}  // namespace Hardware
