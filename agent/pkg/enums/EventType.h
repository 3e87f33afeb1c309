// Event names and their protocol event-type numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace EventType {

inline constexpr std::string_view kPrinterAdded = "printer_added";
inline constexpr std::string_view kPrinterRemoved = "printer_removed";
inline constexpr std::string_view kUpdateApplied = "update_applied";
inline constexpr std::string_view kGuardActivated = "guard_activated";
inline constexpr std::string_view kServiceFailed = "service_failed";
inline constexpr std::string_view kCalibrationFinished = "calibration_finished";
inline constexpr std::string_view kRebootScheduled = "reboot_scheduled";
inline constexpr std::string_view kProvisioningStep = "provisioning_step";
inline constexpr std::string_view kDeEnrolled = "de_enrolled";
inline constexpr std::string_view kRustDeskDrift = "rustdesk_drift";

// The protocol's event type for a name; 0 (unspecified) for a name outside
// the table.
int32_t ToProto(std::string_view name);

}  // namespace EventType
