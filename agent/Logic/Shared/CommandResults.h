// The way by which an area finishes a server command that ran on after its
// handler had returned without a result (the agent stopped while it waited).
// The server link implements it; the area takes it at construction.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

class CommandResults {
  public:
    virtual ~CommandResults() = default;

    // Records the command as seen with this outcome and queues its result
    // for the server, as the handler would have answered it. A request that
    // is seen already keeps its answer and nothing is queued.
    virtual Error FinishCommandLater(const Context& ctx, const std::string& requestId,
                                     const google::protobuf::Message* result, const Error& err) = 0;
};

}  // namespace Logic
