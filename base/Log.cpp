#include "base/Log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>


#include "base/Format.h"
#include "base/Mutex.h"

namespace Log {
namespace {
Mutex sinkMu;
std::function<void(std::string_view)> sink GUARDED_BY(sinkMu);
std::atomic<int> minLevel{int(Level::Info)};

const char* levelWord(Level l) {
    switch (l) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

// Go's slog text rule: empty, a blank, "=", a quote, a control character, or
// a code point that is invalid, U+FFFD, a space or not printable. A backslash
// alone does not count.
bool needsQuoting(std::string_view s) {
    if (s.empty()) return true;
    bool nonASCII = false;
    for (unsigned char c : s) {
        if (c <= ' ' || c == '=' || c == '"') return true;
        if (c >= 0x80) nonASCII = true;
    }
    if (!nonASCII) return false;
    return s.find("\xEF\xBF\xBD") != std::string_view::npos || !IsPrintUTF8(s);
}
}  // namespace

// As Go's slog writes times: RFC 3339 with exactly three fractional digits,
// here in local time like the line's own date.
std::string ValueText(Time t) {
    Civil c = t.Local();
    std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second, c.nanosecond / 1000000);
    if (c.offsetSeconds == 0) return s + "Z";
    int off = c.offsetSeconds < 0 ? -c.offsetSeconds : c.offsetSeconds;
    return s + fmt::format("{}{:02d}:{:02d}", c.offsetSeconds < 0 ? '-' : '+', off / 3600,
                           off % 3600 / 60);
}

// Go's strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read
// back, in exponent form (two digits at least) when the exponent is below -4
// or at least 6.
std::string ValueText(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    if (sci[0] == '-') {
        out = "-";
        sci.erase(0, 1);
    }
    size_t e = sci.find('e');
    int exp = std::atoi(sci.c_str() + e + 1);
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    if (exp < -4 || exp >= 6) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exp < 0 ? "e-" : "e+";
        out += fmt::format("{:02d}", exp < 0 ? -exp : exp);
    } else if (exp < 0) {
        out += "0." + std::string(size_t(-exp - 1), '0') + digits;
    } else if (size_t(exp) + 1 >= digits.size()) {
        out += digits + std::string(size_t(exp) + 1 - digits.size(), '0');
    } else {
        out += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
    }
    return out;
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
    MutexLock l(sinkMu);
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
    MutexLock l(sinkMu);
    sink = std::move(s);
}

void SetMinLevel(Level level) { minLevel = int(level); }

}  // namespace Log
