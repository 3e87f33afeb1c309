// What the local API needs of the central controller. The controller
// implements it; tests hand in their own.
#pragma once

#include <string>

#include "base/Context.h"
#include "base/Error.h"

namespace HTTP_API {

class Backend {
public:
    virtual ~Backend() = default;
    // Queues a maintenance action as a command result for the server.
    virtual Error RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) = 0;
};

}  // namespace HTTP_API
