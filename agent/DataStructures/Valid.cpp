// Validity of the request records. Lengths are bytes of the UTF-8 text.
#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/DataStructures/Backup.h"
#include "agent/DataStructures/Calibration.h"
#include "agent/DataStructures/Local.h"
#include "agent/DataStructures/Network.h"
#include "agent/DataStructures/Printing.h"
#include "kestova-usb/pkg/DeviceURI/DeviceURI.h"

namespace DataStructures {

namespace {

// Compiled once, at first use.
const RE2& decimalPattern() {
    // ASCII digits only, at least one; a sign or a blank fails.
    static const RE2 re("^[0-9]+$");
    return re;
}
const RE2& endpointPattern() {
    // Exactly two hex digits after a lower-case x: "0x81" and "0x0A" match, "0x1" and "0X81" do
    // not.
    static const RE2 re("^0x[0-9a-fA-F]{2}$");
    return re;
}

// Both bounds are inclusive.
bool lengthIn(const std::string& s, size_t lo, size_t hi) {
    return s.size() >= lo && s.size() <= hi;
}

bool emptyOrMatches(const std::string& s, const RE2& re) {
    return s.empty() || RE2::FullMatch(s, re);
}

}  // namespace

bool LoginRequest::Valid() const { return Code.size() == 6; }

bool TicketLoginRequest::Valid() const { return lengthIn(Ticket, 16, 128); }

bool CalibrationStartRequest::Valid() const {
    return (Targets == 0 || Targets == 9) && DevicePath.size() <= 128;
}

bool CalibrationResult::Valid() const { return Matrix.size() == 6 && !VIDPID.empty(); }

bool DiagnosticsBundleRequest::Valid() const { return SinceS >= 0; }

bool PrinterEvent::Valid() const {
    return (Action == "add" || Action == "remove" || Action == "vendor") && lengthIn(Device, 1, 64);
}

bool WiFiJoinRequest::Valid() const {
    // The Wi-Fi limits: an SSID has at most 32 bytes and a WPA passphrase 8 to 63 characters. An
    // empty PSK passes, while a raw key of 64 hex digits is refused.
    return lengthIn(SSID, 1, 32) && (PSK.empty() || lengthIn(PSK, 8, 63));
}

bool InterfaceConfigRequest::Valid() const {
    if (Method == "dhcp") return true;
    if (Method == "static") return Address.find('/') != std::string::npos && Address.size() > 8;
    return false;
}

bool NetworkTestRequest::Valid() const { return Targets.size() <= 16; }

bool SerialPrinterAddRequest::Valid() const {
    return lengthIn(Name, 1, 64) && !TTY.empty() && Baud > 0;
}

bool ValidUSBSetting(const std::string& s) {
    if (s.empty()) return true;
    // Must come before std::stoi below, which throws on text without a leading number.
    if (!RE2::FullMatch(s, decimalPattern())) return false;
    // Leading zeros are allowed; the value, not the length, is bounded.
    size_t first = s.find_first_not_of('0');
    // All zeros, as in "000", is the value 0 and ends here, before substr could get npos and
    // throw. "00255" leaves three digits and passes, "0256" fails on its value, and "1000" fails
    // on its digit count, which also keeps std::stoi from overflowing.
    return first == std::string::npos ||
           (s.size() - first <= 3 && std::stoi(s.substr(first)) <= 255);
}

bool ValidEndpoint(const std::string& s) { return NormalEndpoint(s).has_value(); }

std::optional<std::string> NormalEndpoint(const std::string& s) {
    // Empty stays empty and counts as a valid result, distinct from nullopt for unreadable text.
    if (s.empty()) return s;
    // The backend's own reading of the URI's "ep".
    auto n = DeviceURI::ParseEndpoint(s);
    if (!n) return std::nullopt;
    // One spelling for each value, so results can be compared as text: 1 gives "0x01" and 129
    // gives "0x81".
    return fmt::format("0x{:02x}", *n);
}

bool OtherPrinterAddRequest::Valid() const {
    // The endpoint must already be spelled as endpointPattern wants it, whereas a registry entry
    // may use any form that ParseEndpoint reads.
    return lengthIn(Device, 1, 64) && Name.size() <= 64 && ValidUSBSetting(InterfaceNumber) &&
           ValidUSBSetting(AlternateSetting) && emptyOrMatches(OutEndpoint, endpointPattern());
}

// Gives the key of the first field that fails, in the order of the checks, or nullptr when the
// entry is valid. The names are string literals, so the caller never frees them.
const char* PrinterRegistryEntry::InvalidField() const {
    static const RE2 usbId("^[0-9a-fA-F]{4}$");
    auto printable = [](const std::string& s) {
        // The bytes are read as unsigned: with a signed char the UTF-8 byte 0xC3 would be -61,
        // below 0x20, and accented names would be refused.
        for (unsigned char c : s)
            if (c < 0x20 || c == 0x7f) return false;
        return true;
    };
    auto text = [&](const std::string& s) { return s.size() <= 64 && printable(s); };
    if (!RE2::FullMatch(VendorId, usbId)) return "vendor_id";
    if (!RE2::FullMatch(ProductId, usbId)) return "product_id";
    // Only logged: the model's name as long as the server gives it.
    if (!printable(Name)) return "name";
    if (!Transport.empty() && Transport != "kestova-usb" && Transport != "cups-usb")
        return "transport";
    if (!text(InterfaceClass)) return "interface_class";
    if (!text(InterfaceSubClass)) return "interface_subclass";
    if (!text(InterfaceProtocol)) return "interface_protocol";
    if (!ValidEndpoint(OutEndpoint)) return "out_endpoint";
    if (!text(QueueNameTemplate)) return "queue_name_template";
    if (!ValidUSBSetting(InterfaceNumber)) return "interface_number";
    if (!ValidUSBSetting(AlternateSetting)) return "alternate_setting";
    return nullptr;
}

}  // namespace DataStructures
