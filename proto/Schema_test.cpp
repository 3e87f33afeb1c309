/*
 * Pins the protobuf schema as compiled into the program: files, service calls, field numbers and
 * types, enumerations, and reserved and deprecated names. The first tests read descriptors from
 * the generated pool and compare them with rows written by hand, so a schema change that could
 * break peers shows up as a failure. The later tests work on encoded bytes: fillAll gives every
 * field a non-default value, the message goes through the wire and back, and topLevelNumbers lists
 * the field numbers found there without using the schema. The last ones cover what a peer with
 * another schema would send: unknown enum numbers, unknown fields and absent sub-messages.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "proto/command.pb.h"
#include "proto/common.pb.h"
#include "proto/device.grpc.pb.h"
#include "proto/device.pb.h"

namespace {

namespace pb = google::protobuf;

// Looks the file up by its import name, which is "device.proto" although the header is included as
// proto/device.pb.h. A missing file gives a test failure and nullptr; ASSERT can't be used here
// because it returns without a value.
const pb::FileDescriptor* file(const std::string& name) {
    const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
}

// "int64", "repeated string", "map<string, string>", "device.Wave", ...
std::string typeText(const pb::FieldDescriptor* f) {
    // For a message or an enum, type_name() gives just "message" or "enum", so the full name is
    // taken from the descriptor. For the rest it gives the type as declared, which keeps string
    // and bytes apart although both are std::string in C++.
    auto scalar = [](const pb::FieldDescriptor* g) -> std::string {
        if (g->message_type()) return g->message_type()->full_name();
        if (g->enum_type()) return g->enum_type()->full_name();
        return g->type_name();
    };
    // Must come before the repeated case: a map field is also a repeated field of a generated
    // entry message, so labels would otherwise be reported as repeated entries and not as
    // map<string, string>.
    if (f->is_map()) {
        const auto* entry = f->message_type();
        return "map<" + scalar(entry->map_key()) + ", " + scalar(entry->map_value()) + ">";
    }
    return (f->is_repeated() ? "repeated " : "") + scalar(f);
}

TEST(Schema, FilesPackagesAndCounts) {
    // The message counts cover top-level messages only. The entry type generated for a map is
    // nested in its message and isn't counted, so the 34 of device.proto doesn't include the one
    // for TeleportConfig.labels.
    struct Row {
        const char* file;
        const char* package;
        int messages, enums, services;
        std::set<std::string> imports;
    } rows[] = {
        {"common.proto", "common", 2, 0, 0, {}},
        {"device.proto", "device", 34, 5, 1, {"common.proto"}},
        {"command.proto", "device", 33, 1, 0, {"device.proto"}},
    };
    for (const auto& r : rows) {
        const auto* f = file(r.file);
        // file() has already recorded the failure; this stops the test before the null pointer is
        // used.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << r.file;
        EXPECT_EQ(f->package(), r.package) << r.file;
        EXPECT_EQ(f->message_type_count(), r.messages) << r.file;
        EXPECT_EQ(f->enum_type_count(), r.enums) << r.file;
        EXPECT_EQ(f->service_count(), r.services) << r.file;
        std::set<std::string> imports;
        // Lists direct imports only. That is why command.proto shows device.proto but not
        // common.proto, which it reaches through it.
        for (int i = 0; i < f->dependency_count(); i++) imports.insert(f->dependency(i)->name());
        EXPECT_EQ(imports, r.imports) << r.file;
        // The count includes the hidden oneof that protoc creates for a proto3 "optional" field,
        // so zero rules out both real oneofs and such fields.
        for (int i = 0; i < f->message_type_count(); i++)
            EXPECT_EQ(f->message_type(i)->oneof_decl_count(), 0) << f->message_type(i)->name();
    }
}

TEST(Schema, ServiceCalls) {
    const auto* svc = file("device.proto")->FindServiceByName("DeviceService");
    ASSERT_NE(svc, nullptr);
    // The streaming flags default to false, so only OpenCommandChannel sets them. Its direction is
    // the reverse of what the names suggest: the device is the gRPC client, so its results are the
    // input stream and the commands are the output stream.
    struct Row {
        const char* method;
        const char* input;
        const char* output;
        bool clientStream = false, serverStream = false;
    } rows[] = {
        {"RequestJoinCode", "device.RequestJoinCodeRequest", "device.RequestJoinCodeResponse"},
        {"PollClaim", "device.PollClaimRequest", "device.PollClaimResponse"},
        {"Heartbeat", "device.HeartbeatRequest", "device.HeartbeatResponse"},
        {"ReportEvent", "device.ReportEventRequest", "common.Empty"},
        {"RequestBackupUpload", "device.RequestBackupUploadRequest",
         "device.RequestBackupUploadResponse"},
        {"RefreshProvisioning", "device.RefreshProvisioningRequest",
         "device.RefreshProvisioningResponse"},
        {"OpenCommandChannel", "device.CommandResult", "device.Command", true, true},
    };
    // Catches a call added to the service without a row here; the loop below finds only missing or
    // changed ones.
    EXPECT_EQ(svc->method_count(), int(std::size(rows)));
    for (const auto& r : rows) {
        const auto* m = svc->FindMethodByName(r.method);
        ASSERT_NE(m, nullptr) << r.method;
        EXPECT_EQ(m->input_type()->full_name(), r.input) << r.method;
        EXPECT_EQ(m->output_type()->full_name(), r.output) << r.method;
        EXPECT_EQ(m->client_streaming(), r.clientStream) << r.method;
        EXPECT_EQ(m->server_streaming(), r.serverStream) << r.method;
        // The path on the wire.
        EXPECT_EQ("/" + svc->full_name() + "/" + m->name(),
                  std::string("/device.DeviceService/") + r.method);
    }
}

TEST(Schema, FieldNumbersAndTypes) {
    // On the wire a field is known by its number and wire type, so changing either breaks peers
    // built with the older schema. The rows are a selection: a field not listed here isn't checked
    // by this test, though its message is still filled and sent through the wire further down.
    struct Row {
        const char* message;
        const char* field;
        int number;
        const char* type;
    } rows[] = {
        {"device.RequestJoinCodeRequest", "schema_version", 1, "device.SchemaVersion"},
        {"device.RequestJoinCodeRequest", "device_public_key", 4, "bytes"},
        {"device.RequestJoinCodeRequest", "hardware", 5, "device.HardwareInventory"},
        {"device.RequestJoinCodeRequest", "kestova_release", 7, "string"},
        {"device.RequestJoinCodeResponse", "poll_interval_s", 5, "int64"},
        {"device.PollClaimResponse", "claimed", 1, "bool"},
        {"device.PollClaimResponse", "device_jwt", 2, "string"},
        {"device.PollClaimResponse", "provisioning", 3, "device.ProvisioningPayload"},
        {"device.PollClaimResponse", "state", 4, "device.ClaimState"},
        {"device.PollClaimResponse", "expires_at", 6, "int64"},
        {"device.ProvisioningPayload", "wave", 2, "device.Wave"},
        {"device.ProvisioningPayload", "pos", 4, "device.PoSDownload"},
        {"device.ProvisioningPayload", "ssh_authorized_keys", 6, "repeated string"},
        {"device.ProvisioningPayload", "maintenance_ui_totp_secret", 7, "string"},
        {"device.ProvisioningPayload", "re_adopted", 10, "bool"},
        {"device.ProvisioningPayload", "apt_uri", 12, "string"},
        {"device.TeleportConfig", "labels", 5, "map<string, string>"},
        {"device.TeleportConfig", "version", 6, "string"},
        {"device.RustDeskConfig", "permanent_password", 1, "string"},
        {"device.HeartbeatRequest", "occurred_at", 2, "int64"},
        {"device.HeartbeatRequest", "system", 3, "device.SystemTelemetry"},
        {"device.HeartbeatRequest", "services", 5, "repeated device.ServiceHealth"},
        {"device.HeartbeatRequest", "printers", 6, "repeated device.Printer"},
        {"device.HeartbeatRequest", "pending_updates", 9, "repeated string"},
        {"device.HeartbeatRequest", "agent_uptime_s", 12, "int64"},
        {"device.HeartbeatRequest", "update_status", 13, "device.UpdateStatus"},
        {"device.HeartbeatRequest", "ssh_key_fingerprints", 14, "repeated string"},
        {"device.HeartbeatRequest", "wave", 16, "string"},
        {"device.HeartbeatRequest", "backups", 18, "device.BackupStatus"},
        {"device.HeartbeatRequest", "network_info", 19, "device.NetworkInfo"},
        {"device.HeartbeatRequest", "manual_printers", 20, "repeated device.ManualPrinter"},
        {"device.HeartbeatRequest", "manual_printers_reported", 21, "bool"},
        {"device.HeartbeatRequest", "printers_reported", 22, "bool"},
        {"device.HeartbeatRequest", "teleport_host_uuid", 23, "string"},
        {"device.HeartbeatRequest", "screen_cast", 24, "device.ScreenCastHealth"},
        {"device.SystemTelemetry", "load_1m", 2, "double"},
        {"device.SystemTelemetry", "ram_total_bytes", 3, "uint64"},
        {"device.SystemTelemetry", "temperature_c", 8, "double"},
        {"device.SystemTelemetry", "smart_health", 13, "string"},
        {"device.NetworkTelemetry", "wifi_signal_dbm", 3, "int32"},
        {"device.ServiceHealth", "n_restarts", 4, "int64"},
        {"device.Printer", "state_reasons", 10, "repeated string"},
        {"device.Printer", "transport", 11, "string"},
        {"device.VersionReport", "last_apply_result", 9, "string"},
        {"device.VersionReport", "guard", 11, "string"},
        {"device.HardwareInventory", "ram_bytes", 3, "uint64"},
        {"device.HardwareInventory", "display_edid", 8, "string"},
        {"device.UpdateStatus", "pending", 1, "repeated device.PendingPackage"},
        {"device.UpdateStatus", "last_apply_exit_code", 12, "int64"},
        {"device.PendingPackage", "downloaded", 6, "bool"},
        {"device.NetworkInfo", "interfaces", 1, "repeated device.NetworkInterface"},
        {"device.NetworkInfo", "maintenance_port", 8, "int64"},
        {"device.NetworkInterface", "dns", 8, "repeated string"},
        {"device.NetworkInterface", "method", 9, "string"},
        {"device.ManualPrinter", "added_at", 12, "int64"},
        {"device.HeartbeatResponse", "next_heartbeat_in_s", 2, "int64"},
        {"device.HeartbeatResponse", "config", 3, "device.AgentConfig"},
        {"device.AgentConfig", "wave", 2, "device.Wave"},
        {"device.AgentConfig", "full_upgrade_offset_days", 10, "int64"},
        {"device.AgentConfig", "network_test_targets", 12, "repeated string"},
        {"device.AgentConfig", "config_version", 14, "int64"},
        {"device.AgentConfig", "printer_registry", 17, "repeated device.PrinterRegistryEntry"},
        {"device.AgentConfig", "printer_registry_reported", 18, "bool"},
        {"device.AgentConfig", "portal_origin", 19, "string"},
        {"device.PrinterRegistryEntry", "auto_add", 10, "bool"},
        {"device.PrinterRegistryEntry", "alternate_setting", 12, "string"},
        {"device.ReportEventRequest", "event_type", 2, "string"},
        {"device.ReportEventRequest", "payload", 4, "bytes"},
        {"device.ReportEventRequest", "event_type_enum", 5, "device.EventType"},
        {"device.ProvisioningStepEvent", "attempts", 4, "int64"},
        {"device.RustDeskDrift", "fields", 1, "repeated string"},
        {"device.RustDeskDrift", "error", 5, "string"},
        {"device.Command", "request_id", 1, "string"},
        {"device.Command", "type", 2, "device.CommandType"},
        {"device.Command", "expires_at", 3, "int64"},
        {"device.Command", "payload", 4, "bytes"},
        {"device.Command", "issued_by", 6, "string"},
        {"device.CommandResult", "success", 2, "bool"},
        {"device.CommandResult", "finished_at", 4, "int64"},
        {"device.CommandResult", "payload", 5, "bytes"},
        {"device.RequestBackupUploadRequest", "bytes", 3, "int64"},
        {"device.RequestBackupUploadRequest", "files", 5, "repeated string"},
        {"device.RequestBackupUploadResponse", "upload_url", 1, "string"},
        {"common.Pagination", "get_all", 5, "bool"},
        {"common.Pagination", "total_items", 4, "uint64"},
        {"device.PrinterAddSerialPayload", "baud", 2, "int64"},
        {"device.PrinterAddUSBPayload", "alternate_setting", 5, "string"},
        {"device.ServiceRestartPayload", "service", 1, "device.ServiceName"},
        {"device.DiagnosticsBundlePayload", "since_s", 1, "int64"},
        {"device.ConfigApplyPayload", "config", 1, "device.AgentConfig"},
        {"device.UpdateApplyPayload", "package_names", 2, "repeated string"},
        {"device.MaintenanceTicketPayload", "ticket_sha256", 1, "string"},
        {"device.PrinterListResult", "printers", 1, "repeated device.Printer"},
        {"device.PrinterListResult", "printers_reported", 10, "bool"},
        {"device.PrinterTestPageResult", "state_reasons", 9, "repeated string"},
        {"device.CalibrationResult", "matrix", 2, "repeated double"},
        {"device.ScreenCaptureResult", "captured_at", 4, "int64"},
        {"device.ScreenCaptureResult", "pixel_format", 7, "string"},
        {"device.PrinterListUSBResult", "devices", 1, "repeated device.USBPrinterCandidate"},
        {"device.USBPrinterCandidate", "interface", 7, "int32"},
        {"device.USBPrinterCandidate", "interfaces", 15, "repeated device.USBPrinterInterface"},
        {"device.USBPrinterInterface", "class", 3, "string"},
        {"device.USBPrinterInterface", "endpoints", 6, "repeated device.USBPrinterEndpoint"},
        {"device.USBPrinterEndpoint", "max_packet_size", 4, "int32"},
    };
    const auto* pool = pb::DescriptorPool::generated_pool();
    for (const auto& r : rows) {
        // Takes the full name with its package and returns nullptr for an unknown one, so a
        // renamed message fails here with its old name in the output.
        const auto* m = pool->FindMessageTypeByName(r.message);
        ASSERT_NE(m, nullptr) << r.message;
        // Expects the name as written in the .proto file. The field "class" is therefore found
        // under that name, although the C++ accessor has to be class_().
        const auto* f = m->FindFieldByName(r.field);
        ASSERT_NE(f, nullptr) << r.message << "." << r.field;
        EXPECT_EQ(f->number(), r.number) << r.message << "." << r.field;
        // Compares the declared type, so a change from int64 to sint64 would fail even though both
        // are int64_t in C++.
        EXPECT_EQ(typeText(f), r.type) << r.message << "." << r.field;
    }
}

TEST(Schema, EnumerationsAndReservedCommandType) {
    const auto* pool = pb::DescriptorPool::generated_pool();
    // Without gaps the count is the last number plus one, as with EventType: 11 values, last
    // number 10. CommandType has 21 values and still reaches 21, because 14 is left out.
    struct Row {
        const char* name;
        int count, last;
        const char* lastName;
    } rows[] = {
        {"device.SchemaVersion", 2, 1, "SCHEMA_VERSION_V1"},
        {"device.Wave", 3, 2, "WAVE_CANARY"},
        {"device.ClaimState", 5, 4, "CLAIM_STATE_REJECTED"},
        {"device.EventType", 11, 10, "EVENT_TYPE_RUSTDESK_DRIFT"},
        {"device.CommandType", 21, 21, "COMMAND_TYPE_PRINTER_ADD_USB"},
        {"device.ServiceName", 8, 7, "SERVICE_NAME_POS_FRONTEND"},
    };
    for (const auto& r : rows) {
        const auto* e = pool->FindEnumTypeByName(r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->value_count(), r.count) << r.name;
        // proto3 takes the value zero as the default, so an absent enum field reads as this
        // _UNSPECIFIED value.
        ASSERT_NE(e->FindValueByNumber(0), nullptr) << r.name;
        EXPECT_TRUE(e->FindValueByNumber(0)->name().ends_with("_UNSPECIFIED")) << r.name;
        ASSERT_NE(e->FindValueByNumber(r.last), nullptr) << r.name;
        EXPECT_EQ(e->FindValueByNumber(r.last)->name(), r.lastName);
    }

    const auto* ct = device::CommandType_descriptor();
    // The number must stay unused: a peer with an older schema could still give it its former
    // meaning. Reserving it makes protoc reject a new value with that number.
    EXPECT_EQ(ct->FindValueByNumber(14), nullptr);
    ASSERT_EQ(ct->reserved_range_count(), 1);
    EXPECT_EQ(ct->reserved_range(0)->start, 14);
    EXPECT_EQ(ct->reserved_range(0)->end, 14);  // inclusive for enums
    // The name is reserved separately from the number; protoc doesn't derive one from the other.
    EXPECT_TRUE(ct->IsReservedName("COMMAND_TYPE_PACKAGE_HOLD"));
    EXPECT_EQ(device::CommandType_Name(device::COMMAND_TYPE_DE_ENROLL), "COMMAND_TYPE_DE_ENROLL");
    EXPECT_EQ(device::ServiceName_Name(device::SERVICE_NAME_SSHD), "SERVICE_NAME_SSHD");
}

TEST(Schema, ReservedAndDeprecatedFields) {
    const auto* hb = device::HeartbeatRequest::descriptor();
    EXPECT_TRUE(hb->IsReservedNumber(15));
    EXPECT_TRUE(hb->IsReservedNumber(17));
    EXPECT_TRUE(hb->IsReservedName("held_packages"));
    EXPECT_TRUE(hb->IsReservedName("held_packages_reported"));
    // Numbers 1 to 24 without 15 and 17 leave 22 fields. FullHeartbeatSkipsReservedNumbers checks
    // the same set on encoded bytes.
    EXPECT_EQ(hb->field_count(), 22);

    const auto* cfg = device::AgentConfig::descriptor();
    EXPECT_TRUE(cfg->IsReservedNumber(11));
    EXPECT_TRUE(cfg->IsReservedName("held_packages"));
    // Numbers 1 to 19 without 11 leave 18 fields.
    EXPECT_EQ(cfg->field_count(), 18);

    // Exactly these fields carry deprecated = true.
    std::set<std::string> deprecated;
    // Collects over all three files and compares whole sets, so both a newly deprecated field and
    // a lost deprecation mark fail.
    for (const char* name : {"common.proto", "device.proto", "command.proto"}) {
        const auto* f = file(name);
        for (int i = 0; i < f->message_type_count(); i++) {
            const auto* m = f->message_type(i);
            for (int j = 0; j < m->field_count(); j++)
                if (m->field(j)->options().deprecated())
                    deprecated.insert(m->field(j)->full_name());
        }
    }
    EXPECT_EQ(deprecated, (std::set<std::string>{"device.AgentConfig.full_upgrade_offset_days",
                                                 "device.CalibrationStartPayload.force",
                                                 "device.DiagnosticsBundleResult.object_key"}));
}

// Sets every field of m, recursively, to a value other than its default.
void fillAll(pb::Message& m, int depth = 0) {
    // Works through reflection alone, so one function serves every message type and new fields are
    // filled without a change here.
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); i++) {
        const auto* f = d->field(i);
        const int n = f->number();
        // Two elements show that a repeated field keeps more than one value and their order.
        int copies = f->is_repeated() ? 2 : 1;
        for (int k = 0; k < copies; k++) {
            // Is never zero, because proto3 leaves a plain field with its default value off the
            // wire, and it differs between fields and copies. Field 3 gets 31, and 32 for a second
            // element; field 4 starts at 41.
            const int v = n * 10 + k + 1;
            const bool rep = f->is_repeated();
            switch (f->cpp_type()) {
// Expands to a whole case with its break, choosing Add for repeated fields and Set for single
// ones. Commas inside parentheses don't split a macro argument, so the value can be an expression
// such as std::string("\0\xff", 2), where the length keeps the leading zero byte.
#define KESTOVA_SET(CPP, Setter, value)                                    \
    case pb::FieldDescriptor::CPPTYPE_##CPP:                               \
        rep ? r->Add##Setter(&m, f, value) : r->Set##Setter(&m, f, value); \
        break;
                // The 64-bit values are shifted beyond 32 bits so that a narrowing would show:
                // field 1 gives 11 << 33, which is 94489280512 and has only zeros in its low 32
                // bits. The fractions .25 and .5 are exact in binary, so the values compare equal
                // after decoding.
                KESTOVA_SET(INT32, Int32, v)
                KESTOVA_SET(INT64, Int64, int64_t(v) << 33)
                KESTOVA_SET(UINT32, UInt32, uint32_t(v))
                KESTOVA_SET(UINT64, UInt64, uint64_t(v) << 40)
                KESTOVA_SET(DOUBLE, Double, v + 0.25)
                KESTOVA_SET(FLOAT, Float, v + 0.5f)
                KESTOVA_SET(BOOL, Bool, true)
                // Bytes carry any octet; strings must be UTF-8 or parsing fails.
                KESTOVA_SET(
                    STRING, String,
                    (f->type() == pb::FieldDescriptor::TYPE_BYTES ? std::string("\0\xff", 2)
                                                                  : std::string("v\u00e9")) +
                        std::to_string(v))
#undef KESTOVA_SET
                case pb::FieldDescriptor::CPPTYPE_ENUM: {
                    // Takes the number of the last declared value, since an index isn't a number:
                    // the indexes of CommandType end at 20 while its numbers reach 21. The value
                    // has to be non-zero, so an enum needs more than its _UNSPECIFIED entry.
                    const auto* e = f->enum_type();
                    const int num = e->value(e->value_count() - 1)->number();
                    rep ? r->AddEnumValue(&m, f, num) : r->SetEnumValue(&m, f, num);
                    break;
                }
                case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
                    // Bounds the recursion in case a message contains itself. The outermost
                    // message has depth 0 and the deepest one filled has depth 5, whose own
                    // message fields stay unset.
                    if (depth > 4) break;
                    // The sub-message belongs to m, so nothing has to be freed here.
                    pb::Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
                    fillAll(*sub, depth + 1);
                    // fillAll gives both entries the same key, since the value depends on field
                    // number and copy within the entry, which are alike. The second copy therefore
                    // gets "key1" and the first "key0". SetString requires a string key; a map
                    // with another key type would need its own setter.
                    if (f->is_map())  // distinct keys, or the two entries collapse
                        sub->GetReflection()->SetString(sub, f->message_type()->map_key(),
                                                        "key" + std::to_string(k));
                    break;
                }
            }
        }
    }
}

std::set<int> topLevelNumbers(const std::string& wire) {
    // An UnknownFieldSet decodes tags and values without a descriptor, so the result reflects the
    // bytes and not what the generated classes believe. Sub-messages stay undecoded as
    // length-delimited values, which is why only the outer level is listed.
    pb::UnknownFieldSet set;
    EXPECT_TRUE(set.ParseFromString(wire));
    std::set<int> out;
    // A repeated field may appear several times on the wire; the set counts its number once.
    for (int i = 0; i < set.field_count(); i++) out.insert(set.field(i).number());
    return out;
}

TEST(Schema, EveryMessageRoundTripsThroughTheWire) {
    int seen = 0;
    for (const char* name : {"common.proto", "device.proto", "command.proto"}) {
        const auto* f = file(name);
        for (int i = 0; i < f->message_type_count(); i++) {
            const auto* d = f->message_type(i);
            // The prototype belongs to the factory and mustn't be deleted. New() on it returns a
            // separate message, which the unique_ptr owns.
            const auto* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
            std::unique_ptr<pb::Message> in(proto->New()), out(proto->New());
            // Only the input is filled. The output starts empty, so whatever it holds afterwards
            // came from the bytes.
            fillAll(*in);
            std::string wire;
            ASSERT_TRUE(in->SerializeToString(&wire)) << d->full_name();
            ASSERT_TRUE(out->ParseFromString(wire)) << d->full_name();
            // Compares field by field, including nested messages, so a value changed on the way is
            // found even when the set of fields is right.
            EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*in, *out)) << d->full_name();
            // Every field of the message made it onto the wire.
            EXPECT_EQ(int(topLevelNumbers(wire).size()), d->field_count()) << d->full_name();
            seen++;
        }
    }
    // Makes sure that the loops really visited all 69 messages; with an empty file list they would
    // pass without checking anything.
    EXPECT_EQ(seen, 2 + 34 + 33);
}

TEST(Schema, FullHeartbeatSkipsReservedNumbers) {
    // Checks the encoded form and not the descriptor: all 22 fields are set, so exactly their
    // numbers must appear.
    device::HeartbeatRequest hb;
    fillAll(hb);
    std::set<int> want;
    for (int n = 1; n <= 24; n++)
        if (n != 15 && n != 17) want.insert(n);
    // Comparing the whole set finds a missing number as well as one too many.
    EXPECT_EQ(topLevelNumbers(hb.SerializeAsString()), want);
}

TEST(Schema, LabelsEncodeAsMapEntries) {
    device::TeleportConfig tc;
    (*tc.mutable_labels())["site"] = "north";
    (*tc.mutable_labels())["role"] = "till";
    // A map has no wire type of its own. It is sent as a repeated message with the key in field 1
    // and the value in field 2, which this test confirms by decoding without the schema.
    pb::UnknownFieldSet set;
    ASSERT_TRUE(set.ParseFromString(tc.SerializeAsString()));
    // One record for each label, both with the number of the map field.
    ASSERT_EQ(set.field_count(), 2);
    // The order in which map entries are written isn't fixed, so they are collected in a sorted
    // map before comparing.
    std::map<std::string, std::string> got;
    for (int i = 0; i < set.field_count(); i++) {
        const auto& entry = set.field(i);
        EXPECT_EQ(entry.number(), 5);
        ASSERT_EQ(entry.type(), pb::UnknownField::TYPE_LENGTH_DELIMITED);
        pb::UnknownFieldSet kv;
        // The entry is itself an encoded message, so its bytes are parsed a second time.
        ASSERT_TRUE(kv.ParseFromString(entry.length_delimited()));
        ASSERT_EQ(kv.field_count(), 2);
        // The set keeps the order of the wire, and the serializer writes the key before the value,
        // so index 0 is the key.
        EXPECT_EQ(kv.field(0).number(), 1);
        EXPECT_EQ(kv.field(1).number(), 2);
        got[kv.field(0).length_delimited()] = kv.field(1).length_delimited();
    }
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"site", "north"}, {"role", "till"}}));
}

TEST(Schema, UnknownValuesAndFieldsSurviveDecoding) {
    // A command type from a newer server, and a field this schema lacks.
    device::Command cmd;
    cmd.set_request_id("r-1");
    // proto3 enums are open: a number without a name is kept as it is and not replaced by zero.
    cmd.set_type(static_cast<device::CommandType>(99));
    std::string wire = cmd.SerializeAsString();
    // Encoded messages can be extended by appending fields. The tag is 100 << 3 with wire type 0,
    // which is 800; as a varint this is 0xa0 0x06, since 0x20 + (6 << 7) = 800.
    wire += std::string("\xa0\x06\x07", 3);  // field 100, varint 7

    device::Command got;
    ASSERT_TRUE(got.ParseFromString(wire));
    EXPECT_EQ(int(got.type()), 99);
    // Receivers must therefore test a type before acting on it; parsing alone doesn't reject it.
    EXPECT_FALSE(device::CommandType_IsValid(got.type()));
    EXPECT_EQ(got.request_id(), "r-1");
    // The unknown field is written out again, so a program that decodes and forwards a message
    // doesn't lose what it can't interpret.
    EXPECT_TRUE(topLevelNumbers(got.SerializeAsString()).contains(100));

    device::Command fourteen;
    // 0x10 is the tag of field 2 as a varint (2 << 3), and 0x0e is 14. The reserved number decodes
    // like any other unknown one.
    ASSERT_TRUE(fourteen.ParseFromString(std::string("\x10\x0e", 2)));
    EXPECT_EQ(int(fourteen.type()), 14);
    EXPECT_FALSE(device::CommandType_IsValid(14));
}

TEST(Schema, AbsentSubMessagesReadAsDefaults) {
    device::HeartbeatResponse resp;
    // 0x0a is the tag of field 1 with a length-delimited value, 0x03 its length, followed by the
    // three characters. Nothing else is present, so config stays absent.
    ASSERT_TRUE(resp.ParseFromString(std::string("\x0a\x03jwt", 5)));
    EXPECT_EQ(resp.device_jwt(), "jwt");
    EXPECT_FALSE(resp.has_config());
    // Reading an absent sub-message returns a shared default instance and doesn't create the
    // field. Code that must tell "not sent" from "sent with zeros" has to ask has_config() first.
    EXPECT_EQ(resp.config().heartbeat_interval_s(), 0);
    EXPECT_EQ(resp.config().wave(), device::WAVE_UNSPECIFIED);

    device::PollClaimResponse poll;
    EXPECT_FALSE(poll.has_provisioning());
    // The same holds across several levels, so the chain needs no check for null at each step.
    EXPECT_EQ(poll.provisioning().teleport().labels().size(), 0u);
}

}  // namespace
