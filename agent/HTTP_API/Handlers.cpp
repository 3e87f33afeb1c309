// The handlers of the route table: each decodes its request, calls one or a
// few operations of the backend and writes the reply.
#include <charconv>

#include "agent/HTTP_API/Controller.h"
#include "agent/HTTP_API/Reply.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/ContextValue/ContextValue.h"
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
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        bool local = KioskPeer(req);
        logic->NoteEnrollmentShown(req.Query("panel") == "1", req.Query("shown"), req.Query("held"),
                                   local);
        if (local) {
            logic->NotePanelGeometry("enroll", DataStructures::ParsePanelGeometry(
                                                   req.Query("vw"), req.Query("vh"),
                                                   req.Query("dpr"), req.Query("screen")));
        }
        replyRecord(w, 200, logic->GetEnrollmentView(req.ctx));
    };
}

HTTPServer::Handler Controller::getSocketEnrollment() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, logic->GetEnrollmentView(req.ctx));
    };
}

HTTPServer::Handler Controller::getCalibration() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        bool kiosk = KioskPeer(req);
        if (kiosk)
            logic->NotePanelGeometry("calibrate", DataStructures::ParsePanelGeometry(
                                                      req.Query("vw"), req.Query("vh"),
                                                      req.Query("dpr"), req.Query("screen")));
        replyRecord(
            w, 200,
            logic->GetCalibration(req.ctx, kiosk && req.Query("painted") == "1",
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
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::CalibrationStartRequest body;
        if (!decodeCalibrationRequest(req, w, body)) return;
        replyRecord(w, 202, logic->StartCalibration(req.ctx, body.Targets, body.DevicePath));
    };
}

HTTPServer::Handler Controller::verifyCalibration() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::CalibrationStartRequest body;
        if (!decodeCalibrationRequest(req, w, body)) return;
        replyRecord(w, 202, logic->VerifyCalibration(req.ctx, body.Targets, body.DevicePath));
    };
}

HTTPServer::Handler Controller::resetCalibration() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyEmpty(w, 200, logic->ResetCalibration(req.ctx));
    };
}

// ---- Status, services and power ----

HTTPServer::Handler Controller::getStatus() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, logic->CollectTelemetry(req.ctx));
    };
}

HTTPServer::Handler Controller::restartService() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyEmpty(w, 202, logic->RestartService(req.ctx, req.Param("serviceName")));
    };
}

HTTPServer::Handler Controller::reboot() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) { replyEmpty(w, 202, logic->Reboot(req.ctx)); };
}

HTTPServer::Handler Controller::shutdown() {
    Backend* logic = logic_;
    return
        [logic](Request& req, ResponseWriter& w) { replyEmpty(w, 202, logic->Shutdown(req.ctx)); };
}

// ---- Network ----

HTTPServer::Handler Controller::getNetwork() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, logic->GetNetworkSettings(req.ctx));
    };
}

HTTPServer::Handler Controller::getSocketNetwork() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, logic->GetNetworkState(req.ctx));
    };
}

HTTPServer::Handler Controller::applyNetwork() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::InterfaceConfigRequest body;
        if (!optionalBody(req, w, body)) return;
        replyEmpty(w, 200,
                   logic->ConfigureInterface(req.ctx, "", body.Method, body.Address, body.Gateway,
                                             body.DNS));
    };
}

HTTPServer::Handler Controller::configureInterface() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::InterfaceConfigRequest body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 200,
                   logic->ConfigureInterface(req.ctx, req.Param("interfaceName"), body.Method,
                                             body.Address, body.Gateway, body.DNS));
    };
}

HTTPServer::Handler Controller::scanWiFi() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) { replyList(w, logic->ScanWiFi(req.ctx)); };
}

HTTPServer::Handler Controller::joinWiFi() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::WiFiJoinRequest body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 200, logic->JoinWiFi(req.ctx, body.SSID, body.PSK));
    };
}

HTTPServer::Handler Controller::runNetworkTest() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::NetworkTestRequest body;
        if (!optionalBody(req, w, body)) return;
        auto lines = logic->RunNetworkTest(req.ctx, body.Targets);
        if (!lines) {
            PrintHTTP::WriteInternalError(w, lines.error());
            return;
        }
        PrintHTTP::WriteJSON(w, 200, DataStructures::NetworkTestResult{.Lines = *lines});
    };
}

// ---- Printers ----

HTTPServer::Handler Controller::getPrinters() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) { replyList(w, logic->ListPrinters(req.ctx)); };
}

HTTPServer::Handler Controller::getUnknownUSBDevices() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyList(w, logic->ListUnknownUSBDevices(req.ctx));
    };
}

HTTPServer::Handler Controller::addSerialPrinter() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::SerialPrinterAddRequest body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 201, logic->AddSerialPrinter(req.ctx, body.Name, body.TTY, body.Baud));
    };
}

HTTPServer::Handler Controller::addOtherPrinter() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::OtherPrinterAddRequest body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(
            w, 201,
            logic->AddOtherPrinter(req.ctx, body.Device, body.Name, body.Transport,
                                   body.InterfaceNumber, body.AlternateSetting, body.OutEndpoint));
    };
}

HTTPServer::Handler Controller::testPrinter() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, logic->PrintTestTicket(req.ctx, req.Param("printerName")));
    };
}

HTTPServer::Handler Controller::setDefaultPrinter() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyEmpty(w, 200, logic->SetDefaultPrinter(req.ctx, req.Param("printerName")));
    };
}

HTTPServer::Handler Controller::clearPrinterJobs() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyEmpty(w, 200, logic->ClearPrinterJobs(req.ctx, req.Param("printerName")));
    };
}

HTTPServer::Handler Controller::removePrinter() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyEmpty(w, 200, logic->RemovePrinter(req.ctx, req.Param("printerName")));
    };
}

HTTPServer::Handler Controller::postPrinterEvent() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::PrinterEvent body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 202, logic->AcceptPrinterEvent(req.ctx, body.Action, body.Device));
    };
}

HTTPServer::Handler Controller::postCalibrationResult() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        DataStructures::CalibrationResult body;
        if (!requireBody(req, w, body)) return;
        replyEmpty(w, 202,
                   logic->RecordCalibrationResult(req.ctx, body.Passed, body.Matrix, body.VIDPID));
    };
}

// ---- Updates ----

HTTPServer::Handler Controller::getUpdates() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyRecord(w, 200, logic->UpdateOverview(req.ctx));
    };
}

HTTPServer::Handler Controller::applyUpdates() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        // A repeated request id joins the transaction it started.
        auto start = logic->StartUpdateApply(req.ctx, ContextValue::GetRequestId(req.ctx), "local",
                                             false, {});
        if (start) {
            PrintHTTP::WriteJSON(w, 202, *start);
        } else if (Is(start.error(), Apt::kNoPackagesSelected)) {
            PrintHTTP::WriteJSON(
                w, 200, PrintHTTP::RawMap{{"packages", Json::Value::array()}, {"unit", ""}});
        } else if (Is(start.error(), error::kUpdateDeferred)) {
            PrintHTTP::WriteErrorMessage(w, 409, start.error().Text());
        } else {
            PrintHTTP::WriteInternalError(w, start.error());
        }
    };
}

HTTPServer::Handler Controller::rebootForUpdates() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        // Refused while a package transaction or dpkg runs.
        Error err = logic->RebootForUpdates(req.ctx);
        if (Is(err, error::kUpdateDeferred))
            PrintHTTP::WriteErrorMessage(w, 409, err.Text());
        else
            replyEmpty(w, 202, err);
    };
}

// ---- Enrollment ----

HTTPServer::Handler Controller::requestReadopt() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyEmpty(w, 202, logic->RequestReadopt(req.ctx));
    };
}

HTTPServer::Handler Controller::deEnroll() {
    Backend* logic = logic_;
    return [this, logic](Request& req, ResponseWriter& w) {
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
        replyEmpty(w, 200, logic->DeEnroll(req.ctx));
    };
}

// ---- Backups ----

HTTPServer::Handler Controller::getBackups() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) { replyList(w, logic->ListBackups(req.ctx)); };
}

HTTPServer::Handler Controller::createBackup() {
    Backend* logic = logic_;
    TaskOwner* tasks = &tasks_;
    return [logic, tasks](Request& req, ResponseWriter& w) {
        auto r = runBeyondRequest<DataStructures::BackupResult>(
            *tasks, "backup", Wrap(error::kIncorrectStatus, "a backup is already running"), req.ctx,
            kBackupCreateLimit, [logic](const Context& ctx) { return logic->BackupPoSData(ctx); });
        if (r) replyRecord(w, 200, *r);
    };
}

HTTPServer::Handler Controller::sendBackup() {
    Backend* logic = logic_;
    TaskOwner* tasks = &tasks_;
    return [logic, tasks](Request& req, ResponseWriter& w) {
        std::string id = req.Param("backupId");
        auto r = runBeyondRequest<DataStructures::BackupSendResult>(
            // Other archives may go at the same time, each once at a time.
            *tasks, "backup send " + id,
            Wrap(error::kIncorrectStatus, "this backup is already being sent"), req.ctx,
            kBackupSendLimit,
            [logic, id](const Context& ctx) { return logic->SendBackupToServer(ctx, id); });
        if (r) replyRecord(w, 202, *r);
    };
}

HTTPServer::Handler Controller::getBackup() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        std::string id = req.Param("backupId");
        auto file = logic->OpenBackup(req.ctx, id);
        if (!file) {
            PrintHTTP::WriteInternalError(w, file.error());
            return;
        }
        w.SetHeader("Content-Disposition",
                    "attachment; filename=\"kestova-pos-backup-" + id + ".zip\"");
        HTTPServer::ServeContent(req, w, "application/zip", std::nullopt, *file);
    };
}

// ---- Diagnostics ----

HTTPServer::Handler Controller::getJournal() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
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
        replyList(w, logic->GetJournal(req.ctx, req.Query("unit"), since, maxLines), "lines");
    };
}

HTTPServer::Handler Controller::createDiagnosticsBundle() {
    Backend* logic = logic_;
    TaskOwner* tasks = &tasks_;
    return [logic, tasks](Request& req, ResponseWriter& w) {
        DataStructures::DiagnosticsBundleRequest body;
        if (!optionalBody(req, w, body)) return;
        // The upload goes wherever the address says; only http and https.
        if (!body.UploadURL.empty() && !UploadURL::Valid(body.UploadURL)) {
            PrintHTTP::WriteInternalError(
                w, Wrap(error::kInvalidData, "upload_url must be an http or https address"));
            return;
        }
        auto r = runBeyondRequest<DataStructures::DiagnosticsBundle>(
            *tasks, "diagnostics bundle",
            Wrap(error::kIncorrectStatus, "a diagnostics bundle is already being made"), req.ctx,
            kBundleLimit, [logic, body](const Context& ctx) {
                return logic->CollectDiagnosticsBundle(ctx, body.SinceS, body.UploadURL);
            });
        if (r) replyRecord(w, 202, *r);
    };
}

HTTPServer::Handler Controller::listDiagnosticsBundles() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        replyList(w, logic->ListDiagnosticsBundles(req.ctx));
    };
}

HTTPServer::Handler Controller::getDiagnosticsBundle() {
    Backend* logic = logic_;
    return [logic](Request& req, ResponseWriter& w) {
        std::string id = req.Param("bundleId");
        auto bundle = logic->GetDiagnosticsBundle(req.ctx, id);
        if (!bundle || req.Query("download") != "1") return replyRecord(w, 200, bundle);
        auto file = logic->OpenDiagnosticsBundle(req.ctx, id);
        if (!file) return PrintHTTP::WriteInternalError(w, file.error());
        w.SetHeader("Content-Disposition",
                    "attachment; filename=\"kestova-diagnostics-" + id + ".tar.gz\"");
        HTTPServer::ServeContent(req, w, "application/gzip", bundle->CreatedAt, *file);
    };
}

}  // namespace HTTP_API
