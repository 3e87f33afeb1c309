#include "agent/pkg/SDNotify/SDNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace SDNotify {

Error Ready(const std::string& socketPath) { return notify(socketPath, "READY=1"); }

Error Stopping(const std::string& socketPath) { return notify(socketPath, "STOPPING=1"); }

Error notify(const std::string& socketPath, const std::string& msg) {
    if (socketPath.empty()) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name may use the whole of sun_path; a path needs its NUL.
    bool abstract = socketPath[0] == '@';
    if (socketPath.size() > sizeof(addr.sun_path) - (abstract ? 0 : 1))
        return Errorf("dial unixgram {}: {}", socketPath, Error::FromErrno(ENAMETOOLONG));
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    if (abstract) addr.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() +
                                           (abstract ? 0 : 1));

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errorf("socket: {}", Error::FromErrno(errno));
    Error err;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        err = Errorf("dial unixgram {}: {}", socketPath, Error::FromErrno(errno));
    } else {
        ssize_t n;
        do {
            // Never waits: a service manager that does not read its socket
            // must not hold the start or the stop.
            n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            err = Errorf("write unixgram {}: {}", socketPath, Error::FromErrno(errno));
        else if (static_cast<size_t>(n) != msg.size())
            err = Errorf("write unixgram {}: short write", socketPath);
    }
    ::close(fd);
    return err;
}

}  // namespace SDNotify
