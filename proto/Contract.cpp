/*
 * Builds two lookup tables, one from command type to contract and one from event type to payload
 * factory, and answers lookups in them. Each table is filled on the first call of its accessor and
 * then kept; the two Find functions go through the accessors, so no set-up call is needed. Message
 * types enter the tables as pointers to instances of one function template, so a caller can create
 * the right message knowing only the enum number.
 */
#include "proto/Contract.h"

namespace KestovaPoSProto {
namespace {

// Each instance is a plain function without state, so its address converts to MessageFactory and
// stays valid for the whole run.
template <class M>
std::unique_ptr<google::protobuf::Message> make() {
    return std::make_unique<M>();
}

constexpr Duration kDay = kHour * 24;

// A new command type needs a row here and one among the expected rows in Contract_test.cpp, which
// also checks that the payload message is named after the type.
std::map<device::CommandType, CommandContract> buildCommandContracts() {
    using namespace device;
    // The columns follow the member order of CommandContract. Payload and result factories have
    // the same pointer type, so swapping them still compiles.
    const CommandContract table[] = {
        {COMMAND_TYPE_PRINTER_TEST_PAGE, make<PrinterTestPagePayload>, make<PrinterTestPageResult>,
         kHour * 4, "PrintTestTicket"},
        {COMMAND_TYPE_PRINTER_SET_DEFAULT, make<PrinterSetDefaultPayload>, make<PrinterListResult>,
         kDay, "SetDefaultPrinter"},
        {COMMAND_TYPE_PRINTER_REMOVE, make<PrinterRemovePayload>, make<PrinterListResult>, kDay,
         "RemovePrinter"},
        {COMMAND_TYPE_PRINTER_CLEAR_JOBS, make<PrinterClearJobsPayload>, make<PrinterListResult>,
         kDay, "ClearPrinterJobs"},
        {COMMAND_TYPE_PRINTER_ADD_SERIAL, make<PrinterAddSerialPayload>, make<PrinterListResult>,
         kDay, "AddSerialPrinter"},
        {COMMAND_TYPE_CALIBRATION_START, make<CalibrationStartPayload>, make<CalibrationResult>,
         kDay, "StartCalibration"},
        {COMMAND_TYPE_SERVICE_RESTART, make<ServiceRestartPayload>, make<common::Empty>, kDay,
         "RestartService"},
        {COMMAND_TYPE_REBOOT, make<RebootPayload>, make<common::Empty>, kDay, "Reboot"},
        {COMMAND_TYPE_SHUTDOWN, make<ShutdownPayload>, make<common::Empty>, kDay, "Shutdown"},
        {COMMAND_TYPE_DIAGNOSTICS_BUNDLE, make<DiagnosticsBundlePayload>,
         make<DiagnosticsBundleResult>, kDay, "CollectDiagnosticsBundle"},
        {COMMAND_TYPE_NETWORK_TEST, make<NetworkTestPayload>, make<NetworkTestResult>, kHour * 4,
         "RunNetworkTest"},
        {COMMAND_TYPE_CONFIG_APPLY, make<ConfigApplyPayload>, make<SSHKeysAppliedResult>, kDay * 7,
         "ApplyConfig"},
        {COMMAND_TYPE_UPDATE_APPLY, make<UpdateApplyPayload>, make<UpdateApplyResult>, kDay * 7,
         "ApplyUpdates"},
        {COMMAND_TYPE_DE_ENROLL, make<DeEnrollPayload>, make<common::Empty>, kDay * 7, "DeEnroll"},
        {COMMAND_TYPE_DECOMMISSION, make<DecommissionPayload>, make<common::Empty>, Duration{},
         "Decommission"},
        {COMMAND_TYPE_POS_BACKUP, make<PosBackupPayload>, make<PosBackupResult>, kDay * 7,
         "BackupPoSData"},
        {COMMAND_TYPE_SCREEN_CAPTURE, make<ScreenCapturePayload>, make<ScreenCaptureResult>,
         kMinute * 2, "CaptureScreen"},
        {COMMAND_TYPE_MAINTENANCE_TICKET, make<MaintenanceTicketPayload>, make<common::Empty>,
         kMinute, "AcceptMaintenanceTicket"},
        {COMMAND_TYPE_PRINTER_LIST_USB, make<PrinterListUSBPayload>, make<PrinterListUSBResult>,
         kMinute * 10, "ListUnknownUSBDevices"},
        {COMMAND_TYPE_PRINTER_ADD_USB, make<PrinterAddUSBPayload>, make<PrinterListResult>, kDay,
         "AddOtherPrinter"},
    };
    // Copying the rows out of the local array is enough to keep them: the handler names view
    // string literals, which outlive it.
    std::map<CommandType, CommandContract> out;
    // The key is taken from the row itself, so key and Type can't differ. emplace keeps the first
    // row of a type and drops a later duplicate without an error.
    for (const auto& c : table) out.emplace(c.Type, c);
    return out;
}

std::map<device::EventType, MessageFactory> buildEventPayloadTypes() {
    using namespace device;
    return {
        {EVENT_TYPE_PRINTER_ADDED, make<PrinterListResult>},
        {EVENT_TYPE_PRINTER_REMOVED, make<PrinterListResult>},
        {EVENT_TYPE_UPDATE_APPLIED, make<UpdateApplyResult>},
        {EVENT_TYPE_GUARD_ACTIVATED, make<VersionReport>},
        {EVENT_TYPE_SERVICE_FAILED, make<ServiceHealth>},
        {EVENT_TYPE_CALIBRATION_FINISHED, make<CalibrationResult>},
        {EVENT_TYPE_REBOOT_SCHEDULED, make<UpdateStatus>},
        {EVENT_TYPE_PROVISIONING_STEP, make<ProvisioningStepEvent>},
        {EVENT_TYPE_DE_ENROLLED, make<common::Empty>},
        {EVENT_TYPE_RUSTDESK_DRIFT, make<RustDeskDrift>},
    };
}

}  // namespace

const std::map<device::CommandType, CommandContract>& CommandContracts() {
    // The language runs this initialisation once, even when several threads make the first call
    // together.
    static const auto table = buildCommandContracts();
    return table;
}

const CommandContract* FindCommandContract(device::CommandType type) {
    const auto& table = CommandContracts();
    auto it = table.find(type);
    // The pointer leads into the static map, which is const, so later lookups don't invalidate it.
    // find, unlike operator[], adds no entry for an unknown type.
    return it == table.end() ? nullptr : &it->second;
}

const std::map<device::EventType, MessageFactory>& EventPayloadTypes() {
    static const auto table = buildEventPayloadTypes();
    return table;
}

MessageFactory FindEventPayloadType(device::EventType type) {
    const auto& table = EventPayloadTypes();
    auto it = table.find(type);
    // The function pointer is returned by value; a caller has to compare it with null before
    // calling it.
    return it == table.end() ? nullptr : it->second;
}

}  // namespace KestovaPoSProto
