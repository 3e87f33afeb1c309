// The "kestova-usb://" device URI is the one contract between the agent, which
// writes it into the print queues of vendor-class printers, and the backend,
// which reads it to find the printer. Both read and write it through this
// codec only, so the two can never disagree about what a URI says.
//
//   kestova-usb://04b8/0202?serial=X7C4%20A
//   kestova-usb://0fe6/811e?port=1-1.2&iface=0&alt=1&ep=0x01
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace DeviceURI {

inline const Error ErrNotDeviceURI = Error::New("not an kestova-usb device uri");

inline constexpr std::string_view kScheme = "kestova-usb";

// One parsed address.
struct URI {
    std::string VendorId;   // four lower-case hex digits
    std::string ProductId;  // four lower-case hex digits
    std::string Serial;     // empty: not given
    std::string Port;       // sysfs device name such as 1-1.2; empty: not given
    uint8_t Interface = 0;
    bool HasInterface = false;
    uint8_t AlternateSetting = 0;
    bool HasAlternate = false;
    uint8_t Endpoint = 0;  // 0: not given

    // The canonical form: every field present, blanks written "%20".
    std::string String() const;
};

// Leading and trailing white space is ignored, the scheme's case too; a
// decoded NUL byte anywhere in the query refuses the whole URI.
Result<URI> Parse(std::string_view text);

// An endpoint as the "ep" value gives it: hexadecimal digits of either case,
// with or without "0x" (or "0X"), of one byte's value.
std::optional<uint8_t> ParseEndpoint(std::string_view text);

// Whether the text is meant as a "kestova-usb://" URI (the parser's own
// scheme test), whether or not it parses.
bool HasScheme(std::string_view text);

// The query values as texts, written only when not empty, in this order.
struct Query {
    std::string Serial;
    std::string Port;
    std::string Interface;
    std::string AlternateSetting;
    std::string Endpoint;
};

// How a blank in a value is written. Both read back as a blank.
enum class Blank { Plus, Percent };

// "kestova-usb://" + vendor + "/" + product and the query as form data.
std::string Write(std::string_view vendorId, std::string_view productId, const Query& query,
                  Blank blank);

}  // namespace DeviceURI
