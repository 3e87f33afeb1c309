#include "base/Log.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/Format.h"

namespace Log {
namespace {
std::mutex sinkMu;
std::function<void(std::string_view)> sink;
std::atomic<int> minLevel{int(Level::Info)};

const char* levelWord(Level l) {
    switch (l) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

bool needsQuoting(std::string_view s) {
    if (s.empty()) return true;
    bool nonASCII = false;
    for (unsigned char c : s) {
        if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
        if (c >= 0x80) nonASCII = true;
    }
    if (!nonASCII) return false;
    // Invalid or non-printable code points come out of Quote as escapes.
    std::string q = Quote(s);
    return q.find("\\x") != std::string::npos || q.find("\\u") != std::string::npos ||
           q.find("\\U") != std::string::npos;
}
}  // namespace

std::string ValueText(Time t) { return FormatRFC3339Local(t); }

std::string ValueText(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Shortest form that reads back, as Go's %v prints a float64.
    std::string s = fmt::format("{}", v);
    if (s.find('e') != std::string::npos) {
        // fmt writes 1e+21; Go writes 1e+21 as well, keep.
        return s;
    }
    return s;
}

std::string FormatLine(Time when, Level level, std::string_view msg,
                       const std::vector<Attr>& attrs) {
    std::string line = FormatLocalDateTime(when);
    line += ' ';
    line += levelWord(level);
    line += ' ';
    line += msg;
    for (const auto& a : attrs) {
        line += ' ';
        line += needsQuoting(a.key) ? Quote(a.key) : a.key;
        line += '=';
        line += needsQuoting(a.value) ? Quote(a.value) : a.value;
    }
    return line;
}

bool Enabled(Level level) { return int(level) >= minLevel.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view msg, std::vector<Attr> attrs) {
    if (!Enabled(level)) return;
    std::string line = FormatLine(Time::Now(), level, msg, attrs);
    std::lock_guard l(sinkMu);
    if (sink) {
        sink(line);
        return;
    }
    line += '\n';
    // One write per line, so lines of concurrent tasks never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= size_t(n);
    }
}

void SetSink(std::function<void(std::string_view)> s) {
    std::lock_guard l(sinkMu);
    sink = std::move(s);
}

void SetMinLevel(Level level) { minLevel = int(level); }

}  // namespace Log
