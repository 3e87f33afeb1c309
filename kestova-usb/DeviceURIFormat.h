// The "kestova-usb://" device URI is the only contract between the agent, which
// writes it into the print queues of vendor-class printers, and the backend,
// which reads it. Both take the scheme and the query keys from here; neither
// links the other's code.
#pragma once

#include <string_view>

namespace DeviceURIFormat {

inline constexpr std::string_view kScheme = "kestova-usb";
inline constexpr std::string_view kPrefix = "kestova-usb://";

// Query keys, in the order a writer puts them.
inline constexpr std::string_view kSerialKey = "serial";
inline constexpr std::string_view kPortKey = "port";
inline constexpr std::string_view kInterfaceKey = "iface";
inline constexpr std::string_view kAlternateKey = "alt";
inline constexpr std::string_view kEndpointKey = "ep";

}  // namespace DeviceURIFormat
