// Stand-in for the shared records until DataStructures lands; replaced by its
// header then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Json.h"

namespace DataStructures {

// A part that could not be read stays empty or 0, so a partly filled record is normal.
struct HardwareInventory {
    std::string CPUModel;
    std::string BIOSVersion;
    // In bytes, converted from the kB figure of /proc/meminfo.
    uint64_t RAMBytes = 0;
    std::string DiskModel;
    std::string DiskSerial;
    std::vector<std::string> TouchDeviceIds;
    std::vector<std::string> PrinterDeviceIds;
    std::string DisplayEDID;
};

struct NetworkInterface {
    std::string Name;
    std::string Type;
    std::string State;
    std::string IPv4;
    std::string IPv6;
    std::string MAC;
    std::string Method;
    std::string Connection;
    std::string Gateway;
    std::vector<std::string> DNS;
};

// A default-constructed state claims nothing: link, DNS and backend count as down until set.
struct NetworkState {
    bool LinkUp = false;
    std::string InterfaceName;
    std::string IPv4;
    std::string Gateway;
    std::string GatewayIPv6;
    std::vector<std::string> DNS;
    std::string SSID;
    // Signed because dBm readings are normally negative; 0 is also the value when nothing was
    // read.
    int32_t WiFiSignalDbm = 0;
    bool BackendReachable = false;
    bool DNSOK = false;
    std::vector<NetworkInterface> Interfaces;
    std::string ActiveInterface;
    std::string ActiveIPv4;
    int64_t MaintenancePort = 0;
};

}  // namespace DataStructures
