// The telemetry record of the heartbeat and of the local status route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/DataStructures/Backup.h"
#include "agent/DataStructures/Network.h"
#include "agent/DataStructures/Printing.h"
#include "agent/DataStructures/System.h"
#include "agent/DataStructures/Update.h"
#include "base/Json.h"
#include "base/Time.h"

namespace DataStructures {

// Installed versions of the terminal's components; empty when unknown.
struct VersionReport {
    std::string KestovaRelease;
    std::string Metapackage;
    std::string Agent;
    std::string PoS;
    std::string Teleport;
    std::string RustDesk;
    std::string JRE;
    std::string Kernel;
    // Unlike its neighbours this is an outcome, not a version. UpdateStatus has a LastApplyResult
    // of its own, and nothing in these records keeps the two equal.
    std::string LastApplyResult;
    std::string Base;
    std::string Guard;

    // Each row hands the visitor a key and the field itself, so one list can serve a visitor that
    // reads and one that fills. Renaming a member leaves its key unchanged; a new field stays
    // invisible to visitors until it has a row here.
    template <class V>
    void visit(V& v) {
        v("kestova_release", KestovaRelease);
        v("metapackage", Metapackage);
        v("agent", Agent);
        v("pos", PoS);
        v("teleport", Teleport);
        v("rustdesk", RustDesk);
        v("jre", JRE);
        v("kernel", Kernel);
        v("last_apply_result", LastApplyResult);
        v("base", Base);
        v("guard", Guard);
    }
};

struct Telemetry {
    Time OccurredAt;
    double CPUPercent = 0;
    double Load1m = 0;
    uint64_t RAMTotalBytes = 0;
    uint64_t RAMUsedBytes = 0;
    uint64_t DiskTotalBytes = 0;
    uint64_t DiskUsedBytes = 0;
    int64_t DiskWearPercent = 0;
    double TemperatureC = 0;
    int64_t UptimeSeconds = 0;
    int64_t TimeDriftMs = 0;
    bool TimeSynced = false;
    bool LinkUp = false;
    std::string InterfaceName;
    int32_t WiFiSignalDbm = 0;
    // False is also the starting value, so it means an unreachable server only once BackendKnown
    // is true.
    bool BackendReachable = false;
    // Whether any exchange with the server has ended yet: before, its
    // reachability is not known.
    bool BackendKnown = false;
    bool DNSOK = false;
    int64_t SmartReallocated = 0;
    std::string SmartHealth;
    std::vector<ServiceHealth> Services;
    std::vector<Printer> Printers;
    // An empty Printers list looks the same whether nothing was listed or nothing was found, so
    // this flag travels beside it and starts as false.
    bool PrintersReported = false;
    // The number the printer area gave the listing of Printers as it began
    // (not sent; tells an older list from a newer one).
    uint64_t PrintersListing = 0;
    std::vector<ManualPrinter> ManualPrinters;
    bool ManualPrintersReported = false;
    std::vector<std::string> PendingUpdates;
    VersionReport Versions;
    // The type is qualified because the member has the same name: inside the struct, plain
    // UpdateStatus would change its meaning from the type to the member.
    DataStructures::UpdateStatus UpdateStatus;
    // Held apart from Versions.Agent and sent under its own key; setting one does not set the
    // other.
    std::string AgentVersion;
    std::string BootId;
    std::string TeleportHostUUID;
    int64_t AgentUptimeS = 0;
    std::vector<std::string> SSHKeyFingerprints;
    std::string Wave;
    HardwareInventory Hardware;
    BackupSummary Backups;
    NetworkState Network;
    // An empty optional differs from a present record with both flags false, which says that the
    // backend and the portal were found not active.
    std::optional<ScreenCastHealth> ScreenCast;  // absent when nothing can be said

    // PrintersListing has no row, so a record filled through this method keeps its default of 0
    // there and cannot be ordered against other listings.
    template <class V>
    void visit(V& v) {
        v("occurred_at", OccurredAt);
        v("cpu_percent", CPUPercent);
        v("load_1m", Load1m);
        v("ram_total_bytes", RAMTotalBytes);
        v("ram_used_bytes", RAMUsedBytes);
        v("disk_total_bytes", DiskTotalBytes);
        v("disk_used_bytes", DiskUsedBytes);
        v("disk_wear_percent", DiskWearPercent);
        v("temperature_c", TemperatureC);
        v("uptime_s", UptimeSeconds);
        v("time_drift_ms", TimeDriftMs);
        v("time_synced", TimeSynced);
        v("link_up", LinkUp);
        v("interface_name", InterfaceName);
        v("wifi_signal_dbm", WiFiSignalDbm);
        v("backend_reachable", BackendReachable);
        v("backend_known", BackendKnown);
        v("dns_ok", DNSOK);
        v("smart_reallocated", SmartReallocated);
        v("smart_health", SmartHealth);
        v("services", Services);
        v("printers", Printers);
        v("printers_reported", PrintersReported);
        v("manual_printers", ManualPrinters);
        v("manual_printers_reported", ManualPrintersReported);
        v("pending_updates", PendingUpdates);
        v("versions", Versions);
        v("update_status", UpdateStatus);
        v("agent_version", AgentVersion);
        v("boot_id", BootId);
        v("teleport_host_uuid", TeleportHostUUID);
        v("agent_uptime_s", AgentUptimeS);
        v("ssh_key_fingerprints", SSHKeyFingerprints);
        v("wave", Wave);
        v("hardware", Hardware);
        v("backups", Backups);
        v("network", Network);
        // The one row here with an option: without a ScreenCast value the key is left out, so a
        // reader must accept its absence.
        v("screen_cast", ScreenCast, Json::kOmitEmpty);
    }
};

}  // namespace DataStructures
