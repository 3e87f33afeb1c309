// Printing: the printer operations of the local API and the commands, the
// printer-list signature the heartbeat announces changes by, and the
// reconciliation of the print queues at start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Link/Telemetry.h"
#include "agent/Logic/Runtime.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

struct PrintingOptions {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<CUPS::Client> cups;
    std::shared_ptr<Hardware::Reader> hardware;
};

class Printing {
  public:
    // telemetry holds the printer-list signature; it outlives the area.
    Printing(Runtime& runtime, TelemetryCache& telemetry, PrintingOptions opts);

    Result<std::vector<DataStructures::Printer>> ListPrinters(const Context& ctx);
    Result<DataStructures::PrinterTestPageResult> PrintTestTicket(const Context& ctx,
                                                                  const std::string& queue);
    Error SetDefaultPrinter(const Context& ctx, const std::string& queue);
    Error RemovePrinter(const Context& ctx, const std::string& queue);
    Error ClearPrinterJobs(const Context& ctx, const std::string& queue);
    Error AddSerialPrinter(const Context& ctx, const std::string& name, const std::string& tty,
                           int64_t baud);
    Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(const Context& ctx);
    Error AddOtherPrinter(const Context& ctx, const std::string& device, const std::string& name,
                          const std::string& transport, const std::string& interfaceNumber,
                          const std::string& alternateSetting, const std::string& outEndpoint);
    Error AddUSBPrinter(const Context& ctx, const Hardware::USBDevice& device);
    // A hot-plug event from the privileged socket.
    Error AcceptPrinterEvent(const Context& ctx, const std::string& action,
                             const std::string& device);

    // True when the list's signature differs from the remembered one, which
    // it then replaces.
    bool printerListChanged(const std::vector<DataStructures::Printer>& printers);
    // Remembers the list's signature without reporting a change.
    void rememberPrinterSignature(const std::vector<DataStructures::Printer>& printers);

    // The start task: 10 s after start, moves legacy port queues and adds a
    // queue for each USB printer present.
    void reconcilePrintersAtStart();

  private:
    void migrateLegacyPortQueuesAtStart(const Context& ctx);

    Runtime& runtime_;
    TelemetryCache& telemetry_;
    PrintingOptions opts_;
};

// The printer signature: "name|uri|state" per queue, sorted, joined by line
// feeds; "" for no queues.
std::string printerSignature(const std::vector<DataStructures::Printer>& printers);

}  // namespace Logic
