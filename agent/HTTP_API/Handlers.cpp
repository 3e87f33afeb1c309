// The handlers of the route table: each decodes its request, calls one or a
// few operations of the backend and writes the reply.
#include <charconv>

#include "agent/HTTP_API/Controller.h"
#include "agent/HTTP_API/Reply.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/HTTPServer/Content.h"
#include "agent/pkg/HTTPServer/HostPort.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"
#include "agent/pkg/UploadURL/UploadURL.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"

namespace HTTP_API {

using HTTPServer::Request;
using HTTPServer::ResponseWriter;

namespace {

// A decimal integer query value; the text names the key and the fault.
template <class T>
Result<T> parseQueryInt(const std::string& key, const std::string& text) {
    T v{};
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') begin++;
    auto [p, ec] = std::from_chars(begin, end, v);
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(
            Error::New(fmt::format("{}: parsing \"{}\": value out of range", key, text)));
    if (ec != std::errc() || p != end || begin == end)
        return std::unexpected(
            Error::New(fmt::format("{}: parsing \"{}\": invalid syntax", key, text)));
    return v;
}

}  // namespace

bool KioskPeer(const Request& req) {
    // The sockets have no peer address; the panel's browser runs on this host.
    if (req.RemoteAddr().empty()) return true;
    std::string host = HTTPServer::HostPart(req.RemoteAddr());
    if (host.starts_with("::ffff:")) host.erase(0, 7);
    return host == "::1" || host.starts_with("127.");
}

// ---- Kiosk views ----

HTTPServer::Handler Controller::getEnrollment() {
    Logic::EnrollmentOperations* enrollment = areas_.enrollment;
    Logic::PanelOperations* panel = areas_.panel;
    return [enrollment, panel](Request& req, ResponseWriter& w) {
        bool local = KioskPeer(req);
        enrollment->NoteEnrollmentShown(req.Query("panel") == "1", req.Query("shown"),
                                        req.Query("held"), local);
        if (local) {
            panel->NotePanelGeometry("enroll", DataStructures::ParsePanelGeometry(
                                                   req.Query("vw"), req.Query("vh"),
                                                   req.Query("dpr"), req.Query("screen")));
        }
        replyRecord(w, 200, enrollment->GetEnrollmentView(req.ctx));
    };
}

HTTPServer::Handler Controller::getSocketEnrollment() {
    Logic::EnrollmentOperations* enrollment = areas_.enrollment;
    return [enrollment](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, enrollment->GetEnrollmentView(req.ctx));
    };
}

HTTPServer::Handler Controller::getCalibration() {
    Logic::PanelOperations* panel = areas_.panel;
    return [panel](Request& req, ResponseWriter& w) {
        bool kiosk = KioskPeer(req);
        if (kiosk)
            panel->NotePanelGeometry("calibrate", DataStructures::ParsePanelGeometry(
                                                      req.Query("vw"), req.Query("vh"),
                                                      req.Query("dpr"), req.Query("screen")));
        replyRecord(
            w, 200,
            panel->GetCalibration(req.ctx, kiosk && req.Query("painted") == "1",
                                  kiosk ? req.Query("shown") : "", kiosk ? req.Query("held") : ""));
    };
}

namespace {

const char* const kCalibrationRefusal =
    "targets must be 9, and the device path at most 128 characters";

// The optional body of a calibration start or verification.
bool decodeCalibrationRequest(const Request& req, ResponseWriter& w,
                              DataStructures::CalibrationStartRequest& body) {
    if (!optionalBody(req, w, body)) return false;
    if (!body.Valid()) {
        PrintHTTP::WriteErrorMessage(w, 400, kCalibrationRefusal);
        return false;
    }
    return true;
}

}  // namespace

HTTPServer::Handler Controller::startCalibration() {
    Logic::PanelOperations* panel = areas_.panel;
    return [panel](Request& req, ResponseWriter& w) {
        DataStructures::CalibrationStartRequest body;
        if (!decodeCalibrationRequest(req, w, body)) return;
        replyRecord(w, 202, panel->StartCalibration(req.ctx, body.Targets, body.DevicePath));
    };
}

HTTPServer::Handler Controller::verifyCalibration() {
    Logic::PanelOperations* panel = areas_.panel;
    return [panel](Request& req, ResponseWriter& w) {
        DataStructures::CalibrationStartRequest body;
        if (!decodeCalibrationRequest(req, w, body)) return;
        replyRecord(w, 202, panel->VerifyCalibration(req.ctx, body.Targets, body.DevicePath));
    };
}

HTTPServer::Handler Controller::resetCalibration() {
    Logic::PanelOperations* panel = areas_.panel;
    return [panel](Request& req, ResponseWriter& w) {
        replyEmpty(w, 200, panel->ResetCalibration(req.ctx));
    };
}

// ---- Status, services and power ----

HTTPServer::Handler Controller::getStatus() {
    Logic::LinkOperations* link = areas_.link;
    return [link](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, link->CollectTelemetry(req.ctx));
    };
}

HTTPServer::Handler Controller::restartService() {
    Logic::SupervisionOperations* supervision = areas_.supervision;
    return [supervision](Request& req, ResponseWriter& w) {
        replyEmpty(w, 202, supervision->RestartService(req.ctx, req.Param("serviceName")));
    };
}

HTTPServer::Handler Controller::reboot() {
    Logic::SupervisionOperations* supervision = areas_.supervision;
    return [supervision](Request& req, ResponseWriter& w) {
        replyEmpty(w, 202, supervision->Reboot(req.ctx));
    };
}

HTTPServer::Handler Controller::shutdown() {
    Logic::SupervisionOperations* supervision = areas_.supervision;
    return [supervision](Request& req, ResponseWriter& w) {
        replyEmpty(w, 202, supervision->Shutdown(req.ctx));
    };
}

// ---- Network ----

HTTPServer::Handler Controller::getNetwork() {
    Logic::NetworkOperations* network = areas_.network;
    return [network](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, network->GetNetworkSettings(req.ctx));
    };
}

HTTPServer::Handler Controller::getSocketNetwork() {
    Logic::NetworkOperations* network = areas_.network;
    return [network](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, network->GetNetworkState(req.ctx));
    };
}

HTTPServer::Handler Controller::applyNetwork() {
    Logic::NetworkOperations* network = areas_.network;
    return [network](Request& req, ResponseWriter& w) {
        DataStructures::InterfaceConfigRequest body;
        if (!optionalBody(req, w, body)) return;
        replyEmpty(w, 200,
                   network->ConfigureInterface(req.ctx, "", body.Method, body.Address, body.Gateway,
                                               body.DNS));
    };
}

HTTPServer::Handler Controller::configureInterface() {
    Logic::NetworkOperations* network = areas_.network;
    return [network](Request& req, ResponseWriter& w) {
        DataStructures::InterfaceConfigRequest body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 200,
                   network->ConfigureInterface(req.ctx, req.Param("interfaceName"), body.Method,
                                               body.Address, body.Gateway, body.DNS));
    };
}

HTTPServer::Handler Controller::scanWiFi() {
    Logic::NetworkOperations* network = areas_.network;
    return [network](Request& req, ResponseWriter& w) { replyList(w, network->ScanWiFi(req.ctx)); };
}

HTTPServer::Handler Controller::joinWiFi() {
    Logic::NetworkOperations* network = areas_.network;
    return [network](Request& req, ResponseWriter& w) {
        DataStructures::WiFiJoinRequest body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 200, network->JoinWiFi(req.ctx, body.SSID, body.PSK));
    };
}

HTTPServer::Handler Controller::runNetworkTest() {
    Logic::NetworkOperations* network = areas_.network;
    return [network](Request& req, ResponseWriter& w) {
        DataStructures::NetworkTestRequest body;
        if (!optionalBody(req, w, body)) return;
        auto lines = network->RunNetworkTest(req.ctx, body.Targets);
        if (!lines) {
            PrintHTTP::WriteInternalError(w, lines.error());
            return;
        }
        PrintHTTP::WriteJSON(w, 200, DataStructures::NetworkTestResult{.Lines = *lines});
    };
}

// ---- Printers ----

HTTPServer::Handler Controller::getPrinters() {
    Logic::PrinterOperations* printing = areas_.printing;
    return [printing](Request& req, ResponseWriter& w) {
        replyList(w, printing->ListPrinters(req.ctx));
    };
}

HTTPServer::Handler Controller::getUnknownUSBDevices() {
    Logic::PrinterOperations* printing = areas_.printing;
    return [printing](Request& req, ResponseWriter& w) {
        replyList(w, printing->ListUnknownUSBDevices(req.ctx));
    };
}

HTTPServer::Handler Controller::addSerialPrinter() {
    Logic::PrinterOperations* printing = areas_.printing;
    return [printing](Request& req, ResponseWriter& w) {
        DataStructures::SerialPrinterAddRequest body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 201, printing->AddSerialPrinter(req.ctx, body.Name, body.TTY, body.Baud));
    };
}

HTTPServer::Handler Controller::addOtherPrinter() {
    Logic::PrinterOperations* printing = areas_.printing;
    return [printing](Request& req, ResponseWriter& w) {
        DataStructures::OtherPrinterAddRequest body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 201,
                   printing->AddOtherPrinter(req.ctx, body.Device, body.Name, body.Transport,
                                             body.InterfaceNumber, body.AlternateSetting,
                                             body.OutEndpoint));
    };
}

HTTPServer::Handler Controller::testPrinter() {
    Logic::PrinterOperations* printing = areas_.printing;
    return [printing](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, printing->PrintTestTicket(req.ctx, req.Param("printerName")));
    };
}

HTTPServer::Handler Controller::setDefaultPrinter() {
    Logic::PrinterOperations* printing = areas_.printing;
    return [printing](Request& req, ResponseWriter& w) {
        replyEmpty(w, 200, printing->SetDefaultPrinter(req.ctx, req.Param("printerName")));
    };
}

HTTPServer::Handler Controller::clearPrinterJobs() {
    Logic::PrinterOperations* printing = areas_.printing;
    return [printing](Request& req, ResponseWriter& w) {
        replyEmpty(w, 200, printing->ClearPrinterJobs(req.ctx, req.Param("printerName")));
    };
}

HTTPServer::Handler Controller::removePrinter() {
    Logic::PrinterOperations* printing = areas_.printing;
    return [printing](Request& req, ResponseWriter& w) {
        replyEmpty(w, 200, printing->RemovePrinter(req.ctx, req.Param("printerName")));
    };
}

HTTPServer::Handler Controller::postPrinterEvent() {
    Logic::PrinterOperations* printing = areas_.printing;
    return [printing](Request& req, ResponseWriter& w) {
        DataStructures::PrinterEvent body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 202, printing->AcceptPrinterEvent(req.ctx, body.Action, body.Device));
    };
}

HTTPServer::Handler Controller::postCalibrationResult() {
    Logic::PanelOperations* panel = areas_.panel;
    return [panel](Request& req, ResponseWriter& w) {
        DataStructures::CalibrationResult body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 202,
                   panel->RecordCalibrationResult(req.ctx, body.Passed, body.Matrix, body.VIDPID));
    };
}

// ---- Updates ----

HTTPServer::Handler Controller::getUpdates() {
    Logic::UpdateOperations* updates = areas_.updates;
    return [updates](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, updates->UpdateOverview(req.ctx));
    };
}

HTTPServer::Handler Controller::applyUpdates() {
    Logic::UpdateOperations* updates = areas_.updates;
    return [updates](Request& req, ResponseWriter& w) {
        // A repeated request id joins the transaction it started.
        auto start = updates->StartUpdateApply(req.ctx, ContextValue::GetRequestId(req.ctx),
                                               "local", false, {});
        if (start) {
            PrintHTTP::WriteJSON(w, 202, *start);
        } else if (Is(start.error(), Apt::kNoPackagesSelected)) {
            PrintHTTP::WriteJSON(
                w, 200, PrintHTTP::RawMap{{"packages", Json::Value::array()}, {"unit", ""}});
        } else if (Is(start.error(), error::kUpdateDeferred)) {
            // A refusal of this terminal's own, not a fault: the server reads why.
            w.NoteRefusal(start.error());
            PrintHTTP::WriteErrorMessage(w, 409, start.error().Text());
        } else {
            PrintHTTP::WriteInternalError(w, start.error());
        }
    };
}

HTTPServer::Handler Controller::rebootForUpdates() {
    Logic::UpdateOperations* updates = areas_.updates;
    return [updates](Request& req, ResponseWriter& w) {
        // Refused while a package transaction or dpkg runs.
        Error err = updates->RebootForUpdates(req.ctx);
        if (Is(err, error::kUpdateDeferred)) {
            w.NoteRefusal(err);
            PrintHTTP::WriteErrorMessage(w, 409, err.Text());
        } else {
            replyEmpty(w, 202, err);
        }
    };
}

// ---- Enrollment ----

HTTPServer::Handler Controller::requestReadopt() {
    Logic::EnrollmentOperations* enrollment = areas_.enrollment;
    return [enrollment](Request& req, ResponseWriter& w) {
        replyEmpty(w, 202, enrollment->RequestReadopt(req.ctx));
    };
}

HTTPServer::Handler Controller::deEnroll() {
    Logic::EnrollmentOperations* enrollment = areas_.enrollment;
    return [this, enrollment](Request& req, ResponseWriter& w) {
        // The page signs in with a fresh code just before it de-enrols; a
        // session kept open (or taken) for longer cannot do it on its own.
        const auto* s = req.ctx.Get<ContextValue::Session>(ContextValue::SessionCtxKey);
        Time t = now ? now() : Time::Now();
        if (!s || s->IssuedAt == 0 || t.Sub(Time::FromUnix(s->IssuedAt)) > kDeEnrollSessionAge) {
            PrintHTTP::WriteInternalError(
                w, Wrap(error::kUnauthorized,
                        "de-enrolment needs a session signed in within the last 2 minutes"));
            return;
        }
        replyEmpty(w, 200, enrollment->DeEnroll(req.ctx));
    };
}

// ---- Backups ----

HTTPServer::Handler Controller::getBackups() {
    Logic::DiagnosticsOperations* diagnostics = areas_.diagnostics;
    return [diagnostics](Request& req, ResponseWriter& w) {
        replyList(w, diagnostics->ListBackups(req.ctx));
    };
}

HTTPServer::Handler Controller::createBackup() {
    Logic::DiagnosticsOperations* diagnostics = areas_.diagnostics;
    Logic::Tasks* tasks = &tasks_;
    return [diagnostics, tasks](Request& req, ResponseWriter& w) {
        auto r = runBeyondRequest<DataStructures::BackupResult>(
            *tasks, "backup", Wrap(error::kIncorrectStatus, "a backup is already running"), req.ctx,
            kBackupCreateLimit,
            [diagnostics](const Context& ctx) { return diagnostics->BackupPoSData(ctx); });
        if (r) replyRecord(w, 200, *r);
    };
}

HTTPServer::Handler Controller::sendBackup() {
    Logic::DiagnosticsOperations* diagnostics = areas_.diagnostics;
    Logic::Tasks* tasks = &tasks_;
    return [diagnostics, tasks](Request& req, ResponseWriter& w) {
        std::string id = req.Param("backupId");
        auto r = runBeyondRequest<DataStructures::BackupSendResult>(
            // Other archives may go at the same time, each once at a time.
            *tasks, "backup send " + id,
            Wrap(error::kIncorrectStatus, "this backup is already being sent"), req.ctx,
            kBackupSendLimit, [diagnostics, id](const Context& ctx) {
                return diagnostics->SendBackupToServer(ctx, id);
            });
        if (r) replyRecord(w, 202, *r);
    };
}

HTTPServer::Handler Controller::getBackup() {
    Logic::DiagnosticsOperations* diagnostics = areas_.diagnostics;
    return [diagnostics](Request& req, ResponseWriter& w) {
        std::string id = req.Param("backupId");
        auto archive = diagnostics->OpenBackup(req.ctx, id);
        if (!archive) {
            PrintHTTP::WriteInternalError(w, archive.error());
            return;
        }
        auto file = HTTPServer::File::Adopt((*archive)->Release());
        if (!file) {
            PrintHTTP::WriteInternalError(w, error::kItemNotFound);
            return;
        }
        w.SetHeader("Content-Disposition",
                    "attachment; filename=\"kestova-pos-backup-" + id + ".zip\"");
        HTTPServer::ServeContent(req, w, "application/zip", std::nullopt, *file);
    };
}

// ---- Diagnostics ----

HTTPServer::Handler Controller::getJournal() {
    Logic::DiagnosticsOperations* diagnostics = areas_.diagnostics;
    return [diagnostics](Request& req, ResponseWriter& w) {
        int64_t since = 0, maxLines = 0;
        if (std::string s = req.Query("since_s"); !s.empty()) {
            auto v = parseQueryInt<int64_t>("since_s", s);
            if (!v) return PrintHTTP::WriteErrorMessage(w, 400, v.error().Text());
            since = *v;
        }
        if (std::string s = req.Query("max_lines"); !s.empty()) {
            auto v = parseQueryInt<int>("max_lines", s);
            if (!v) return PrintHTTP::WriteErrorMessage(w, 400, v.error().Text());
            maxLines = *v;
        }
        replyList(w, diagnostics->GetJournal(req.ctx, req.Query("unit"), since, maxLines), "lines");
    };
}

HTTPServer::Handler Controller::createDiagnosticsBundle() {
    Logic::DiagnosticsOperations* diagnostics = areas_.diagnostics;
    Logic::Tasks* tasks = &tasks_;
    return [diagnostics, tasks](Request& req, ResponseWriter& w) {
        DataStructures::DiagnosticsBundleRequest body;
        if (!optionalBody(req, w, body)) return;
        // The upload goes wherever the address says; only http and https.
        if (!body.UploadURL.empty() && !UploadURL::Valid(body.UploadURL)) {
            PrintHTTP::WriteInternalError(
                w, Wrap(error::kInvalidData, "upload_url must be an http or https address"));
            return;
        }
        // The refusal says which bundle holds the way, and since when.
        std::string busy = "a diagnostics bundle is already being made";
        if (auto under = diagnostics->BundleInProgress())
            busy +=
                fmt::format(" (bundle {} since {})", under->id, FormatRFC3339Seconds(under->since));
        auto r = runBeyondRequest<DataStructures::DiagnosticsBundle>(
            *tasks, "diagnostics bundle", Wrap(error::kIncorrectStatus, busy), req.ctx,
            kBundleLimit, [diagnostics, body](const Context& ctx) {
                return diagnostics->CollectDiagnosticsBundle(ctx, body.SinceS, body.UploadURL);
            });
        if (r) replyRecord(w, 202, *r);
    };
}

HTTPServer::Handler Controller::listDiagnosticsBundles() {
    Logic::DiagnosticsOperations* diagnostics = areas_.diagnostics;
    return [diagnostics](Request& req, ResponseWriter& w) {
        replyList(w, diagnostics->ListDiagnosticsBundles(req.ctx));
    };
}

HTTPServer::Handler Controller::getDiagnosticsBundle() {
    Logic::DiagnosticsOperations* diagnostics = areas_.diagnostics;
    return [diagnostics](Request& req, ResponseWriter& w) {
        std::string id = req.Param("bundleId");
        auto bundle = diagnostics->GetDiagnosticsBundle(req.ctx, id);
        if (!bundle || req.Query("download") != "1") return replyRecord(w, 200, bundle);
        auto archive = diagnostics->OpenDiagnosticsBundle(req.ctx, id);
        if (!archive) return PrintHTTP::WriteInternalError(w, archive.error());
        auto file = HTTPServer::File::Adopt((*archive)->Release());
        if (!file) return PrintHTTP::WriteInternalError(w, error::kItemNotFound);
        w.SetHeader("Content-Disposition",
                    "attachment; filename=\"kestova-diagnostics-" + id + ".tar.gz\"");
        HTTPServer::ServeContent(req, w, "application/gzip", bundle->CreatedAt, *file);
    };
}

}  // namespace HTTP_API
