// The host part of a client address as the connection gives it ("host:port",
// "[v6]:port").
#pragma once

#include <string>
#include <string_view>

namespace HTTPServer {

// The host without its port and brackets; the whole text when no port can be
// split off (no colon, or a bare IPv6 address).
inline std::string HostPart(std::string_view addr) {
    if (!addr.empty() && addr.front() == '[') {
        size_t end = addr.find(']');
        if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':')
            return std::string(addr);
        return std::string(addr.substr(1, end - 1));
    }
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::string(addr);
    std::string_view host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::string(addr);
    return std::string(host);
}

}  // namespace HTTPServer
