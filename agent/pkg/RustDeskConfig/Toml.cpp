// Line edits of the client's TOML files. No TOML library on purpose: the
// client's own lines, comments and formatting must survive an edit unchanged.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "agent/pkg/RustDeskConfig/RustDeskConfig.h"
#include "base/Format.h"

namespace RustDeskConfig {

namespace {

// Takes a trimmed line; an array-of-tables header, "[[", counts as well.
bool isHeader(std::string_view trimmed) { return StartsWith(trimmed, "["); }

bool isSocksHeader(std::string_view trimmed) {
    // The closing bracket or the dot is part of the comparison, so "[socks.auth]" belongs to socks
    // and "[socksy]" does not.
    return trimmed == "[socks]" || StartsWith(trimmed, "[socks.");
}

// The trimmed text before the first "=", or nullopt for a line without one.
std::optional<std::string> keyOf(std::string_view line) {
    // Comments need no special case: "# password = 1" gives the key "# password", which equals no
    // real key.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return TrimSpace(line.substr(0, eq));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which readQuoted checks first. U+00E9
// takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

// One double-quoted string with backslash escapes and nothing after it.
std::optional<std::string> readQuoted(std::string_view v) {
    std::string out;
    // Starts behind the opening quote, which unquote has checked.
    size_t i = 1;
    while (i < v.size()) {
        const char c = v[i];
        // The first unescaped quote must be the last character. A trailing comment or a second
        // string makes the whole value unreadable as one string.
        if (c == '"') return i + 1 == v.size() ? std::optional(out) : std::nullopt;
        if (c == '\n') return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        // A backslash as the last character has nothing to escape.
        if (++i >= v.size()) return std::nullopt;
        const char e = v[i++];
        switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'x':
            case 'u':
            case 'U': {
                const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                // Checked before the loop, which reads n digits without looking at the end again.
                if (i + n > v.size()) return std::nullopt;
                uint32_t cp = 0;
                for (size_t k = 0; k < n; ++k) {
                    int h = hexValue(v[i + k]);
                    if (h < 0) return std::nullopt;
                    // Eight digits fill the 32 bits exactly, so no digit is shifted out.
                    cp = cp << 4 | uint32_t(h);
                }
                i += n;
                if (e == 'x') {
                    out += char(cp);
                } else {
                    if (cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return std::nullopt;
                    appendUTF8(out, cp);
                }
                break;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                // Octal escapes have exactly three digits, the first of which is e already. \101
                // gives (1 * 8 + 0) * 8 + 1 = 65, the letter A.
                if (i + 2 > v.size()) return std::nullopt;
                uint32_t b = uint32_t(e - '0');
                for (size_t k = 0; k < 2; ++k) {
                    const char d = v[i + k];
                    if (d < '0' || d > '7') return std::nullopt;
                    b = b * 8 + uint32_t(d - '0');
                }
                // Three octal digits reach 511, but one byte ends at \377.
                if (b > 255) return std::nullopt;
                i += 2;
                out += char(b);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// A TOML basic string: only the escapes TOML knows, so the client can read
// the file back (Go-style \x or \a escapes would make it invalid).
std::string tomlQuote(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // The cast matters where char is signed: the bytes of a UTF-8 character would be
                // negative, fall below 0x20 and be escaped one by one.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string unquote(std::string_view value) {
    // A single quote character would otherwise match as both front and back.
    if (value.size() < 2) return std::string(value);
    if (value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.front() == '"') {
        // When the string cannot be read, the raw text is returned, quotes included, so the caller
        // gets no error but an odd value.
        if (auto s = readQuoted(value)) return *s;
    }
    return std::string(value);
}

TopLevel topLevelFields(std::string_view content) {
    TopLevel fields;
    for (const auto& raw : Split(content, "\n")) {
        const std::string line = TrimSpace(raw);
        // Stops at the first header: in TOML, keys after it belong to a table.
        if (isHeader(line)) break;
        const size_t eq = line.find('=');
        // The first "=" separates key and value, so a value may contain more of them, as padded
        // Base64 does.
        if (eq == std::string::npos) continue;
        fields[TrimSpace(line.substr(0, eq))] = unquote(TrimSpace(line.substr(eq + 1)));
    }
    return fields;
}

// Works in two passes: lines that exist are replaced where they stand, then keys not met are put
// in front. The front is the one place where a new line is sure to be outside any table.
std::string setTopLevelFields(std::string_view content, const TopLevel& fields) {
    std::vector<std::string> lines = Split(content, "\n");
    std::map<std::string, bool> written;
    for (auto& line : lines) {
        // Ends the replacing only; the remaining lines are still in the list and are joined below
        // unchanged.
        if (isHeader(TrimSpace(line))) break;
        auto key = keyOf(line);
        if (!key) continue;
        auto it = fields.find(*key);
        if (it == fields.end()) continue;
        line = *key + " = " + tomlQuote(it->second);
        written[*key] = true;
    }
    std::string out;
    // Only these two keys can be added. Any other key in fields is replaced where it exists and
    // otherwise left out.
    for (const char* key : {"password", "salt"}) {
        auto it = fields.find(key);
        if (it != fields.end() && !written[key])
            out += it->first + " = " + tomlQuote(it->second) + "\n";
    }
    // Joining undoes the split exactly. A final line feed survives as the empty last piece, and a
    // file without one does not gain one.
    const std::string rest = fmt::format("{}", fmt::join(lines, "\n"));
    if (!TrimSpace(rest).empty()) out += rest;
    return out;
}

// The dot keeps longer names apart: "socks.proxy = 1" matches, "socksify = 1" does not.
bool isSocksKey(std::string_view line) {
    auto key = keyOf(line);
    return key && (*key == "socks" || StartsWith(*key, "socks."));
}

// A socks table counts anywhere in the file, a socks key only before the first header.
// withoutSocks applies the same rules; if the two drifted apart, RemoveProxy could answer true
// with settings left in the file.
bool hasSocks(std::string_view content) {
    bool topLevel = true;
    for (const auto& raw : Split(content, "\n")) {
        const std::string line = TrimSpace(raw);
        if (isSocksHeader(line)) return true;
        if (isHeader(line)) topLevel = false;
        if (topLevel && isSocksKey(line)) return true;
    }
    return false;
}

std::string withoutSocks(std::string_view content) {
    std::vector<std::string> kept;
    bool topLevel = true, inSocks = false;
    for (auto& raw : Split(content, "\n")) {
        const std::string line = TrimSpace(raw);
        if (isHeader(line)) {
            topLevel = false;
            // Decided anew at each header, so the dropping ends at the next foreign table and goes
            // on through "[socks]" followed by "[socks.auth]".
            inSocks = isSocksHeader(line);
        }
        // The header line itself is dropped too, as inSocks is already set when it gets here.
        if (inSocks || (topLevel && isSocksKey(line))) continue;
        // The untrimmed line is kept, so indents and trailing blanks survive.
        kept.push_back(std::move(raw));
    }
    return fmt::format("{}", fmt::join(kept, "\n"));
}

}  // namespace RustDeskConfig
