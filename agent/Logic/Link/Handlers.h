// The command handlers: each turns a decoded payload into a call of the
// operation that does the work and that operation's outcome into the
// command's result message. They keep no state. The command table
// (Handlers.cpp) names each command type once, with its handler.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/Logic/Shared/PrinterOperations.h"
#include "base/Context.h"
#include "base/Partial.h"
#include "proto/command.pb.h"
#include "proto/device.pb.h"

namespace Logic {

struct Areas;

// A handler's answer: the result message (or none) and the error beside it;
// both can be set ("nothing to apply" carries its empty result).
using HandlerOutcome = Partial<std::unique_ptr<google::protobuf::Message>>;
using CommandHandler =
    std::function<HandlerOutcome(const Context& ctx, const google::protobuf::Message& payload)>;
using HandlerTable = std::map<device::CommandType, CommandHandler>;

// The command table's handlers, bound to areas and store.
HandlerTable CommandHandlers(const Areas& areas, StateStore::FileStore& store);

// The printer list as protocol messages, in the list's order.
Result<std::vector<device::Printer>> printerList(PrinterOperations& printing, const Context& ctx);

device::PrinterListUSBResult usbCandidatesResult(
    const std::vector<DataStructures::UnknownUSBDevice>& devices);

}  // namespace Logic
