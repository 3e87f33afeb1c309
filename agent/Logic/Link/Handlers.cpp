/*
 * Turns each command from the server into a call on one of the agent's areas, and what comes back
 * into a protocol result, an error or both. A table built once holds a row per command type, and
 * each row's function is wrapped so that a payload of the wrong message class is refused before
 * the row runs. CommandHandlers binds these rows to one shared set of areas and a store. A call
 * then passes through the class check, the row's own argument checks, the operation, and the
 * building of the result. Arguments are checked before the operation because many operations
 * change the terminal.
 */
#include "agent/Logic/Link/Handlers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/Logic/Shared/Areas.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/CUPS/Naming.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/ManagementServer/Converters.h"
#include "agent/pkg/UploadURL/UploadURL.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Log.h"

namespace Logic {

namespace {

using google::protobuf::Message;

// The error travels alone, with no result message beside it.
HandlerOutcome fail(Error err) { return {nullptr, std::move(err)}; }

// Moves the message to the heap and may put an error beside it, for commands that have something
// to report even though they failed in part.
template <class M>
HandlerOutcome answer(M msg, Error err = {}) {
    return {std::make_unique<M>(std::move(msg)), std::move(err)};
}

// The Empty message is sent whether or not err is set, so a failed restart carries both a result
// and its error, unlike an outcome from fail.
HandlerOutcome empty(Error err) { return answer(common::Empty{}, std::move(err)); }

// Arguments that reach tools are checked here too, so a bad one runs nothing.
bool queueNameOK(const std::string& name) { return name.empty() || CUPS::ValidQueueName(name); }
// An empty URL passes, as an empty queue name does above; what it means is left to the operation.
bool uploadURLOK(const std::string& url) { return url.empty() || UploadURL::Valid(url); }
// Accepts 1 to 253 bytes. A leading dash is refused because a command line tool would read such a
// target as an option: "-f" fails, "till-f" passes.
bool networkTargetOK(const std::string& t) {
    if (t.empty() || t.size() > 253 || t.front() == '-') return false;
    // Read as unsigned char, since with a signed char the bytes from 0x80 up would be negative and
    // be refused as control characters.
    for (unsigned char c : t)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// The operation's error is a parameter, so callers run the operation while the arguments are
// evaluated, and the list read in the body shows the state after it. If the operation failed, no
// list is read.
HandlerOutcome listAfter(PrinterOperations& printing, const Context& ctx, Error opErr) {
    if (opErr) return fail(std::move(opErr));
    auto printers = printerList(printing, ctx);
    // The operation is done; the list that could not be read after it is
    // not reported, rather than reported empty.
    if (!printers) {
        Log::Warn("the printer list after a printer command could not be read", "error",
                  printers.error());
        device::PrinterListResult none;
        none.set_printers_reported(false);
        return answer(std::move(none));
    }
    device::PrinterListResult r;
    for (auto& p : *printers) *r.add_printers() = std::move(p);
    r.set_printers_reported(true);
    return answer(std::move(r));
}

// What a row's handler reaches besides its payload.
struct Backend {
    Areas areas;
    // Not owned. The store has to outlive every handler table made from it.
    StateStore::FileStore* store = nullptr;
};

using RowHandler =
    std::function<HandlerOutcome(const Backend& b, const Context& ctx, const Message& payload)>;

// One command type and its handler.
struct Row {
    device::CommandType type;
    RowHandler handle;
};

// Left undefined on purpose of the type check: a row function of any other shape than the one
// below does not compile.
template <class F>
struct PayloadOf;
// Matches the const call operator of a plain lambda and picks out its third parameter. A generic
// or mutable lambda does not fit.
template <class L, class R, class P>
struct PayloadOf<R (L::*)(const Backend&, const Context&, const P&) const> {
    using type = P;
};

// A row's handler from f(backend, ctx, payload): the payload type is the one
// f takes, and a payload of any other type is "invalid data".
template <class F>
RowHandler reads(F f) {
    using P = typename PayloadOf<decltype(&F::operator())>::type;
    return [f = std::move(f)](const Backend& b, const Context& ctx,
                              const Message& payload) -> HandlerOutcome {
        // The pointer form of the cast gives null on a mismatch instead of throwing. When P is
        // Message itself the cast always succeeds.
        const auto* p = dynamic_cast<const P*>(&payload);
        if (!p) return fail(error::kInvalidData);
        return f(b, ctx, *p);
    };
}

// A row that calls op on the queue its payload P names, and answers the
// printer list after it.
template <class P>
RowHandler onQueue(Error (PrinterOperations::*op)(const Context&, const std::string&)) {
    return reads([op](const Backend& b, const Context& ctx, const P& p) {
        if (!queueNameOK(p.printer_name())) return fail(error::kInvalidData);
        // The operation is called through the member pointer as an argument of listAfter, so it
        // has finished before the list is read.
        return listAfter(*b.areas.printing, ctx, (b.areas.printing->*op)(ctx, p.printer_name()));
    });
}

}  // namespace

// An error from the spooler side is passed on unchanged. What it means is up to the caller: the
// test page row fails on it, while listAfter still answers that the command was done.
Result<std::vector<device::Printer>> printerList(PrinterOperations& printing, const Context& ctx) {
    auto printers = printing.ListPrinters(ctx);
    if (!printers) return std::unexpected(printers.error());
    std::vector<device::Printer> out;
    out.reserve(printers->size());
    for (const auto& p : *printers) out.push_back(ManagementServer::ToGRPC(p));
    return out;
}

device::PrinterListUSBResult usbCandidatesResult(
    const std::vector<DataStructures::UnknownUSBDevice>& devices) {
    device::PrinterListUSBResult r;
    // The pointers from the add calls refer to elements owned by r, so each level is filled in
    // place and nothing has to be copied back or freed.
    for (const auto& d : devices) {
        auto* c = r.add_devices();
        c->set_device(d.Device);
        c->set_vendor_id(d.VendorId);
        c->set_product_id(d.ProductId);
        c->set_manufacturer(d.Manufacturer);
        c->set_product(d.Product);
        c->set_serial(d.Serial);
        c->set_interface(static_cast<int32_t>(d.Interface));
        c->set_interface_class(d.InterfaceClass);
        c->set_interface_subclass(d.InterfaceSubClass);
        c->set_interface_protocol(d.InterfaceProtocol);
        c->set_endpoint(d.Endpoint);
        c->set_has_bulk_out(d.HasBulkOut);
        c->set_in_registry(d.InRegistry);
        c->set_suggested_name(d.SuggestedName);
        for (const auto& in : d.Interfaces) {
            auto* i = c->add_interfaces();
            i->set_number(static_cast<int32_t>(in.Number));
            i->set_alternate_setting(static_cast<int32_t>(in.AlternateSetting));
            // The generated setter ends in an underscore because class is a C++ keyword.
            i->set_class_(in.Class);
            i->set_subclass(in.SubClass);
            i->set_protocol(in.Protocol);
            for (const auto& ep : in.Endpoints) {
                auto* e = i->add_endpoints();
                e->set_address(ep.Address);
                e->set_direction(ep.Direction);
                e->set_type(ep.Type);
                e->set_max_packet_size(static_cast<int32_t>(ep.MaxPacketSize));
            }
        }
    }
    return r;
}

namespace {

using namespace device;

// One row per command type the server sends.
std::vector<Row> buildCommandTable() {
    return {
        {COMMAND_TYPE_PRINTER_TEST_PAGE,
         reads([](const Backend& b, const Context& ctx, const PrinterTestPagePayload& p) {
             if (!queueNameOK(p.printer_name())) return fail(error::kInvalidData);
             auto page = b.areas.printing->PrintTestTicket(ctx, p.printer_name());
             if (!page) return fail(page.error());
             // Unlike listAfter, this row fails the whole command when the list can't be read, and
             // the ticket's details are then not sent.
             auto printers = printerList(*b.areas.printing, ctx);
             if (!printers) return fail(printers.error());
             PrinterTestPageResult r;
             for (auto& pr : *printers) *r.add_printers() = std::move(pr);
             r.set_printer(page->Printer);
             r.set_bytes(page->Bytes);
             r.set_state(page->State);
             r.set_queued_jobs(page->QueuedJobs);
             r.set_reason(page->Reason);
             r.set_is_default(page->IsDefault);
             r.set_rejecting(page->Rejecting);
             for (const auto& s : page->StateReasons) r.add_state_reasons(s);
             return answer(std::move(r));
         })},
        {COMMAND_TYPE_PRINTER_SET_DEFAULT,
         onQueue<PrinterSetDefaultPayload>(&PrinterOperations::SetDefaultPrinter)},
        {COMMAND_TYPE_PRINTER_REMOVE,
         onQueue<PrinterRemovePayload>(&PrinterOperations::RemovePrinter)},
        {COMMAND_TYPE_PRINTER_CLEAR_JOBS,
         onQueue<PrinterClearJobsPayload>(&PrinterOperations::ClearPrinterJobs)},
        {COMMAND_TYPE_PRINTER_ADD_SERIAL,
         reads([](const Backend& b, const Context& ctx, const PrinterAddSerialPayload& p) {
             // The name is the operator's display name, checked and made a
             // queue name by the operation as for the local route; the
             // spooler client checks the device against its own pattern.
             DataStructures::SerialPrinterAddRequest req{
                 .Name = p.name(), .TTY = p.tty(), .Baud = p.baud()};
             // The request object exists only for this check; the operation below is given the
             // payload's own fields.
             if (!req.Valid()) return fail(error::kInvalidData);
             return listAfter(*b.areas.printing, ctx,
                              b.areas.printing->AddSerialPrinter(ctx, p.name(), p.tty(), p.baud()));
         })},
        {COMMAND_TYPE_PRINTER_LIST_USB,
         reads([](const Backend& b, const Context& ctx, const PrinterListUSBPayload&) {
             // An empty list of devices is a success and gives a result without entries; only a
             // failed listing is an error.
             auto devices = b.areas.printing->ListUnknownUSBDevices(ctx);
             if (!devices) return fail(devices.error());
             return answer(usbCandidatesResult(*devices));
         })},
        {COMMAND_TYPE_PRINTER_ADD_USB,
         reads([](const Backend& b, const Context& ctx, const PrinterAddUSBPayload& p) {
             DataStructures::OtherPrinterAddRequest req{.Device = p.device(),
                                                        .Name = p.name(),
                                                        .InterfaceNumber = p.interface_number(),
                                                        .AlternateSetting = p.alternate_setting(),
                                                        .OutEndpoint = p.out_endpoint()};
             // As for the serial add: the operation sanitises the name.
             if (!req.Valid()) return fail(error::kInvalidData);
             return listAfter(*b.areas.printing, ctx,
                              b.areas.printing->AddOtherPrinter(
                                  ctx, p.device(), p.name(), "", p.interface_number(),
                                  p.alternate_setting(), p.out_endpoint()));
         })},
        {COMMAND_TYPE_CALIBRATION_START,
         reads([](const Backend& b, const Context& ctx, const CalibrationStartPayload&) {
             auto rec = b.areas.panel->RunCalibration(ctx, 0, "");
             if (!rec) return fail(rec.error());
             // Two failures are kept apart: the calibration could not be run, or it ran and did
             // not pass. The second makes its error from the record's message. Only a passed run
             // gets further, which is why the result can set passed to a constant.
             if (!rec->Passed) return fail(Errorf("{}: {}", error::kIncorrectStatus, rec->Message));
             CalibrationResult r;
             r.set_passed(true);
             for (double m : rec->Matrix) r.add_matrix(m);
             r.set_vid_pid(rec->VIDPID);
             return answer(std::move(r));
         })},
        {COMMAND_TYPE_SERVICE_RESTART,
         reads([](const Backend& b, const Context& ctx, const ServiceRestartPayload& p) {
             // The requested service is translated to a known key, and one without a translation
             // is refused, so the text from the payload never reaches RestartService.
             auto key = ManagementServer::ServiceRestartTarget(p.service());
             if (!key) return fail(error::kInvalidData);
             return empty(b.areas.supervision->RestartService(ctx, *key));
         })},
        {COMMAND_TYPE_REBOOT, reads([](const Backend& b, const Context& ctx, const RebootPayload&) {
             return empty(b.areas.supervision->Reboot(ctx));
         })},
        // The shutdown reads nothing of its payload, so it takes any.
        {COMMAND_TYPE_SHUTDOWN, reads([](const Backend& b, const Context& ctx, const Message&) {
             return empty(b.areas.supervision->Shutdown(ctx));
         })},
        {COMMAND_TYPE_DIAGNOSTICS_BUNDLE,
         reads([](const Backend& b, const Context& ctx, const DiagnosticsBundlePayload& p) {
             // Checked before the collection starts, so a bad URL costs no work.
             if (!uploadURLOK(p.upload_url())) return fail(error::kInvalidData);
             auto bundle =
                 b.areas.diagnostics->CollectDiagnosticsBundle(ctx, p.since_s(), p.upload_url());
             if (!bundle) return fail(bundle.error());
             DiagnosticsBundleResult r;
             r.set_bytes(bundle->Bytes);
             // Taken from the context of the call, not from the payload.
             r.set_request_id(ContextValue::GetRequestId(ctx));
             return answer(std::move(r));
         })},
        {COMMAND_TYPE_NETWORK_TEST,
         reads([](const Backend& b, const Context& ctx, const NetworkTestPayload& p) {
             std::vector<std::string> targets(p.targets().begin(), p.targets().end());
             // Judged as the test takes them: trimmed, the empty ones dropped.
             for (const auto& target : targets)
                 if (std::string t = TrimSpace(target); !t.empty() && !networkTargetOK(t))
                     return fail(error::kInvalidData);
             // The operation gets the targets as they were sent, not the trimmed copies. In the
             // check above " till " is judged as "till" and passes, "a b" is refused for its inner
             // space, and a blank entry is skipped.
             auto lines = b.areas.network->RunNetworkTest(ctx, targets);
             if (!lines) return fail(lines.error());
             NetworkTestResult r;
             for (const auto& l : *lines) r.add_lines(l);
             return answer(std::move(r));
         })},
        {COMMAND_TYPE_CONFIG_APPLY,
         reads([](const Backend& b, const Context& ctx, const ConfigApplyPayload& p) {
             auto applied =
                 b.areas.configuration->ApplyConfig(ctx, ManagementServer::FromGRPC(p.config()));
             if (!applied) return fail(applied.error());
             // Read after the config was applied, so the fingerprints include what this push
             // changed. If they can't be read, that error alone is answered, without the refused
             // fields.
             auto fps = b.areas.remoteAccess->AppliedSSHKeyFingerprints(ctx);
             if (!fps) return fail(fps.error());
             SSHKeysAppliedResult r;
             for (const auto& f : *fps) r.add_fingerprints(f);
             // The rest of the push applied; the result names what did not.
             Error refused;
             if (!applied->refused.empty())
                 refused = Wrap(error::kInvalidData, fmt::format("refused fields: {}",
                                                                 fmt::join(applied->refused, ",")));
             // With nothing refused the error is unset and this is a plain success. If fields a
             // and b were refused, the error says "refused fields: a,b" and the fingerprints still
             // go out beside it.
             return answer(std::move(r), refused);
         })},
        {COMMAND_TYPE_UPDATE_APPLY,
         reads([](const Backend& b, const Context& ctx, const UpdateApplyPayload& p) {
             std::vector<std::string> names(p.package_names().begin(), p.package_names().end());
             // All names are checked before anything is applied, so one bad name refuses the whole
             // command. An empty list passes.
             for (const auto& n : names)
                 if (!Apt::ValidPackageSpec(n)) return fail(error::kInvalidData);
             std::string requestId = ContextValue::GetRequestId(ctx);
             auto res = b.areas.updates->ApplyUpdates(ctx, requestId, "command", p.security_only(),
                                                      names, false);
             // Has to come before the test of ended below, so that an empty selection gets its own
             // answer whatever ended says. The error is replaced by the one for nothing to apply,
             // with an empty result beside it.
             if (res.error && Is(res.error, Apt::kNoPackagesSelected)) {
                 Log::Info("update apply had nothing staged", "request_id", requestId);
                 return answer(UpdateApplyResult{}, error::kNothingToApply);
             }
             // Also an unfinished wait: the dispatcher then records nothing, and
             // the transaction's end answers the command.
             if (res.error && !res.ended) return fail(res.error);
             // Reached on success and also when the transaction ended with an error. An update
             // that ended with exit code 100 and an error set thus still reports the code, the
             // applied packages and the reboot flag.
             UpdateApplyResult r;
             r.set_exit_code(res.exitCode);
             for (const auto& a : res.applied) r.add_applied(a);
             r.set_reboot_required(res.rebootRequired);
             return answer(std::move(r), res.error);
         })},
        {COMMAND_TYPE_DE_ENROLL,
         reads([](const Backend& b, const Context& ctx, const DeEnrollPayload& p) {
             // The confirmation is optional: an empty one skips the comparison. A given one must
             // equal the stored hostname exactly, and a store that can't be read stops the command
             // too, in both cases before DeEnroll is called.
             if (!p.confirm_hostname().empty()) {
                 auto [id, err] = b.store->GetIdentity(ctx);
                 if (err) return fail(err);
                 if (id.Hostname != p.confirm_hostname())
                     return fail(error::kHostnameConfirmationMismatch);
             }
             return empty(b.areas.enrollment->DeEnroll(ctx));
         })},
        {COMMAND_TYPE_DECOMMISSION,
         reads([](const Backend& b, const Context& ctx, const DecommissionPayload& p) {
             // The hostname is handed on as it came, empty or not; this row makes no comparison of
             // its own.
             return empty(b.areas.enrollment->Decommission(ctx, p.confirm_hostname()));
         })},
        {COMMAND_TYPE_POS_BACKUP,
         reads([](const Backend& b, const Context& ctx, const PosBackupPayload& p) {
             if (!uploadURLOK(p.upload_url())) return fail(error::kInvalidData);
             auto backup = b.areas.diagnostics->BackupPoSData(ctx);
             if (!backup) return fail(backup.error());
             // The id ties the upload to the backup just made. If the upload fails the command
             // fails without a result, although the backup itself was completed.
             if (Error err = b.areas.diagnostics->UploadBackup(ctx, backup->Id, p.upload_url()))
                 return fail(err);
             PosBackupResult r;
             r.set_bytes(backup->Bytes);
             r.set_request_id(ContextValue::GetRequestId(ctx));
             r.set_snapshot_at(backup->SnapshotAt.Unix());
             for (const auto& f : backup->TopLevel) r.add_files(f);
             return answer(std::move(r));
         })},
        {COMMAND_TYPE_SCREEN_CAPTURE,
         reads([](const Backend& b, const Context& ctx, const ScreenCapturePayload& p) {
             if (!uploadURLOK(p.upload_url())) return fail(error::kInvalidData);
             auto c = b.areas.panel->CaptureScreen(ctx, p.upload_url(), p.max_width());
             if (!c) return fail(c.error());
             ScreenCaptureResult r;
             r.set_bytes(c->Bytes);
             r.set_width(c->Width);
             r.set_height(c->Height);
             // In milliseconds, unlike the snapshot time of a backup, which is sent in seconds.
             r.set_captured_at(c->CapturedAt.UnixMilli());
             r.set_source_width(c->ScreenWidth);
             r.set_source_height(c->ScreenHeight);
             r.set_pixel_format(c->Format);
             return answer(std::move(r));
         })},
        {COMMAND_TYPE_MAINTENANCE_TICKET,
         reads([](const Backend& b, const Context& ctx, const MaintenanceTicketPayload& p) {
             // The expiry arrives as Unix seconds and is converted here, so the operation works
             // with a Time.
             return empty(b.areas.access->AcceptMaintenanceTicket(ctx, p.ticket_sha256(),
                                                                  Time::FromUnix(p.expires_at())));
         })},
    };
}

// Built on the first call, which C++ makes safe across threads, and never changed afterwards. The
// rows therefore keep their addresses until the program exits, and the handlers rely on that.
const std::vector<Row>& commandTable() {
    static const std::vector<Row> table = buildCommandTable();
    return table;
}

}  // namespace

HandlerTable CommandHandlers(const Areas& areas, StateStore::FileStore& store) {
    // One copy of the areas is shared by all handlers and lives as long as the last of them, so
    // the caller's Areas object may go away earlier.
    auto backend = std::make_shared<const Backend>(Backend{.areas = areas, .store = &store});
    HandlerTable t;
    // Each handler keeps a reference to its row's function instead of a copy. A map's emplace
    // leaves an existing key alone, so a second row for the same type would be dropped silently:
    // keep one row per type.
    for (const Row& row : commandTable())
        t.emplace(row.type,
                  [backend, &handle = row.handle](const Context& ctx, const Message& payload) {
                      return handle(*backend, ctx, payload);
                  });
    return t;
}

}  // namespace Logic
