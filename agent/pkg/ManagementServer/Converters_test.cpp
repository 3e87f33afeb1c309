/*
 * Checks the converters against messages written by hand in protobuf's text format. Each builder
 * function fills a record in full and is paired with the text that its conversion must equal; the
 * heartbeat's record and text are put together from the smaller ones. A table test runs the pairs
 * through sameMessage, and expectAllSet then looks for message fields that stayed unset. Further
 * tests cover empty records, times, service numbers and the two messages read from the server. A
 * new message field therefore needs a value in the converter, the record and the text.
 */
#include "agent/pkg/ManagementServer/Converters.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/Json.h"

namespace ManagementServer {
namespace {

using google::protobuf::Message;

// Distinct instants, so a time copied into the wrong field shows.
const Time kT1 = Time::FromUnix(1700000001);
const Time kT2 = Time::FromUnix(1700000002);
const Time kT3 = Time::FromUnix(1700000003, 999999999);  // the fraction is dropped
const Time kT4 = Time::FromUnix(1700000004);

// M cannot be deduced from the text, so each caller names it.
template <class M>
M parse(const std::string& text) {
    M m;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one. With bad text the test is marked as failed, the text is shown, and the
    // caller goes on with whatever was parsed.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
    return m;
}

::testing::AssertionResult sameMessage(const Message& want, const Message& got) {
    // The default comparison treats repeated fields as ordered lists and maps as unordered, and it
    // counts a sub-message that is present but empty as different from an absent one.
    google::protobuf::util::MessageDifferencer diff;
    std::string report;
    // Must come before Compare, which writes the differences into report as it finds them.
    diff.ReportDifferencesToString(&report);
    if (diff.Compare(want, got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report;
}

// Every field of m, at every depth, is set: a record filled in full must
// leave no field of its message behind.
void expectAllSet(const Message& m, const std::string& path = "") {
    // Reflection walks the fields by descriptor, so a field added to the protocol later is checked
    // without a change here.
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); i++) {
        const auto* f = d->field(i);
        // The path grows with the depth, so a failure names the field in full, such as
        // "update_status.pending.name".
        std::string name = path + f->name();
        // Repeated fields are split off first because HasField may not be called on them. For
        // them, "set" means at least one element.
        if (f->is_repeated()) {
            EXPECT_GT(r->FieldSize(m, f), 0) << name << " is empty";
            // Map entries are messages to the descriptor as well, but a map is only checked for
            // not being empty.
            if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
                !f->is_map()) {
                // Every element is checked, not just the first, so each entry a builder puts into
                // a list must be filled in full.
                for (int k = 0; k < r->FieldSize(m, f); k++)
                    expectAllSet(r->GetRepeatedMessage(m, f, k), name + ".");
            }
        } else {
            // For a plain field without presence tracking, HasField is true only when the value is
            // not the default. This is why the builders below use true, numbers other than 0 and
            // texts that are not empty: a false flag would count as not set.
            EXPECT_TRUE(r->HasField(m, f)) << name << " is not set";
            // HasField is asked again before descending. For an absent sub-message GetMessage
            // returns the default one, and each field in it would be reported on top of the
            // missing parent.
            if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
                r->HasField(m, f))
                expectAllSet(r->GetMessage(m, f), name + ".");
        }
    }
}

// The time is kT1, whose seconds stand again as 1700000001 in the text below.
DataStructures::ServiceHealth service() {
    return {.Name = "pos", .State = "active", .Healthy = true, .NRestarts = 3, .ActiveSince = kT1};
}
// The expected texts are written out and not built from the record, so a mistake in a converter
// cannot slip into both sides. This one is used on its own and again inside the heartbeat's text.
constexpr const char* kServiceText =
    R"(name: "pos" state: "active" healthy: true n_restarts: 3 active_since: 1700000001)";

// Two state reasons instead of one, so that the test also sees whether their order is kept.
DataStructures::Printer printer() {
    return {.Name = "receipt",
            .DeviceURI = "kestova-usb://04b8/0202?serial=X1",
            .State = "idle",
            .Certified = true,
            .IsDefault = true,
            .PortBound = true,
            .Transport = "usb",
            .QueuedJobs = 2,
            .Reason = "paper low",
            .Rejecting = true,
            .StateReasons = {"media-low-warning", "offline-report"}};
}
// The order of different fields in the text has no meaning, so transport may stand last. Only the
// order among the state_reasons counts.
constexpr const char* kPrinterText = R"(
    name: "receipt" device_uri: "kestova-usb://04b8/0202?serial=X1" state: "idle"
    certified: true is_default: true port_bound: true queued_jobs: 2 reason: "paper low"
    rejecting: true state_reasons: "media-low-warning" state_reasons: "offline-report"
    transport: "usb")";

// Ids and class codes keep their leading zeros, as in "04b8" and "01"; a conversion by way of a
// number would lose them.
DataStructures::ManualPrinter manualPrinter() {
    return {.VendorId = "04b8",
            .ProductId = "0202",
            .Transport = "usb-vendor",
            .InterfaceClass = "ff",
            .InterfaceSubClass = "01",
            .InterfaceProtocol = "02",
            .Manufacturer = "EPSON",
            .Product = "TM-T20",
            .Serial = "X1",
            .QueueName = "EPSON_TM_T20",
            .DeviceURI = "kestova-usb://04b8/0202",
            .AddedAt = kT2};
}
// The queue name and the device address are separate fields here and are compared as they stand,
// without one being derived from the other.
constexpr const char* kManualPrinterText = R"(
    vendor_id: "04b8" product_id: "0202" transport: "usb-vendor" interface_class: "ff"
    interface_subclass: "01" interface_protocol: "02" manufacturer: "EPSON" product: "TM-T20"
    serial: "X1" queue_name: "EPSON_TM_T20" device_uri: "kestova-usb://04b8/0202"
    added_at: 1700000002)";

// Filled by position, so the values must follow the order in which VersionReport declares its
// members. All of them are texts, and the compiler would not notice a shift; since all eleven
// differ, the comparison would.
DataStructures::VersionReport versions() {
    return {"2026.1", "kestova-pos-1.2", "0.1.0",   "5.4",      "16.1", "1.3.1",
            "17.0.9", "6.1.0",           "success", "bookworm", "1.0"};
}
constexpr const char* kVersionsText = R"(
    kestova_release: "2026.1" metapackage: "kestova-pos-1.2" agent: "0.1.0" pos: "5.4"
    teleport: "16.1" rustdesk: "1.3.1" jre: "17.0.9" kernel: "6.1.0"
    last_apply_result: "success" base: "bookworm" guard: "1.0")";

// RAMBytes is 8 × 1024³, or 2³³, which does not fit in 32 bits. Cut down to 32 bits it would
// become 0, so the value also shows that the full width is carried.
DataStructures::HardwareInventory hardware() {
    return {.CPUModel = "Celeron J4125",
            .BIOSVersion = "1.07",
            .RAMBytes = 8589934592ULL,
            .DiskModel = "SSD 128",
            .DiskSerial = "S123",
            .TouchDeviceIds = {"0eef:0001"},
            .PrinterDeviceIds = {"04b8:0202", "0519:0001"},
            .DisplayEDID = "00ffffffffffff00"};
}
constexpr const char* kHardwareText = R"(
    cpu_model: "Celeron J4125" bios_version: "1.07" ram_bytes: 8589934592
    disk_model: "SSD 128" disk_serial: "S123" touch_device_ids: "0eef:0001"
    printer_device_ids: "04b8:0202" printer_device_ids: "0519:0001"
    display_edid: "00ffffffffffff00")";

// Uses all four instants, one for each time in the record, so that two swapped times cannot cancel
// out. The exit code is 100 because 0 would count as not set.
DataStructures::UpdateStatus updateStatus() {
    return {.Pending = {{.Name = "kestova-agent",
                         .CurrentVersion = "0.1.0",
                         .CandidateVersion = "0.2.0",
                         .Origin = "kestova",
                         .Security = true,
                         .Downloaded = true}},
            .LastApplyResult = "failed",
            .LastApplyAt = kT1,
            .LastApplyExitCode = 100,
            .LastApplyError = "dpkg was interrupted",
            .LastApplySource = "window",
            .RebootRequired = true,
            .RebootRequiredSince = kT2,
            .RebootScheduledAt = kT3,
            .IndexRefreshedAt = kT4,
            .Installing = true};
}
// download_state_reported has no counterpart in the record above: the converter sets it by itself.
// reboot_scheduled_at comes from kT3 and shows whole seconds only.
constexpr const char* kUpdateStatusText = R"(
    pending { name: "kestova-agent" current_version: "0.1.0" candidate_version: "0.2.0"
              origin: "kestova" security: true downloaded: true }
    last_apply_result: "failed" last_apply_at: 1700000001 reboot_required: true
    reboot_scheduled_at: 1700000003 download_state_reported: true
    index_refreshed_at: 1700000004 reboot_required_since: 1700000002 installing: true
    last_apply_error: "dpkg was interrupted" last_apply_source: "window"
    last_apply_exit_code: 100)";

// The two counts differ, so exchanging local and sent would show. kT3 carries a fraction that must
// be gone in the text.
DataStructures::BackupSummary backups() {
    return {.LocalCount = 4, .SentCount = 2, .LatestAt = kT3, .LatestBytes = 123456};
}
constexpr const char* kBackupsText =
    R"(local_count: 4 latest_at: 1700000003 latest_bytes: 123456 sent_count: 2)";

// Connection is filled although the text below has nothing for it: the connection's name stays on
// the agent.
DataStructures::NetworkInterface link() {
    return {.Name = "eth0",
            .Type = "ethernet",
            .State = "connected",
            .IPv4 = "10.0.0.5/24",
            .IPv6 = "fe80::1/64",
            .MAC = "00:11:22:33:44:55",
            .Method = "auto",
            .Connection = "Wired connection 1",
            .Gateway = "10.0.0.1",
            .DNS = {"10.0.0.1", "1.1.1.1"}};
}
constexpr const char* kLinkText = R"(
    name: "eth0" type: "ethernet" state: "connected" ipv4: "10.0.0.5/24" ipv6: "fe80::1/64"
    mac: "00:11:22:33:44:55" gateway: "10.0.0.1" dns: "10.0.0.1" dns: "1.1.1.1"
    method: "auto")";

// InterfaceName and WiFiSignalDbm differ on purpose from those in telemetry(): "wlan0" and -40
// here, "eth0" and -55 there. If the heartbeat took its link fields from this nested state, the
// comparison would fail.
DataStructures::NetworkState network() {
    return {.LinkUp = true,
            .InterfaceName = "wlan0",
            .IPv4 = "10.0.0.5",
            .Gateway = "10.0.0.1",
            .GatewayIPv6 = "fe80::1",
            .DNS = {"10.0.0.1"},
            .SSID = "shop",
            .WiFiSignalDbm = -40,
            .BackendReachable = true,
            .DNSOK = true,
            .Interfaces = {link()},
            .ActiveInterface = "eth0",
            .ActiveIPv4 = "10.0.0.5/24",
            .MaintenancePort = 8443};
}
// Joined when the program starts and so a std::string, unlike the constant texts above. It must
// stay defined before kTelemetryText, which reads it during the same start-up; within one file
// such objects are initialised from top to bottom.
const std::string kNetworkText = std::string(R"(
    primary_ipv4: "10.0.0.5" gateway: "10.0.0.1" dns: "10.0.0.1" ssid: "shop"
    active_interface: "eth0" active_ipv4: "10.0.0.5/24" maintenance_port: 8443
    interfaces {)") + kLinkText + "}";

// Put together from the builders above, so a change to one of them needs its text changed too, and
// that text then serves both the small case and this one.
DataStructures::Telemetry telemetry() {
    DataStructures::Telemetry t;
    t.OccurredAt = kT4;
    t.CPUPercent = 12.5;
    t.Load1m = 0.75;
    t.RAMTotalBytes = 8000;
    t.RAMUsedBytes = 3000;
    t.DiskTotalBytes = 128000;
    t.DiskUsedBytes = 64000;
    t.DiskWearPercent = 7;
    t.TemperatureC = 48.5;
    t.UptimeSeconds = 3600;
    // Negative, so that the sign of the drift is covered as well.
    t.TimeDriftMs = -12;
    t.TimeSynced = true;
    t.LinkUp = true;
    t.InterfaceName = "eth0";
    t.WiFiSignalDbm = -55;
    t.BackendReachable = true;
    t.DNSOK = true;
    t.SmartReallocated = 1;
    t.SmartHealth = "PASSED";
    t.Services = {service()};
    t.Printers = {printer()};
    t.PrintersReported = true;
    t.ManualPrinters = {manualPrinter()};
    t.ManualPrintersReported = true;
    t.PendingUpdates = {"kestova-agent"};
    t.Versions = versions();
    t.UpdateStatus = updateStatus();
    t.AgentVersion = "0.1.0";
    t.BootId = "b00t";
    t.TeleportHostUUID = "uuid-1";
    t.AgentUptimeS = 600;
    t.SSHKeyFingerprints = {"SHA256:abc"};
    t.Wave = "canary";
    t.Hardware = hardware();
    t.Backups = backups();
    t.Network = network();
    t.ScreenCast =
        DataStructures::ScreenCastHealth{.BackendActive = true, .PortalScreenCast = true};
    return t;
}
// The wave is a quoted text here, while the messages from the server use enum names such as
// WAVE_CANARY. The first literal is wrapped in std::string because two bare literals cannot be
// joined with +.
const std::string kTelemetryText = std::string(R"(
    schema_version: SCHEMA_VERSION_V1 occurred_at: 1700000004
    system { cpu_percent: 12.5 load_1m: 0.75 ram_total_bytes: 8000 ram_used_bytes: 3000
             disk_total_bytes: 128000 disk_used_bytes: 64000 disk_wear_percent: 7
             temperature_c: 48.5 uptime_s: 3600 time_drift_ms: -12 time_synced: true
             smart_reallocated: 1 smart_health: "PASSED" }
    network { link_up: true interface_name: "eth0" wifi_signal_dbm: -55
              backend_reachable: true dns_ok: true }
    printers_reported: true manual_printers_reported: true pending_updates: "kestova-agent"
    agent_version: "0.1.0" boot_id: "b00t" teleport_host_uuid: "uuid-1" agent_uptime_s: 600
    ssh_key_fingerprints: "SHA256:abc" wave: "canary"
    screen_cast { backend_active: true portal_screen_cast: true })") +
                                   "services {" + kServiceText + "} printers {" + kPrinterText +
                                   "} manual_printers {" + kManualPrinterText + "} versions {" +
                                   kVersionsText + "} hardware {" + kHardwareText +
                                   "} update_status {" + kUpdateStatusText + "} backups {" +
                                   kBackupsText + "} network_info {" + kNetworkText + "}";

// Both functions return a pointer to the common base Message, so one table can hold cases of
// different message types. They run only when the loop calls them, so a text that fails to parse
// is reported under the name of its own case.
struct ToCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> convert;
    std::function<std::unique_ptr<Message>()> want;
};

// The text is captured by value, so the function stays valid after the argument is gone.
template <class M>
std::function<std::unique_ptr<Message>()> message(std::string text) {
    return [text] { return std::make_unique<M>(parse<M>(text)); };
}

// The type of the record picks the ToGRPC overload, and decltype then gives the message type to
// allocate. That result must itself be a message, so the overload returning an optional does not
// fit here; the heartbeat case covers it.
template <class Rec>
std::function<std::unique_ptr<Message>()> converted(Rec rec) {
    return [rec] {
        auto m = ToGRPC(rec);
        return std::make_unique<decltype(m)>(std::move(m));
    };
}

// Runs each pair of record and text through the same two checks.
TEST(Converters, ToGRPCOfFullRecords) {
    const std::vector<ToCase> cases = {
        {"ServiceHealth", converted(service()), message<device::ServiceHealth>(kServiceText)},
        {"Printer", converted(printer()), message<device::Printer>(kPrinterText)},
        {"ManualPrinter", converted(manualPrinter()),
         message<device::ManualPrinter>(kManualPrinterText)},
        {"VersionReport", converted(versions()), message<device::VersionReport>(kVersionsText)},
        {"HardwareInventory", converted(hardware()),
         message<device::HardwareInventory>(kHardwareText)},
        {"UpdateStatus", converted(updateStatus()),
         message<device::UpdateStatus>(kUpdateStatusText)},
        {"BackupSummary", converted(backups()), message<device::BackupStatus>(kBackupsText)},
        {"NetworkLink", converted(link()), message<device::NetworkInterface>(kLinkText)},
        {"NetworkPicture", converted(network()), message<device::NetworkInfo>(kNetworkText)},
        {"Telemetry", converted(telemetry()), message<device::HeartbeatRequest>(kTelemetryText)},
    };
    for (const auto& c : cases) {
        // Adds the name of the case to each failure below, including those raised inside
        // expectAllSet.
        SCOPED_TRACE(c.name);
        auto got = c.convert();
        // The two checks complement each other. This one finds wrong values; the next finds a
        // protocol field that converter and text both left out, which would compare as equal.
        EXPECT_TRUE(sameMessage(*c.want(), *got));
        expectAllSet(*got);
    }
}

// The counterpart of the full records: shows what the server receives when nothing has been
// measured yet.
TEST(Converters, EmptyRecordsGiveZeroTimesAndPresentSubMessages) {
    device::HeartbeatRequest m = ToGRPC(DataStructures::Telemetry{});
    EXPECT_EQ(m.schema_version(), device::SCHEMA_VERSION_V1);
    EXPECT_EQ(m.occurred_at(), 0);
    // These are present although their records are empty, because the converter assigns them
    // without a condition. The range gives only true or false, so a failure does not say which one
    // was missing.
    for (bool present : {m.has_system(), m.has_network(), m.has_versions(), m.has_hardware(),
                         m.has_update_status(), m.has_backups(), m.has_network_info()})
        EXPECT_TRUE(present);
    // Absent, not empty: no reading was taken, which differs from the reading checked at the end
    // of this test.
    EXPECT_FALSE(m.has_screen_cast());
    EXPECT_TRUE(m.update_status().download_state_reported());
    // Sizes are never negative, so a sum of 0 means that all three lists are empty.
    EXPECT_EQ(m.services_size() + m.printers_size() + m.manual_printers_size(), 0);

    // Zero times travel as 0 in every time field.
    EXPECT_TRUE(sameMessage(parse<device::UpdateStatus>("download_state_reported: true"),
                            ToGRPC(DataStructures::UpdateStatus{})));
    EXPECT_EQ(ToGRPC(DataStructures::ServiceHealth{}).active_since(), 0);
    EXPECT_EQ(ToGRPC(DataStructures::ManualPrinter{}).added_at(), 0);
    EXPECT_EQ(ToGRPC(DataStructures::BackupSummary{}).latest_at(), 0);

    // A reading of "nothing works" is still a reading.
    auto sc = ToGRPC(std::optional(DataStructures::ScreenCastHealth{}));
    // ASSERT stops the test here, since the next line would otherwise read an empty optional.
    ASSERT_TRUE(sc.has_value());
    EXPECT_FALSE(sc->backend_active());
}

TEST(Converters, TimeConversions) {
    EXPECT_EQ(UnixOrZero(Time()), 0);
    // 1.999999999 s gives 1: the fraction is cut off and not rounded.
    EXPECT_EQ(UnixOrZero(Time::FromUnix(1, 999999999)), 1);
    // One second before the epoch gives -1, so a time before 1970 is not mistaken for the zero
    // time.
    EXPECT_EQ(UnixOrZero(Time::FromCivilUTC(1969, 12, 31, 23, 59, 59)), -1);
    EXPECT_TRUE(TimeOrZero(0).IsZero());
    // 1 is the smallest second after the epoch that differs from the reserved 0, and it must
    // already count as a real time.
    EXPECT_EQ(FormatRFC3339(TimeOrZero(1)), "1970-01-01T00:00:01Z");
    EXPECT_EQ(TimeOrZero(1700000000), Time::FromUnix(1700000000));
    // The round trip returns the same instant only because kT1 has no fraction; kT3 would come
    // back without its nanoseconds.
    EXPECT_EQ(TimeOrZero(UnixOrZero(kT1)), kT1);

    // The screen capture's milliseconds: S × 1000 + 250 for 250 ms past S.
    EXPECT_EQ(UnixMilliOrZero(Time::FromUnix(1700000000, 250000000)), 1700000000250);
    // 250.999999 ms still gives 250, so milliseconds are cut off in the same way as seconds.
    EXPECT_EQ(UnixMilliOrZero(Time::FromUnix(1700000000, 250999999)), 1700000000250);
    EXPECT_EQ(UnixMilliOrZero(Time()), 0);
}

TEST(Converters, ServiceRestartTarget) {
    // Covers each known number from 1 to 7 and both edges: 0, the first number past the end, and a
    // negative one.
    const std::vector<std::pair<int32_t, std::optional<std::string>>> cases = {
        {0, std::nullopt}, {1, "pos"},         {2, "cups"},          {3, "teleport"},
        {4, "rustdesk"},   {5, "ssh"},         {6, "gnome-session"}, {7, "pos-frontend"},
        {8, std::nullopt}, {-1, std::nullopt},
    };
    for (const auto& [number, want] : cases)
        EXPECT_EQ(ServiceRestartTarget(number), want) << number;
}

TEST(Converters, AgentConfigFromGRPC) {
    // The numbers and the texts differ from field to field, and the two login keys are checked in
    // order, so a value read from the wrong field shows.
    auto full = parse<device::AgentConfig>(R"(
        maintenance_window: "02:00-04:00" wave: WAVE_CANARY totp_secret: "T1"
        ssh_authorized_keys: "ssh-ed25519 AAA a" ssh_authorized_keys: "ssh-ed25519 BBB b"
        disk_full_percent_threshold: 90 temperature_threshold_c: 80 previous_totp_secret: "T0"
        heartbeat_interval_s: 60 boot_grace_s: 300 full_upgrade_offset_days: 3
        network_test_targets: "1.1.1.1" apt_suite: "stable" config_version: 7
        rustdesk_password: "rd" apt_uri: "https://apt.example/kestova"
        printer_registry { vendor_id: "04b8" product_id: "0202" name: "TM-T20"
          transport: "usb-vendor" interface_class: "ff" interface_subclass: "01"
          interface_protocol: "02" out_endpoint: "0x01" queue_name_template: "EPSON_{serial}"
          auto_add: true interface_number: "0" alternate_setting: "1" }
        printer_registry { vendor_id: "0519" }
        printer_registry_reported: true portal_origin: "https://portal.example")");
    DataStructures::AgentConfig r = FromGRPC(full);
    EXPECT_EQ(r.MaintenanceWindow, "02:00-04:00");
    EXPECT_EQ(r.Wave, "canary");
    EXPECT_EQ(r.TOTPSecret, "T1");
    EXPECT_EQ(r.PreviousTOTPSecret, "T0");
    EXPECT_EQ(r.SSHAuthorizedKeys,
              (std::vector<std::string>{"ssh-ed25519 AAA a", "ssh-ed25519 BBB b"}));
    EXPECT_EQ(r.DiskFullPercentThreshold, 90);
    EXPECT_EQ(r.TemperatureThresholdC, 80);
    EXPECT_EQ(r.HeartbeatIntervalSeconds, 60);
    EXPECT_EQ(r.NetworkTestTargets, std::vector<std::string>{"1.1.1.1"});
    EXPECT_EQ(r.AptSuite, "stable");
    EXPECT_EQ(r.AptURI, "https://apt.example/kestova");
    EXPECT_EQ(r.ConfigVersion, 7);
    EXPECT_EQ(r.RustDeskPassword, "rd");
    EXPECT_TRUE(r.PrinterRegistryReported);
    EXPECT_EQ(r.PortalOrigin, "https://portal.example");
    EXPECT_TRUE(r.UpdatedAt.IsZero());
    // ASSERT, because the lines below index the list and would read past its end if an entry were
    // missing.
    ASSERT_EQ(r.PrinterRegistry.size(), 2u);
    // Filled by position, so the values follow the order in which PrinterRegistryEntry declares
    // its members.
    EXPECT_EQ(r.PrinterRegistry[0], (DataStructures::PrinterRegistryEntry{
                                        "04b8", "0202", "TM-T20", "usb-vendor", "ff", "01", "02",
                                        "0x01", "EPSON_{serial}", true, "0", "1"}));
    // The second entry has only a vendor id. Its other members must be at their defaults, which
    // also shows that nothing carries over from the first entry.
    EXPECT_EQ(r.PrinterRegistry[1], (DataStructures::PrinterRegistryEntry{.VendorId = "0519"}));

    // Waves: the agent's names for 1 and 2, nothing for the rest.
    for (auto [wave, want] :
         std::vector<std::pair<int, std::string>>{{0, ""}, {1, "stable"}, {2, "canary"}, {9, ""}}) {
        device::AgentConfig c;
        // The cast lets the test store 9, a number without a name in the enum, as a newer server
        // might send it.
        c.set_wave(static_cast<device::Wave>(wave));
        EXPECT_EQ(FromGRPC(c).Wave, want) << wave;
    }

    // An absent configuration reads as the empty one and gives the empty record.
    device::HeartbeatResponse reply;
    // The reply never had a configuration set, so config() returns the empty default message.
    DataStructures::AgentConfig empty = FromGRPC(reply.config());
    // Comparing the JSON forms covers every member that has a JSON key in one step, without naming
    // each.
    EXPECT_EQ(Json::Encode(empty), Json::Encode(DataStructures::AgentConfig{}));
    EXPECT_TRUE(empty.PrinterRegistry.empty());
}

TEST(Converters, ProvisioningFromGRPC) {
    // The labels are listed with "site" before "role", while the expected map below has them the
    // other way round. Only keys and values count, since both sides end up in a sorted map.
    auto full = parse<device::ProvisioningPayload>(R"(
        hostname: "till-01" wave: WAVE_STABLE
        teleport { install_script_url: "https://t.example/install.sh" token: "tok"
                   proxy_addr: "t.example:443" ca_pin: "sha256:aa"
                   labels { key: "site" value: "berlin" } labels { key: "role" value: "pos" }
                   version: "16.1" }
        pos { download_url: "https://dl.example/pos.tgz" version: "5.4" checksum: "sha256:bb" }
        rustdesk { permanent_password: "rdpw" }
        ssh_authorized_keys: "ssh-ed25519 AAA a" maintenance_ui_totp_secret: "JBSWY3DP"
        client_name: "Kestova GmbH" site_name: "Berlin" re_adopted: true issued_at: 1700000001
        apt_uri: "https://apt.example")");
    DataStructures::Provisioning r = FromGRPC(full);
    // Designated initialisers must follow the order of declaration in the struct, which is why the
    // members stand in a different order than in the message above.
    DataStructures::Provisioning want{
        .Hostname = "till-01",
        .Wave = "stable",
        .AptURI = "https://apt.example",
        .TeleportInstallScriptURL = "https://t.example/install.sh",
        .TeleportToken = "tok",
        .TeleportProxyAddr = "t.example:443",
        .TeleportCAPin = "sha256:aa",
        .TeleportLabels = {{"role", "pos"}, {"site", "berlin"}},
        .TeleportVersion = "16.1",
        .PoSDownloadURL = "https://dl.example/pos.tgz",
        .PoSVersion = "5.4",
        .PoSChecksum = "sha256:bb",
        .RustDeskPassword = "rdpw",
        .SSHAuthorizedKeys = {"ssh-ed25519 AAA a"},
        .MaintenanceUITOTPSecret = "JBSWY3DP",
        .ClientName = "Kestova GmbH",
        .SiteName = "Berlin",
        .ReAdopted = true,
        .IssuedAt = kT1,
    };
    // One comparison covers the members that have a JSON key; the others need the separate checks
    // that follow.
    EXPECT_EQ(Json::Encode(r), Json::Encode(want));
    // The secrets have no JSON key.
    EXPECT_EQ(r.TeleportToken, "tok");
    EXPECT_EQ(r.RustDeskPassword, "rdpw");
    EXPECT_EQ(r.MaintenanceUITOTPSecret, "JBSWY3DP");

    // Without teleport, pos and rustdesk: empty texts, an empty label map,
    // and issued_at 0 is the zero time.
    auto bare = FromGRPC(parse<device::ProvisioningPayload>(R"(hostname: "till-02")"));
    EXPECT_EQ(bare.Hostname, "till-02");
    EXPECT_TRUE(bare.TeleportLabels.empty());
    // The joined text is empty only if each of the four parts is, so one check covers all three
    // absent sub-messages.
    EXPECT_EQ(
        bare.TeleportToken + bare.TeleportProxyAddr + bare.PoSDownloadURL + bare.RustDeskPassword,
        "");
    EXPECT_TRUE(bare.IssuedAt.IsZero());
    EXPECT_TRUE(bare.SSHAuthorizedKeys.empty());

    // A response without a provisioning payload must convert without a test for presence and give
    // the same record as a new one.
    device::PollClaimResponse unclaimed;
    EXPECT_EQ(Json::Encode(FromGRPC(unclaimed.provisioning())),
              Json::Encode(DataStructures::Provisioning{}));
}

}  // namespace
}  // namespace ManagementServer
