/*
 * Turns address text into listening sockets, for TCP and for Unix domain paths. A TCP address is
 * split and range-checked first, then resolved, and the resulting addresses are tried in turn
 * until one binds and listens. On success the caller owns the returned descriptor and must close
 * it; on failure the descriptors opened on the way are closed and an error naming the address
 * comes back.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "agent/pkg/HTTPServer/HTTPServer.h"

namespace HTTPServer {

std::optional<ListenAddress> ParseListenAddress(std::string_view addr) {
    // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443"; the
    // brackets are then stripped.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = addr.substr(0, colon), digits = addr.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // A plus sign may lead, as in any decimal setting.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars takes no sign or blank for an unsigned value, so "-0" and " 80" fail. The end
    // check refuses "80 ", ec catches numbers too big for unsigned, and the last test stops 65536.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
        return std::nullopt;
    return ListenAddress{std::string(host), static_cast<int>(port)};
}

Result<int> ListenTCP(const std::string& addr) {
    auto parsed = ParseListenAddress(addr);
    if (!parsed) {
        // The parser gives no reason. It refuses text for a missing colon or a bad port, so
        // finding a colon settles which one it was.
        bool noColon = addr.find(':') == std::string::npos;
        return std::unexpected(
            Error::New("listen tcp " + addr + (noColon ? ": missing port" : ": invalid port")));
    }
    const std::string& host = parsed->host;
    const std::string port = std::to_string(parsed->port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    // An empty host means all addresses: one IPv6 wildcard socket that also takes IPv4, once
    // V6ONLY is switched off below.
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 && host.empty()) {
        hints.ai_family = AF_INET;  // no IPv6 on this host
        rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
    }
    if (rc != 0) return std::unexpected(Error::New("listen tcp " + addr + ": " + gai_strerror(rc)));
    Error last;
    int fd = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = Error::FromErrno(errno, "listen tcp " + addr + ": socket");
            continue;
        }
        int one = 1, zero = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Headers and body go out as separate writes; without this, Nagle and
        // the peer's delayed ACK add 40 ms to every keep-alive reply.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Every address: IPv4 clients reach the IPv6 socket as mapped addresses.
        if (ai->ai_family == AF_INET6)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
        // errno must be read before close, which may overwrite it. If no address works, the error
        // of the last one tried is returned.
        last = Error::FromErrno(errno, "listen tcp " + addr + ": bind");
        ::close(fd);
        // Marks this attempt as failed; otherwise the check after the loop would return a closed
        // descriptor.
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return std::unexpected(last);
    return fd;
}

// Returns 0 when the call fails or the socket is not an IP one, so 0 is never a real port here.
int BoundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

Result<int> ListenUnix(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating NUL needs a byte; the zeroed struct
    // supplies it after the copy.
    if (path.size() >= sizeof sa.sun_path)
        return std::unexpected(Error::New("listen unix " + path + ": path too long"));
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "listen unix " + path));
    // bind creates the socket file and fails if the path already exists; nothing here removes an
    // old one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        Error e = Error::FromErrno(errno, "listen unix " + path);
        ::close(fd);
        return std::unexpected(e);
    }
    return fd;
}

}  // namespace HTTPServer
