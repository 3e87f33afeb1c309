// Printing: the printer list with its certified flags, the operator actions
// and the report of the list to the server.
#include "agent/Logic/Printing/Printing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string_view>

#include "agent/pkg/CUPS/DeviceURI.h"
#include "agent/pkg/CUPS/Naming.h"
#include "agent/pkg/CUPS/TestTicket.h"
#include "agent/pkg/ManagementServer/Converters.h"
#include "agent/pkg/enums/error.h"
#include "base/Log.h"
#include "base/Trace.h"
#include "proto/command.pb.h"

namespace Logic {

using DataStructures::Printer;

// Sorting the lines makes the order in which the queues are listed irrelevant. Job counts, the
// reason and the default flag stay out, so a change in one of them alone does not count as a
// changed list.
std::string printerSignature(const std::vector<Printer>& printers) {
    std::vector<std::string> lines;
    lines.reserve(printers.size());
    for (const auto& p : printers) lines.push_back(p.Name + "|" + p.DeviceURI + "|" + p.State);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Three passes over the devices, so a serial match on a later device wins over a name match on an
// earlier one. The result points into devices and is good only while that vector lives unchanged.
const Hardware::USBDevice* matchDevice(const Printer& queue,
                                       const std::vector<Hardware::USBDevice>& devices) {
    // A device without a serial is skipped, since the bare text "serial=" would be found in the
    // URI of a queue that names another device's serial.
    for (const auto& d : devices)
        if (!d.Serial.empty() && queue.DeviceURI.find("serial=" + d.Serial) != std::string::npos)
            return &d;
    for (const auto& d : devices)
        if (CUPS::KestovaUSBURIIdentifies(queue.DeviceURI, d.VendorId, d.ProductId, d.Serial))
            return &d;
    // The last resort is the name CUPS::QueueName gives the device: a queue called usb_04b8_0e28
    // still finds the serial-less device with those ids when its URI matches nothing.
    for (const auto& d : devices)
        if (CUPS::QueueName(d.Model, d.Serial, d.VendorId, d.ProductId, d.Device).name ==
            queue.Name)
            return &d;
    return nullptr;
}

Printing::Printing(Runtime& runtime, PrintingAreas others, PrintingOptions opts)
    : runtime_(runtime), link_(others.link), telemetry_(others.telemetry), opts_(std::move(opts)) {}

Printing::~Printing() { Join(); }

void Printing::Join() { tasks_.Join(); }

// True means the caller now holds printerMutex_ and has to release it. A context that has already
// ended gives false without a try at the lock.
bool Printing::lockPrinters(const Context& ctx) {
    // In short slices, so a cancelled caller gives up as soon as a deadline
    // would.
    constexpr auto kSlice = std::chrono::milliseconds(200);
    while (!ctx.Done()) {
        auto until = std::chrono::steady_clock::now() + kSlice;
        // The slice is cut to the deadline: with 50 ms left the try lasts 50 ms, not 200. Without
        // a deadline a cancellation is noticed after about one slice.
        if (auto d = ctx.Deadline(); d && *d < until) until = *d;
        if (printerMutex_.TryLockUntil(until)) return true;
    }
    return false;
}

// ---- The list ----

void Printing::annotatePrinters(std::vector<Printer>& printers) {
    std::vector<Hardware::USBDevice> devices = hardware().USBPrinters();
    for (auto& p : printers) {
        // With the device attached its ids decide the flag, and the answer is remembered under the
        // queue name. With no device the remembered answer stands in, so unplugging a printer does
        // not take its flag away.
        if (const Hardware::USBDevice* d = matchDevice(p, devices)) {
            p.Certified = CUPS::Certified(d->VendorId, d->ProductId);
            telemetry_.RememberCertification(p.Name, p.Certified);
        } else {
            p.Certified = telemetry_.RememberedCertification(p.Name);
        }
    }
}

Result<std::vector<Printer>> Printing::ListPrinters(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListPrinters");
    auto printers = cups().ListQueues(ctx);
    if (!printers) {
        span.RecordError(printers.error());
        return std::unexpected(printers.error());
    }
    annotatePrinters(*printers);
    return printers;
}

// The number has to be drawn before the queues are read and handed to PrinterListChanged with that
// list, where it tells an older list from a newer one.
uint64_t Printing::BeginPrinterListing() { return telemetry_.BeginPrinterListing(); }

PrinterListChange Printing::PrinterListChanged(const std::vector<Printer>& printers,
                                               uint64_t listing) {
    return telemetry_.RecordPrinterSignature(printerSignature(printers), listing);
}

bool Printing::PrinterListChanged(const std::vector<Printer>& printers) {
    return telemetry_.SwapPrinterSignature(printerSignature(printers));
}

void Printing::RememberPrinterSignature(const std::vector<Printer>& printers) {
    (void)telemetry_.SwapPrinterSignature(printerSignature(printers));
}

// Every path returns no error: callers run this after a queue was added or removed, and a failed
// listing or send must not turn that finished action into a failure.
Error Printing::reportPrinters(const Context& ctx, std::string_view eventName) {
    uint64_t listing = BeginPrinterListing();
    auto list = ListPrinters(ctx);
    if (!list) {
        // Nothing to tell: the next heartbeat that lists the queues reports
        // the change.
        Log::Warn("printer event not sent, the queues could not be listed", "event", eventName,
                  "error", list.error());
        return {};
    }
    // A heartbeat that began listing later has the newer list on its way;
    // this one would take the server's view back.
    if (PrinterListChanged(*list, listing) == PrinterListChange::kOlder) {
        Log::Debug("printer report dropped, a newer list is on its way", "event", eventName);
        return {};
    }
    device::PrinterListResult msg;
    for (const auto& p : *list) *msg.add_printers() = ManagementServer::ToGRPC(p);
    // Set for an empty list too, where the loop added nothing, so that removing the last queue
    // still sends a message that says the list was reported.
    msg.set_printers_reported(true);
    auto [sendCtx, cancel] = WithTimeout(ctx, kReportTimeout);
    Error err = link_.ReportEvent(sendCtx, eventName, &msg);
    cancel();
    if (err) Log::Debug("printer event not delivered, the heartbeat will carry it", "error", err);
    return {};
}

// ---- Operator actions ----

Result<std::string> Printing::resolveQueue(const Context& ctx, const std::string& name) {
    auto queues = cups().ListQueues(ctx);
    if (!queues) return std::unexpected(queues.error());
    // An empty name stands for the queue flagged as default; with no such queue the answer is
    // kPrinterNotFound, as for an unknown name. Other names must match exactly, case included.
    for (const auto& q : *queues)
        if (name.empty() ? q.IsDefault : q.Name == name) return q.Name;
    return std::unexpected(error::kPrinterNotFound);
}

// Enabling lets a stopped queue print again, accepting lets it take new jobs. CUPS keeps the two
// apart, so the second is tried even when the first failed.
void Printing::enableQueue(const Context& ctx, const std::string& queue) {
    if (Error err = cups().Enable(ctx, queue))
        Log::Warn("cupsenable failed", "queue", queue, "error", err);
    if (Error err = cups().Accept(ctx, queue))
        Log::Warn("cupsaccept failed", "queue", queue, "error", err);
}

void Printing::defaultIfNone(const Context& ctx, const std::string& queue, std::string_view what) {
    auto has = cups().HasDefault(ctx);
    if (!has) {
        // The default a failed read did not see may be another queue's.
        Log::Warn(
            fmt::format("{}: the system default could not be read, it is left as it is", what),
            "queue", queue, "error", has.error());
        return;
    }
    if (*has) return;
    if (Error err = cups().SetDefault(ctx, queue))
        Log::Warn(fmt::format("{}: could not set the system default", what), "queue", queue,
                  "error", err);
    else
        Log::Info(fmt::format("{}: queue is now the system default", what), "queue", queue);
}

Error Printing::AddSerialPrinter(const Context& ctx, const std::string& name,
                                 const std::string& tty, int64_t baud) {
    auto span = Trace::Start(ctx, "Logic/AddSerialPrinter");
    // The upper bound keeps the cast to int below from changing the value: 9600 passes, 2147483648
    // is refused where int has 32 bits.
    if (!DataStructures::SerialPrinterAddRequest{.Name = name, .TTY = tty, .Baud = baud}.Valid() ||
        baud > INT_MAX)
        return error::kInvalidData;
    std::string queue = CUPS::Sanitise(name);
    if (queue.empty()) return error::kInvalidData;
    if (Error err = cups().CreateSerial(ctx, queue, tty, static_cast<int>(baud))) return err;
    // Comes before the report, so that the list sent can already show the new queue as default.
    // From here on nothing fails the action, as the queue exists.
    defaultIfNone(ctx, queue, "serial printer");
    Log::Info("serial printer queue created", "queue", queue, "tty", tty, "baud", baud);
    return reportPrinters(ctx, "printer_added");
}

Result<DataStructures::PrinterTestPageResult> Printing::PrintTestTicket(const Context& ctx,
                                                                        const std::string& name) {
    auto span = Trace::Start(ctx, "Logic/PrintTestTicket");
    auto queue = resolveQueue(ctx, name);
    if (!queue) return std::unexpected(queue.error());
    std::string ticket = CUPS::TestTicket(*queue, hardware().Hostname(), runtime_.now());
    if (Error err = cups().PrintRaw(ctx, *queue, ticket)) return std::unexpected(err);
    Log::Info("test ticket sent", "queue", *queue, "bytes", ticket.size());
    DataStructures::PrinterTestPageResult r{.Printer = *queue,
                                            .Bytes = static_cast<int64_t>(ticket.size())};
    // The ticket is already with the spooler, so a failed listing is not an error: the result then
    // carries just the queue and the byte count.
    if (auto list = ListPrinters(ctx)) {
        for (auto& p : *list) {
            if (p.Name != *queue) continue;
            r.State = p.State;
            r.QueuedJobs = p.QueuedJobs;
            r.Reason = p.Reason;
            r.IsDefault = p.IsDefault;
            r.Rejecting = p.Rejecting;
            r.StateReasons = p.StateReasons;
            break;
        }
    }
    return r;
}

Error Printing::SetDefaultPrinter(const Context& ctx, const std::string& name) {
    auto span = Trace::Start(ctx, "Logic/SetDefaultPrinter");
    auto queue = resolveQueue(ctx, name);
    if (!queue) return queue.error();
    return cups().SetDefault(ctx, *queue);
}

Error Printing::ClearPrinterJobs(const Context& ctx, const std::string& name) {
    auto span = Trace::Start(ctx, "Logic/ClearPrinterJobs");
    auto queue = resolveQueue(ctx, name);
    if (!queue) return queue.error();
    // The jobs go first, and the queue is enabled only if that worked; a stopped queue enabled
    // earlier could start printing the very jobs the operator wants cleared.
    Error err = cups().CancelJobs(ctx, *queue);
    if (!err) enableQueue(ctx, *queue);
    return err;
}

Error Printing::RemovePrinter(const Context& ctx, const std::string& name) {
    auto span = Trace::Start(ctx, "Logic/RemovePrinter");
    auto queue = resolveQueue(ctx, name);
    if (!queue) return queue.error();
    if (Error err = cups().Remove(ctx, *queue)) return err;
    Log::Info("printer queue removed by operator action", "queue", *queue);
    return reportPrinters(ctx, "printer_removed");
}

}  // namespace Logic
