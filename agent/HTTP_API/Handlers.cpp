#include "agent/HTTP_API/Handlers.h"

#include <charconv>

#include "agent/DataStructures/Backup.h"
#include "agent/DataStructures/Calibration.h"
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

namespace {

// The age of a session beyond which it cannot de-enrol the terminal: the
// page signs in with a fresh code just before.
constexpr Duration kDeEnrollSessionAge = 2 * kMinute;
// Limits of the operations that outlast the request deadline: a backup's
// creation, its send, and a diagnostics bundle with its upload.
constexpr Duration kBackupCreateLimit = 5 * kMinute;
constexpr Duration kBackupSendLimit = 15 * kMinute;
constexpr Duration kBundleLimit = 15 * kMinute;

// Whether a request comes from this host (loopback or a socket), where the
// panel's kiosk browser runs; only such requests may report what the panel
// shows.
bool kioskPeer(const Request& req) {
    // The sockets have no peer address; the panel's browser runs on this host.
    if (req.RemoteAddr().empty()) return true;
    std::string host = HTTPServer::HostPart(req.RemoteAddr());
    if (host.starts_with("::ffff:")) host.erase(0, 7);
    return host == "::1" || host.starts_with("127.");
}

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

const char* const kCalibrationRefusal =
    "targets must be 9, and the device path at most 128 characters";

// The optional body of a calibration start or verification.
bool decodeCalibrationRequest(const Request& req, ResponseWriter& w,
                              DataStructures::CalibrationStartRequest& body) {
    if (!readBody(req, w, body, true)) return false;
    if (!body.Valid()) {
        PrintHTTP::WriteErrorMessage(w, 400, kCalibrationRefusal);
        return false;
    }
    return true;
}

// A refusal of this terminal's own, not a fault: 409 in its own words, which
// the audit hands the server.
void replyDeferred(ResponseWriter& w, const Error& err) {
    w.NoteRefusal(err);
    PrintHTTP::WriteErrorMessage(w, 409, err.Text());
}

// The archive handed out as the reply's file, or the mapped error.
void serveArchive(Request& req, ResponseWriter& w,
                  const Result<std::shared_ptr<Logic::ArchiveFile>>& archive,
                  const std::string& type, std::optional<Time> modified,
                  const std::string& fileName) {
    if (!archive) return PrintHTTP::WriteInternalError(w, archive.error());
    auto file = HTTPServer::File::Adopt((*archive)->Release());
    if (!file) return PrintHTTP::WriteInternalError(w, error::kItemNotFound);
    w.SetHeader("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    HTTPServer::ServeContent(req, w, type, modified, *file);
}

}  // namespace

// ---- Kiosk views ----

void getEnrollment(const Backend& b, Request& req, ResponseWriter& w) {
    bool local = kioskPeer(req);
    b.areas.enrollment->NoteEnrollmentShown(req.Query("panel") == "1", req.Query("shown"),
                                            req.Query("held"), local);
    if (local) {
        b.areas.panel->NotePanelGeometry(
            "enroll", DataStructures::ParsePanelGeometry(req.Query("vw"), req.Query("vh"),
                                                         req.Query("dpr"), req.Query("screen")));
    }
    // On the loop: the recent view the route found.
    if (req.loopHeld) {
        reply(w, 200, std::static_pointer_cast<const std::string>(req.loopHeld));
        return;
    }
    reply(w, 200, b.areas.enrollment->GetEnrollmentViewJSON(req.ctx));
}

void getSocketEnrollment(const Backend& b, Request& req, ResponseWriter& w) {
    if (req.loopHeld) {
        reply(w, 200, std::static_pointer_cast<const std::string>(req.loopHeld));
        return;
    }
    reply(w, 200, b.areas.enrollment->GetEnrollmentViewJSON(req.ctx));
}

void getCalibration(const Backend& b, Request& req, ResponseWriter& w) {
    bool kiosk = kioskPeer(req);
    if (kiosk)
        b.areas.panel->NotePanelGeometry(
            "calibrate", DataStructures::ParsePanelGeometry(req.Query("vw"), req.Query("vh"),
                                                            req.Query("dpr"), req.Query("screen")));
    reply(w, 200,
          b.areas.panel->GetCalibration(req.ctx, kiosk && req.Query("painted") == "1",
                                        kiosk ? req.Query("shown") : "",
                                        kiosk ? req.Query("held") : ""));
}

// ---- Calibration runs ----

void startCalibration(const Backend& b, Request& req, ResponseWriter& w) {
    DataStructures::CalibrationStartRequest body;
    if (!decodeCalibrationRequest(req, w, body)) return;
    reply(w, 202, b.areas.panel->StartCalibration(req.ctx, body.Targets, body.DevicePath));
}

void verifyCalibration(const Backend& b, Request& req, ResponseWriter& w) {
    DataStructures::CalibrationStartRequest body;
    if (!decodeCalibrationRequest(req, w, body)) return;
    reply(w, 202, b.areas.panel->VerifyCalibration(req.ctx, body.Targets, body.DevicePath));
}

// ---- Updates ----

void applyUpdates(const Backend& b, Request& req, ResponseWriter& w) {
    // A repeated request id joins the transaction it started.
    auto start = b.areas.updates->StartUpdateApply(req.ctx, ContextValue::GetRequestId(req.ctx),
                                                   "local", false, {});
    if (start) {
        PrintHTTP::WriteJSON(w, 202, *start);
    } else if (Is(start.error(), Apt::kNoPackagesSelected)) {
        PrintHTTP::WriteJSON(w, 200,
                             PrintHTTP::RawMap{{"packages", Json::Value::array()}, {"unit", ""}});
    } else if (Is(start.error(), error::kUpdateDeferred)) {
        replyDeferred(w, start.error());
    } else {
        PrintHTTP::WriteInternalError(w, start.error());
    }
}

void rebootForUpdates(const Backend& b, Request& req, ResponseWriter& w) {
    // Refused while a package transaction or dpkg runs.
    Error err = b.areas.updates->RebootForUpdates(req.ctx);
    if (Is(err, error::kUpdateDeferred))
        replyDeferred(w, err);
    else
        reply(w, 202, err);
}

// ---- Enrollment ----

void deEnroll(const Backend& b, Request& req, ResponseWriter& w) {
    // The page signs in with a fresh code just before it de-enrols; a
    // session kept open (or taken) for longer cannot do it on its own.
    const auto* s = req.ctx.Get<ContextValue::Session>(ContextValue::SessionCtxKey);
    if (!s || s->IssuedAt == 0 || b.now().Sub(Time::FromUnix(s->IssuedAt)) > kDeEnrollSessionAge) {
        PrintHTTP::WriteInternalError(
            w, Wrap(error::kUnauthorized,
                    "de-enrolment needs a session signed in within the last 2 minutes"));
        return;
    }
    reply(w, 200, b.areas.enrollment->DeEnroll(req.ctx));
}

// ---- Backups ----

void createBackup(const Backend& b, Request& req, ResponseWriter& w) {
    Logic::DiagnosticsOperations* diagnostics = b.areas.diagnostics;
    auto r = runBeyondRequest<DataStructures::BackupResult>(
        *b.beyondRequest, "backup", Wrap(error::kIncorrectStatus, "a backup is already running"),
        req.ctx, kBackupCreateLimit,
        [diagnostics](const Context& ctx) { return diagnostics->BackupPoSData(ctx); });
    if (r) reply(w, 200, *r);
}

void sendBackup(const Backend& b, Request& req, ResponseWriter& w) {
    Logic::DiagnosticsOperations* diagnostics = b.areas.diagnostics;
    std::string id = req.Param("backupId");
    auto r = runBeyondRequest<DataStructures::BackupSendResult>(
        // Other archives may go at the same time, each once at a time.
        *b.beyondRequest, "backup send " + id,
        Wrap(error::kIncorrectStatus, "this backup is already being sent"), req.ctx,
        kBackupSendLimit,
        [diagnostics, id](const Context& ctx) { return diagnostics->SendBackupToServer(ctx, id); });
    if (r) reply(w, 202, *r);
}

void getBackup(const Backend& b, Request& req, ResponseWriter& w) {
    std::string id = req.Param("backupId");
    serveArchive(req, w, b.areas.diagnostics->OpenBackup(req.ctx, id), "application/zip",
                 std::nullopt, "kestova-pos-backup-" + id + ".zip");
}

// ---- Diagnostics ----

void getJournal(const Backend& b, Request& req, ResponseWriter& w) {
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
    replyList(w, 200, b.areas.diagnostics->GetJournal(req.ctx, req.Query("unit"), since, maxLines),
              "lines");
}

void createDiagnosticsBundle(const Backend& b, Request& req, ResponseWriter& w) {
    Logic::DiagnosticsOperations* diagnostics = b.areas.diagnostics;
    DataStructures::DiagnosticsBundleRequest body;
    if (!readBody(req, w, body, true)) return;
    // The upload goes wherever the address says; only http and https.
    if (!body.UploadURL.empty() && !UploadURL::Valid(body.UploadURL)) {
        PrintHTTP::WriteInternalError(
            w, Wrap(error::kInvalidData, "upload_url must be an http or https address"));
        return;
    }
    // The refusal says which bundle holds the way, and since when.
    std::string busy = "a diagnostics bundle is already being made";
    if (auto under = diagnostics->BundleInProgress())
        busy += fmt::format(" (bundle {} since {})", under->id, FormatRFC3339Seconds(under->since));
    auto r = runBeyondRequest<DataStructures::DiagnosticsBundle>(
        *b.beyondRequest, "diagnostics bundle", Wrap(error::kIncorrectStatus, busy), req.ctx,
        kBundleLimit, [diagnostics, body](const Context& ctx) {
            return diagnostics->CollectDiagnosticsBundle(ctx, body.SinceS, body.UploadURL);
        });
    if (r) reply(w, 202, *r);
}

void getDiagnosticsBundle(const Backend& b, Request& req, ResponseWriter& w) {
    std::string id = req.Param("bundleId");
    auto bundle = b.areas.diagnostics->GetDiagnosticsBundle(req.ctx, id);
    if (!bundle || req.Query("download") != "1") return reply(w, 200, bundle);
    serveArchive(req, w, b.areas.diagnostics->OpenDiagnosticsBundle(req.ctx, id),
                 "application/gzip", bundle->CreatedAt, "kestova-diagnostics-" + id + ".tar.gz");
}

}  // namespace HTTP_API
