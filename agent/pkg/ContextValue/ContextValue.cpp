/*
 * Looks the request id up in a context, a missing one becoming "".
 */
#include "agent/pkg/ContextValue/ContextValue.h"

namespace ContextValue {

std::string GetRequestId(const Context& ctx) {
    const std::string* id = ctx.Get<std::string>(RequestIdCtxKey);
    return id ? *id : std::string();
}

}  // namespace ContextValue
