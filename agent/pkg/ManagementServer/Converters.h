// Pure conversions between the agent's records and the protocol messages.
// They cannot fail: an absent message reads as the empty one, and gives the
// empty record. Times travel as Unix seconds with 0 for the zero time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/DataStructures/Backup.h"
#include "agent/DataStructures/Network.h"
#include "agent/DataStructures/Printing.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/System.h"
#include "agent/DataStructures/Telemetry.h"
#include "agent/DataStructures/Update.h"
#include "base/Time.h"
#include "proto/device.pb.h"

namespace ManagementServer {

// 0 for the zero time, else whole Unix seconds (negative before 1970).
int64_t UnixOrZero(Time t);
// The zero time for 0, else the instant s seconds after the epoch.
Time TimeOrZero(int64_t s);
// 0 for the zero time, else whole Unix milliseconds: the screen capture's
// time, the protocol's one time in milliseconds.
int64_t UnixMilliOrZero(Time t);

// The service key of a protocol service number; nullopt for 0 and unknown
// numbers.
std::optional<std::string> ServiceRestartTarget(int32_t service);

device::HeartbeatRequest ToGRPC(const DataStructures::Telemetry& t);
device::ServiceHealth ToGRPC(const DataStructures::ServiceHealth& s);
device::Printer ToGRPC(const DataStructures::Printer& p);
device::ManualPrinter ToGRPC(const DataStructures::ManualPrinter& p);
device::VersionReport ToGRPC(const DataStructures::VersionReport& v);
device::HardwareInventory ToGRPC(const DataStructures::HardwareInventory& h);
device::UpdateStatus ToGRPC(const DataStructures::UpdateStatus& u);
device::BackupStatus ToGRPC(const DataStructures::BackupSummary& b);
// The network picture; the link fields travel in NetworkTelemetry instead.
device::NetworkInfo ToGRPC(const DataStructures::NetworkState& n);
device::NetworkInterface ToGRPC(const DataStructures::NetworkInterface& i);
// Absent when there is no reading.
std::optional<device::ScreenCastHealth> ToGRPC(
    const std::optional<DataStructures::ScreenCastHealth>& s);

// Pass the sub-message even when absent (msg.config(), msg.provisioning()):
// an absent message reads as the empty one and gives the empty record.
DataStructures::AgentConfig FromGRPC(const device::AgentConfig& c);
DataStructures::PrinterRegistryEntry FromGRPC(const device::PrinterRegistryEntry& e);
DataStructures::Provisioning FromGRPC(const device::ProvisioningPayload& p);

}  // namespace ManagementServer
