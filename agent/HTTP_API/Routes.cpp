// The route table: one row per route. A row names its method, path and
// access rule and says what it calls, most through the shapes of Reply.h;
// the handlers whose shape is their own are in Handlers.cpp and Auth.cpp.
#include "agent/HTTP_API/Routes.h"

#include "agent/DataStructures/Calibration.h"
#include "agent/DataStructures/Local.h"
#include "agent/DataStructures/Network.h"
#include "agent/DataStructures/Printing.h"
#include "agent/DataStructures/Telemetry.h"
#include "agent/HTTP_API/Handlers.h"
#include "agent/HTTP_API/Reply.h"

namespace HTTP_API {

namespace {

using namespace DataStructures;

// Already has the signature of Op, so its row names it directly. It touches neither the backend
// nor the request and never waits, which is what lets that row run on the event loop.
void ping(const Backend&, Request&, ResponseWriter& w) { w.Write(200, "", ""); }

// {"token": ...} for a login's outcome.
Result<PrintHTTP::RawMap> token(Result<std::string> t) {
    // An error passes through as it came and only a token gets wrapped. The token can be moved out
    // because t is this function's own copy.
    if (!t) return std::unexpected(t.error());
    return PrintHTTP::RawMap{{"token", std::move(*t)}};
}

// Never reached: the portal wrapper answers every preflight itself.
void preflight(const Backend&, Request&, ResponseWriter& w) { w.Write(403, "", ""); }

// A row answering with a page's read of the kind that member names.
template <auto Member>
Op sharedRead() {
    // Member is a template argument, so the lambda captures nothing and each read gets an Op of
    // its own. b.reads is null by default and is followed here without a check, so it has to be
    // set before such a route is served.
    return [](const Backend& b, Request& req, ResponseWriter& w) {
        reply(w, 200, (b.reads->*Member).Get(req.ctx));
    };
}

// Builds the rows as plain aggregates in the order of Route's fields. A row that stops after its
// op gets the defaults: it runs on the pool and has no loopWhile. The generic lambdas take the
// areas, the request and, where there is one, the decoded body.
std::vector<Route> buildRouteTable() {
    using enum Access;
    return {
        // Nobody is signed in on the panel or the portal.
        {"POST", "/login", Open, callWithBody<LoginRequest, 200>([](auto& a, auto& req, auto& b) {
             // The caller's address goes along because issueSession writes its host part into the
             // session's claims.
             return token(a.access->Login(req.ctx, b.Code, req.RemoteAddr()));
         })},
        {"POST", "/login/ticket", Open,
         callWithBody<TicketLoginRequest, 200>([](auto& a, auto& req, auto& b) {
             // Ends in the same kind of session as a code login, but does not pass the login
             // guard, so a lock-out after wrong codes does not stop a ticket.
             return token(a.access->LoginWithTicket(req.ctx, b.Ticket, req.RemoteAddr()));
         })},
        {"GET", "/ping", Open, ping, HTTPServer::Runs::OnLoop},
        {"GET", "/lan-ping", Portal, getLANPing},
        {"OPTIONS", "/lan-ping", Portal, preflight},
        // The kiosk polls every second: a view built a moment ago answers
        // from the loop, and only a build goes to a worker.
        {"GET", "/enrollment", Open, getEnrollment, HTTPServer::Runs::OnPool,
         [](const Backend& b) -> std::shared_ptr<const void> {
             // The pointer to void hides the view's type from the server, which only needs to know
             // whether there is one. Null sends the request to a worker. Otherwise the shared
             // pointer keeps the view alive while the handler answers from it.
             return b.areas.enrollment->RecentEnrollmentViewJSON();
         }},
        {"GET", "/touch/calibration", Open, getCalibration},

        {"POST", "/touch/calibrate", Session, startCalibration},
        {"POST", "/touch/verify", Session, verifyCalibration},
        {"DELETE", "/touch/calibration", Session,
         call<200>([](auto& a, auto& req) { return a.panel->ResetCalibration(req.ctx); })},

        {"GET", "/status", Session,
         call<200>([](auto& a, auto& req) { return a.link->CollectTelemetry(req.ctx); })},

        {"GET", "/network", Session,
         call<200>([](auto& a, auto& req) { return a.network->GetNetworkSettings(req.ctx); })},
        // Brings the active link's profile up again; the body's values are not used.
        {"POST", "/network", Session,
         callWithOptionalBody<InterfaceConfigRequest, 200>([](auto& a, auto& req, auto& b) {
             // The same method serves the /network/interfaces/{interfaceName} row. This row
             // differs in passing an empty interface name and in letting the caller leave out the
             // body.
             return a.network->ConfigureInterface(req.ctx, "", b.Method, b.Address, b.Gateway,
                                                  b.DNS);
         })},
        {"GET", "/network/wifi", Session, sharedRead<&PageReads::wifi>()},
        {"POST", "/network/wifi", Session,
         callWithBody<WiFiJoinRequest, 200>([](auto& a, auto& req, auto& b) {
             return a.network->JoinWiFi(req.ctx, b.SSID, b.PSK);
         })},
        {"POST", "/network/interfaces/{interfaceName}", Session,
         callWithBody<InterfaceConfigRequest, 200>([](auto& a, auto& req, auto& b) {
             // The string given to Param has to be spelled like the name in braces in the row's
             // path. Nothing ties the two together at compile time, so rename both at once; the
             // same holds for each row with a path parameter.
             return a.network->ConfigureInterface(req.ctx, req.Param("interfaceName"), b.Method,
                                                  b.Address, b.Gateway, b.DNS);
         })},
        {"POST", "/network/test", Session,
         callWithOptionalBody<NetworkTestRequest, 200>(
             [](auto& a, auto& req, auto& b) -> Result<NetworkTestResult> {
                 // The lambda spells out its return type because its two returns have different
                 // types, an unexpected error and a NetworkTestResult, from which the compiler
                 // could not deduce one.
                 auto lines = a.network->RunNetworkTest(req.ctx, b.Targets);
                 if (!lines) return std::unexpected(lines.error());
                 // Wrapped in a struct so that the reply is an object with the lines as a member,
                 // not a bare list.
                 return NetworkTestResult{.Lines = std::move(*lines)};
             })},

        {"GET", "/printers", Session, sharedRead<&PageReads::printers>()},
        {"GET", "/printers/usb-devices", Session, sharedRead<&PageReads::usbDevices>()},
        {"POST", "/printers/serial", Session,
         callWithBody<SerialPrinterAddRequest, 201>([](auto& a, auto& req, auto& b) {
             return a.printing->AddSerialPrinter(req.ctx, b.Name, b.TTY, b.Baud);
         })},
        {"POST", "/printers/other", Session,
         callWithBody<OtherPrinterAddRequest, 201>([](auto& a, auto& req, auto& b) {
             // Device comes first and Name second here, while AddSerialPrinter takes the name
             // first, so an argument list cannot be carried over from one row to the other.
             return a.printing->AddOtherPrinter(req.ctx, b.Device, b.Name, b.Transport,
                                                b.InterfaceNumber, b.AlternateSetting,
                                                b.OutEndpoint);
         })},
        {"POST", "/printers/{printerName}/test", Session, call<200>([](auto& a, auto& req) {
             return a.printing->PrintTestTicket(req.ctx, req.Param("printerName"));
         })},
        {"POST", "/printers/{printerName}/default", Session, call<200>([](auto& a, auto& req) {
             return a.printing->SetDefaultPrinter(req.ctx, req.Param("printerName"));
         })},
        {"POST", "/printers/{printerName}/clear", Session, call<200>([](auto& a, auto& req) {
             return a.printing->ClearPrinterJobs(req.ctx, req.Param("printerName"));
         })},
        {"DELETE", "/printers/{printerName}", Session, call<200>([](auto& a, auto& req) {
             // The pattern would also fit /printers/serial, /printers/other and
             // /printers/usb-devices. Those rows are POST or GET, so the method keeps them apart;
             // a DELETE row on one of these fixed paths would clash with this one.
             return a.printing->RemovePrinter(req.ctx, req.Param("printerName"));
         })},

        {"GET", "/updates", Session, sharedRead<&PageReads::updates>()},
        {"POST", "/updates/apply", Session, applyUpdates},
        {"POST", "/updates/reboot", Session, rebootForUpdates},

        {"POST", "/services/{serviceName}/restart", Session, call<202>([](auto& a, auto& req) {
             // 202 tells the caller that the request was accepted, not that the service is running
             // again. The reboot and shutdown rows below answer alike.
             return a.supervision->RestartService(req.ctx, req.Param("serviceName"));
         })},
        {"POST", "/power/reboot", Session,
         call<202>([](auto& a, auto& req) { return a.supervision->Reboot(req.ctx); })},
        {"POST", "/power/shutdown", Session,
         call<202>([](auto& a, auto& req) { return a.supervision->Shutdown(req.ctx); })},

        {"GET", "/backup", Session,
         call<200>([](auto& a, auto& req) { return a.diagnostics->ListBackups(req.ctx); })},
        {"POST", "/backup", Session, createBackup},
        {"GET", "/backup/{backupId}", Session, getBackup},
        {"POST", "/backup/{backupId}/send", Session, sendBackup},

        {"GET", "/diagnostics/journal", Session, getJournal},
        {"POST", "/diagnostics/bundle", Session, createDiagnosticsBundle},
        {"GET", "/diagnostics/bundles", Session, call<200>([](auto& a, auto& req) {
             return a.diagnostics->ListDiagnosticsBundles(req.ctx);
         })},
        {"GET", "/diagnostics/bundle/{bundleId}", Session, getDiagnosticsBundle},

        {"POST", "/enrollment/readopt", Session,
         call<202>([](auto& a, auto& req) { return a.enrollment->RequestReadopt(req.ctx); })},
        {"POST", "/enrollment/de-enroll", Session, deEnroll},

        // The outside programs of the terminal image.
        {"POST", "/events/printer", PrivilegedSocket,
         callWithBody<PrinterEvent, 202>([](auto& a, auto& req, auto& b) {
             return a.printing->AcceptPrinterEvent(req.ctx, b.Action, b.Device);
         })},
        {"POST", "/calibration/result", PrivilegedSocket,
         callWithBody<CalibrationResult, 202>([](auto& a, auto& req, auto& b) {
             return a.panel->RecordCalibrationResult(req.ctx, b.Passed, b.Matrix, b.VIDPID);
         })},
        // As on TCP: a socket's readers take the kept view from the loop, so
        // that one that never reads its replies holds no worker either.
        {"GET", "/enrollment", Sockets, getSocketEnrollment, HTTPServer::Runs::OnPool,
         [](const Backend& b) -> std::shared_ptr<const void> {
             // GET /enrollment stands twice in the table, as does GET /network. That is allowed
             // because one row of each pair is for TCP and the other for the sockets, and the two
             // call different handlers or methods.
             return b.areas.enrollment->RecentEnrollmentViewJSON();
         }},
        {"GET", "/network", Sockets,
         call<200>([](auto& a, auto& req) { return a.network->GetNetworkState(req.ctx); })},
    };
}

}  // namespace

// Each lambda copies the one area handle it calls through, so the reference a is not used once the
// constructor returns. The printers and usbDevices reads both go through the printing area but are
// separate reads, each with its own label.
PageReads::PageReads(const Logic::Areas& a)
    : updates([u = a.updates](const Context& ctx) { return u->UpdateOverview(ctx); },
              "update overview"),
      printers([p = a.printing](const Context& ctx) { return p->ListPrinters(ctx); },
               "list of print queues"),
      usbDevices([p = a.printing](const Context& ctx) { return p->ListUnknownUSBDevices(ctx); },
                 "list of USB devices"),
      wifi([n = a.network](const Context& ctx) { return n->ScanWiFi(ctx); }, "WiFi scan") {}

// Names each member by hand, so a read added to PageReads needs its line here too, or it is left
// out of the stop.
void PageReads::Stop() {
    updates.Stop();
    printers.Stop();
    usbDevices.Stop();
    wifi.Stop();
}

// The table is built at the first call, and the language makes that safe when several threads call
// at once. It is const and lives until the program exits, so callers may keep the reference and
// pointers to its rows.
const std::vector<Route>& RouteTable() {
    static const std::vector<Route> table = buildRouteTable();
    return table;
}

}  // namespace HTTP_API
