// The route table of the TCP router (under the API prefix) and of the two
// sockets. The handlers are in Handlers.cpp, the login routes in Auth.cpp.
#include "agent/HTTP_API/Controller.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"

namespace HTTP_API {

using HTTPServer::Request;
using HTTPServer::ResponseWriter;
using HTTPServer::Router;

void Controller::registerAPIRoutes(Router& api) {
    // Open routes: nobody is signed in on the panel or the portal.
    api.Post("/login", loginUser());
    api.Post("/login/ticket", loginWithTicket());
    api.Get(
        "/ping", [](Request&, ResponseWriter& w) { w.Write(200, "", ""); },
        HTTPServer::Runs::OnLoop);
    auto portal = allowPortalOrigin();
    api.Get("/lan-ping", portal(getLANPing()));
    // The wrapper answers every preflight itself.
    api.Options("/lan-ping", portal([](Request&, ResponseWriter& w) { w.Write(403, "", ""); }));
    api.Get("/enrollment", getEnrollment());
    api.Group("/touch", [this](Router& g) { g.Get("/calibration", getCalibration()); });

    // Session routes: the session check, then the audit.
    auto session = [this](Router& g) {
        g.Use(checkAuth());
        g.Use(auditLocalAction());
    };
    api.Group("/touch", [&](Router& g) {
        session(g);
        g.Post("/calibrate", startCalibration());
        g.Post("/verify", verifyCalibration());
        g.Delete("/calibration", resetCalibration());
    });
    api.Group("/", [&](Router& g) {
        session(g);
        g.Get("/status", getStatus());

        g.Get("/network", getNetwork());
        g.Post("/network", applyNetwork());
        g.Get("/network/wifi", scanWiFi());
        g.Post("/network/wifi", joinWiFi());
        g.Post("/network/interfaces/{interfaceName}", configureInterface());
        g.Post("/network/test", runNetworkTest());

        g.Get("/printers", getPrinters());
        g.Get("/printers/usb-devices", getUnknownUSBDevices());
        g.Post("/printers/serial", addSerialPrinter());
        g.Post("/printers/other", addOtherPrinter());
        g.Post("/printers/{printerName}/test", testPrinter());
        g.Post("/printers/{printerName}/default", setDefaultPrinter());
        g.Post("/printers/{printerName}/clear", clearPrinterJobs());
        g.Delete("/printers/{printerName}", removePrinter());

        g.Get("/updates", getUpdates());
        g.Post("/updates/apply", applyUpdates());
        g.Post("/updates/reboot", rebootForUpdates());

        g.Post("/services/{serviceName}/restart", restartService());
        g.Post("/power/reboot", reboot());
        g.Post("/power/shutdown", shutdown());

        g.Get("/backup", getBackups());
        g.Post("/backup", createBackup());
        g.Get("/backup/{backupId}", getBackup());
        g.Post("/backup/{backupId}/send", sendBackup());

        g.Get("/diagnostics/journal", getJournal());
        g.Post("/diagnostics/bundle", createDiagnosticsBundle());
        g.Get("/diagnostics/bundles", listDiagnosticsBundles());
        g.Get("/diagnostics/bundle/{bundleId}", getDiagnosticsBundle());

        g.Post("/enrollment/readopt", requestReadopt());
        g.Post("/enrollment/de-enroll", deEnroll());
    });
}

void Controller::registerSocketRoutes(Router& r, bool privileged) {
    if (privileged) {
        r.Post("/events/printer", postPrinterEvent());
        r.Post("/calibration/result", postCalibrationResult());
    }
    r.Get("/enrollment", getSocketEnrollment());
    r.Get("/network", getSocketNetwork());
}

}  // namespace HTTP_API
