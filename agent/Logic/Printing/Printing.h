// Printing: the printer operations of the local API and the commands, the
// printer-list signature the heartbeat announces changes by, the report of
// the list to the server, vendor-class printers, hot-plug events and the
// reconciliation of the print queues at start.
//
// printerMutex_ is the printer-change lock, held for a whole add, unplug,
// vendor add or migration; its place in the lock order: Logic/Controller.h.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Printing.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/PrinterOperations.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/Logic/Shared/TelemetryCache.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Required.h"

namespace Logic {

// What the area reaches; each outlives it.
struct PrintingAreas {
    // Where the printer reports go.
    LinkOperations& link;
    // The printer-list signature and the certified flags.
    TelemetryCache& telemetry;
};

struct PrintingOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<CUPS::Client>> cups;
    Required<std::shared_ptr<Hardware::Reader>> hardware;
};

// The interface chooseUSBInterfaceFor picked, and whether the answer counts
// it as having a bulk-OUT endpoint.
struct InterfaceChoice {
    std::optional<Hardware::USBInterface> chosen;
    bool hasBulkOut = false;
};

class Printing : public PrinterOperations {
  public:
    static constexpr Duration kReconcileDelay = 10 * kSecond;
    static constexpr Duration kReportTimeout = 10 * kSecond;
    // Events waiting for the worker, the oldest dropped beyond.
    static constexpr size_t kMaxPendingEvents = 32;

    Printing(Runtime& runtime, PrintingAreas others, PrintingOptions opts);
    // Joins the event tasks; the owner stops the runtime first.
    ~Printing();
    Printing(const Printing&) = delete;
    Printing& operator=(const Printing&) = delete;

    // ---- The list and operator actions ----

    Result<std::vector<DataStructures::Printer>> ListPrinters(const Context& ctx) override;
    Result<DataStructures::PrinterTestPageResult> PrintTestTicket(
        const Context& ctx, const std::string& queue) override;
    Error SetDefaultPrinter(const Context& ctx, const std::string& queue) override;
    Error RemovePrinter(const Context& ctx, const std::string& queue) override;
    Error ClearPrinterJobs(const Context& ctx, const std::string& queue) override;
    Error AddSerialPrinter(const Context& ctx, const std::string& name, const std::string& tty,
                           int64_t baud) override;

    uint64_t BeginPrinterListing() override;
    // The list's signature against the remembered one, which it replaces
    // unless a later listing's is remembered already.
    PrinterListChange PrinterListChanged(const std::vector<DataStructures::Printer>& printers,
                                         uint64_t listing) override;
    // Remembers the list's signature without reporting a change.
    void RememberPrinterSignature(const std::vector<DataStructures::Printer>& printers) override;

    // ---- Vendor-class printers ----

    Result<std::vector<DataStructures::UnknownUSBDevice>> ListUnknownUSBDevices(
        const Context& ctx) override;
    Error AddOtherPrinter(const Context& ctx, const std::string& device, const std::string& name,
                          const std::string& transport, const std::string& interfaceNumber,
                          const std::string& alternateSetting,
                          const std::string& outEndpoint) override;

    // ---- Events and reconciliation ----

    // A hot-plug event from the privileged socket: checked, then queued for
    // the one event worker, which ends with the agent's stop.
    Error AcceptPrinterEvent(const Context& ctx, const std::string& action,
                             const std::string& device) override EXCLUDES(eventsMutex_);

  private:
    // The controller starts and stops the tasks; tests reach the steps below
    // through their peer.
    friend class Controller;
    friend struct PrintingTestPeer;

    // Waits for the event tasks started so far.
    void Join();

    // The same for a list read just now: true when it changed.
    bool PrinterListChanged(const std::vector<DataStructures::Printer>& printers);

    Error HandleVendorPrinterEvent(const Context& ctx, const std::string& device)
        EXCLUDES(printerMutex_);

    Error HandlePrinterEvent(const Context& ctx, const std::string& action,
                             const std::string& device);
    Error AddUSBPrinter(const Context& ctx, const std::string& device) EXCLUDES(printerMutex_);
    Error RemoveUSBPrinter(const Context& ctx, const std::string& device) EXCLUDES(printerMutex_);

    // The start task: 10 s after start, moves legacy port queues and adds a
    // queue for each USB printer present.
    void reconcilePrintersAtStart();

    const CUPS::Client& cups() const { return *opts_.cups; }
    const Hardware::Reader& hardware() const { return *opts_.hardware; }

    // Takes printerMutex_, giving up when ctx ends first (a scheduler wait
    // can hold it for over a minute).
    bool lockPrinters(const Context& ctx) TRY_ACQUIRE(true, printerMutex_);

    void annotatePrinters(std::vector<DataStructures::Printer>& printers);
    Error reportPrinters(const Context& ctx, std::string_view eventName);
    void enableQueue(const Context& ctx, const std::string& queue);
    // Makes the queue the system default when the spooler has none; `what`
    // opens the log lines.
    void defaultIfNone(const Context& ctx, const std::string& queue, std::string_view what);
    Result<std::string> resolveQueue(const Context& ctx, const std::string& name);
    // A free name for a new queue on uri, "" when every one is taken; fails
    // (logged) when the queues cannot be listed.
    Result<std::string> allocateQueueName(const Context& ctx, const std::string& base,
                                          const std::string& uri);

    Error addUSBPrinter(const Context& ctx, const std::string& device) REQUIRES(printerMutex_);
    // The jobs waiting on the queue; 0 when it is not listed.
    Result<int64_t> jobsOn(const Context& ctx, const std::string& queue);
    void migrateLegacyPortQueuesAtStart(const Context& ctx) EXCLUDES(printerMutex_);
    void migrateLegacyPortQueue(const Context& ctx, const Hardware::USBDevice& device)
        REQUIRES(printerMutex_);

    std::vector<DataStructures::PrinterRegistryEntry> printerRegistry(const Context& ctx);
    std::optional<DataStructures::PrinterRegistryEntry> registryEntry(const Context& ctx,
                                                                      const std::string& vendorId,
                                                                      const std::string& productId);
    std::vector<std::string> siblingPorts(const Hardware::USBDevice& device) const;
    Error createVendorQueue(const Context& ctx, const std::string& name,
                            const std::string& transport, const Hardware::USBDevice& device,
                            const DataStructures::PrinterRegistryEntry& entry)
        REQUIRES(printerMutex_);
    void recordManualPrinter(const Context& ctx, DataStructures::ManualPrinter record);

    // Handles the waiting events one after the other until none is left or
    // the agent stops.
    void runPrinterEvents() EXCLUDES(eventsMutex_);

    struct PendingEvent {
        std::string action;
        std::string device;  // as posted
        std::string name;    // its device name
    };

    Runtime& runtime_;
    LinkOperations& link_;
    TelemetryCache& telemetry_;
    PrintingOptions opts_;
    TimedMutex printerMutex_;
    Mutex eventsMutex_;
    std::deque<PendingEvent> pendingEvents_ GUARDED_BY(eventsMutex_);
    // A worker runs (or is being started) for pendingEvents_.
    bool eventWorker_ GUARDED_BY(eventsMutex_) = false;
    Tasks tasks_;
};

// The printer signature: "name|uri|state" per queue, sorted, joined by line
// feeds; "" for no queues.
std::string printerSignature(const std::vector<DataStructures::Printer>& printers);

// The attached printer-class device that a queue prints to, if any.
const Hardware::USBDevice* matchDevice(const DataStructures::Printer& queue,
                                       const std::vector<Hardware::USBDevice>& devices);

// The first registry entry for the ids (any case); none when either is empty.
std::optional<DataStructures::PrinterRegistryEntry> registryEntryFor(
    const std::vector<DataStructures::PrinterRegistryEntry>& registry, std::string_view vendorId,
    std::string_view productId);

// The device's interfaces by number, then alternate setting.
std::vector<Hardware::USBInterface> orderedInterfaces(const Hardware::USBDevice& device);

// interfaceNumber (decimal) when such an interface exists, else the first
// with a bulk-OUT endpoint, else the first.
InterfaceChoice chooseUSBInterfaceFor(std::string_view interfaceNumber,
                                      const Hardware::USBDevice& device);

// The sysfs names of the serial-less devices with the device's ids.
std::vector<std::string> siblingPortsAmong(const Hardware::USBDevice& device,
                                           const std::vector<Hardware::USBDevice>& devices);

}  // namespace Logic
