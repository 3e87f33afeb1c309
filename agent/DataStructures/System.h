// Records of the terminal's own state: service health, screen-cast health and
// the hardware inventory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Time.h"

namespace DataStructures {

// Health of one supervised service.
struct ServiceHealth {
    std::string Name;
    std::string State;
    bool Healthy = false;
    int64_t NRestarts = 0;
    Time ActiveSince;

    template <class V>
    void visit(V& v) {
        v("name", Name);
        v("state", State);
        v("healthy", Healthy);
        v("n_restarts", NRestarts);
        v("active_since", ActiveSince);
    }
};

// Whether the till session can be screen-cast.
struct ScreenCastHealth {
    bool BackendActive = false;
    bool PortalScreenCast = false;

    template <class V>
    void visit(V& v) {
        v("backend_active", BackendActive);
        v("portal_screen_cast", PortalScreenCast);
    }
};

struct HardwareInventory {
    std::string CPUModel;
    std::string BIOSVersion;
    uint64_t RAMBytes = 0;
    std::string DiskModel;
    std::string DiskSerial;
    std::vector<std::string> TouchDeviceIds;
    std::vector<std::string> PrinterDeviceIds;
    std::string DisplayEDID;

    template <class V>
    void visit(V& v) {
        v("cpu_model", CPUModel);
        v("bios_version", BIOSVersion);
        v("ram_bytes", RAMBytes);
        v("disk_model", DiskModel);
        v("disk_serial", DiskSerial);
        // The reader always reports these two as lists, never as absent.
        v("touch_device_ids", TouchDeviceIds, Json::kEmptyArray);
        v("printer_device_ids", PrinterDeviceIds, Json::kEmptyArray);
        v("display_edid", DisplayEDID);
    }
};

}  // namespace DataStructures
