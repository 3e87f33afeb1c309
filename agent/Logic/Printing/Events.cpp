// Printer events: hot-plugged printer-class printers get raw queues on their
// "usb://" URIs and keep them when unplugged; at start the queues of the old
// port-bound naming move to their present names.
#include <algorithm>
#include <system_error>

#include "agent/Logic/Printing/Printing.h"
#include "agent/pkg/CUPS/Naming.h"
#include "agent/pkg/enums/error.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

using DataStructures::Printer;

Error Printing::AcceptPrinterEvent(const Context& ctx, const std::string& action,
                                   const std::string& device) {
    auto span = Trace::Start(ctx, "Logic/AcceptPrinterEvent");
    if (!DataStructures::PrinterEvent{.Action = action, .Device = device}.Valid())
        return error::kInvalidData;
    std::string name = CUPS::NormaliseDeviceName(device);
    Log::Info("printer event accepted", "action", action, "device", name);
    // One worker handles the events in turn (each holds the printer lock for
    // its whole run anyway). A burst from one device collapses: a waiting
    // event that the new one repeats is dropped, and the queue is bounded.
    MutexLock l(eventsMutex_);
    std::erase_if(pendingEvents_,
                  [&](const PendingEvent& e) { return e.action == action && e.name == name; });
    if (pendingEvents_.size() >= kMaxPendingEvents) {
        Log::Warn("printer event dropped, too many waiting", "action",
                  pendingEvents_.front().action, "device", pendingEvents_.front().device);
        pendingEvents_.pop_front();
    }
    pendingEvents_.push_back({.action = action, .device = device, .name = std::move(name)});
    if (eventWorker_) return {};
    eventWorker_ = true;
    l.Unlock();
    try {
        tasks_.Start([this] { runPrinterEvents(); });
    } catch (const std::system_error& e) {
        Log::Error("printer event worker could not start", "error", e.what());
        MutexLock again(eventsMutex_);
        eventWorker_ = false;
    }
    return {};
}

void Printing::runPrinterEvents() {
    // Not a request's context: the handling outlives the answer. It ends with
    // the agent's stop, so the worker holds the area no longer than that.
    const Context& ctx = runtime_.stopSignal().Ctx();
    for (;;) {
        PendingEvent e;
        {
            MutexLock l(eventsMutex_);
            if (pendingEvents_.empty() || ctx.Done()) {
                pendingEvents_.clear();
                eventWorker_ = false;
                return;
            }
            e = std::move(pendingEvents_.front());
            pendingEvents_.pop_front();
        }
        if (Error err = HandlePrinterEvent(ctx, e.action, e.device))
            Log::Error("printer event failed", "action", e.action, "device", e.device, "error",
                       err);
    }
}

Error Printing::HandlePrinterEvent(const Context& ctx, const std::string& action,
                                   const std::string& device) {
    auto span = Trace::Start(ctx, "Logic/HandlePrinterEvent");
    if (!DataStructures::PrinterEvent{.Action = action, .Device = device}.Valid())
        return error::kInvalidData;
    std::string name = CUPS::NormaliseDeviceName(device);
    if (action == "remove") return RemoveUSBPrinter(ctx, name);
    if (action == "vendor") return HandleVendorPrinterEvent(ctx, name);
    return AddUSBPrinter(ctx, name);
}

Error Printing::AddUSBPrinter(const Context& ctx, const std::string& device) {
    auto span = Trace::Start(ctx, "Logic/AddUSBPrinter");
    if (!lockPrinters(ctx)) return ctx.Err();
    TimedMutexLock l(printerMutex_, std::adopt_lock);
    return addUSBPrinter(ctx, device);
}

Error Printing::addUSBPrinter(const Context& ctx, const std::string& device) {
    Hardware::USBDevice d = hardware().USBDevice(device);
    if (!d.Present) {
        Log::Info("printer add: device already gone", "device", device);
        return {};
    }
    Log::Info("printer add", "device", d.Device, "vid_pid", d.VIDPID(), "model", d.Model, "serial",
              d.Serial);
    if (!cups().WaitForScheduler(ctx)) {
        Log::Warn("printer add: cupsd did not come up, giving up", "device", d.Device);
        return error::kInternalServerError;
    }
    CUPS::QueueNameResult computed =
        CUPS::QueueName(d.Model, d.Serial, d.VendorId, d.ProductId, d.Device);
    migrateLegacyPortQueue(ctx, d);

    auto uri = cups().ResolveUSBURI(ctx, d.Serial, d.Model, computed.name);
    if (!uri) {
        Log::Warn("printer add: no usb:// URI from lpinfo -v, no queue created", "device", d.Device,
                  "vid_pid", d.VIDPID(), "model", d.Model, "serial", d.Serial, "queue",
                  computed.name, "error", uri.error());
        return uri.error();
    }

    auto owner = cups().QueueForURI(ctx, *uri);
    if (!owner) {
        Log::Error("printer add: the queues could not be listed", "device", d.Device, "error",
                   owner.error());
        return owner.error();
    }
    std::string name;
    if (*owner) {
        if (**owner != computed.name) {
            Log::Info("printer add: already served by an existing queue", "uri", *uri, "queue",
                      **owner);
            enableQueue(ctx, **owner);
            return reportPrinters(ctx, "printer_added");
        }
        name = computed.name;
    } else {
        auto allocated = allocateQueueName(ctx, computed.name, *uri);
        if (!allocated) return allocated.error();
        name = std::move(*allocated);
        if (name.empty()) {
            Log::Error("printer add: no free queue name", "vid_pid", d.VIDPID(), "uri", *uri);
            return error::kInternalServerError;
        }
    }

    if (Error err = cups().CreateRaw(ctx, name, *uri)) {
        Log::Error("printer add: lpadmin failed", "queue", name, "uri", *uri, "error", err);
        return err;
    }
    enableQueue(ctx, name);
    defaultIfNone(ctx, name, "printer add");
    Log::Info("printer add: raw queue created", "queue", name, "uri", *uri, "port_bound",
              computed.portBound, "certified", CUPS::Certified(d.VendorId, d.ProductId));
    return reportPrinters(ctx, "printer_added");
}

Error Printing::RemoveUSBPrinter(const Context& ctx, const std::string& device) {
    auto span = Trace::Start(ctx, "Logic/RemoveUSBPrinter");
    if (!lockPrinters(ctx)) return ctx.Err();
    TimedMutexLock l(printerMutex_, std::adopt_lock);
    Log::Info("printer remove: queue kept on purpose (name stability)", "device", device);
    return reportPrinters(ctx, "printer_removed");
}

Result<std::string> Printing::allocateQueueName(const Context& ctx, const std::string& base,
                                                const std::string& uri) {
    auto names = cups().QueueNames(ctx);
    Error failed = names ? Error{} : names.error();
    std::string name;
    if (names)
        name = CUPS::AllocateQueueName(base, [&](const std::string& candidate) {
            if (std::find(names->begin(), names->end(), candidate) == names->end()) return false;
            // A queue already on this URI is updated in place.
            auto held = cups().URIForQueue(ctx, candidate);
            if (!held) failed = held.error();
            return !held || !*held || **held != uri;
        });
    if (failed) {
        Log::Error("add printer: the queues could not be listed", "uri", uri, "error", failed);
        return std::unexpected(failed);
    }
    return name;
}

Result<int64_t> Printing::jobsOn(const Context& ctx, const std::string& queue) {
    auto queues = cups().ListQueues(ctx);
    if (!queues) return std::unexpected(queues.error());
    for (const auto& q : *queues)
        if (q.Name == queue) return q.QueuedJobs;
    return 0;
}

void Printing::reconcilePrintersAtStart() {
    if (runtime_.sleep(kReconcileDelay)) return;
    // No deadline; the agent's stop ends it.
    const Context& ctx = runtime_.stopSignal().Ctx();
    migrateLegacyPortQueuesAtStart(ctx);
    std::vector<Hardware::USBDevice> printers = hardware().USBPrinters();
    std::sort(printers.begin(), printers.end(),
              [](const auto& a, const auto& b) { return a.Device < b.Device; });
    for (const auto& device : printers)
        if (Error err = AddUSBPrinter(ctx, device.Device))
            Log::Warn("printer reconcile failed", "device", device.Device, "error", err);
}

void Printing::migrateLegacyPortQueuesAtStart(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/migrateLegacyPortQueuesAtStart");
    if (!lockPrinters(ctx)) return;
    TimedMutexLock l(printerMutex_, std::adopt_lock);
    for (const auto& device : hardware().USBDevices())
        if (device.Present) migrateLegacyPortQueue(ctx, device);
}

void Printing::migrateLegacyPortQueue(const Context& ctx, const Hardware::USBDevice& device) {
    if (!device.Serial.empty()) return;
    CUPS::QueueNameResult computed = CUPS::QueueName(device.Model, device.Serial, device.VendorId,
                                                     device.ProductId, device.Device);
    if (computed.portBound) return;
    auto listed = cups().ListQueues(ctx);
    if (!listed) {
        Log::Warn("printer queue rename: the queues could not be listed", "device", device.Device,
                  "error", listed.error());
        return;
    }
    std::vector<Printer> queues = std::move(*listed);
    std::vector<std::string> candidates = CUPS::LegacyPortQueues(
        queues, device.Model, device.VendorId, device.ProductId, device.Device);
    if (candidates.empty()) return;
    const std::string& old = candidates.front();
    auto oldQueue =
        std::find_if(queues.begin(), queues.end(), [&](const Printer& q) { return q.Name == old; });
    if (oldQueue == queues.end() || oldQueue->DeviceURI.empty()) return;
    std::string uri = oldQueue->DeviceURI;
    bool wasDefault = oldQueue->IsDefault;
    // A queue of the name already on the old queue's URI is the one an
    // earlier start made and could not finish: it is taken up again, not
    // passed over for a numbered one.
    auto holder = [&](const std::string& c) {
        return std::find_if(queues.begin(), queues.end(),
                            [&](const Printer& q) { return q.Name == c; });
    };
    std::string renamed = CUPS::AllocateQueueName(computed.name, [&](const std::string& c) {
        auto q = holder(c);
        return c != old && q != queues.end() && q->DeviceURI != uri;
    });
    if (renamed.empty() || renamed == old) return;
    // What this try found under the new name: an earlier try's queue, or one
    // a finished migration made the default.
    auto before = holder(renamed);
    bool made = before == queues.end();
    bool heldDefault = !made && before->IsDefault;

    if (Error err = cups().CreateRaw(ctx, renamed, uri)) {
        Log::Error("printer queue rename: lpadmin failed", "queue", renamed, "uri", uri, "error",
                   err);
        return;
    }
    enableQueue(ctx, renamed);
    // Deleting a queue drops its jobs: receipts queued while the printer was
    // away move to the new queue first, or the old queue stays.
    if (oldQueue->QueuedJobs > 0) {
        if (Error err = cups().MoveJobs(ctx, old, renamed)) {
            Log::Warn(
                "printer queue rename: the waiting jobs could not be moved, the old queue "
                "is kept",
                "queue", old, "error", err);
            // Two queues on one device would each print to it; the new one
            // comes back with the next start's try. Jobs that did move keep
            // it, and so does the default: only a queue this try made, or an
            // earlier try's orphan that is not the default, goes.
            auto jobs = jobsOn(ctx, renamed);
            if (jobs && *jobs == 0 && (made || !heldDefault))
                if (Error rmErr = cups().Remove(ctx, renamed))
                    Log::Warn("printer queue rename: the new queue could not be removed", "queue",
                              renamed, "error", rmErr);
            return;
        }
    }
    if (Error err = cups().Remove(ctx, old))
        Log::Warn("printer queue rename: the old queue could not be removed", "queue", old, "error",
                  err);
    if (wasDefault)
        if (Error err = cups().SetDefault(ctx, renamed))
            Log::Warn("printer queue rename: the system default could not be moved", "queue",
                      renamed, "error", err);
    Log::Info("printer queue renamed off its USB socket", "old", old, "new", renamed, "uri", uri,
              "vid_pid", device.VIDPID(), "was_default", wasDefault);
}

}  // namespace Logic
