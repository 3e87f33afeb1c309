// Printing: the printer operations, the printer signature and the
// reconciliation of the print queues at start.
#include <algorithm>

#include "agent/Logic/Controller.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

// How long the reconciliation at start waits before it touches any queue.
constexpr Duration kReconcileDelay = 10 * kSecond;

}  // namespace

std::string printerSignature(const std::vector<DataStructures::Printer>& printers) {
    std::vector<std::string> lines;
    lines.reserve(printers.size());
    for (const auto& p : printers) lines.push_back(p.Name + "|" + p.DeviceURI + "|" + p.State);
    // Sorted so that the same printers listed in another order give the same signature.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Compares the list with the last one seen and stores it in the same step, so asking twice with
// one list answers true at most the first time.
bool Controller::printerListChanged(const std::vector<DataStructures::Printer>& printers) {
    std::string sig = printerSignature(printers);
    // Held over both the comparison and the store: of two threads bringing the same new list, only
    // one is told that it changed. The signature is built before the lock to keep the locked part
    // short.
    std::lock_guard l(telemetryMutex);
    bool changed = sig != lastPrinterSignature;
    lastPrinterSignature = std::move(sig);
    return changed;
}

// Stores the list as already seen, so that the next printerListChanged with an equal list answers
// false.
void Controller::rememberPrinterSignature(const std::vector<DataStructures::Printer>& printers) {
    std::string sig = printerSignature(printers);
    std::lock_guard l(telemetryMutex);
    lastPrinterSignature = std::move(sig);
}

void Controller::reconcilePrintersAtStart() {
    // A true result means the wait was cut short, and nothing is reconciled then.
    if (sleep(kReconcileDelay)) return;
    Context ctx = Context::Background();
    // Goes before the adding, so that old queues are dealt with before each attached printer is
    // looked at.
    migrateLegacyPortQueuesAtStart(ctx);
    for (const auto& device : hardware->USBPrinters())
        if (Error err = AddUSBPrinter(ctx, device))
            Log::Warn("printer reconcile failed", "device", device.Device, "error", err);
}

void Controller::migrateLegacyPortQueuesAtStart(const Context&) {
    notImplemented("migrateLegacyPortQueuesAtStart");
}

Error Controller::AddUSBPrinter(const Context&, const Hardware::USBDevice&) {
    return notImplemented("AddUSBPrinter");
}

Result<std::vector<DataStructures::Printer>> Controller::ListPrinters(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListPrinters");
    return std::unexpected(notImplemented("ListPrinters"));
}

Result<DataStructures::PrinterTestPageResult> Controller::PrintTestTicket(const Context& ctx,
                                                                          const std::string&) {
    auto span = Trace::Start(ctx, "Logic/PrintTestTicket");
    return std::unexpected(notImplemented("PrintTestTicket"));
}

Error Controller::SetDefaultPrinter(const Context& ctx, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/SetDefaultPrinter");
    return notImplemented("SetDefaultPrinter");
}

Error Controller::RemovePrinter(const Context& ctx, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/RemovePrinter");
    return notImplemented("RemovePrinter");
}

Error Controller::ClearPrinterJobs(const Context& ctx, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/ClearPrinterJobs");
    return notImplemented("ClearPrinterJobs");
}

Error Controller::AddSerialPrinter(const Context& ctx, const std::string&, const std::string&,
                                   int64_t) {
    auto span = Trace::Start(ctx, "Logic/AddSerialPrinter");
    return notImplemented("AddSerialPrinter");
}

Result<std::vector<DataStructures::UnknownUSBDevice>> Controller::ListUnknownUSBDevices(
    const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListUnknownUSBDevices");
    return std::unexpected(notImplemented("ListUnknownUSBDevices"));
}

Error Controller::AddOtherPrinter(const Context& ctx, const std::string&, const std::string&,
                                  const std::string&, const std::string&, const std::string&,
                                  const std::string&) {
    auto span = Trace::Start(ctx, "Logic/AddOtherPrinter");
    return notImplemented("AddOtherPrinter");
}

}  // namespace Logic
