// Technician access on the local API: the session check and the portal's
// LAN probe with its cross-origin preflight (the logins are rows of the
// route table).
#include "agent/DataStructures/Local.h"
#include "agent/HTTP_API/Body.h"
#include "agent/HTTP_API/Handlers.h"
#include "agent/HTTP_API/Middleware.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"

namespace HTTP_API {

namespace {

// The value of the cookie name in a "Cookie" header, surrounding double
// quotes removed; "" when absent.
std::string cookieValue(const std::string& header, std::string_view name) {
    for (const auto& part : Split(header, ";")) {
        std::string kv = TrimSpace(part);
        size_t eq = kv.find('=');
        if (eq == std::string::npos || kv.substr(0, eq) != name) continue;
        std::string v = kv.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// The cookie exists for the two downloads opened by plain links. Any other
// request needs the header, so a page of another origin cannot make the
// browser act with the cookie.
bool cookieAllowed(const HTTPServer::Request& req) {
    if (req.Method() != "GET") return false;
    std::vector<std::string> seg;
    for (auto& s : Split(req.Path(), "/"))
        if (!s.empty()) seg.push_back(std::move(s));
    std::vector<std::string> prefix;
    for (auto& s : Split(kPrefix, "/"))
        if (!s.empty()) prefix.push_back(std::move(s));
    if (seg.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), seg.begin()))
        return false;
    seg.erase(seg.begin(), seg.begin() + long(prefix.size()));
    return (seg.size() == 2 && seg[0] == "backup") ||
           (seg.size() == 3 && seg[0] == "diagnostics" && seg[1] == "bundle");
}

// ctx with the Session of a valid token presented from clientAddr, or
// "unauthorized".
Result<Context> withSession(Logic::AccessOperations* access, const Context& ctx,
                            const std::string& token, const std::string& clientAddr) {
    if (!access) return std::unexpected(error::kUnauthorized);
    auto claims = access->VerifySession(token, clientAddr);
    if (!claims) return std::unexpected(claims.error());
    return WithValue(ctx, ContextValue::SessionCtxKey,
                     ContextValue::Session{.Id = claims->ID,
                                           .IssuedAt = claims->IssuedAt,
                                           .ExpiresAt = claims->ExpiresAt,
                                           .RemoteIP = claims->RemoteIP});
}

}  // namespace

HTTPServer::Middleware CheckAuth(Logic::AccessOperations* access) {
    return [access](HTTPServer::Handler next) -> HTTPServer::Handler {
        return [access, next](HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
            std::string token = req.Header("Authorization");
            // The header parser has already dropped the blank of "Bearer " alone.
            if (token == "Bearer" || token.starts_with("Bearer ")) token.erase(0, 7);
            if (token.empty() && cookieAllowed(req))
                token = cookieValue(req.Header("Cookie"), "JWT");
            if (token.empty()) {
                PrintHTTP::WriteInternalError(w, error::kUnauthorized);
                return;
            }
            auto ctx = withSession(access, req.ctx, token, req.RemoteAddr());
            if (!ctx) {
                PrintHTTP::WriteInternalError(w, ctx.error());
                return;
            }
            Context outer = req.ctx;
            req.ctx = *ctx;
            next(req, w);
            req.ctx = outer;
        };
    };
}

HTTPServer::Middleware AllowPortalOrigin(Logic::AccessOperations* access) {
    return [access](HTTPServer::Handler next) -> HTTPServer::Handler {
        return [access, next](HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
            w.SetHeader("Vary", "Origin");
            std::string origin = req.Header("Origin");
            bool preflight = req.Method() == "OPTIONS";
            bool fromPortal = false;
            if (!origin.empty() && access) {
                std::string portal = access->PortalOrigin(req.ctx);
                fromPortal = !portal.empty() && origin == portal;
            }
            if (!fromPortal) {
                if (preflight)
                    w.Write(403, "", "");
                else
                    next(req, w);
                return;
            }
            w.SetHeader("Access-Control-Allow-Origin", origin);
            if (!preflight) {
                next(req, w);
                return;
            }
            w.SetHeader("Access-Control-Allow-Methods", "GET");
            w.SetHeader("Access-Control-Max-Age", "600");
            if (req.Header("Access-Control-Request-Private-Network") == "true" ||
                req.Header("Access-Control-Request-Local-Network") == "true") {
                w.SetHeader("Access-Control-Allow-Private-Network", "true");
                w.SetHeader("Access-Control-Allow-Local-Network", "true");
            }
            w.Write(204, "", "");
        };
    };
}

void getLANPing(const Backend& b, Request& req, ResponseWriter& w) {
    auto ping = b.areas.access->LANPing(req.ctx);
    if (!ping) {
        PrintHTTP::WriteInternalError(w, ping.error());
        return;
    }
    w.SetHeader("Cache-Control", "no-store");
    PrintHTTP::WriteJSON(w, 200, *ping);
}

}  // namespace HTTP_API
