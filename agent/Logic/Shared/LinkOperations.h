// What the server link offers the other areas and the local API.
#pragma once

#include <string>

#include "agent/DataStructures/DataStructures.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

// The server link: the telemetry record, reachability, the queued results.
class LinkOperations {
  public:
    virtual ~LinkOperations() = default;
    // Queues a maintenance action as a command result for the server.
    virtual Error RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) = 0;
    virtual Result<DataStructures::Telemetry> CollectTelemetry(const Context& ctx) = 0;
    // A successful exchange with the server less than 300 s ago.
    virtual bool backendReachable() = 0;
};

}  // namespace Logic
