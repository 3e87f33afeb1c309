// The local maintenance API: HTTP on the TCP listen address and on the
// privileged and public Unix sockets, each with its own router.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "agent/Logic/Shared/Areas.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/pkg/EventSocket/EventSocket.h"
#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "base/Json.h"
#include "base/Mutex.h"

namespace web {
class Tree;
}

namespace HTTP_API {

inline constexpr const char* kPrefix = "/api/kestova-pos-agent/v1";

// The age of a session beyond which it cannot de-enrol the terminal: the
// page signs in with a fresh code just before.
inline constexpr Duration kDeEnrollSessionAge = 2 * kMinute;
// Limits of the operations that outlast the request deadline: a backup's
// creation, its send, and a diagnostics bundle with its upload.
inline constexpr Duration kBackupCreateLimit = 5 * kMinute;
inline constexpr Duration kBackupSendLimit = 15 * kMinute;
inline constexpr Duration kBundleLimit = 15 * kMinute;

// Whether a request comes from this host (loopback or a socket), where the
// panel's kiosk browser runs; only such requests may report what the panel
// shows.
bool KioskPeer(const HTTPServer::Request& req);

class Controller {
  public:
    // Each route reaches the area it serves through areas; a route whose area
    // is null must not be mounted (tests).
    Controller(Logic::Areas areas, std::string listenAddr, std::string privilegedSocket,
               std::string publicSocket);
    ~Controller();

    // Opens the privileged and the public socket (failures logged, skipped),
    // then binds the TCP address; a bind failure is returned.
    Error Start();
    // Signals the TCP server's shutdown (not awaited), stops both sockets,
    // then cancels the work that outlasts requests and waits for its end.
    void Stop();

    // The bound TCP port (tests bind port 0).
    int Port() const { return port_; }
    // What each server holds, by its own count (tests).
    HTTPServer::Stats TCPStats() const { return tcp_ ? tcp_->GetStats() : HTTPServer::Stats{}; }
    HTTPServer::Stats SocketStats(bool privileged) const {
        return (privileged ? privilegedSocket_ : publicSocket_).GetStats();
    }
    // Called when the TCP server stops serving unexpectedly; ends the process
    // with status 1 unless a test replaces it.
    std::function<void(const Error&)> onServeFailure;

    // Routes mounted under the API prefix besides the table's; one of the same
    // method and path stands in for the table's (tests).
    std::function<void(HTTPServer::Router&)> extraRoutes;
    // The deadline of a TCP request.
    Duration requestTimeout = 60 * kSecond;
    // The TCP server's limits and time-outs.
    HTTPServer::Options tcpOptions;
    // The web interface's files; the compiled-in tree when none (tests).
    const web::Tree* webTree = nullptr;

    // The clock the de-enrolment's session age is judged by; Time::Now when
    // empty. The tokens themselves are checked by the access area.
    Clock now;

    // Middleware, exposed for the route groups.
    HTTPServer::Middleware auditLocalAction();
    // Puts the request id in the request's context (ContextValue's key).
    static HTTPServer::Middleware carryRequestId(bool generate);
    // The session check of the session routes: a token in the "Authorization"
    // header, or in the cookie "JWT" on the GETs of the two downloads only.
    HTTPServer::Middleware checkAuth();
    // Cross-origin and private-network preflight of the LAN probe for the
    // configured portal origin.
    HTTPServer::Middleware allowPortalOrigin();
    // ctx with the Session of a valid token presented from clientAddr, or
    // "unauthorized".
    Result<Context> parseJWTAndSetContextData(const Context& ctx, const std::string& token,
                                              const std::string& clientAddr) const;

    // Handlers of the open routes of technician access.
    HTTPServer::Handler loginUser();
    HTTPServer::Handler loginWithTicket();
    HTTPServer::Handler getLANPing();

    // Handlers of the route table (Handlers.cpp).
    HTTPServer::Handler getEnrollment();
    HTTPServer::Handler getSocketEnrollment();
    HTTPServer::Handler getCalibration();
    HTTPServer::Handler startCalibration();
    HTTPServer::Handler verifyCalibration();
    HTTPServer::Handler resetCalibration();
    HTTPServer::Handler getStatus();
    HTTPServer::Handler restartService();
    HTTPServer::Handler reboot();
    HTTPServer::Handler shutdown();
    HTTPServer::Handler getNetwork();
    HTTPServer::Handler getSocketNetwork();
    HTTPServer::Handler applyNetwork();
    HTTPServer::Handler configureInterface();
    HTTPServer::Handler scanWiFi();
    HTTPServer::Handler joinWiFi();
    HTTPServer::Handler runNetworkTest();
    HTTPServer::Handler getPrinters();
    HTTPServer::Handler getUnknownUSBDevices();
    HTTPServer::Handler addSerialPrinter();
    HTTPServer::Handler addOtherPrinter();
    HTTPServer::Handler testPrinter();
    HTTPServer::Handler setDefaultPrinter();
    HTTPServer::Handler clearPrinterJobs();
    HTTPServer::Handler removePrinter();
    HTTPServer::Handler postPrinterEvent();
    HTTPServer::Handler postCalibrationResult();
    HTTPServer::Handler getUpdates();
    HTTPServer::Handler applyUpdates();
    HTTPServer::Handler rebootForUpdates();
    HTTPServer::Handler requestReadopt();
    HTTPServer::Handler deEnroll();
    HTTPServer::Handler getBackups();
    HTTPServer::Handler createBackup();
    HTTPServer::Handler getBackup();
    HTTPServer::Handler sendBackup();
    HTTPServer::Handler getJournal();
    HTTPServer::Handler createDiagnosticsBundle();
    HTTPServer::Handler listDiagnosticsBundles();
    HTTPServer::Handler getDiagnosticsBundle();

    HTTPServer::Router TCPRouter();
    HTTPServer::Handler PrivilegedHandler();
    HTTPServer::Handler PublicHandler();

  private:
    void registerAPIRoutes(HTTPServer::Router& api);
    void registerSocketRoutes(HTTPServer::Router& r, bool privileged);

    Logic::Areas areas_;
    std::string listenAddr_;
    EventSocket::Listener privilegedSocket_;
    EventSocket::Listener publicSocket_;

    Logic::Tasks tasks_{Logic::TaskPolicy::OnePerKind};
    std::unique_ptr<HTTPServer::Server> tcp_;
    std::thread waiter_;
    Mutex mu_;
    CondVar cv_;
    bool done_ GUARDED_BY(mu_) = false;
    int port_ = 0;
};

std::unique_ptr<Controller> New(Logic::Areas areas, std::string listenAddr,
                                std::string privilegedSocket, std::string publicSocket);

// Decodes the body into target; an empty body is no error and leaves target
// as it is. Unknown keys are ignored; nothing after the first value is read.
template <class T>
Error decodeOptionalJSON(const HTTPServer::Request& req, T& target);

Result<Json::Value> parseFirstJSONValue(const std::string& body);

template <class T>
Error decodeOptionalJSON(const HTTPServer::Request& req, T& target) {
    auto v = parseFirstJSONValue(req.Body());
    if (!v) return v.error();
    return Json::FromValue(*v, target);
}

inline const Error kEmptyBody = Error::New("request body is empty");

// A required body: as decodeOptionalJSON, but an empty body is malformed.
template <class T>
Error decodeJSON(const HTTPServer::Request& req, T& target) {
    auto v = parseFirstJSONValue(req.Body());
    if (!v) return v.error();
    if (v->is_null() && req.Body().find_first_not_of(" \t\r\n") == std::string::npos)
        return kEmptyBody;
    return Json::FromValue(*v, target);
}

// Request ids that are safe to log and to hand to the server as a result's
// id: 1 to 128 of [A-Za-z0-9._:/@+=-].
bool ValidRequestId(const std::string& id);

// The access-log line (without the date prefix).
std::string AccessLogLine(const std::string& requestId, const std::string& method,
                          const std::string& url, const std::string& proto, const std::string& from,
                          int status, size_t bytes, Duration elapsed);

}  // namespace HTTP_API
