/*
 * Parses and writes device URIs. Parse lets uriparser split the text, copies the pieces out, and
 * then checks scheme, ids and query in that order; failures are wrapped in ErrNotDeviceURI. Write
 * does the reverse from plain text fields, and URI::String feeds it from a parsed URI. Keys and
 * escaping rules are shared by both directions, so a change on one side needs its counterpart on
 * the other.
 */
#include "kestova-usb/pkg/DeviceURI/DeviceURI.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/Format.h"

namespace DeviceURI {

namespace {

constexpr std::string_view kSerialKey = "serial";
constexpr std::string_view kPortKey = "port";
constexpr std::string_view kInterfaceKey = "iface";
constexpr std::string_view kAlternateKey = "alt";
constexpr std::string_view kEndpointKey = "ep";

// Null pointers mark a component the URI does not have. The text is copied, so it stays valid
// after the parsed structure is freed.
std::string rangeText(const UriTextRangeA& r) {
    if (r.first == nullptr || r.afterLast == nullptr) return "";
    return std::string(r.first, size_t(r.afterLast - r.first));
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHexDigit accepts; anything else gives a meaningless number.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Percent-decoding; `plusIsBlank` for form data.
Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '%') {
            // Both digits have to be present, so "%4" at the end of the text is an error, not a
            // literal.
            if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
                return std::unexpected(
                    Error::New(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3)))));
            }
            // For "%2F" this is 2 << 4 | 15 = 47, the character "/".
            out += char(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Form data: pairs joined by "&", the first value of each key kept.
Result<std::map<std::string, std::string, std::less<>>> parseQuery(std::string_view query) {
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& piece : Split(query, "&")) {
        if (piece.empty()) continue;
        // Tested before decoding: a raw ";" is refused, while "%3B" passes as part of a value.
        if (piece.find(';') != std::string::npos) {
            return std::unexpected(Error::New("invalid semicolon separator in query"));
        }
        // A piece without "=" is a key with an empty value. Further "=" signs belong to the value.
        size_t eq = piece.find('=');
        auto key = unescape(std::string_view(piece).substr(0, eq), true);
        if (!key) return std::unexpected(key.error());
        auto value = unescape(
            eq == std::string::npos ? std::string_view() : std::string_view(piece).substr(eq + 1),
            true);
        if (!value) return std::unexpected(value.error());
        // A NUL would cut the value short wherever it is used as a C string.
        if (key->find('\0') != std::string::npos || value->find('\0') != std::string::npos) {
            return std::unexpected(Error::New("NUL byte in query"));
        }
        // try_emplace leaves an existing entry alone: "port=1-1&port=2-1" yields 1-1.
        values.try_emplace(std::move(*key), std::move(*value));
    }
    return values;
}

// Accepts lower case only, so callers convert the text first.
bool isFourHex(const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A decimal number without sign, 0 to 255, leading zeros allowed.
std::optional<uint8_t> parseSetting(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
        // Tested after each digit, so a long run of digits cannot overflow. "007" gives 7 and
        // "256" gives nothing.
        if (v > 255) return std::nullopt;
    }
    return uint8_t(v);
}

// Keeps ErrNotDeviceURI as the wrapped error and adds the detail to it.
Error notDeviceURI(std::string_view detail) { return Wrap(ErrNotDeviceURI, detail); }

// Form encoding of one value.
std::string escapeQueryValue(std::string_view value, Blank blank) {
    std::string out;
    // Unsigned, so that a byte above 0x7F is formatted as two hex digits, for example 0xC3 as
    // "%C3", and not as a negative number.
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else if (c == ' ' && blank == Blank::Plus) {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

// Reads a hex byte with or without "0x", in either case: "0x81" and "81" both give 129. A bare
// "0x" and values above 0xff, such as "100", give nothing.
std::optional<uint8_t> ParseEndpoint(std::string_view written) {
    std::string s = ToLower(written);
    if (s.size() > 1 && StartsWith(s, "0x")) s.erase(0, 2);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (!isHexDigit(c)) return std::nullopt;
        v = v * 16 + unsigned(hexValue(c));
        if (v > 0xff) return std::nullopt;
    }
    return uint8_t(v);
}

// Looks only at the start of the text, ignoring case and surrounding blanks. A true result does
// not mean that Parse will accept the rest.
bool HasScheme(std::string_view text) {
    std::string t = TrimSpace(text);
    return t.size() >= kScheme.size() + 3 && ToLower(t.substr(0, kScheme.size())) == kScheme &&
           std::string_view(t).substr(kScheme.size(), 3) == "://";
}

Result<URI> Parse(std::string_view input) {
    // The parsed ranges point into this string, so it has to stay unchanged until they are copied
    // out.
    const std::string text = TrimSpace(input);
    UriUriA parsed{};
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&parsed, text.data(), text.data() + text.size(), &errorPos) !=
        URI_SUCCESS) {
        size_t pos = errorPos ? size_t(errorPos - text.data()) : 0;
        uriFreeUriMembersA(&parsed);
        return std::unexpected(
            notDeviceURI(fmt::format("parse {}: invalid syntax at offset {}", Quote(text), pos)));
    }
    std::string scheme = ToLower(rangeText(parsed.scheme));
    std::string host = rangeText(parsed.hostText);
    // A port (even an empty one) belongs to the host part, so it fails the id check.
    if (parsed.portText.first != nullptr) host += ":" + rangeText(parsed.portText);
    // User info is joined to the host for the same reason as the port: the id check then refuses
    // it.
    if (parsed.userInfo.first != nullptr) host = rangeText(parsed.userInfo) + "@" + host;
    std::string rawPath;
    // uriparser delivers the path as a list of segments; joining them restores the text that is
    // checked as the product id.
    for (auto* seg = parsed.pathHead; seg != nullptr; seg = seg->next) {
        rawPath += "/" + rangeText(seg->text);
    }
    if (parsed.hostText.first == nullptr && !parsed.absolutePath && !rawPath.empty()) {
        rawPath.erase(0, 1);  // a relative path has no leading separator
    }
    std::string query = rangeText(parsed.query);
    uriFreeUriMembersA(&parsed);

    if (scheme != kScheme) {
        return std::unexpected(notDeviceURI(fmt::format("scheme is {}", Quote(scheme))));
    }
    URI u;
    u.VendorId = ToLower(host);
    auto path = unescape(rawPath, false);
    if (!path) return std::unexpected(notDeviceURI(path.error().Text()));
    std::string product = *path;
    // Removes one separator only, so "/811e/" becomes "811e/" and fails the id check.
    if (StartsWith(product, "/")) product.erase(0, 1);
    u.ProductId = ToLower(product);
    if (!isFourHex(u.VendorId)) {
        return std::unexpected(
            notDeviceURI(fmt::format("vendor id {} is not four hex digits", Quote(u.VendorId))));
    }
    if (!isFourHex(u.ProductId)) {
        return std::unexpected(
            notDeviceURI(fmt::format("product id {} is not four hex digits", Quote(u.ProductId))));
    }
    auto values = parseQuery(query);
    if (!values) return std::unexpected(notDeviceURI(values.error().Text()));
    // A missing key and an empty value look the same to the code below: "iface=" leaves the
    // interface unset.
    auto get = [&](std::string_view key) {
        auto it = values->find(key);
        return it == values->end() ? std::string() : it->second;
    };
    u.Serial = get(kSerialKey);
    u.Port = get(kPortKey);
    struct Setting {
        std::string_view key;
        const char* word;
        uint8_t* field;
        bool* flag;
    };
    // The flag records that a value was written, so "alt=0" is distinct from no "alt" at all.
    for (const Setting& s :
         {Setting{kInterfaceKey, "interface", &u.Interface, &u.HasInterface},
          Setting{kAlternateKey, "alternate setting", &u.AlternateSetting, &u.HasAlternate}}) {
        std::string v = get(s.key);
        if (v.empty()) continue;
        auto n = parseSetting(v);
        if (!n) {
            return std::unexpected(
                notDeviceURI(fmt::format("{} {} is not a number in 0-255", s.word, Quote(v))));
        }
        *s.field = *n;
        *s.flag = true;
    }
    // The endpoint has no such flag; 0 stands for "not given", and String leaves it out.
    if (std::string ep = get(kEndpointKey); !ep.empty()) {
        auto n = ParseEndpoint(ep);
        if (!n) {
            return std::unexpected(
                notDeviceURI(fmt::format("endpoint {} is not a hex byte", Quote(ep))));
        }
        u.Endpoint = *n;
    }
    return u;
}

std::string Write(std::string_view vendorId, std::string_view productId, const Query& query,
                  Blank blank) {
    std::string out = fmt::format("{}://{}/{}", kScheme, vendorId, productId);
    char separator = '?';
    for (const auto& [key, value] :
         {std::pair{kSerialKey, &query.Serial}, std::pair{kPortKey, &query.Port},
          std::pair{kInterfaceKey, &query.Interface},
          std::pair{kAlternateKey, &query.AlternateSetting},
          std::pair{kEndpointKey, &query.Endpoint}}) {
        if (value->empty()) continue;
        out += separator;
        out += key;
        out += '=';
        out += escapeQueryValue(*value, blank);
        // The first key written gets "?", whichever it is, and later ones get "&".
        separator = '&';
    }
    return out;
}

// Gives a normalized form, not the text that was parsed: ids are in lower case, unknown keys are
// gone, and endpoint 1 is written as "0x01".
std::string URI::String() const {
    Query q;
    q.Serial = Serial;
    q.Port = Port;
    if (HasInterface) q.Interface = fmt::format("{}", Interface);
    if (HasAlternate) q.AlternateSetting = fmt::format("{}", AlternateSetting);
    if (Endpoint != 0) q.Endpoint = fmt::format("0x{:02x}", Endpoint);
    return Write(VendorId, ProductId, q, Blank::Percent);
}

}  // namespace DeviceURI
