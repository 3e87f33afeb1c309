// What the printers area offers: the queues, the hot-plug events and the
// listing the heartbeat compares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/DataStructures/Printing.h"
#include "agent/Logic/Shared/PrinterListChange.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

class PrinterOperations {
  public:
    virtual ~PrinterOperations() = default;
    virtual Result<std::vector<DataStructures::Printer>> ListPrinters(const Context& ctx) = 0;
    virtual Result<DataStructures::PrinterTestPageResult> PrintTestTicket(
        const Context& ctx, const std::string& queue) = 0;
    virtual Error SetDefaultPrinter(const Context& ctx, const std::string& queue) = 0;
    virtual Error RemovePrinter(const Context& ctx, const std::string& queue) = 0;
    virtual Error ClearPrinterJobs(const Context& ctx, const std::string& queue) = 0;
    virtual Error AddSerialPrinter(const Context& ctx, const std::string& name,
                                   const std::string& tty, int64_t baud) = 0;
    virtual Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(
        const Context& ctx) = 0;
    virtual Error AddOtherPrinter(const Context& ctx, const std::string& device,
                                  const std::string& name, const std::string& transport,
                                  const std::string& interfaceNumber,
                                  const std::string& alternateSetting,
                                  const std::string& outEndpoint) = 0;
    // A hot-plug event: checked, then handled on a task of its own.
    virtual Error AcceptPrinterEvent(const Context& ctx, const std::string& action,
                                     const std::string& device) = 0;
    // Numbers a listing about to begin, for PrinterListChanged.
    virtual uint64_t BeginPrinterListing() = 0;
    // Whether the list of the listing numbered listing differs from the one
    // seen before, which it replaces; kOlder when a later listing's is
    // recorded already.
    virtual PrinterListChange PrinterListChanged(
        const std::vector<DataStructures::Printer>& printers, uint64_t listing) = 0;
    // Remembers the list's signature without reporting a change; an empty
    // list makes the printers present count as a change at the next report.
    virtual void RememberPrinterSignature(const std::vector<DataStructures::Printer>& printers) = 0;
};

}  // namespace Logic
