/*
 * Draws a fixed-length random secret from the kernel and lends it to SessionToken for signing and
 * checking, so that tokens made here verify only against the same secret.
 */
#include "agent/Logic/Access/SessionKey.h"

#include <sys/random.h>

#include <cerrno>

#include "agent/pkg/SessionToken/SessionToken.h"

namespace Logic {

Result<SessionKey> SessionKey::Generate() {
    std::string secret(kBytes, '\0');
    size_t got = 0;
    while (got < secret.size()) {
        // A call may return fewer bytes than asked, so each round requests only the rest; an
        // interrupted call leaves got unchanged and is repeated.
        ssize_t n = ::getrandom(secret.data() + got, secret.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::FromErrno(errno, "getrandom"));
        }
        got += static_cast<size_t>(n);
    }
    return SessionKey(std::move(secret));
}

Result<std::string> SessionKey::Sign(const DataStructures::SessionClaims& claims) const {
    return SessionToken::Sign(claims, secret_);
}

Result<DataStructures::SessionClaims> SessionKey::Verify(std::string_view token, Time now,
                                                         std::string_view clientAddr) const {
    return SessionToken::Verify(token, secret_, now, clientAddr);
}

}  // namespace Logic
