// The middleware of the local API's routers: request ids, the access log,
// panic recovery and the request deadline on every TCP request; the access
// rules of the route table (the session check with the audit, the portal's
// cross-origin wrapper, Auth.cpp).
#pragma once

#include <string>

#include "agent/Logic/Shared/AccessOperations.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/pkg/HTTPServer/HTTPServer.h"

namespace HTTP_API {

// Puts the request id in the request's context (ContextValue's key): the
// client's when it is safe to carry, else a generated one where generate is
// set, else none.
HTTPServer::Middleware CarryRequestId(bool generate);
// One line on standard output per request, after it, for the first
// requests of each peer in a window; the rest of the window is one line with
// their count (Logic::LogWindow), so a flooding peer cannot fill the log.
// now: the clock of the lines and the windows (the system clock when empty).
HTTPServer::Middleware AccessLog(Clock now = {});
// A handler that throws answers 500; the process lives on.
HTTPServer::Middleware Recovery();
// The request's deadline; 504 when it passed with nothing written.
HTTPServer::Middleware Timeout(Duration limit);
// Hands every state-changing request with a request id, and its outcome, to
// the link as a local action for the server.
HTTPServer::Middleware AuditLocalAction(Logic::LinkOperations* link);
// The session check: a token in the "Authorization" header, or in the
// cookie "JWT" on the GETs of the two downloads only.
HTTPServer::Middleware CheckAuth(Logic::AccessOperations* access);
// Cross-origin and private-network preflight of the LAN probe for the
// configured portal origin.
HTTPServer::Middleware AllowPortalOrigin(Logic::AccessOperations* access);

// Request ids that are safe to log and to hand to the server as a result's
// id: 1 to 128 of [A-Za-z0-9._:/@+=-].
bool ValidRequestId(const std::string& id);

// The access-log line (without the date prefix).
std::string AccessLogLine(const std::string& requestId, const std::string& method,
                          const std::string& url, const std::string& proto, const std::string& from,
                          int status, size_t bytes, Duration elapsed);

}  // namespace HTTP_API
