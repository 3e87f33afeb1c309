/*
 * Copies the agent's plain records into protocol messages and back, one field at a time. The
 * outgoing path starts at the Telemetry overload of ToGRPC, which calls a further overload for
 * each nested record and puts the results into one heartbeat request. The incoming path, FromGRPC,
 * fills configuration and provisioning records from what the server sent. Times in seconds pass
 * through UnixOrZero and TimeOrZero, and lists of texts through two small templates. The functions
 * keep no state between calls, so they may be called in any order.
 */
#include "agent/pkg/ManagementServer/Converters.h"

#include "agent/pkg/enums/ServiceName.h"
#include "agent/pkg/enums/Wave.h"

namespace ManagementServer {
namespace {

// Appends to the target and does not clear it first, so it relies on a freshly made message, as
// its callers here pass. The order of the texts is kept, and an empty vector leaves the field
// empty.
template <class List>
void copyStrings(const std::vector<std::string>& from, List* to) {
    // The record is const, so each text is copied here and the copy handed over as a temporary.
    for (const auto& s : from) to->Add(std::string(s));
}

// Needs only begin and end from the list, so the caller does not have to name the repeated field's
// type. An empty list gives an empty vector.
template <class List>
std::vector<std::string> strings(const List& from) {
    return std::vector<std::string>(from.begin(), from.end());
}

}  // namespace

// The zero time is tested for and not converted, so whatever Unix() would give for it never
// reaches the server. The epoch itself gives 0 too, so the receiver cannot tell the two apart.
int64_t UnixOrZero(Time t) { return t.IsZero() ? 0 : t.Unix(); }

// Undoes UnixOrZero except for what that drops: 1700000001 comes back as the same instant, but a
// fraction of a second is lost, and the epoch comes back as the zero time.
Time TimeOrZero(int64_t s) { return s == 0 ? Time() : Time::FromUnix(s); }

// Drops what is finer than a millisecond: 1700000000 s and 250999999 ns give 1700000000250.
int64_t UnixMilliOrZero(Time t) { return t.IsZero() ? 0 : t.UnixMilli(); }

std::optional<std::string> ServiceRestartTarget(int32_t service) {
    std::string key = ServiceName::FromProto(service);
    // The lookup answers with an empty key for a number it does not know. Turning that into
    // nullopt keeps a caller from taking the empty text for a service name.
    if (key.empty()) return std::nullopt;
    return key;
}

// The overloads used below are defined further down; the header declares them, so their order in
// the file does not matter.
device::HeartbeatRequest ToGRPC(const DataStructures::Telemetry& t) {
    device::HeartbeatRequest m;
    m.set_schema_version(device::SCHEMA_VERSION_V1);
    m.set_occurred_at(UnixOrZero(t.OccurredAt));

    // Asking for the mutable sub-message creates it, so it is present in the request even if every
    // reading in it is zero.
    auto* sys = m.mutable_system();
    sys->set_cpu_percent(t.CPUPercent);
    sys->set_load_1m(t.Load1m);
    sys->set_ram_total_bytes(t.RAMTotalBytes);
    sys->set_ram_used_bytes(t.RAMUsedBytes);
    sys->set_disk_total_bytes(t.DiskTotalBytes);
    sys->set_disk_used_bytes(t.DiskUsedBytes);
    sys->set_disk_wear_percent(t.DiskWearPercent);
    sys->set_temperature_c(t.TemperatureC);
    sys->set_uptime_s(t.UptimeSeconds);
    sys->set_time_drift_ms(t.TimeDriftMs);
    sys->set_time_synced(t.TimeSynced);
    sys->set_smart_reallocated(t.SmartReallocated);
    sys->set_smart_health(t.SmartHealth);

    // The record's own link fields, not those of the nested network state.
    auto* net = m.mutable_network();
    net->set_link_up(t.LinkUp);
    net->set_interface_name(t.InterfaceName);
    net->set_wifi_signal_dbm(t.WiFiSignalDbm);
    net->set_backend_reachable(t.BackendReachable);
    net->set_dns_ok(t.DNSOK);

    // Each entry is converted into a new slot at the end, so the lists arrive in the record's
    // order.
    for (const auto& s : t.Services) *m.add_services() = ToGRPC(s);
    for (const auto& p : t.Printers) *m.add_printers() = ToGRPC(p);
    // An empty repeated field looks the same on the wire as one never filled. The flag travels
    // beside the list so that "no printers" can be told from "printers not reported"; the manual
    // printers have one too.
    m.set_printers_reported(t.PrintersReported);
    for (const auto& p : t.ManualPrinters) *m.add_manual_printers() = ToGRPC(p);
    m.set_manual_printers_reported(t.ManualPrintersReported);
    *m.mutable_versions() = ToGRPC(t.Versions);
    *m.mutable_hardware() = ToGRPC(t.Hardware);
    copyStrings(t.PendingUpdates, m.mutable_pending_updates());
    m.set_agent_version(t.AgentVersion);
    m.set_boot_id(t.BootId);
    m.set_teleport_host_uuid(t.TeleportHostUUID);
    m.set_agent_uptime_s(t.AgentUptimeS);
    copyStrings(t.SSHKeyFingerprints, m.mutable_ssh_key_fingerprints());
    // The wave goes out as the agent's own text, while FromGRPC receives it as a protocol number
    // and has to translate it.
    m.set_wave(t.Wave);
    *m.mutable_update_status() = ToGRPC(t.UpdateStatus);
    *m.mutable_backups() = ToGRPC(t.Backups);
    *m.mutable_network_info() = ToGRPC(t.Network);
    // The one sub-message that may be left out. The sub-messages above are assigned in any case
    // and so are present even for empty records; this one is set only when there is a reading.
    if (auto sc = ToGRPC(t.ScreenCast)) *m.mutable_screen_cast() = *sc;
    return m;
}

device::ServiceHealth ToGRPC(const DataStructures::ServiceHealth& s) {
    device::ServiceHealth m;
    m.set_name(s.Name);
    m.set_state(s.State);
    m.set_healthy(s.Healthy);
    m.set_n_restarts(s.NRestarts);
    m.set_active_since(UnixOrZero(s.ActiveSince));
    return m;
}

device::Printer ToGRPC(const DataStructures::Printer& p) {
    device::Printer m;
    m.set_name(p.Name);
    m.set_device_uri(p.DeviceURI);
    m.set_state(p.State);
    m.set_certified(p.Certified);
    m.set_is_default(p.IsDefault);
    m.set_port_bound(p.PortBound);
    m.set_transport(p.Transport);
    m.set_queued_jobs(p.QueuedJobs);
    m.set_reason(p.Reason);
    m.set_rejecting(p.Rejecting);
    copyStrings(p.StateReasons, m.mutable_state_reasons());
    return m;
}

// The USB ids and class codes are texts on both sides and are copied unparsed, so "04b8" keeps its
// leading zero.
device::ManualPrinter ToGRPC(const DataStructures::ManualPrinter& p) {
    device::ManualPrinter m;
    m.set_vendor_id(p.VendorId);
    m.set_product_id(p.ProductId);
    m.set_transport(p.Transport);
    m.set_interface_class(p.InterfaceClass);
    m.set_interface_subclass(p.InterfaceSubClass);
    m.set_interface_protocol(p.InterfaceProtocol);
    m.set_manufacturer(p.Manufacturer);
    m.set_product(p.Product);
    m.set_serial(p.Serial);
    m.set_queue_name(p.QueueName);
    m.set_device_uri(p.DeviceURI);
    m.set_added_at(UnixOrZero(p.AddedAt));
    return m;
}

// A version that is empty in the record is passed on empty; no placeholder is put in its place.
device::VersionReport ToGRPC(const DataStructures::VersionReport& v) {
    device::VersionReport m;
    m.set_kestova_release(v.KestovaRelease);
    m.set_metapackage(v.Metapackage);
    m.set_agent(v.Agent);
    m.set_pos(v.PoS);
    m.set_teleport(v.Teleport);
    m.set_rustdesk(v.RustDesk);
    m.set_jre(v.JRE);
    m.set_kernel(v.Kernel);
    m.set_last_apply_result(v.LastApplyResult);
    m.set_base(v.Base);
    m.set_guard(v.Guard);
    return m;
}

device::HardwareInventory ToGRPC(const DataStructures::HardwareInventory& h) {
    device::HardwareInventory m;
    m.set_cpu_model(h.CPUModel);
    m.set_bios_version(h.BIOSVersion);
    m.set_ram_bytes(h.RAMBytes);
    m.set_disk_model(h.DiskModel);
    m.set_disk_serial(h.DiskSerial);
    copyStrings(h.TouchDeviceIds, m.mutable_touch_device_ids());
    copyStrings(h.PrinterDeviceIds, m.mutable_printer_device_ids());
    m.set_display_edid(h.DisplayEDID);
    return m;
}

device::UpdateStatus ToGRPC(const DataStructures::UpdateStatus& u) {
    device::UpdateStatus m;
    // Pending packages have no overload of their own. Each is filled in place through the pointer
    // that add_pending returns, in the record's order.
    for (const auto& p : u.Pending) {
        auto* pm = m.add_pending();
        pm->set_name(p.Name);
        pm->set_current_version(p.CurrentVersion);
        pm->set_candidate_version(p.CandidateVersion);
        pm->set_origin(p.Origin);
        pm->set_security(p.Security);
        pm->set_downloaded(p.Downloaded);
    }
    m.set_last_apply_result(u.LastApplyResult);
    m.set_last_apply_at(UnixOrZero(u.LastApplyAt));
    m.set_last_apply_exit_code(u.LastApplyExitCode);
    m.set_last_apply_error(u.LastApplyError);
    m.set_last_apply_source(u.LastApplySource);
    m.set_reboot_required(u.RebootRequired);
    m.set_reboot_required_since(UnixOrZero(u.RebootRequiredSince));
    // Goes out as 0 when the record holds the zero time, like the other times in this message.
    m.set_reboot_scheduled_at(UnixOrZero(u.RebootScheduledAt));
    m.set_index_refreshed_at(UnixOrZero(u.IndexRefreshedAt));
    m.set_installing(u.Installing);
    // The agent always fills the downloaded flags.
    m.set_download_state_reported(true);
    return m;
}

device::BackupStatus ToGRPC(const DataStructures::BackupSummary& b) {
    device::BackupStatus m;
    m.set_local_count(b.LocalCount);
    m.set_sent_count(b.SentCount);
    m.set_latest_at(UnixOrZero(b.LatestAt));
    m.set_latest_bytes(b.LatestBytes);
    return m;
}

device::NetworkInfo ToGRPC(const DataStructures::NetworkState& n) {
    device::NetworkInfo m;
    for (const auto& i : n.Interfaces) *m.add_interfaces() = ToGRPC(i);
    m.set_primary_ipv4(n.IPv4);
    m.set_gateway(n.Gateway);
    copyStrings(n.DNS, m.mutable_dns());
    m.set_ssid(n.SSID);
    m.set_active_interface(n.ActiveInterface);
    m.set_active_ipv4(n.ActiveIPv4);
    m.set_maintenance_port(n.MaintenancePort);
    return m;
}

device::NetworkInterface ToGRPC(const DataStructures::NetworkInterface& i) {
    device::NetworkInterface m;
    m.set_name(i.Name);
    m.set_type(i.Type);
    m.set_state(i.State);
    m.set_ipv4(i.IPv4);
    m.set_ipv6(i.IPv6);
    m.set_mac(i.MAC);
    m.set_gateway(i.Gateway);
    copyStrings(i.DNS, m.mutable_dns());
    m.set_method(i.Method);
    return m;
}

// Takes and returns an optional so that "no reading" survives the conversion. A reading with both
// flags false still gives a message.
std::optional<device::ScreenCastHealth> ToGRPC(
    const std::optional<DataStructures::ScreenCastHealth>& s) {
    if (!s) return std::nullopt;
    device::ScreenCastHealth m;
    m.set_backend_active(s->BackendActive);
    m.set_portal_screen_cast(s->PortalScreenCast);
    return m;
}

DataStructures::AgentConfig FromGRPC(const device::AgentConfig& c) {
    DataStructures::AgentConfig r;
    r.MaintenanceWindow = c.maintenance_window();
    // The number becomes the agent's name for the wave: 1 gives "stable" and 2 gives "canary",
    // while 0 or an unknown number such as 9 gives an empty text.
    r.Wave = Wave::FromProto(c.wave());
    r.TOTPSecret = c.totp_secret();
    r.PreviousTOTPSecret = c.previous_totp_secret();
    r.SSHAuthorizedKeys = strings(c.ssh_authorized_keys());
    r.DiskFullPercentThreshold = c.disk_full_percent_threshold();
    r.TemperatureThresholdC = c.temperature_threshold_c();
    r.HeartbeatIntervalSeconds = c.heartbeat_interval_s();
    r.NetworkTestTargets = strings(c.network_test_targets());
    r.AptSuite = c.apt_suite();
    r.AptURI = c.apt_uri();
    r.ConfigVersion = c.config_version();
    r.RustDeskPassword = c.rustdesk_password();
    // The entries keep the server's order, and duplicates are not removed.
    for (const auto& e : c.printer_registry()) r.PrinterRegistry.push_back(FromGRPC(e));
    r.PrinterRegistryReported = c.printer_registry_reported();
    r.PortalOrigin = c.portal_origin();
    // UpdatedAt stays zero: the state store stamps it when it saves.
    return r;
}

DataStructures::PrinterRegistryEntry FromGRPC(const device::PrinterRegistryEntry& e) {
    DataStructures::PrinterRegistryEntry r;
    r.VendorId = e.vendor_id();
    r.ProductId = e.product_id();
    r.Name = e.name();
    r.Transport = e.transport();
    r.InterfaceClass = e.interface_class();
    r.InterfaceSubClass = e.interface_subclass();
    r.InterfaceProtocol = e.interface_protocol();
    r.OutEndpoint = e.out_endpoint();
    r.QueueNameTemplate = e.queue_name_template();
    r.AutoAdd = e.auto_add();
    r.InterfaceNumber = e.interface_number();
    r.AlternateSetting = e.alternate_setting();
    return r;
}

DataStructures::Provisioning FromGRPC(const device::ProvisioningPayload& p) {
    DataStructures::Provisioning r;
    r.Hostname = p.hostname();
    r.AptURI = p.apt_uri();
    r.MaintenanceUITOTPSecret = p.maintenance_ui_totp_secret();
    r.ClientName = p.client_name();
    r.SiteName = p.site_name();
    r.ReAdopted = p.re_adopted();
    r.SSHAuthorizedKeys = strings(p.ssh_authorized_keys());
    r.Wave = Wave::FromProto(p.wave());
    // Reading an absent teleport yields the empty default message, so no test for presence is
    // needed. The reference points into p and is used only while p is alive.
    const auto& tp = p.teleport();
    r.TeleportInstallScriptURL = tp.install_script_url();
    r.TeleportToken = tp.token();
    r.TeleportProxyAddr = tp.proxy_addr();
    r.TeleportCAPin = tp.ca_pin();
    // A protobuf map has no fixed order of iteration. Copying it into std::map sorts the labels by
    // key, so equal labels give equal records.
    r.TeleportLabels = std::map<std::string, std::string>(tp.labels().begin(), tp.labels().end());
    r.TeleportVersion = tp.version();
    r.PoSDownloadURL = p.pos().download_url();
    r.PoSVersion = p.pos().version();
    r.PoSChecksum = p.pos().checksum();
    r.RustDeskPassword = p.rustdesk().permanent_password();
    // A payload with issued_at 0 gives the zero time and not 1970, so IsZero tells that no issue
    // time was sent.
    r.IssuedAt = TimeOrZero(p.issued_at());
    return r;
}

}  // namespace ManagementServer
