/*
 * Checks the contract tables against the generated enum descriptors and against rows written out
 * by hand. The first test walks the enumeration, so a command type added to the schema without a
 * contract fails; the second pins result, expiry and handler of each contract. The others create
 * messages through the factories and check the event table in the same two ways. The tests only
 * read the shared tables, so their order doesn't matter.
 */
#include "proto/Contract.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace {

using namespace KestovaPoSProto;

// COMMAND_TYPE_PRINTER_TEST_PAGE -> "printertestpage"
std::string flatName(std::string_view enumName, std::string_view prefix) {
    // The prefix is cut off by length alone and not compared, so the caller must pass names that
    // begin with it.
    std::string out;
    for (char c : enumName.substr(prefix.size()))
        if (c != '_') out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the detour through unsigned
    // char where plain char is signed.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Walks the descriptor instead of a list of constants, so new enum values are picked up without
// editing this loop.
TEST(Contract, CoversEveryCommandTypeButUnspecified) {
    const auto* e = device::CommandType_descriptor();
    std::set<int> covered;
    for (int i = 0; i < e->value_count(); i++) {
        const auto* v = e->value(i);
        const auto type = static_cast<device::CommandType>(v->number());
        const auto* c = FindCommandContract(type);
        if (v->number() == 0) {
            EXPECT_EQ(c, nullptr);
            continue;
        }
        // Fatal, because the lines below dereference the contract and call its factory.
        ASSERT_NE(c, nullptr) << v->name();
        EXPECT_EQ(c->Type, type);
        ASSERT_NE(c->NewPayload, nullptr) << v->name();
        ASSERT_NE(c->NewResult, nullptr) << v->name();
        EXPECT_FALSE(c->HandlerName.empty()) << v->name();
        // The payload message is named after its command type.
        EXPECT_EQ(lower(c->NewPayload()->GetDescriptor()->name()),
                  flatName(v->name(), "COMMAND_TYPE_") + "payload");
        // Reached only by types that have a contract, and as a set it counts a number once.
        covered.insert(v->number());
    }
    // The numbers run from 1 to 21 without 14, which makes 20. As the table has the same size, it
    // can't hold a type from outside the enumeration either.
    EXPECT_EQ(covered.size(), 20u);
    EXPECT_EQ(CommandContracts().size(), 20u);
    // Tries zero, the gap at 14, the number just past the last one, a distant one and a negative
    // one. The casts are valid because generated proto3 enums have int as their underlying type.
    for (int none : {0, 14, 22, 99, -1})
        EXPECT_EQ(FindCommandContract(static_cast<device::CommandType>(none)), nullptr) << none;
}

TEST(Contract, ResultsExpiriesAndHandlers) {
    constexpr Duration kDay = kHour * 24;
    // These values repeat the table in Contract.cpp on purpose: a changed expiry or handler name
    // has to be changed in both places.
    struct Row {
        device::CommandType type;
        const char* result;
        Duration expiry;
        const char* handler;
    } rows[] = {
        {device::COMMAND_TYPE_PRINTER_TEST_PAGE, "device.PrinterTestPageResult", kHour * 4,
         "PrintTestTicket"},
        {device::COMMAND_TYPE_PRINTER_SET_DEFAULT, "device.PrinterListResult", kDay,
         "SetDefaultPrinter"},
        {device::COMMAND_TYPE_PRINTER_REMOVE, "device.PrinterListResult", kDay, "RemovePrinter"},
        {device::COMMAND_TYPE_PRINTER_CLEAR_JOBS, "device.PrinterListResult", kDay,
         "ClearPrinterJobs"},
        {device::COMMAND_TYPE_PRINTER_ADD_SERIAL, "device.PrinterListResult", kDay,
         "AddSerialPrinter"},
        {device::COMMAND_TYPE_CALIBRATION_START, "device.CalibrationResult", kDay,
         "StartCalibration"},
        {device::COMMAND_TYPE_SERVICE_RESTART, "common.Empty", kDay, "RestartService"},
        {device::COMMAND_TYPE_REBOOT, "common.Empty", kDay, "Reboot"},
        {device::COMMAND_TYPE_SHUTDOWN, "common.Empty", kDay, "Shutdown"},
        {device::COMMAND_TYPE_DIAGNOSTICS_BUNDLE, "device.DiagnosticsBundleResult", kDay,
         "CollectDiagnosticsBundle"},
        {device::COMMAND_TYPE_NETWORK_TEST, "device.NetworkTestResult", kHour * 4,
         "RunNetworkTest"},
        {device::COMMAND_TYPE_CONFIG_APPLY, "device.SSHKeysAppliedResult", kDay * 7, "ApplyConfig"},
        {device::COMMAND_TYPE_UPDATE_APPLY, "device.UpdateApplyResult", kDay * 7, "ApplyUpdates"},
        {device::COMMAND_TYPE_DE_ENROLL, "common.Empty", kDay * 7, "DeEnroll"},
        {device::COMMAND_TYPE_DECOMMISSION, "common.Empty", Duration{}, "Decommission"},
        {device::COMMAND_TYPE_POS_BACKUP, "device.PosBackupResult", kDay * 7, "BackupPoSData"},
        {device::COMMAND_TYPE_SCREEN_CAPTURE, "device.ScreenCaptureResult", kMinute * 2,
         "CaptureScreen"},
        {device::COMMAND_TYPE_MAINTENANCE_TICKET, "common.Empty", kMinute,
         "AcceptMaintenanceTicket"},
        {device::COMMAND_TYPE_PRINTER_LIST_USB, "device.PrinterListUSBResult", kMinute * 10,
         "ListUnknownUSBDevices"},
        {device::COMMAND_TYPE_PRINTER_ADD_USB, "device.PrinterListResult", kDay, "AddOtherPrinter"},
    };
    for (const auto& r : rows) {
        const auto name = device::CommandType_Name(r.type);
        const auto* c = FindCommandContract(r.type);
        ASSERT_NE(c, nullptr) << name;
        // Compares the full name with its package, so common.Empty can't be mistaken for a message
        // of the device package. The descriptor outlives the temporary message.
        EXPECT_EQ(c->NewResult()->GetDescriptor()->full_name(), r.result) << name;
        EXPECT_EQ(c->Expiry, r.expiry) << name;
        // A string_view against a C string compares the characters, not the addresses.
        EXPECT_EQ(c->HandlerName, r.handler) << name;
    }
}

TEST(Contract, FactoriesMakeFreshEmptyMessages) {
    for (const auto& [type, c] : CommandContracts()) {
        for (auto factory : {c.NewPayload, c.NewResult}) {
            // Both messages are alive at the same time; if the first were freed before the second
            // was made, the allocator could hand out the same address again and the comparison
            // would prove nothing.
            auto a = factory();
            auto b = factory();
            ASSERT_NE(a, nullptr);
            EXPECT_NE(a.get(), b.get());
            // Empty input is a valid encoding of any proto3 message, as there are no required
            // fields.
            EXPECT_TRUE(a->ParseFromString("")) << a->GetTypeName();
            EXPECT_EQ(a->ByteSizeLong(), 0u) << a->GetTypeName();
        }
    }
    // A payload parses into the message its contract names.
    device::PrinterAddSerialPayload in;
    in.set_tty("/dev/ttyS0");
    in.set_baud(19200);
    // From here on the message is handled through the base class, as by a caller that knows only
    // the command type.
    auto msg = FindCommandContract(device::COMMAND_TYPE_PRINTER_ADD_SERIAL)->NewPayload();
    ASSERT_TRUE(msg->ParseFromString(in.SerializeAsString()));
    // Succeeds only if the factory made the generated class itself; a message of another type
    // gives nullptr.
    auto* serial = dynamic_cast<device::PrinterAddSerialPayload*>(msg.get());
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->tty(), "/dev/ttyS0");
    EXPECT_EQ(serial->baud(), 19200);
}

TEST(Contract, EventPayloadTypes) {
    struct Row {
        device::EventType type;
        const char* payload;
    } rows[] = {
        {device::EVENT_TYPE_PRINTER_ADDED, "device.PrinterListResult"},
        {device::EVENT_TYPE_PRINTER_REMOVED, "device.PrinterListResult"},
        {device::EVENT_TYPE_UPDATE_APPLIED, "device.UpdateApplyResult"},
        {device::EVENT_TYPE_GUARD_ACTIVATED, "device.VersionReport"},
        {device::EVENT_TYPE_SERVICE_FAILED, "device.ServiceHealth"},
        {device::EVENT_TYPE_CALIBRATION_FINISHED, "device.CalibrationResult"},
        {device::EVENT_TYPE_REBOOT_SCHEDULED, "device.UpdateStatus"},
        {device::EVENT_TYPE_PROVISIONING_STEP, "device.ProvisioningStepEvent"},
        {device::EVENT_TYPE_DE_ENROLLED, "common.Empty"},
        {device::EVENT_TYPE_RUSTDESK_DRIFT, "device.RustDeskDrift"},
    };
    // Equal sizes together with the lookups below mean that the table holds these ten types and no
    // others.
    EXPECT_EQ(EventPayloadTypes().size(), std::size(rows));
    // Every event type of the enumeration but 0 is here.
    EXPECT_EQ(int(std::size(rows)), device::EventType_descriptor()->value_count() - 1);
    for (const auto& r : rows) {
        auto factory = FindEventPayloadType(r.type);
        // Stops before a null function pointer could be called.
        ASSERT_NE(factory, nullptr) << device::EventType_Name(r.type);
        EXPECT_EQ(factory()->GetDescriptor()->full_name(), r.payload);
    }
    EXPECT_EQ(FindEventPayloadType(device::EVENT_TYPE_UNSPECIFIED), nullptr);
    // 10 is the last event type, so 11 is the first number past the end.
    EXPECT_EQ(FindEventPayloadType(static_cast<device::EventType>(11)), nullptr);
    // The de-enrolment event goes with an empty payload.
    EXPECT_TRUE(
        FindEventPayloadType(device::EVENT_TYPE_DE_ENROLLED)()->SerializeAsString().empty());
}

}  // namespace
