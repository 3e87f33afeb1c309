/*
 * Decodes, checks, escapes, trims, splits and encodes text, keeping no state between calls. The
 * UTF-8 functions share one loop: DecodeRune judges the sequence at a byte index, and the caller
 * steps on by the length it returns, or by its own rule when it returns 0. Quoting and the
 * printable check also consult one table of unprintable ranges. The trimming, splitting and case
 * helpers work on bytes and know only ASCII.
 */
#include "base/Format.h"

#include <fmt/format.h>

#include <cstdint>

// The caller keeps i below s.size(), as the first byte is read unchecked. cp means something only
// when the result is not 0; a failed decode may leave a partial value in it.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
    unsigned char c = s[i];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t n;
    // Smallest code point that needs n bytes. C0 AF decodes to 0x2F, below 0x80, so the final
    // check rejects it as overlong.
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3, then 3 << 6 | 0x29 gives 0xE9.
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

namespace {

// Go's unicode.IsPrint for the code points that occur in practice: false for
// controls, format characters, separators other than the ASCII space, private
// use and non-characters.
bool isPrint(uint32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x7F) return true;
    struct Range {
        uint32_t lo, hi;
    };
    // Sorted by lo without overlaps, because the loop below stops at the first range that starts
    // above cp. A range added out of order could be missed.
    static constexpr Range kNotPrint[] = {
        {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
        {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    for (const auto& r : kNotPrint) {
        if (cp < r.lo) break;
        if (cp <= r.hi) return false;
    }
    return (cp & 0xFFFE) != 0xFFFE;  // U+xFFFE and U+xFFFF are non-characters
}
}  // namespace

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeRune(s, i, cp);
        if (n == 0) {
            // Just one byte is escaped before decoding resumes, so a cut-short E2 82 becomes
            // \xe2\x82. The cast keeps bytes above 0x7F from formatting as negative numbers.
            out += fmt::format("\\x{:02x}", (unsigned char)s[i]);
            i++;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (isPrint(cp)) {
                    out.append(s.substr(i, n));
                } else if (cp < 0x80) {
                    out += fmt::format("\\x{:02x}", cp);
                } else if (cp < 0x10000) {
                    out += fmt::format("\\u{:04x}", cp);
                } else {
                    out += fmt::format("\\U{:08x}", cp);
                }
        }
        i += n;
    }
    out += "\"";
    return out;
}

bool IsValidUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeRune(s, i, cp);
        if (!n) return false;
        i += n;
    }
    return true;
}

bool IsPrintUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeRune(s, i, cp);
        if (!n || (cp != ' ' && !isPrint(cp))) return false;
        i += n;
    }
    return true;
}

std::string ValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeRune(s, i, cp);
        if (!n) {
            // One U+FFFD for each bad byte, not for each sequence. It takes three bytes, so out
            // can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            i++;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string TrimSpace(std::string_view s) {
    const char* ws = " \t\n\r\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::string TrimRight(std::string_view s, std::string_view chars) {
    size_t e = s.find_last_not_of(chars);
    if (e == std::string_view::npos) return "";
    return std::string(s.substr(0, e + 1));
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    // An empty separator matches without advancing pos, so the loop below would never end. The
    // text is cut into single bytes instead.
    if (sep.empty()) {
        for (char c : s) out.emplace_back(1, c);
        return out;
    }
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(sep, pos);
        if (at == std::string_view::npos) {
            // The tail is added even when empty, so n separators give n + 1 pieces: "a::b::" gives
            // a, b and an empty one.
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, at - pos));
        pos = at + sep.size();
    }
}

std::string FoldLine(std::string_view s) {
    std::string out;
    bool gap = false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f) {
            // A gap counts only once something was kept, which drops leading blanks. Trailing ones
            // vanish because the blank is written just ahead of the next kept byte.
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += char(c);
    }
    return out;
}

std::vector<std::string> Fields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    auto sp = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < s.size()) {
        while (i < s.size() && sp(s[i])) i++;
        size_t b = i;
        while (i < s.size() && !sp(s[i])) i++;
        if (i > b) out.emplace_back(s.substr(b, i - b));
    }
    return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool EndsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string HexEncode(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string Base64Encode(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Three bytes form 24 bits, cut into four six-bit digits: "foo" is 0x666F6F, whose top
        // digit is 25, 'Z'. The unsigned casts keep high bytes from spreading sign bits.
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool Base64Decode(std::string_view in, std::string& out) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // After a failure out may still hold the groups decoded so far.
    out.clear();
    if (in.size() % 4) return false;
    for (size_t i = 0; i < in.size(); i += 4) {
        int a = val(in[i]), b = val(in[i + 1]);
        if (a < 0 || b < 0) return false;
        bool last = i + 4 == in.size();
        // -2 marks padding and is given out only in the last group; elsewhere '=' falls to val and
        // becomes -1, so "Zg==Zg==" fails.
        int c = in[i + 2] == '=' && last ? -2 : val(in[i + 2]);
        int d = in[i + 3] == '=' && last ? -2 : val(in[i + 3]);
        if (c == -1 || d == -1 || (c == -2 && d != -2)) return false;
        uint32_t v = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
        out += char(v >> 16);
        // Padding contributed zero bits above, and its bytes are dropped here: "Zm8=" has one pad
        // and yields two bytes.
        if (c >= 0) out += char((v >> 8) & 255);
        if (d >= 0) out += char(v & 255);
    }
    return true;
}

std::string Clip(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    // s[n] is readable because s is longer than max. With "aéz" and max 2, s[2] is a continuation
    // byte, so n drops to 1. The dots come on top, up to max + 3 bytes.
    size_t n = max;
    // Back to the start of a UTF-8 sequence, so no character is split.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
    return std::string(s.substr(0, n)) + "...";
}
