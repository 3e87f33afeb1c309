// Device URIs as the agent writes and reads them: the "kestova-usb://" URI of
// vendor-class printers (the backend defines the format), the "serial:" URI
// of serial queues, and the transport word of a queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DataStructures/Printing.h"

namespace CUPS {

// "kestova-usb", "cups-usb", "serial" or "" from the URI's beginning.
std::string TransportForURI(std::string_view uri);

// "serial:<tty>?baud=<baud>".
std::string SerialURI(std::string_view tty, int baud);

// "kestova-usb://<vendor>/<product>" with the non-empty values as query
// parameters; the port only when there is no serial.
std::string KestovaUSBURI(std::string_view vendorId, std::string_view productId,
                          std::string_view serial, std::string_view port,
                          std::string_view interface, std::string_view alternateSetting,
                          std::string_view endpoint);

// Whether a "kestova-usb://" URI names the device: same ids (any case) and
// the same serial exactly, or no serial on either side.
bool KestovaUSBURIIdentifies(std::string_view uri, std::string_view vendorId,
                             std::string_view productId, std::string_view serial);

// The first "port" value of a "kestova-usb://" URI that parses, else "".
std::string KestovaUSBPortHint(std::string_view uri);

struct QueueMatch {
    std::string name;
    bool found = false;
};

// The existing "kestova-usb://" queue that serves a device. siblingPorts are
// the sysfs names of the attached devices with the same ids and no serial.
QueueMatch KestovaUSBQueueFor(const std::vector<DataStructures::Printer>& queues,
                              std::string_view vendorId, std::string_view productId,
                              std::string_view serial, std::string_view device,
                              const std::vector<std::string>& siblingPorts);

// The percent-decoded "serial" parameter of a device URI's query, if any.
std::optional<std::string> URISerial(std::string_view uri);

}  // namespace CUPS
