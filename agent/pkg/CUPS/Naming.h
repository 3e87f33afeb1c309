// Queue names: a receipt printer keeps the same queue however often it is
// unplugged, moved to another socket or re-detected. Pure functions, no
// commands, no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/DataStructures/Printing.h"

namespace CUPS {

// Longest queue name the agent makes before a "-N" suffix is added.
inline constexpr size_t kMaxQueueNameBytes = 100;

// The text in queue-name alphabet: lower-case ASCII letters, digits, "-" and
// "_", runs of "_" merged and "_" removed from both ends.
std::string Sanitise(std::string_view text);

// "usb_<vendor>_<product>" sanitised, or "" when either id is empty.
std::string IdentityName(std::string_view vendorId, std::string_view productId);

// The sysfs device name of a path or interface name:
// /sys/bus/usb/devices/1-1.2:1.0 gives 1-1.2.
std::string NormaliseDeviceName(std::string_view device);

struct QueueNameResult {
    std::string name;
    bool portBound = false;
};

// The stable queue name of a printer: by serial, else by its ids, else by the
// socket it is plugged into (port-bound).
QueueNameResult QueueName(std::string_view model, std::string_view serial,
                          std::string_view vendorId, std::string_view productId,
                          std::string_view device);

std::string truncateQueueName(std::string_view name);

// The first free name derived from base ("base", then "base-2" to "base-99"),
// or "" when all are taken.
std::string AllocateQueueName(std::string_view base,
                              const std::function<bool(const std::string&)>& taken);

// A port-bound queue carries the USB socket in its name.
bool portBound(std::string_view name, std::string_view deviceURI);

// Whether the vendor and product ids are those of a certified model.
bool Certified(std::string_view vendorId, std::string_view productId);

// Name prefixes of the earlier port-bound naming of serial-less printers.
std::vector<std::string> LegacyPortQueuePrefixes(std::string_view model, std::string_view vendorId,
                                                 std::string_view productId);

// The queues of the earlier port-bound naming for this device, the one on
// its present socket first.
std::vector<std::string> LegacyPortQueues(const std::vector<DataStructures::Printer>& queues,
                                          std::string_view model, std::string_view vendorId,
                                          std::string_view productId, std::string_view device);

// Whether the spooler accepts the text as a queue name, and it cannot be
// taken for an option by the tools that get it as an operand.
bool ValidQueueName(std::string_view name);

}  // namespace CUPS
