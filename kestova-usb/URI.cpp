#include "kestova-usb/URI.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/Format.h"

namespace KestovaUSB {

namespace {

std::string rangeText(const UriTextRangeA& r) {
    if (r.first == nullptr || r.afterLast == nullptr) return "";
    return std::string(r.first, size_t(r.afterLast - r.first));
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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
            if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
                return std::unexpected(
                    Error::New(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3)))));
            }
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
Result<std::map<std::string, std::string>> parseQuery(std::string_view query) {
    std::map<std::string, std::string> values;
    for (const auto& piece : Split(query, "&")) {
        if (piece.empty()) continue;
        if (piece.find(';') != std::string::npos) {
            return std::unexpected(Error::New("invalid semicolon separator in query"));
        }
        size_t eq = piece.find('=');
        auto key = unescape(std::string_view(piece).substr(0, eq), true);
        if (!key) return std::unexpected(key.error());
        auto value = unescape(
            eq == std::string::npos ? std::string_view() : std::string_view(piece).substr(eq + 1),
            true);
        if (!value) return std::unexpected(value.error());
        values.try_emplace(std::move(*key), std::move(*value));
    }
    return values;
}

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
        if (v > 255) return std::nullopt;
    }
    return uint8_t(v);
}

std::optional<uint8_t> parseEndpoint(std::string_view written) {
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

Error notDeviceURI(std::string_view detail) { return Wrap(ErrNotDeviceURI, detail); }

std::vector<long long> portPathNumbers(std::string_view name) {
    std::vector<long long> out;
    size_t i = 0;
    while (i <= name.size()) {
        size_t end = name.find_first_of("-.", i);
        if (end == std::string_view::npos) end = name.size();
        std::string_view field = name.substr(i, end - i);
        if (!field.empty()) {
            long long v = 0;
            bool ok = field.size() <= 18;
            for (char c : field) {
                if (c < '0' || c > '9') ok = false;
                if (ok) v = v * 10 + (c - '0');
            }
            out.push_back(ok ? v : -1);
        }
        i = end + 1;
    }
    return out;
}

}  // namespace

Result<URI> ParseURI(std::string_view input) {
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
    if (parsed.userInfo.first != nullptr) host = rangeText(parsed.userInfo) + "@" + host;
    std::string rawPath;
    for (auto* seg = parsed.pathHead; seg != nullptr; seg = seg->next) {
        rawPath += "/" + rangeText(seg->text);
    }
    if (parsed.hostText.first == nullptr && !parsed.absolutePath && !rawPath.empty()) {
        rawPath.erase(0, 1);  // a relative path has no leading separator
    }
    std::string query = rangeText(parsed.query);
    uriFreeUriMembersA(&parsed);

    if (scheme != "kestova-usb") {
        return std::unexpected(notDeviceURI(fmt::format("scheme is {}", Quote(scheme))));
    }
    URI u;
    u.VendorId = ToLower(host);
    auto path = unescape(rawPath, false);
    if (!path) return std::unexpected(notDeviceURI(path.error().Text()));
    std::string product = *path;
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
    auto get = [&](const char* key) {
        auto it = values->find(key);
        return it == values->end() ? std::string() : it->second;
    };
    u.Serial = get("serial");
    u.Port = get("port");
    struct Setting {
        const char* key;
        const char* word;
        uint8_t* field;
        bool* flag;
    };
    for (const Setting& s :
         {Setting{"iface", "interface", &u.Interface, &u.HasInterface},
          Setting{"alt", "alternate setting", &u.AlternateSetting, &u.HasAlternate}}) {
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
    if (std::string ep = get("ep"); !ep.empty()) {
        auto n = parseEndpoint(ep);
        if (!n) {
            return std::unexpected(
                notDeviceURI(fmt::format("endpoint {} is not a hex byte", Quote(ep))));
        }
        u.Endpoint = *n;
    }
    return u;
}

std::string escapeQueryValue(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string URI::String() const {
    std::vector<std::string> items;
    if (!Serial.empty()) items.push_back("serial=" + escapeQueryValue(Serial));
    if (!Port.empty()) items.push_back("port=" + escapeQueryValue(Port));
    if (HasInterface) items.push_back(fmt::format("iface={}", Interface));
    if (HasAlternate) items.push_back(fmt::format("alt={}", AlternateSetting));
    if (Endpoint != 0) items.push_back(fmt::format("ep=0x{:02x}", Endpoint));
    std::string out = "kestova-usb://" + VendorId + "/" + ProductId;
    for (size_t i = 0; i < items.size(); i++) out += (i == 0 ? "?" : "&") + items[i];
    return out;
}

bool URI::Matches(const SysFS::Device& d) const {
    if (d.VendorId != VendorId || d.ProductId != ProductId) return false;
    return Serial.empty() || d.Serial == Serial;
}

int ComparePortPaths(std::string_view a, std::string_view b) {
    auto na = portPathNumbers(a), nb = portPathNumbers(b);
    for (size_t i = 0; i < na.size() && i < nb.size(); i++) {
        if (na[i] != nb[i]) return na[i] < nb[i] ? -1 : 1;
    }
    if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

Resolution URI::Resolve(const std::vector<SysFS::Device>& devices) const {
    std::vector<const SysFS::Device*> candidates;
    for (const auto& d : devices) {
        if (Matches(d)) candidates.push_back(&d);
    }
    if (candidates.empty()) return {};
    if (!Serial.empty() || candidates.size() == 1) return {"", *candidates.front(), true};
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](auto* x, auto* y) { return ComparePortPaths(x->Name, y->Name) < 0; });
    const std::string vidpid = VendorId + ":" + ProductId;
    for (auto* d : candidates) {
        if (!Port.empty() && d->Name == Port) {
            return {fmt::format("{} devices are {}; using the hinted port {}", candidates.size(),
                                vidpid, d->Name),
                    *d, true};
        }
    }
    std::string names;
    for (auto* d : candidates) names += (names.empty() ? "" : " ") + d->Name;
    return {fmt::format("{} devices are {} ({}); the hinted port {} is not among them, using {}",
                        candidates.size(), vidpid, names, Port.empty() ? "none" : Port,
                        candidates.front()->Name),
            *candidates.front(), true};
}

USBFS::Target URI::Request(const SysFS::Device& device, const SysFS::Choice& choice) const {
    USBFS::Target t;
    t.BusNumber = device.BusNumber;
    t.DeviceNumber = device.DeviceNumber;
    t.InterfaceNumber = choice.Interface;
    t.AlternateSetting = choice.AlternateSetting;
    // A bulk-OUT endpoint found only in a non-zero alternate setting is
    // unusable until that setting is selected.
    t.SetAlternate = HasAlternate || choice.AlternateSetting != 0;
    t.Endpoint = choice.Endpoint.Address;
    return t;
}

}  // namespace KestovaUSB
