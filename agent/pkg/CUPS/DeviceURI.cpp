/*
 * Writes and reads the device URIs that tie a spooler queue to a printer, and finds the existing
 * queue for a given device. KestovaUSBURI writes the form that DeviceURI::Parse reads back, and
 * matching goes through Parse, so a URI it refuses matches nothing. KestovaUSBQueueFor goes by the
 * serial alone when there is one, otherwise by socket. No state is kept between calls.
 */
#include "agent/pkg/CUPS/DeviceURI.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "agent/pkg/CUPS/Naming.h"
#include "base/Format.h"
#include "kestova-usb/pkg/DeviceURI/DeviceURI.h"

namespace CUPS {
std::string TransportForURI(std::string_view uri) {
    if (DeviceURI::HasScheme(uri)) return "kestova-usb";
    if (uri.starts_with("usb://")) return "cups-usb";
    if (uri.starts_with("serial:")) return "serial";
    return "";
}

std::string SerialURI(std::string_view tty, int baud) {
    return "serial:" + std::string(tty) + "?baud=" + std::to_string(baud);
}

std::string KestovaUSBURI(std::string_view vendorId, std::string_view productId,
                          std::string_view serial, std::string_view port,
                          std::string_view interface, std::string_view alternateSetting,
                          std::string_view endpoint) {
    DeviceURI::Query q;
    q.Serial = serial;
    // With a serial the socket stays out of the URI, so the URI does not change when the printer
    // is moved to another socket.
    if (serial.empty()) q.Port = NormaliseDeviceName(port);
    q.Interface = interface;
    q.AlternateSetting = alternateSetting;
    q.Endpoint = endpoint;
    return DeviceURI::Write(ToLower(vendorId), ToLower(productId), q, DeviceURI::Blank::Plus);
}

bool KestovaUSBURIIdentifies(std::string_view uri, std::string_view vendorId,
                             std::string_view productId, std::string_view serial) {
    // Read as the backend reads it: a URI it refuses serves no device.
    auto parsed = DeviceURI::Parse(uri);
    if (!parsed) return false;
    // Only the arguments are lowered here; the match relies on Parse giving the ids in lower case,
    // as "04B8" in a URI must equal "04b8".
    if (parsed->VendorId != ToLower(vendorId) || parsed->ProductId != ToLower(productId))
        return false;
    // Exact, never a prefix: a printer whose serial begins with another's
    // must not take over its queue.
    return parsed->Serial == serial;
}

std::string KestovaUSBPortHint(std::string_view uri) {
    auto parsed = DeviceURI::Parse(uri);
    return parsed ? parsed->Port : "";
}

QueueMatch KestovaUSBQueueFor(const std::vector<DataStructures::Printer>& queues,
                              std::string_view vendorId, std::string_view productId,
                              std::string_view serial, std::string_view device,
                              const std::vector<std::string>& siblingPorts) {
    // A device with a serial takes the first exact match in list order and never falls back to a
    // queue without a serial.
    if (!serial.empty()) {
        for (const auto& q : queues)
            if (KestovaUSBURIIdentifies(q.DeviceURI, vendorId, productId, serial))
                return {q.Name, true};
        return {};
    }
    std::vector<const DataStructures::Printer*> candidates;
    for (const auto& q : queues)
        if (KestovaUSBURIIdentifies(q.DeviceURI, vendorId, productId, "")) candidates.push_back(&q);
    // Sorting by name makes the choice below independent of the order in which the queues were
    // listed.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto* a, const auto* b) { return a->Name < b->Name; });
    std::string port = NormaliseDeviceName(device);
    // The device's own socket is tried over all candidates first. siblingPorts may contain that
    // socket too, so the loop below would count the device's own queue as held and pass it over.
    for (const auto* q : candidates)
        if (KestovaUSBPortHint(q->DeviceURI) == port) return {q->Name, true};
    // With hints 1-1 and 1-2, siblings 1-1 and 1-3 and the device on 1-3, the first queue is held
    // and the second is taken.
    for (const auto* q : candidates) {
        std::string hint = KestovaUSBPortHint(q->DeviceURI);
        // A queue whose hinted socket holds another printer of the same
        // model belongs to that printer.
        bool held = std::find(siblingPorts.begin(), siblingPorts.end(), hint) != siblingPorts.end();
        if (hint.empty() || !held) return {q->Name, true};
    }
    return {};
}

std::optional<std::string> URISerial(std::string_view text) {
    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) !=
        URI_SUCCESS)
        return std::nullopt;
    std::optional<std::string> serial;
    if (uri.query.first && uri.query.afterLast != uri.query.first) {
        UriQueryListA* list = nullptr;
        int count = 0;
        // The spooler's own URIs escape a blank as %20 and keep "+" literal.
        if (uriDissectQueryMallocExA(&list, &count, uri.query.first, uri.query.afterLast, URI_FALSE,
                                     URI_BR_DONT_TOUCH) == URI_SUCCESS) {
            for (const UriQueryListA* q = list; q && !serial; q = q->next)
                if (q->key && std::string_view(q->key) == "serial")
                    serial = q->value ? q->value : "";
        }
        // The serial is already copied into its own string, so the list can go.
        uriFreeQueryListA(list);
    }
    uriFreeUriMembersA(&uri);
    return serial;
}

}  // namespace CUPS
