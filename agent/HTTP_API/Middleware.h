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
// One line on standard output per request, after it, within a budget: each
// address may write a burst of lines and then one per interval, all of them
// together too; the refused sign-ins (POST of the two logins answered 400 or
// more, lock-outs among them) have a budget of their own that no other
// request draws on. What a budget holds back is counted per address and
// written, naming the addresses that held the most, in one summary line per
// kind and window. now: the clock of the lines and the budgets (the system
// clock when empty).
HTTPServer::Middleware AccessLog(Clock now = {});
inline constexpr Duration kAccessLogWindow = 10 * kSecond;
inline constexpr size_t kAccessLogLineMax = 640;
inline constexpr size_t kAccessLogPeerBurst = 64;
inline constexpr Duration kAccessLogPeerEvery = kSecond;
inline constexpr size_t kAccessLogTotalBurst = 256;
inline constexpr Duration kAccessLogTotalEvery = 200 * kMillisecond;
inline constexpr size_t kSignInLogPeerBurst = 32;
inline constexpr Duration kSignInLogPeerEvery = 2 * kSecond;
inline constexpr size_t kSignInLogTotalBurst = 128;
inline constexpr Duration kSignInLogTotalEvery = 500 * kMillisecond;
// Addresses with a budget of their own per kind (the rest share one), and
// named in a summary.
inline constexpr size_t kTrackedPeers = 1024;
inline constexpr size_t kNamedPeers = 16;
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
