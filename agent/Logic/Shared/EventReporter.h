// The one way by which an area sends a single event to the management
// server. The server link implements it; an area that reports events takes
// it at construction.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

class EventReporter {
  public:
    virtual ~EventReporter() = default;

    // Sends the event name with its payload (none when null) at once, under
    // ctx's deadline (the server client's call limit when ctx has none).
    // Nothing is queued or retried: a failure is answered to the caller,
    // which decides whether to log it.
    virtual Error reportEvent(const Context& ctx, std::string_view name,
                              const google::protobuf::Message* payload) = 0;
};

}  // namespace Logic
