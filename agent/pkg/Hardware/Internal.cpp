/*
 * Turns raw text from system files into numbers, lines and key-value pairs, and lists directories
 * in a stable order. The number parsers accept a string only if all of it is a number in range,
 * and return nullopt otherwise, so callers can tell a bad value from 0. The splitters return views
 * into the caller's text and copy nothing, so that text has to outlive the result.
 */
#include "agent/pkg/Hardware/Internal.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/Format.h"

namespace Hardware::parse {

std::optional<double> Float(std::string_view s) {
    // from_chars takes no leading plus, so one is removed here. "+1.5" gives 1.5 and "++1" is
    // refused.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer catches trailing text such as "12a". from_chars also reads "inf" and "nan",
    // which the last test turns away.
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<uint64_t> Uint(std::string_view s) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number above the 64-bit range comes back as an error code, not as a wrapped value.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int64_t> Int(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<uint64_t> Hex(std::string_view s, int bits) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    // A value wider than the given bits is refused: "1ff" with 8 bits leaves 1 after the shift.
    // The test for 64 comes first because shifting by the full width is undefined.
    if (bits < 64 && (v >> bits) != 0) return std::nullopt;
    return v;
}

int64_t Truncate(double v) {
    // Casting a double outside the int64_t range is undefined, so NaN, infinities and anything
    // from 9.2e18 up give 0. That bound lies just inside the real limit of about 9.22e18.
    if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
    return static_cast<int64_t>(v);
}

// A final newline adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string_view> Lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        size_t nl = s.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(s);
            break;
        }
        out.push_back(s.substr(0, nl));
        s.remove_prefix(nl + 1);
    }
    return out;
}

// Only the first separator splits, so "a=b=c" gives "a" and "b=c". Without one the whole text is
// the first part and the flag is false.
Cut CutAt(std::string_view s, char sep) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) return {s, {}, false};
    return {s.substr(0, i), s.substr(i + 1), true};
}

}  // namespace Hardware::parse

namespace Hardware {

std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened looks the same as an empty one.
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        // The name is copied because the next readdir may overwrite the entry it points into.
        out.emplace_back(n);
    }
    ::closedir(d);
    // readdir promises no order. The sort is by bytes, so "card10" comes before "card2".
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace Hardware
