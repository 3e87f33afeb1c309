#include "agent/Logic/Link/Handlers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

HandlerOutcome fail(Error err) { return {nullptr, std::move(err)}; }

template <class M>
HandlerOutcome answer(M msg, Error err = {}) {
    return {std::make_unique<M>(std::move(msg)), std::move(err)};
}

HandlerOutcome empty(Error err) { return answer(common::Empty{}, std::move(err)); }

// Wraps a handler that reads payload type P: any other type is "invalid data".
template <class P, class F>
CommandHandler typed(F f) {
    return [f = std::move(f)](const Context& ctx, const Message& payload) -> HandlerOutcome {
        const auto* p = dynamic_cast<const P*>(&payload);
        if (!p) return fail(error::kInvalidData);
        return f(ctx, *p);
    };
}

// Arguments that reach tools are checked here too, so a bad one runs nothing.
bool queueNameOK(const std::string& name) { return name.empty() || CUPS::ValidQueueName(name); }
bool uploadURLOK(const std::string& url) { return url.empty() || UploadURL::Valid(url); }
bool networkTargetOK(const std::string& t) {
    if (t.empty() || t.size() > 253 || t.front() == '-') return false;
    for (unsigned char c : t)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

HandlerOutcome listAfter(PrinterOperations& printing, const Context& ctx, Error opErr) {
    if (opErr) return fail(std::move(opErr));
    auto printers = printerList(printing, ctx);
    if (!printers) return fail(printers.error());
    device::PrinterListResult r;
    for (auto& p : *printers) *r.add_printers() = std::move(p);
    r.set_printers_reported(true);
    return answer(std::move(r));
}

}  // namespace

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

HandlerTable CommandHandlers(const Areas& areas, DB::StateStore& store) {
    HandlerTable t;
    auto* access = areas.access;
    auto* enrollment = areas.enrollment;
    auto* printing = areas.printing;
    auto* updates = areas.updates;
    auto* panel = areas.panel;
    auto* supervision = areas.supervision;
    auto* configuration = areas.configuration;
    auto* remoteAccess = areas.remoteAccess;
    auto* network = areas.network;
    auto* diagnostics = areas.diagnostics;
    auto* st = &store;

    t[device::COMMAND_TYPE_PRINTER_TEST_PAGE] =
        typed<device::PrinterTestPagePayload>([printing](const Context& ctx, const auto& p) {
            if (!queueNameOK(p.printer_name())) return fail(error::kInvalidData);
            auto page = printing->PrintTestTicket(ctx, p.printer_name());
            if (!page) return fail(page.error());
            auto printers = printerList(*printing, ctx);
            if (!printers) return fail(printers.error());
            device::PrinterTestPageResult r;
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
        });
    t[device::COMMAND_TYPE_PRINTER_SET_DEFAULT] =
        typed<device::PrinterSetDefaultPayload>([printing](const Context& ctx, const auto& p) {
            if (!queueNameOK(p.printer_name())) return fail(error::kInvalidData);
            return listAfter(*printing, ctx, printing->SetDefaultPrinter(ctx, p.printer_name()));
        });
    t[device::COMMAND_TYPE_PRINTER_REMOVE] =
        typed<device::PrinterRemovePayload>([printing](const Context& ctx, const auto& p) {
            if (!queueNameOK(p.printer_name())) return fail(error::kInvalidData);
            return listAfter(*printing, ctx, printing->RemovePrinter(ctx, p.printer_name()));
        });
    t[device::COMMAND_TYPE_PRINTER_CLEAR_JOBS] =
        typed<device::PrinterClearJobsPayload>([printing](const Context& ctx, const auto& p) {
            if (!queueNameOK(p.printer_name())) return fail(error::kInvalidData);
            return listAfter(*printing, ctx, printing->ClearPrinterJobs(ctx, p.printer_name()));
        });
    t[device::COMMAND_TYPE_PRINTER_ADD_SERIAL] =
        typed<device::PrinterAddSerialPayload>([printing](const Context& ctx, const auto& p) {
            // The name is the operator's display name, checked and made a
            // queue name by the operation as for the local route; the
            // spooler client checks the device against its own pattern.
            DataStructures::SerialPrinterAddRequest req{
                .Name = p.name(), .TTY = p.tty(), .Baud = p.baud()};
            if (!req.Valid()) return fail(error::kInvalidData);
            return listAfter(*printing, ctx,
                             printing->AddSerialPrinter(ctx, p.name(), p.tty(), p.baud()));
        });
    t[device::COMMAND_TYPE_PRINTER_LIST_USB] =
        typed<device::PrinterListUSBPayload>([printing](const Context& ctx, const auto&) {
            auto devices = printing->ListUnknownUSBDevices(ctx);
            if (!devices) return fail(devices.error());
            return answer(usbCandidatesResult(*devices));
        });
    t[device::COMMAND_TYPE_PRINTER_ADD_USB] =
        typed<device::PrinterAddUSBPayload>([printing](const Context& ctx, const auto& p) {
            DataStructures::OtherPrinterAddRequest req{.Device = p.device(),
                                                       .Name = p.name(),
                                                       .InterfaceNumber = p.interface_number(),
                                                       .AlternateSetting = p.alternate_setting(),
                                                       .OutEndpoint = p.out_endpoint()};
            // As for the serial add: the operation sanitises the name.
            if (!req.Valid()) return fail(error::kInvalidData);
            return listAfter(
                *printing, ctx,
                printing->AddOtherPrinter(ctx, p.device(), p.name(), "", p.interface_number(),
                                          p.alternate_setting(), p.out_endpoint()));
        });
    t[device::COMMAND_TYPE_CALIBRATION_START] =
        typed<device::CalibrationStartPayload>([panel](const Context& ctx, const auto&) {
            auto rec = panel->RunCalibration(ctx, 0, "");
            if (!rec) return fail(rec.error());
            if (!rec->Passed) return fail(Errorf("{}: {}", error::kIncorrectStatus, rec->Message));
            device::CalibrationResult r;
            r.set_passed(true);
            for (double m : rec->Matrix) r.add_matrix(m);
            r.set_vid_pid(rec->VIDPID);
            return answer(std::move(r));
        });
    t[device::COMMAND_TYPE_SERVICE_RESTART] =
        typed<device::ServiceRestartPayload>([supervision](const Context& ctx, const auto& p) {
            auto key = ManagementServer::ServiceRestartTarget(p.service());
            if (!key) return fail(error::kInvalidData);
            return empty(supervision->RestartService(ctx, *key));
        });
    t[device::COMMAND_TYPE_REBOOT] = typed<device::RebootPayload>(
        [supervision](const Context& ctx, const auto&) { return empty(supervision->Reboot(ctx)); });
    // The shutdown reads nothing of its payload, so it takes any.
    t[device::COMMAND_TYPE_SHUTDOWN] = [supervision](const Context& ctx, const Message&) {
        return empty(supervision->Shutdown(ctx));
    };
    t[device::COMMAND_TYPE_DIAGNOSTICS_BUNDLE] =
        typed<device::DiagnosticsBundlePayload>([diagnostics](const Context& ctx, const auto& p) {
            if (!uploadURLOK(p.upload_url())) return fail(error::kInvalidData);
            auto b = diagnostics->CollectDiagnosticsBundle(ctx, p.since_s(), p.upload_url());
            if (!b) return fail(b.error());
            device::DiagnosticsBundleResult r;
            r.set_bytes(b->Bytes);
            r.set_request_id(ContextValue::GetRequestId(ctx));
            return answer(std::move(r));
        });
    t[device::COMMAND_TYPE_NETWORK_TEST] =
        typed<device::NetworkTestPayload>([network](const Context& ctx, const auto& p) {
            std::vector<std::string> targets(p.targets().begin(), p.targets().end());
            // Judged as the test takes them: trimmed, the empty ones dropped.
            for (const auto& target : targets)
                if (std::string t = TrimSpace(target); !t.empty() && !networkTargetOK(t))
                    return fail(error::kInvalidData);
            auto lines = network->RunNetworkTest(ctx, targets);
            if (!lines) return fail(lines.error());
            device::NetworkTestResult r;
            for (const auto& l : *lines) r.add_lines(l);
            return answer(std::move(r));
        });
    t[device::COMMAND_TYPE_CONFIG_APPLY] = typed<device::ConfigApplyPayload>(
        [configuration, remoteAccess](const Context& ctx, const auto& p) {
            auto applied = configuration->ApplyConfig(ctx, ManagementServer::FromGRPC(p.config()));
            if (!applied) return fail(applied.error());
            auto fps = remoteAccess->AppliedSSHKeyFingerprints(ctx);
            if (!fps) return fail(fps.error());
            device::SSHKeysAppliedResult r;
            for (const auto& f : *fps) r.add_fingerprints(f);
            // The rest of the push applied; the result names what did not.
            Error refused;
            if (!applied->refused.empty())
                refused = Wrap(error::kInvalidData,
                               fmt::format("refused fields: {}", fmt::join(applied->refused, ",")));
            return answer(std::move(r), refused);
        });
    t[device::COMMAND_TYPE_UPDATE_APPLY] =
        typed<device::UpdateApplyPayload>([updates](const Context& ctx, const auto& p) {
            std::vector<std::string> names(p.package_names().begin(), p.package_names().end());
            for (const auto& n : names)
                if (!Apt::ValidPackageSpec(n)) return fail(error::kInvalidData);
            std::string requestId = ContextValue::GetRequestId(ctx);
            auto res =
                updates->ApplyUpdates(ctx, requestId, "command", p.security_only(), names, false);
            if (res.error && Is(res.error, Apt::kNoPackagesSelected)) {
                Log::Info("update apply had nothing staged", "request_id", requestId);
                return answer(device::UpdateApplyResult{}, error::kNothingToApply);
            }
            // Also an unfinished wait: the dispatcher then records nothing, and
            // the transaction's end answers the command.
            if (res.error) return fail(res.error);
            device::UpdateApplyResult r;
            r.set_exit_code(res.exitCode);
            for (const auto& a : res.applied) r.add_applied(a);
            r.set_reboot_required(res.rebootRequired);
            return answer(std::move(r));
        });
    t[device::COMMAND_TYPE_DE_ENROLL] =
        typed<device::DeEnrollPayload>([enrollment, st](const Context& ctx, const auto& p) {
            if (!p.confirm_hostname().empty()) {
                auto [id, err] = st->GetIdentity(ctx);
                if (err) return fail(err);
                if (id.Hostname != p.confirm_hostname())
                    return fail(error::kHostnameConfirmationMismatch);
            }
            return empty(enrollment->DeEnroll(ctx));
        });
    t[device::COMMAND_TYPE_DECOMMISSION] =
        typed<device::DecommissionPayload>([enrollment](const Context& ctx, const auto& p) {
            return empty(enrollment->Decommission(ctx, p.confirm_hostname()));
        });
    t[device::COMMAND_TYPE_POS_BACKUP] =
        typed<device::PosBackupPayload>([diagnostics](const Context& ctx, const auto& p) {
            if (!uploadURLOK(p.upload_url())) return fail(error::kInvalidData);
            auto b = diagnostics->BackupPoSData(ctx);
            if (!b) return fail(b.error());
            if (Error err = diagnostics->UploadBackup(ctx, b->Id, p.upload_url())) return fail(err);
            device::PosBackupResult r;
            r.set_bytes(b->Bytes);
            r.set_request_id(ContextValue::GetRequestId(ctx));
            r.set_snapshot_at(b->SnapshotAt.Unix());
            for (const auto& f : b->TopLevel) r.add_files(f);
            return answer(std::move(r));
        });
    t[device::COMMAND_TYPE_SCREEN_CAPTURE] =
        typed<device::ScreenCapturePayload>([panel](const Context& ctx, const auto& p) {
            if (!uploadURLOK(p.upload_url())) return fail(error::kInvalidData);
            auto c = panel->CaptureScreen(ctx, p.upload_url(), p.max_width());
            if (!c) return fail(c.error());
            device::ScreenCaptureResult r;
            r.set_bytes(c->Bytes);
            r.set_width(c->Width);
            r.set_height(c->Height);
            r.set_captured_at(c->CapturedAt.UnixMilli());
            r.set_source_width(c->ScreenWidth);
            r.set_source_height(c->ScreenHeight);
            r.set_pixel_format(c->Format);
            return answer(std::move(r));
        });
    t[device::COMMAND_TYPE_MAINTENANCE_TICKET] =
        typed<device::MaintenanceTicketPayload>([access](const Context& ctx, const auto& p) {
            return empty(access->AcceptMaintenanceTicket(ctx, p.ticket_sha256(),
                                                         Time::FromUnix(p.expires_at())));
        });
    return t;
}

}  // namespace Logic
