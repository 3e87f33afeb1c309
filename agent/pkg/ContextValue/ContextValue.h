// Keys of the values a request carries in its context.
#pragma once

#include <cstdint>
#include <string>

#include "base/Context.h"

namespace ContextValue {

namespace detail {
inline const char requestIdTag = 0;
inline const char sessionTag = 0;
}  // namespace detail

// The request id, stored as a std::string.
inline const void* const RequestIdCtxKey = &detail::requestIdTag;
// The Session of a request that carried a valid session token.
inline const void* const SessionCtxKey = &detail::sessionTag;

struct Session {
    std::string Id;  // the token's identifier
    int64_t IssuedAt = 0;
    int64_t ExpiresAt = 0;
    std::string RemoteIP;  // the client address the token was issued for
};

// The request id of ctx, or "" when it holds none or holds something other
// than a text under the key.
std::string GetRequestId(const Context& ctx);

}  // namespace ContextValue
