// Printing: the printer operations, the printer signature and the
// reconciliation of the print queues at start.
#include "agent/Logic/Printing/Printing.h"

#include <algorithm>

#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

constexpr Duration kReconcileDelay = 10 * kSecond;

}  // namespace

std::string printerSignature(const std::vector<DataStructures::Printer>& printers) {
    std::vector<std::string> lines;
    lines.reserve(printers.size());
    for (const auto& p : printers) lines.push_back(p.Name + "|" + p.DeviceURI + "|" + p.State);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
    return out;
}

Printing::Printing(Runtime& runtime, TelemetryCache& telemetry, PrintingOptions opts)
    : runtime_(runtime), telemetry_(telemetry), opts_(std::move(opts)) {}

bool Printing::printerListChanged(const std::vector<DataStructures::Printer>& printers) {
    return telemetry_.SwapPrinterSignature(printerSignature(printers));
}

void Printing::rememberPrinterSignature(const std::vector<DataStructures::Printer>& printers) {
    (void)telemetry_.SwapPrinterSignature(printerSignature(printers));
}

void Printing::reconcilePrintersAtStart() {
    if (runtime_.sleep(kReconcileDelay)) return;
    Context ctx = Context::Background();
    migrateLegacyPortQueuesAtStart(ctx);
    for (const auto& device : opts_.hardware->USBPrinters())
        if (Error err = AddUSBPrinter(ctx, device))
            Log::Warn("printer reconcile failed", "device", device.Device, "error", err);
}

void Printing::migrateLegacyPortQueuesAtStart(const Context&) {
    runtime_.notImplemented("migrateLegacyPortQueuesAtStart");
}

Error Printing::AddUSBPrinter(const Context&, const Hardware::USBDevice&) {
    return runtime_.notImplemented("AddUSBPrinter");
}

Result<std::vector<DataStructures::Printer>> Printing::ListPrinters(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListPrinters");
    return std::unexpected(runtime_.notImplemented("ListPrinters"));
}

Result<DataStructures::PrinterTestPageResult> Printing::PrintTestTicket(const Context& ctx,
                                                                        const std::string&) {
    auto span = Trace::Start(ctx, "Logic/PrintTestTicket");
    return std::unexpected(runtime_.notImplemented("PrintTestTicket"));
}

Error Printing::SetDefaultPrinter(const Context& ctx, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/SetDefaultPrinter");
    return runtime_.notImplemented("SetDefaultPrinter");
}

Error Printing::RemovePrinter(const Context& ctx, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/RemovePrinter");
    return runtime_.notImplemented("RemovePrinter");
}

Error Printing::ClearPrinterJobs(const Context& ctx, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/ClearPrinterJobs");
    return runtime_.notImplemented("ClearPrinterJobs");
}

Error Printing::AddSerialPrinter(const Context& ctx, const std::string&, const std::string&,
                                 int64_t) {
    auto span = Trace::Start(ctx, "Logic/AddSerialPrinter");
    return runtime_.notImplemented("AddSerialPrinter");
}

Result<std::vector<DataStructures::UnknownUSBDevice>> Printing::ListUnknownUSBDevices(
    const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListUnknownUSBDevices");
    return std::unexpected(runtime_.notImplemented("ListUnknownUSBDevices"));
}

Error Printing::AddOtherPrinter(const Context& ctx, const std::string&, const std::string&,
                                const std::string&, const std::string&, const std::string&,
                                const std::string&) {
    auto span = Trace::Start(ctx, "Logic/AddOtherPrinter");
    return runtime_.notImplemented("AddOtherPrinter");
}

Error Printing::AcceptPrinterEvent(const Context&, const std::string&, const std::string&) {
    return runtime_.notImplemented("AcceptPrinterEvent");
}

}  // namespace Logic
