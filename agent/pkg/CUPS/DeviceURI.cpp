#include "agent/pkg/CUPS/DeviceURI.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "agent/pkg/CUPS/Naming.h"
#include "base/Format.h"
#include "kestova-usb/DeviceURIFormat.h"

namespace CUPS {
namespace {

std::string rangeText(const UriTextRangeA& r) {
    if (!r.first || !r.afterLast) return "";
    return std::string(r.first, r.afterLast);
}

std::string unescape(std::string s) {
    if (s.empty()) return s;
    const char* end = uriUnescapeInPlaceExA(s.data(), URI_FALSE, URI_BR_DONT_TOUCH);
    s.resize(size_t(end - s.data()));
    return s;
}

struct ParsedURI {
    std::string host;
    std::string path;  // percent-decoded, with its leading "/"
    // Form-decoded pairs in order; "+" and "%20" both read as a blank.
    std::vector<std::pair<std::string, std::string>> query;

    // The first value of key, or "" when absent.
    std::optional<std::string> first(std::string_view key) const {
        for (const auto& [k, v] : query)
            if (k == key) return v;
        return std::nullopt;
    }
};

// A "kestova-usb://" URI broken up, or nothing when it does not parse.
std::optional<ParsedURI> parseKestovaUSB(std::string_view text) {
    if (!text.starts_with(DeviceURIFormat::kPrefix)) return std::nullopt;
    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) !=
        URI_SUCCESS)
        return std::nullopt;
    ParsedURI out;
    out.host = rangeText(uri.hostText);
    std::string path;
    for (const UriPathSegmentA* seg = uri.pathHead; seg; seg = seg->next)
        path += "/" + rangeText(seg->text);
    out.path = unescape(std::move(path));
    if (uri.query.first && uri.query.afterLast != uri.query.first) {
        UriQueryListA* list = nullptr;
        int count = 0;
        if (uriDissectQueryMallocExA(&list, &count, uri.query.first, uri.query.afterLast, URI_TRUE,
                                     URI_BR_DONT_TOUCH) == URI_SUCCESS) {
            for (const UriQueryListA* q = list; q; q = q->next)
                out.query.emplace_back(q->key ? q->key : "", q->value ? q->value : "");
        }
        uriFreeQueryListA(list);
    }
    uriFreeUriMembersA(&uri);
    return out;
}

std::string escapeQueryComponent(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
        if (keep) {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string TransportForURI(std::string_view uri) {
    if (uri.starts_with(DeviceURIFormat::kPrefix)) return "kestova-usb";
    if (uri.starts_with("usb://")) return "cups-usb";
    if (uri.starts_with("serial:")) return "serial";
    return "";
}

std::string SerialURI(std::string_view tty, int baud) {
    return "serial:" + std::string(tty) + "?baud=" + std::to_string(baud);
}

std::string KestovaUSBURI(std::string_view vendorId, std::string_view productId,
                          std::string_view serial, std::string_view port,
                          std::string_view interface, std::string_view alternateSetting,
                          std::string_view endpoint) {
    std::string uri =
        std::string(DeviceURIFormat::kPrefix) + ToLower(vendorId) + "/" + ToLower(productId);
    std::vector<std::pair<std::string_view, std::string>> params;
    if (!serial.empty()) params.emplace_back(DeviceURIFormat::kSerialKey, std::string(serial));
    if (serial.empty()) {
        std::string p = NormaliseDeviceName(port);
        if (!p.empty()) params.emplace_back(DeviceURIFormat::kPortKey, p);
    }
    if (!interface.empty())
        params.emplace_back(DeviceURIFormat::kInterfaceKey, std::string(interface));
    if (!alternateSetting.empty())
        params.emplace_back(DeviceURIFormat::kAlternateKey, std::string(alternateSetting));
    if (!endpoint.empty())
        params.emplace_back(DeviceURIFormat::kEndpointKey, std::string(endpoint));
    for (size_t i = 0; i < params.size(); i++) {
        uri += i == 0 ? "?" : "&";
        uri += std::string(params[i].first) + "=" + escapeQueryComponent(params[i].second);
    }
    return uri;
}

bool KestovaUSBURIIdentifies(std::string_view uri, std::string_view vendorId,
                             std::string_view productId, std::string_view serial) {
    auto parsed = parseKestovaUSB(uri);
    if (!parsed) return false;
    std::string_view product = parsed->path;
    if (product.starts_with("/")) product.remove_prefix(1);
    if (ToLower(parsed->host) != ToLower(vendorId) || ToLower(product) != ToLower(productId))
        return false;
    std::string have = parsed->first(DeviceURIFormat::kSerialKey).value_or("");
    // Exact, never a prefix: a printer whose serial begins with another's
    // must not take over its queue.
    return have == serial;
}

std::string KestovaUSBPortHint(std::string_view uri) {
    auto parsed = parseKestovaUSB(uri);
    if (!parsed) return "";
    return parsed->first(DeviceURIFormat::kPortKey).value_or("");
}

QueueMatch KestovaUSBQueueFor(const std::vector<DataStructures::Printer>& queues,
                              std::string_view vendorId, std::string_view productId,
                              std::string_view serial, std::string_view device,
                              const std::vector<std::string>& siblingPorts) {
    if (!serial.empty()) {
        for (const auto& q : queues)
            if (KestovaUSBURIIdentifies(q.DeviceURI, vendorId, productId, serial))
                return {q.Name, true};
        return {};
    }
    std::vector<const DataStructures::Printer*> candidates;
    for (const auto& q : queues)
        if (KestovaUSBURIIdentifies(q.DeviceURI, vendorId, productId, "")) candidates.push_back(&q);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto* a, const auto* b) { return a->Name < b->Name; });
    std::string port = NormaliseDeviceName(device);
    for (const auto* q : candidates)
        if (KestovaUSBPortHint(q->DeviceURI) == port) return {q->Name, true};
    for (const auto* q : candidates) {
        std::string hint = KestovaUSBPortHint(q->DeviceURI);
        // A queue whose hinted socket holds another printer of the same
        // model belongs to that printer.
        bool held = std::find(siblingPorts.begin(), siblingPorts.end(), hint) != siblingPorts.end();
        if (hint.empty() || !held) return {q->Name, true};
    }
    return {};
}

std::optional<std::string> URISerial(std::string_view text) {
    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) !=
        URI_SUCCESS)
        return std::nullopt;
    std::optional<std::string> serial;
    if (uri.query.first && uri.query.afterLast != uri.query.first) {
        UriQueryListA* list = nullptr;
        int count = 0;
        // The spooler's own URIs escape a blank as %20 and keep "+" literal.
        if (uriDissectQueryMallocExA(&list, &count, uri.query.first, uri.query.afterLast, URI_FALSE,
                                     URI_BR_DONT_TOUCH) == URI_SUCCESS) {
            for (const UriQueryListA* q = list; q && !serial; q = q->next)
                if (q->key && std::string_view(q->key) == DeviceURIFormat::kSerialKey)
                    serial = q->value ? q->value : "";
        }
        uriFreeQueryListA(list);
    }
    uriFreeUriMembersA(&uri);
    return serial;
}

}  // namespace CUPS
