// The claim's provisioning payload, the RustDesk record and the configuration
// pushed by the server.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/DataStructures/Printing.h"
#include "base/Json.h"
#include "base/Time.h"

namespace DataStructures {

// The provisioning payload of a claim. It lives in memory only; the three
// secrets have no JSON key and are never serialised.
struct Provisioning {
    std::string Hostname;
    std::string Wave;  // "stable", "canary" or empty
    std::string AptURI;
    std::string TeleportInstallScriptURL;
    std::string TeleportToken;  // secret
    std::string TeleportProxyAddr;
    std::string TeleportCAPin;
    std::map<std::string, std::string> TeleportLabels;
    std::string TeleportVersion;
    std::string PoSDownloadURL;
    std::string PoSVersion;
    std::string PoSChecksum;
    std::string RustDeskPassword;  // secret
    std::vector<std::string> SSHAuthorizedKeys;
    std::string MaintenanceUITOTPSecret;  // secret
    std::string ClientName;
    std::string SiteName;
    bool ReAdopted = false;
    Time IssuedAt;

    template <class V>
    void visit(V& v) {
        v("hostname", Hostname);
        v("wave", Wave);
        v("apt_uri", AptURI);
        v("teleport_install_script_url", TeleportInstallScriptURL);
        v("teleport_proxy_addr", TeleportProxyAddr);
        v("teleport_ca_pin", TeleportCAPin);
        v("teleport_labels", TeleportLabels);
        v("teleport_version", TeleportVersion);
        v("pos_download_url", PoSDownloadURL);
        v("pos_version", PoSVersion);
        v("pos_checksum", PoSChecksum);
        v("ssh_authorized_keys", SSHAuthorizedKeys);
        v("client_name", ClientName);
        v("site_name", SiteName);
        v("re_adopted", ReAdopted);
        v("issued_at", IssuedAt);
    }
};

// "rustdesk.json": the RustDesk client's salt and id as last set or learned.
struct RustDeskRecord {
    std::string Salt;
    std::string Id;

    template <class V>
    void visit(V& v) {
        v("salt", Salt);
        v("id", Id);
    }
};

// "config.json": the configuration pushed by the server. It holds secrets
// (the TOTP secrets and the RustDesk password): never log it.
struct AgentConfig {
    std::string MaintenanceWindow;
    std::string Wave;
    std::string TOTPSecret;
    std::string PreviousTOTPSecret;
    std::vector<std::string> SSHAuthorizedKeys;
    int64_t DiskFullPercentThreshold = 0;
    int64_t TemperatureThresholdC = 0;
    int64_t HeartbeatIntervalSeconds = 0;
    std::vector<std::string> NetworkTestTargets;
    std::string AptSuite;
    std::string AptURI;
    int64_t ConfigVersion = 0;
    Time UpdatedAt;
    std::string RustDeskPassword;
    std::vector<PrinterRegistryEntry> PrinterRegistry;
    bool PrinterRegistryReported = false;
    std::string PortalOrigin;

    template <class V>
    void visit(V& v) {
        v("maintenance_window", MaintenanceWindow);
        v("wave", Wave);
        v("totp_secret", TOTPSecret);
        v("previous_totp_secret", PreviousTOTPSecret);
        v("ssh_authorized_keys", SSHAuthorizedKeys);
        v("disk_full_percent_threshold", DiskFullPercentThreshold);
        v("temperature_threshold_c", TemperatureThresholdC);
        v("heartbeat_interval_s", HeartbeatIntervalSeconds);
        v("network_test_targets", NetworkTestTargets);
        v("apt_suite", AptSuite);
        v("apt_uri", AptURI);
        v("config_version", ConfigVersion);
        v("updated_at", UpdatedAt);
        v("rustdesk_password", RustDeskPassword);
        v("printer_registry", PrinterRegistry);
        v("printer_registry_reported", PrinterRegistryReported);
        v("portal_origin", PortalOrigin);
    }
};

}  // namespace DataStructures
