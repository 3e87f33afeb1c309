// The handlers of the route table whose shape is their own: the LAN probe
// (Auth.cpp), the kiosk views that note what the panel reports, the
// calibration runs' checked body, the refusals of an update
// that say why, the de-enrolment's fresh session, the work that outlasts its
// request and the downloads.
#pragma once

#include "agent/HTTP_API/Routes.h"

namespace HTTP_API {

using HTTPServer::Request;
using HTTPServer::ResponseWriter;

void getLANPing(const Backend& b, Request& req, ResponseWriter& w);

void getEnrollment(const Backend& b, Request& req, ResponseWriter& w);
void getSocketEnrollment(const Backend& b, Request& req, ResponseWriter& w);
void getCalibration(const Backend& b, Request& req, ResponseWriter& w);
void startCalibration(const Backend& b, Request& req, ResponseWriter& w);
void verifyCalibration(const Backend& b, Request& req, ResponseWriter& w);
void applyUpdates(const Backend& b, Request& req, ResponseWriter& w);
void rebootForUpdates(const Backend& b, Request& req, ResponseWriter& w);
void deEnroll(const Backend& b, Request& req, ResponseWriter& w);
void createBackup(const Backend& b, Request& req, ResponseWriter& w);
void sendBackup(const Backend& b, Request& req, ResponseWriter& w);
void getBackup(const Backend& b, Request& req, ResponseWriter& w);
void getJournal(const Backend& b, Request& req, ResponseWriter& w);
void createDiagnosticsBundle(const Backend& b, Request& req, ResponseWriter& w);
void getDiagnosticsBundle(const Backend& b, Request& req, ResponseWriter& w);

}  // namespace HTTP_API
