/*
 * Takes addresses apart by hand, once to accept or refuse them and once to make them fit for
 * display. Both functions find the host part through authority(). Shown does not rely on Valid, so
 * it can also display an address that was refused.
 */
#include "agent/pkg/UploadURL/UploadURL.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace UploadURL {
namespace {

// Where the authority ("user@host:port") of "scheme://..." begins and ends;
// npos when the text has no "://".
std::pair<size_t, size_t> authority(std::string_view url) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos) return {colon, colon};
    size_t begin = colon + 3;
    return {begin, std::min(url.find_first_of("/?#", begin), url.size())};
}

}  // namespace

std::string Shown(std::string_view url) {
    // Cut first, so an '@' or "://" inside the query is never taken for the host part.
    const size_t cut = std::min(url.find_first_of("?#"), url.size());
    auto [begin, end] = authority(url.substr(0, cut));
    std::string out;
    size_t from = 0;
    if (begin != std::string_view::npos) {
        // The last '@' counts, as a password may hold one itself.
        auto at = url.substr(begin, end - begin).rfind('@');
        if (at != std::string_view::npos) {
            out.append(url.substr(0, begin));
            from = begin + at + 1;
        }
    }
    out.append(url.substr(from, cut - from));
    if (cut < url.size()) out += "?…";
    return out;
}

bool Valid(std::string_view url) {
    if (url.size() > 8192) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    auto [begin, end] = authority(url);
    if (begin == std::string_view::npos) return false;
    std::string scheme(url.substr(0, begin - 3));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view host = url.substr(begin, end - begin);
    // Credentials in the address would end up in logs and error texts.
    if (host.find('@') != std::string_view::npos) return false;
    // Brackets go before the port check, because an IPv6 host has colons of its own: "[::1]:443"
    // leaves "::1".
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(1, close - 1);
    } else if (auto port = host.find(':'); port != std::string_view::npos) {
        host = host.substr(0, port);
    }
    return !host.empty();
}

}  // namespace UploadURL
