// Printing records: print queues, hand-added printers, the printer registry,
// hot-plug events, test tickets, the add requests and unknown USB devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Time.h"

namespace DataStructures {

// One print queue as the spooler reports it.
struct Printer {
    std::string Name;
    std::string DeviceURI;
    std::string State;
    bool Certified = false;
    bool IsDefault = false;
    bool PortBound = false;
    std::string Transport;
    int64_t QueuedJobs = 0;
    std::string Reason;
    bool Rejecting = false;
    std::vector<std::string> StateReasons;

    template <class V>
    void visit(V& v) {
        v("name", Name);
        v("device_uri", DeviceURI);
        v("state", State);
        v("certified", Certified);
        v("is_default", IsDefault);
        v("port_bound", PortBound);
        v("transport", Transport);
        v("queued_jobs", QueuedJobs);
        v("reason", Reason);
        v("rejecting", Rejecting);
        v("state_reasons", StateReasons, Json::kEmptyArray);
    }
};

// A printer added by hand, one element of "printers.json".
struct ManualPrinter {
    std::string VendorId;
    std::string ProductId;
    std::string Transport;
    std::string InterfaceClass;
    std::string InterfaceSubClass;
    std::string InterfaceProtocol;
    std::string Manufacturer;
    std::string Product;
    std::string Serial;
    std::string QueueName;
    std::string DeviceURI;
    Time AddedAt;

    template <class V>
    void visit(V& v) {
        v("vendor_id", VendorId);
        v("product_id", ProductId);
        v("transport", Transport);
        v("interface_class", InterfaceClass);
        v("interface_subclass", InterfaceSubClass);
        v("interface_protocol", InterfaceProtocol);
        v("manufacturer", Manufacturer);
        v("product", Product);
        v("serial", Serial);
        v("queue_name", QueueName);
        v("device_uri", DeviceURI);
        v("added_at", AddedAt);
    }
};

// One row of the printer registry pushed by the server.
struct PrinterRegistryEntry {
    std::string VendorId;
    std::string ProductId;
    std::string Name;
    std::string Transport;
    std::string InterfaceClass;
    std::string InterfaceSubClass;
    std::string InterfaceProtocol;
    std::string OutEndpoint;
    std::string QueueNameTemplate;
    bool AutoAdd = false;
    std::string InterfaceNumber;
    std::string AlternateSetting;

    bool operator==(const PrinterRegistryEntry&) const = default;
    // The key of the first field that breaks its rule (the ids four hex
    // digits, a known transport, the endpoint, interface and alternate
    // setting as the backend reads them from its URI, texts without control
    // characters, short ones but for the model's name), or nullptr.
    const char* InvalidField() const;

    template <class V>
    void visit(V& v) {
        v("vendor_id", VendorId);
        v("product_id", ProductId);
        v("name", Name);
        v("transport", Transport);
        v("interface_class", InterfaceClass);
        v("interface_subclass", InterfaceSubClass);
        v("interface_protocol", InterfaceProtocol);
        v("out_endpoint", OutEndpoint);
        v("queue_name_template", QueueNameTemplate);
        v("auto_add", AutoAdd);
        v("interface_number", InterfaceNumber);
        v("alternate_setting", AlternateSetting);
    }
};

// A hot-plug event posted to the privileged socket.
struct PrinterEvent {
    std::string Action;  // "add", "remove" or "vendor"
    std::string Device;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("action", Action);
        v("device", Device);
    }
};

// Result of a test ticket.
struct PrinterTestPageResult {
    std::string Printer;
    int64_t Bytes = 0;
    std::string State;
    int64_t QueuedJobs = 0;
    std::string Reason;
    bool IsDefault = false;
    bool Rejecting = false;
    std::vector<std::string> StateReasons;

    template <class V>
    void visit(V& v) {
        v("printer", Printer);
        v("bytes", Bytes);
        v("state", State);
        v("queued_jobs", QueuedJobs);
        v("reason", Reason);
        v("is_default", IsDefault);
        v("rejecting", Rejecting);
        v("state_reasons", StateReasons, Json::kEmptyArray);
    }
};

// Body of adding a serial printer.
struct SerialPrinterAddRequest {
    std::string Name;
    std::string TTY;
    int64_t Baud = 0;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("name", Name);
        v("tty", TTY);
        v("baud", Baud);
    }
};

// An interface number or alternate setting as a request or the registry
// gives it: empty, or a decimal number 0 to 255 (the descriptor fields are one
// byte; leading zeros allowed).
bool ValidUSBSetting(const std::string& s);
// An out endpoint as the registry gives it: empty, or what the backend reads
// as one byte ("0x81", "0X81", "81", "2").
bool ValidEndpoint(const std::string& s);
// The same endpoint written "0x" and two lower-case digits; empty stays
// empty; none when it is not valid.
std::optional<std::string> NormalEndpoint(const std::string& s);

// Body of adding a USB printer by interface and endpoint.
struct OtherPrinterAddRequest {
    std::string Device;
    std::string Name;
    std::string Transport;
    std::string InterfaceNumber;
    std::string AlternateSetting;
    std::string OutEndpoint;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("device", Device);
        v("name", Name);
        v("transport", Transport);
        v("interface_number", InterfaceNumber);
        v("alternate_setting", AlternateSetting);
        v("out_endpoint", OutEndpoint);
    }
};

struct UnknownUSBEndpoint {
    std::string Address;
    std::string Direction;
    std::string Type;
    int64_t MaxPacketSize = 0;

    template <class V>
    void visit(V& v) {
        v("address", Address);
        v("direction", Direction);
        v("type", Type);
        v("max_packet_size", MaxPacketSize);
    }
};

struct UnknownUSBInterface {
    int64_t Number = 0;
    int64_t AlternateSetting = 0;
    std::string Class;
    std::string SubClass;
    std::string Protocol;
    std::vector<UnknownUSBEndpoint> Endpoints;

    template <class V>
    void visit(V& v) {
        v("number", Number);
        v("alternate_setting", AlternateSetting);
        v("class", Class);
        v("subclass", SubClass);
        v("protocol", Protocol);
        v("endpoints", Endpoints);
    }
};

// An attached USB device that has no print queue yet.
struct UnknownUSBDevice {
    std::string Device;
    std::string VendorId;
    std::string ProductId;
    std::string Manufacturer;
    std::string Product;
    std::string Serial;
    int64_t Interface = 0;
    std::string InterfaceClass;
    std::string InterfaceSubClass;
    std::string InterfaceProtocol;
    std::string Endpoint;
    bool HasBulkOut = false;
    bool InRegistry = false;
    std::string SuggestedName;
    std::vector<UnknownUSBInterface> Interfaces;

    template <class V>
    void visit(V& v) {
        v("device", Device);
        v("vendor_id", VendorId);
        v("product_id", ProductId);
        v("manufacturer", Manufacturer);
        v("product", Product);
        v("serial", Serial);
        v("interface", Interface);
        v("interface_class", InterfaceClass);
        v("interface_subclass", InterfaceSubClass);
        v("interface_protocol", InterfaceProtocol);
        v("endpoint", Endpoint);
        v("has_bulk_out", HasBulkOut);
        v("in_registry", InRegistry);
        v("suggested_name", SuggestedName);
        v("interfaces", Interfaces);
    }
};

}  // namespace DataStructures
