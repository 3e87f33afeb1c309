// Vendor-class printers: the attached USB devices without a queue, an
// operator's add, the registry's auto-add on a "vendor" event, and the one
// procedure that creates their raw queues on "kestova-usb://" URIs.
#include <algorithm>
#include <charconv>

#include "agent/DataStructures/Printing.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Printing/Printing.h"
#include "agent/pkg/CUPS/DeviceURI.h"
#include "agent/pkg/CUPS/Naming.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

using DataStructures::Printer;

namespace {

// sysfs numbers are hexadecimal texts; 0 when unreadable.
int64_t hexValue(std::string_view s) {
    // The whole text must parse, and from_chars takes no "0x" prefix: "1f" gives 31, while "0x1f",
    // "1g" and an empty text give 0. A caller cannot tell an unreadable number from a real "00".
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Reads the interface number given by a registry entry or an operator, which is decimal where
// sysfs is hexadecimal: "10" here names the interface that sysfs calls "0a". A sign, trailing
// text, an empty text or a value beyond 32 bits gives nullopt rather than 0, because 0 is a valid
// interface.
std::optional<int64_t> decimalValue(std::string_view s) {
    uint32_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The ids are compared as texts apart from case: "04B8" matches "04b8", but "4b8" does not.
bool sameId(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// One interface of the USB printer class is enough, in whatever alternate setting. The class is
// matched as two digits, so "7" would not count.
bool hasPrinterClass(const Hardware::USBDevice& d) {
    return std::any_of(d.Interfaces.begin(), d.Interfaces.end(),
                       [](const auto& i) { return i.Class == "07"; });
}

std::string interfaceText(const std::optional<Hardware::USBInterface>& i) {
    return i ? i->Class + "/" + i->SubClass + "/" + i->Protocol : "//";
}

// Copies the device's interfaces into the listing's own type, in the order of orderedInterfaces.
// Only the number and the alternate setting are converted, to integers.
std::vector<DataStructures::UnknownUSBInterface> usbInterfaceLayout(
    const Hardware::USBDevice& device) {
    std::vector<DataStructures::UnknownUSBInterface> out;
    for (const auto& i : orderedInterfaces(device)) {
        DataStructures::UnknownUSBInterface u{.Number = hexValue(i.Number),
                                              .AlternateSetting = hexValue(i.AlternateSetting),
                                              .Class = i.Class,
                                              .SubClass = i.SubClass,
                                              .Protocol = i.Protocol};
        for (const auto& e : i.Endpoints)
            u.Endpoints.push_back({.Address = e.Address,
                                   .Direction = e.Direction,
                                   .Type = e.Type,
                                   .MaxPacketSize = e.MaxPacketSize});
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace

// Returns a copy of the first entry with both ids, so the order of the registry decides between
// duplicates.
std::optional<DataStructures::PrinterRegistryEntry> registryEntryFor(
    const std::vector<DataStructures::PrinterRegistryEntry>& registry, std::string_view vendorId,
    std::string_view productId) {
    // Without this check an entry with empty ids would match a device whose ids are empty too.
    if (vendorId.empty() || productId.empty()) return std::nullopt;
    for (const auto& e : registry)
        if (sameId(e.VendorId, vendorId) && sameId(e.ProductId, productId)) return e;
    return std::nullopt;
}

// Sorts a copy, so that "first" in chooseUSBInterfaceFor means lowest number, then lowest
// alternate setting. Numbers that hexValue cannot read sort with interface 0; the stable sort
// leaves such ties in the device's own order.
std::vector<Hardware::USBInterface> orderedInterfaces(const Hardware::USBDevice& device) {
    std::vector<Hardware::USBInterface> out = device.Interfaces;
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        int64_t na = hexValue(a.Number), nb = hexValue(b.Number);
        if (na != nb) return na < nb;
        return hexValue(a.AlternateSetting) < hexValue(b.AlternateSetting);
    });
    return out;
}

// Picks in three steps: the interface asked for by number, else the first with a bulk-OUT
// endpoint, else the first of all. With interface 00 that has bulk-OUT and 01 that has none, ""
// picks 00, "1" picks 01 with hasBulkOut false, and "5" picks 00 again.
InterfaceChoice chooseUSBInterfaceFor(std::string_view interfaceNumber,
                                      const Hardware::USBDevice& device) {
    std::vector<Hardware::USBInterface> ordered = orderedInterfaces(device);
    // An explicit number wins even when that interface has no bulk-OUT. Text that is no decimal
    // number, or a number the device lacks, falls through to the steps below.
    if (auto n = decimalValue(interfaceNumber))
        for (const auto& i : ordered)
            if (hexValue(i.Number) == *n) return {.chosen = i, .hasBulkOut = i.HasBulkOut};
    for (const auto& i : ordered)
        if (i.HasBulkOut) return {.chosen = i, .hasBulkOut = true};
    if (ordered.empty()) return {};
    return {.chosen = ordered.front(), .hasBulkOut = false};
}

// Lists the ports of the present devices with the same ids and no serial number, which only their
// port tells apart. The device itself is among them when it is in the list and has no serial.
std::vector<std::string> siblingPortsAmong(const Hardware::USBDevice& device,
                                           const std::vector<Hardware::USBDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices)
        if (d.Present && d.Serial.empty() && sameId(d.VendorId, device.VendorId) &&
            sameId(d.ProductId, device.ProductId))
            out.push_back(d.Device);
    return out;
}

std::vector<std::string> Printing::siblingPorts(const Hardware::USBDevice& device) const {
    return siblingPortsAmong(device, hardware().USBDevices());
}

// An unreadable config counts as an empty registry, and the callers go on with that: the listing
// shows InRegistry as false, an operator's add uses only its own settings, and a vendor event does
// nothing.
std::vector<DataStructures::PrinterRegistryEntry> Printing::printerRegistry(const Context& ctx) {
    auto cfg = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (cfg.err) {
        Log::Debug("the printer registry could not be read", "error", cfg.err);
        return {};
    }
    return std::move(cfg.value.PrinterRegistry);
}

std::optional<DataStructures::PrinterRegistryEntry> Printing::registryEntry(
    const Context& ctx, const std::string& vendorId, const std::string& productId) {
    return registryEntryFor(printerRegistry(ctx), vendorId, productId);
}

// Joins the CUPS queues, the registry and the attached devices into the list of devices that still
// need an operator. It does not call lockPrinters, so the list can be out of date by the time
// AddOtherPrinter acts on it.
Result<std::vector<DataStructures::UnknownUSBDevice>> Printing::ListUnknownUSBDevices(
    const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListUnknownUSBDevices");
    auto listed = cups().ListQueues(ctx);
    // Without the queues, devices already served would look unknown, so a failed listing ends the
    // call.
    if (!listed) return std::unexpected(listed.error());
    std::vector<Printer> queues = std::move(*listed);
    auto registry = printerRegistry(ctx);
    std::vector<Hardware::USBDevice> devices = hardware().USBDevices();
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return a.Device < b.Device; });
    std::vector<DataStructures::UnknownUSBDevice> out;
    for (const auto& d : devices) {
        // Devices without both ids could not be looked up in the registry, and one with a
        // printer-class interface is not vendor-class.
        if (!d.Present || d.VendorId.empty() || d.ProductId.empty() || hasPrinterClass(d)) continue;
        if (CUPS::KestovaUSBQueueFor(queues, d.VendorId, d.ProductId, d.Serial, d.Device,
                                     siblingPortsAmong(d, devices))
                .found)
            continue;
        InterfaceChoice choice = chooseUSBInterfaceFor("", d);
        DataStructures::UnknownUSBDevice u{.Device = d.Device,
                                           .VendorId = d.VendorId,
                                           .ProductId = d.ProductId,
                                           .Manufacturer = d.Manufacturer,
                                           .Product = d.Model,
                                           .Serial = d.Serial};
        // A device without interfaces keeps the defaults in these fields and is still listed.
        if (choice.chosen) {
            u.Interface = hexValue(choice.chosen->Number);
            u.InterfaceClass = choice.chosen->Class;
            u.InterfaceSubClass = choice.chosen->SubClass;
            u.InterfaceProtocol = choice.chosen->Protocol;
            u.Endpoint = choice.chosen->BulkOutEndpoint;
        }
        u.HasBulkOut = choice.hasBulkOut;
        u.InRegistry = registryEntryFor(registry, d.VendorId, d.ProductId).has_value();
        // A suggestion, not a reservation: only existing queues count as taken, so two listed
        // devices with the same base name can be offered the same one. createVendorQueue allocates
        // again when the add comes.
        u.SuggestedName = CUPS::AllocateQueueName(
            CUPS::QueueName(d.Model, d.Serial, d.VendorId, d.ProductId, d.Device).name,
            [&](const std::string& name) {
                return std::any_of(queues.begin(), queues.end(),
                                   [&](const auto& q) { return q.Name == name; });
            });
        u.Interfaces = usbInterfaceLayout(d);
        out.push_back(std::move(u));
    }
    return out;
}

Error Printing::AddOtherPrinter(const Context& ctx, const std::string& device,
                                const std::string& name, const std::string& transport,
                                const std::string& interfaceNumber,
                                const std::string& alternateSetting,
                                const std::string& outEndpoint) {
    auto span = Trace::Start(ctx, "Logic/AddOtherPrinter");
    DataStructures::OtherPrinterAddRequest req{.Device = device,
                                               .Name = name,
                                               .Transport = transport,
                                               .InterfaceNumber = interfaceNumber,
                                               .AlternateSetting = alternateSetting,
                                               .OutEndpoint = outEndpoint};
    if (!req.Valid()) return error::kInvalidData;
    if (!lockPrinters(ctx)) return ctx.Err();
    // The mutex is already held here; adopt_lock only hands its release to this scope. It stays
    // held through createVendorQueue, where a second add could otherwise take the same queue name
    // between listing and creation.
    TimedMutexLock l(printerMutex_, std::adopt_lock);
    // Looked up after the wait for the lock, as the device may have been unplugged meanwhile.
    Hardware::USBDevice d = hardware().USBDevice(device);
    if (!d.Present) {
        Log::Warn("add other printer: no such device on the bus", "device", device);
        return error::kInvalidData;
    }
    auto entry = registryEntry(ctx, d.VendorId, d.ProductId)
                     .value_or(DataStructures::PrinterRegistryEntry{});
    // Each field is overridden by itself, and an empty one keeps the registry's value: a registry
    // with interface "1" and endpoint "02" and an operator who gives only endpoint "03" make "1"
    // and "03".
    if (!interfaceNumber.empty()) entry.InterfaceNumber = interfaceNumber;
    if (!alternateSetting.empty()) entry.AlternateSetting = alternateSetting;
    if (!outEndpoint.empty()) entry.OutEndpoint = outEndpoint;
    return createVendorQueue(ctx, name, transport.empty() ? "kestova-usb" : transport, d, entry);
}

// The auto-add path. A device that is gone, that has no registry entry or whose entry does not
// allow it is a normal outcome and returns no error.
Error Printing::HandleVendorPrinterEvent(const Context& ctx, const std::string& device) {
    auto span = Trace::Start(ctx, "Logic/HandleVendorPrinterEvent");
    if (!lockPrinters(ctx)) return ctx.Err();
    TimedMutexLock l(printerMutex_, std::adopt_lock);
    Hardware::USBDevice d = hardware().USBDevice(device);
    if (!d.Present) {
        Log::Debug("vendor printer event: device already gone", "device", device);
        return {};
    }
    auto entry = registryEntry(ctx, d.VendorId, d.ProductId);
    if (!entry) {
        Log::Debug("vendor printer event: no registry entry, nothing to do", "device", d.Device,
                   "vid_pid", d.VIDPID());
        return {};
    }
    if (!entry->AutoAdd) {
        Log::Debug("vendor printer event: the registry entry does not permit auto-add", "device",
                   d.Device, "vid_pid", d.VIDPID());
        return {};
    }
    Log::Info("vendor printer event: the registry permits auto-add", "device", d.Device, "vid_pid",
              d.VIDPID(), "model", entry->Name, "transport", entry->Transport);
    // The empty name leaves naming to the entry's template or, without one, to the device's own
    // data.
    return createVendorQueue(ctx, "", entry->Transport.empty() ? "kestova-usb" : entry->Transport,
                             d, *entry);
}

// Runs in a fixed order: check the settings, choose name and URI, find or create the queue, then
// record and report it. Settings, base name and transport are checked before queues are migrated,
// re-pointed or created, so a refusal by these checks leaves them as they were. Both callers hold
// printerMutex_.
Error Printing::createVendorQueue(const Context& ctx, const std::string& name,
                                  const std::string& transport, const Hardware::USBDevice& device,
                                  const DataStructures::PrinterRegistryEntry& entry) {
    // The registry's values reach the URI as they stand; the backend takes
    // only one-byte numbers, so anything else would make a queue that
    // refuses every job.
    if (!DataStructures::ValidUSBSetting(entry.InterfaceNumber) ||
        !DataStructures::ValidUSBSetting(entry.AlternateSetting)) {
        Log::Warn("add printer: interface or alternate setting out of range, no queue created",
                  "device", device.Device, "vid_pid", device.VIDPID(), "interface",
                  entry.InterfaceNumber, "alternate_setting", entry.AlternateSetting);
        return error::kInvalidData;
    }
    // A registry stored before its entries were checked may still carry one.
    auto outEndpoint = DataStructures::NormalEndpoint(entry.OutEndpoint);
    if (!outEndpoint) {
        Log::Warn("add printer: the out endpoint is not a hex byte, no queue created", "device",
                  device.Device, "vid_pid", device.VIDPID(), "out_endpoint", entry.OutEndpoint);
        return error::kInvalidData;
    }
    InterfaceChoice choice = chooseUSBInterfaceFor(entry.InterfaceNumber, device);
    std::string endpoint = *outEndpoint;
    if (endpoint.empty() && choice.chosen) endpoint = choice.chosen->BulkOutEndpoint;
    // Only a fully automatic choice is refused for lack of bulk-OUT. One explicit setting is
    // enough to go on: a device that shows no such endpoint, with out endpoint "02" in its entry,
    // passes.
    if (!choice.hasBulkOut && entry.OutEndpoint.empty() && entry.InterfaceNumber.empty() &&
        entry.AlternateSetting.empty()) {
        Log::Warn("add printer: the device has no bulk-OUT endpoint, no queue created", "device",
                  device.Device, "vid_pid", device.VIDPID(), "interface_class",
                  choice.chosen ? choice.chosen->Class : "");
        return error::kInvalidData;
    }

    // vendorQueueName
    std::string base;
    if (!name.empty())
        base = CUPS::Sanitise(name);
    else if (!entry.QueueNameTemplate.empty())
        base = CUPS::Sanitise(entry.QueueNameTemplate);
    else
        base = CUPS::QueueName(device.Model, device.Serial, device.VendorId, device.ProductId,
                               device.Device)
                   .name;
    if (base.empty()) return error::kInvalidData;

    // vendorDeviceURI
    std::string uri;
    if (transport == "kestova-usb") {
        // The URI carries the interface and alternate setting as they were given, empty ones
        // included; the automatic choice adds only its endpoint.
        uri = CUPS::KestovaUSBURI(device.VendorId, device.ProductId, device.Serial, device.Device,
                                  entry.InterfaceNumber, entry.AlternateSetting, endpoint);
    } else if (transport == "cups-usb") {
        // This transport asks CUPS itself for the URI, so the scheduler has to be up first.
        if (!cups().WaitForScheduler(ctx)) {
            Log::Warn("add printer: cupsd did not come up, giving up", "device", device.Device);
            return error::kInternalServerError;
        }
        auto resolved = cups().ResolveUSBURI(ctx, device.Serial, device.Model, base);
        if (!resolved) return resolved.error();
        uri = *resolved;
    } else {
        Log::Warn("add printer: unsupported transport", "device", device.Device, "transport",
                  transport);
        return error::kInvalidData;
    }

    // Automatic means that neither the operator nor the entry named the queue. The migration runs
    // before the listing, so the list below already shows what it did.
    bool automatic = name.empty() && entry.QueueNameTemplate.empty();
    if (automatic) migrateLegacyPortQueue(ctx, device);

    auto listed = cups().ListQueues(ctx);
    if (!listed) {
        Log::Error("add printer: the queues could not be listed", "device", device.Device, "error",
                   listed.error());
        return listed.error();
    }
    std::vector<Printer> queues = std::move(*listed);
    std::string queue, existingURI;
    bool existing = false;
    // Matches by device identity, not by URI, so a device that moved to another port can find its
    // queue again. In the other cases a queue is reused only when its URI is exactly the new one,
    // and it then keeps its present name, whatever name was asked for.
    if (automatic && transport == "kestova-usb") {
        auto m = CUPS::KestovaUSBQueueFor(queues, device.VendorId, device.ProductId, device.Serial,
                                          device.Device, siblingPorts(device));
        if (m.found) queue = m.name;
        existing = m.found;
    } else {
        for (const auto& q : queues)
            if (q.DeviceURI == uri) {
                queue = q.Name;
                existing = true;
                break;
            }
    }
    if (existing) {
        for (const auto& q : queues)
            if (q.Name == queue) existingURI = q.DeviceURI;
    } else {
        auto allocated = allocateQueueName(ctx, base, uri);
        if (!allocated) return allocated.error();
        queue = std::move(*allocated);
        if (queue.empty()) {
            Log::Error("add printer: no free queue name", "vid_pid", device.VIDPID(), "uri", uri);
            return error::kInternalServerError;
        }
    }

    // Only a queue matched by identity can differ here, as the other branch matched on the URI
    // itself.
    if (existing && existingURI != uri) {
        if (Error err = cups().SetURI(ctx, queue, uri)) {
            Log::Error("add printer: the queue could not be re-pointed", "queue", queue, "uri", uri,
                       "error", err);
            return err;
        }
        Log::Info("printer queue re-pointed at the device where it is now", "queue", queue, "was",
                  existingURI, "now", uri, "vid_pid", device.VIDPID());
    }
    if (!existing) {
        if (Error err = cups().CreateRaw(ctx, queue, uri)) {
            Log::Error("add printer: lpadmin failed", "queue", queue, "uri", uri, "error", err);
            return err;
        }
    }
    // Done for a reused queue as well as for a new one.
    enableQueue(ctx, queue);
    defaultIfNone(ctx, queue, "add printer");

    DataStructures::ManualPrinter record{.VendorId = device.VendorId,
                                         .ProductId = device.ProductId,
                                         .Transport = transport,
                                         .Manufacturer = device.Manufacturer,
                                         .Product = device.Model,
                                         .Serial = device.Serial,
                                         .QueueName = queue,
                                         .DeviceURI = uri,
                                         .AddedAt = runtime_.now()};
    if (choice.chosen) {
        record.InterfaceClass = choice.chosen->Class;
        record.InterfaceSubClass = choice.chosen->SubClass;
        record.InterfaceProtocol = choice.chosen->Protocol;
    }
    // By now the queue exists in CUPS, so a record that cannot be stored is only logged.
    recordManualPrinter(ctx, std::move(record));

    Log::Info(existing ? "add printer: the existing queue serves this device"
                       : "add printer: raw queue created",
              "queue", queue, "uri", uri, "transport", transport, "vid_pid", device.VIDPID(),
              "interface", interfaceText(choice.chosen));
    // The result is that of the report: an error here does not undo the queue or its record.
    return reportPrinters(ctx, "printer_added");
}

// Keeps one record per queue name: a repeated add overwrites the stored record in place, and a new
// queue is appended.
void Printing::recordManualPrinter(const Context& ctx, DataStructures::ManualPrinter record) {
    // An unreadable list is left as it is: writing the new record alone would
    // drop every other one. A later add writes it once it reads again.
    std::string queue = record.QueueName;
    // Set when the callback runs, so that after Update returns a failure to read the list can be
    // told from a failure to write it.
    bool read = false;
    Error err = opts_.stateStore->Update(ctx, StateStore::records::kPrinters,
                                         [&](std::vector<DataStructures::ManualPrinter>& list) {
                                             read = true;
                                             bool replaced = false;
                                             for (auto& stored : list) {
                                                 if (stored.QueueName != record.QueueName) continue;
                                                 // The time of the first add survives: a queue added
                                                 // on Monday and again on Friday keeps Monday, with
                                                 // the other fields from Friday.
                                                 Time addedAt = stored.AddedAt;
                                                 stored = record;
                                                 stored.AddedAt = addedAt;
                                                 replaced = true;
                                             }
                                             if (!replaced) list.push_back(record);
                                         });
    if (err && !read)
        Log::Warn("the manual printer list could not be read", "error", err);
    else if (err)
        Log::Warn("the manual printer list could not be written", "queue", queue, "error", err);
}

}  // namespace Logic
