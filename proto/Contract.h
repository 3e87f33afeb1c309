// The command contract: for each command type the message its payload holds,
// the message its result holds, how long it stays valid and the name of the
// controller operation that serves it; for each event type its payload
// message. Both tables are fixed and read-only, so any thread may use them
// without a lock.
#pragma once

#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string_view>

#include "base/Time.h"
#include "proto/command.pb.h"
#include "proto/common.pb.h"
#include "proto/device.pb.h"

namespace KestovaPoSProto {

// Returns a new, empty message owned by the caller.
using MessageFactory = std::unique_ptr<google::protobuf::Message> (*)();

struct CommandContract {
    device::CommandType Type = device::COMMAND_TYPE_UNSPECIFIED;
    MessageFactory NewPayload = nullptr;
    MessageFactory NewResult = nullptr;
    // Zero for the decommissioning.
    Duration Expiry;
    std::string_view HandlerName;
};

// Exactly the command types that have a contract (not 0, not 14).
const std::map<device::CommandType, CommandContract>& CommandContracts();

// The contract of a command type; nullptr when it has none, which includes
// any number outside the enumeration.
const CommandContract* FindCommandContract(device::CommandType type);

// The payload factory of every event type but 0.
const std::map<device::EventType, MessageFactory>& EventPayloadTypes();

// nullptr when the event type has no payload type.
MessageFactory FindEventPayloadType(device::EventType type);

}  // namespace KestovaPoSProto
