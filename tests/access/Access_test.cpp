// Technician access through a real local API server on loopback: the login
// routes, the session check and the LAN probe, checked against oathtool,
// PyJWT and curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agent/HTTP_API/LocalAPI.h"
#include "agent/HTTP_API/Middleware.h"
#include "agent/Logic/Access/AccessTest.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"
#include "base/Exec.h"
#include "base/Format.h"
#include "base/Log.h"
#include "tests/support/AuditingStubAreas.h"
#include "tests/support/CurlReply.h"
#include "tests/support/Testing.h"

namespace {

using HTTPServer::Request;
using HTTPServer::ResponseWriter;
using LogicTest::kSecret;

// The fixture configures this as the allowed origin. PortalOrigin shows the comparison is exact:
// the same origin with a trailing slash or a capital P is refused with 403.
const std::string kPortal = "https://portal.kestova.example";

// Records the audited actions; the fixture puts the real access area beside it.
struct Backend : TestSupport::AuditingStubAreas {};

using Reply = TestSupport::CurlReply;

// With -i and -w the output reads head, blank line, body, newline, status. The first CRLFCRLF ends
// the head and the last newline starts the status, so a body ending in its own newline keeps it:
// "...\r\n\r\n{}\n\n200" gives body "{}\n" and status 200. When curl gets no response there is no
// blank line, and the caller receives a default Reply, which its status check then has to catch.
Reply curl(std::vector<std::string> args) {
    Exec::Command c;
    c.argv = {"curl", "-s", "-i", "-w", "\n%{http_code}", "--max-time", "10"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // Longer than curl's own --max-time of 10 seconds, so a stuck request is ended by curl before
    // Exec kills the process.
    c.timeout = 20 * kSecond;
    auto out = Exec::Run(Context::Background(), c);
    Reply r;
    size_t nl = out.out.rfind('\n');
    size_t head = out.out.find("\r\n\r\n");
    if (nl == std::string::npos || head == std::string::npos) return r;
    r.status = std::atoi(out.out.c_str() + nl + 1);
    r.body = out.out.substr(head + 4, nl - head - 4);
    r.TakeHead(out.out.substr(0, head));
    return r;
}

// Computes the six-digit code independently of the agent's own TOTP code. -b takes the secret as
// base32, -N sets the clock to the given Unix second, and "--" keeps the secret from being parsed
// as an option. The trailing newline must be trimmed, because callers paste the code straight into
// JSON.
std::string oathtool(const std::string& secret, int64_t unix) {
    Exec::Command c{
        .argv = {"oathtool", "--totp", "-b", "-N", "@" + std::to_string(unix), "--", secret},
        .timeout = 10 * kSecond};
    auto out = Exec::Run(Context::Background(), c);
    EXPECT_FALSE(out.error) << out.err;
    return TrimSpace(out.out);
}

// PyJWT (Debian's python3-jwt) through tests/access/jwt_tool.py.
Json::Value pyjwt(const Json::Value& request) {
    // The request goes in on stdin and one JSON value comes back on stdout. A token PyJWT refuses
    // is not a failed run: the tool still exits cleanly and the answer carries an "error" key,
    // which callers look for. Unparsable output fails the test and yields a null value.
    Exec::Command c{.argv = {"/usr/bin/python3", KESTOVA_JWT_TOOL},
                    .stdinData = Json::Dump(request),
                    .timeout = 30 * kSecond};
    auto out = Exec::Run(Context::Background(), c);
    EXPECT_FALSE(out.error) << out.err;
    auto v = Json::Parse(out.out);
    EXPECT_TRUE(v) << out.out << out.err;
    return v ? *v : Json::Value();
}

std::string hex(const std::string& s) { return HexEncode(s); }

// Runs the real access area behind a server on a free port, with stubs for the other areas. The
// server's clock is a.t, so Advance moves time for lockouts and expiry without waiting. The hooks
// capture this, so the object must stay where it was built; the unique_ptr member already rules
// out copying.
struct Fixture {
    TestSupport::TempDir dir;
    LogicTest::Access a;
    Backend backend;
    std::unique_ptr<HTTP_API::LocalAPI> api;
    std::string base;

    Fixture() {
        a.SetConfig({.TOTPSecret = kSecret, .PortalOrigin = kPortal});
        // Works on a copy, so only the server's set of areas points at the real access area. The
        // audit middleware further down still takes its link from backend.areas, where the test
        // reads the audits back.
        Logic::Areas areas = backend.areas;
        areas.access = &a.access;
        // Port 0 lets the kernel choose a free port, and both sockets live in the temporary
        // directory, so several test processes can run side by side.
        api = HTTP_API::New(areas, "127.0.0.1:0", dir.Join("events.sock"), dir.Join("public.sock"));
        api->now = [this] { return a.t; };
        api->extraRoutes = [this](HTTPServer::Router& r) {
            r.Post("/login", api->RouteHandler("POST", "/login"));
            r.Post("/login/ticket", api->RouteHandler("POST", "/login/ticket"));
            auto portal = HTTP_API::AllowPortalOrigin(&a.access);
            r.Get("/lan-ping", portal(api->RouteHandler("GET", "/lan-ping")));
            // The portal middleware has to answer a preflight itself. If it ever passed one on,
            // this handler would turn the expected 204 or 403 into a 500 with a body.
            r.Options("/lan-ping", portal([](Request&, ResponseWriter& w) {
                          w.Write(500, "text/plain", "preflight reached the handler");
                      }));
            // Builds a handler that echoes the session CheckAuth left in the request context, so a
            // test can compare it with the token's claims. With no session in the context both
            // fields are empty strings.
            auto ok = [](int status) {
                return [status](Request& req, ResponseWriter& w) {
                    const auto* s = req.ctx.Get<ContextValue::Session>(ContextValue::SessionCtxKey);
                    PrintHTTP::WriteJSON(w, status,
                                         PrintHTTP::RawMap{{"jti", s ? s->Id : ""},
                                                           {"remote_ip", s ? s->RemoteIP : ""}});
                };
            };
            r.Group("/", [&](HTTPServer::Router& g) {
                // CheckAuth is registered ahead of the audit step. CookieOnlyOnTheDownloads relies
                // on this: the POSTs it sends without a valid session must leave no audit entry.
                g.Use(HTTP_API::CheckAuth(&a.access));
                g.Use(HTTP_API::AuditLocalAction(backend.areas.link));
                g.Get("/status", ok(200));
                g.Post("/power/reboot", ok(202));
                // The list, the single backup and the send action use the same kind of stub, so
                // any difference in status between them comes from the middleware's view of method
                // and path.
                g.Get("/backup", ok(200));
                g.Get("/backup/{backupId}", ok(200));
                g.Post("/backup/{backupId}/send", ok(202));
                g.Get("/diagnostics/bundle/{bundleId}", ok(200));
            });
        };
        api->onServeFailure = [](const Error& e) { ADD_FAILURE() << e.Text(); };
        // Start returns an error value, so false means it succeeded. The port can be read only
        // afterwards, since port 0 is resolved when the listener is bound.
        EXPECT_FALSE(api->Start());
        base = "http://127.0.0.1:" + std::to_string(api->Port()) + HTTP_API::kPrefix;
    }
    // Stops the server while a, backend and dir still exist, because request handlers reach them
    // through the pointers and the captured this.
    ~Fixture() { api->Stop(); }

    // Extra curl options go in front, for example --interface to choose the source address. curl
    // treats a --data-binary value starting with "@" as a file name, so a body must not begin with
    // that character.
    Reply login(const std::string& body, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "-X", "POST",         "-H", "Content-Type: application/json", "--data-binary",
            body, base + "/login"};
        args.insert(args.begin(), extra.begin(), extra.end());
        return curl(args);
    }
    // Logs in with a fresh code and returns the session token, or an empty string if the reply
    // holds none. Each call moves the shared clock forward by one 30-second TOTP step, because a
    // code that has been used is refused. Times a test saved before the call are then 30 seconds
    // old.
    std::string token(std::vector<std::string> extra = {}) {
        a.Advance(30 * kSecond);  // a code not used yet
        auto r = login(R"({"code":")" + oathtool(kSecret, a.t.Unix()) + R"("})", extra);
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = Json::Parse(r.body);
        return v && v->contains("token") ? (*v)["token"].get<std::string>() : "";
    }
    // The method is GET unless extra holds -X, which is how the tests also send POST and OPTIONS
    // through here.
    Reply get(const std::string& path, std::vector<std::string> extra = {}) {
        extra.push_back(base + path);
        return curl(extra);
    }
};

// A body that is not JSON becomes null, so a comparison with the expected object fails with a
// readable message.
Json::Value body(const Reply& r) {
    auto v = Json::Parse(r.body);
    return v ? *v : Json::Value();
}

// A wrong code, a spent ticket and the refused tokens in the tables below all get this same body,
// so the reply doesn't tell the caller which check failed.
const Json::Value kUnauthorized = {{"error", {{"code", 4}, {"message", "unauthorized"}}}};

// A code is accepted during its own 30-second step and one step either side. For t = 59 the step
// starts at 30, so the code holds from second 0 through 89 and is refused at -1 and 90.
TEST(TOTPCheck, AgreesWithOathtoolAtTheWindowEdges) {
    for (const std::string& secret : {kSecret, std::string("JBFHX9CSUMMI2IFV")}) {
        // The times cover different places in a step: 59 and 1111111109 are a step's last second,
        // 1700000010 is its first, and 2000000000 lies 20 seconds in. 4102444799 no longer fits a
        // signed 32-bit integer.
        for (int64_t t : {int64_t(59), int64_t(1111111109), int64_t(1700000010),
                          int64_t(2000000000), int64_t(4102444799)}) {
            std::string code = oathtool(secret, t);
            ASSERT_EQ(code.size(), 6u);
            int64_t step = t / 30 * 30;
            EXPECT_TRUE(TOTP::Valid(code, Time::FromUnix(t), {secret})) << t;
            EXPECT_TRUE(TOTP::Valid(code, Time::FromUnix(step - 30), {secret})) << t;
            EXPECT_TRUE(TOTP::Valid(code, Time::FromUnix(step + 59), {secret})) << t;
            // For t = 59 this is second -1. Division that truncates toward zero would count it as
            // step 0, whose window includes step 1, and accept the code; the step number has to
            // round down.
            EXPECT_FALSE(TOTP::Valid(code, Time::FromUnix(step - 31), {secret})) << t;
            EXPECT_FALSE(TOTP::Valid(code, Time::FromUnix(step + 60), {secret})) << t;
            // The previous secret's codes, and a secret as an operator may type it.
            EXPECT_TRUE(TOTP::Valid(code, Time::FromUnix(t), {"", secret})) << t;
            EXPECT_TRUE(TOTP::Valid(code, Time::FromUnix(t), {" " + ToLower(secret) + "\t"}));
        }
    }
}

// The rows share one fixture and must stay in this order, since each changes the guard's state.
// Three wrong codes lock the login. The malformed bodies and the replay don't count: if the replay
// did, "wrong code 3" would already get 429 instead of 401. The last row uses the next step's
// code, which is unused and inside the window, so only the lock can refuse it.
TEST(LoginRoute, Outcomes) {
    Fixture f;
    auto at = [&](int64_t delta) { return oathtool(kSecret, f.a.t.Unix() + delta); };
    struct {
        const char* name;
        std::string body;
        int status;
        Json::Value reply;  // null: check only that a token came back
    } cases[] = {
        {"empty body", "", 400, Json::Value()},
        {"not JSON", "{code", 400, Json::Value()},
        {"five digits",
         R"({"code":"12345"})",
         400,
         {{"error", {{"code", 2}, {"message", "invalid data"}}}}},
        {"seven characters",
         R"({"code":"1234567"})",
         400,
         {{"error", {{"code", 2}, {"message", "invalid data"}}}}},
        {"right code", R"({"code":")" + at(0) + R"("})", 200, Json::Value()},
        {"replayed code",
         R"({"code":")" + at(0) + R"("})",
         401,
         {{"error", {{"code", 8}, {"message", "totp code already used"}}}}},
        {"wrong code 1", R"({"code":"000000"})", 401, kUnauthorized},
        {"wrong code 2", R"({"code":"000000"})", 401, kUnauthorized},
        {"wrong code 3", R"({"code":"000000"})", 401, kUnauthorized},
        {"right code while locked",
         R"({"code":")" + at(30) + R"("})",
         429,
         {{"error", {{"code", 7}, {"message", "locked out"}}}}},
    };
    // The wrong-code rows send 000000, which must not happen to be the code that "right code" has
    // just used up.
    ASSERT_NE(at(0), "000000");
    for (const auto& c : cases) {
        Reply r = f.login(c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        Json::Value got = body(r);
        if (!c.reply.is_null()) {
            EXPECT_EQ(got, c.reply) << c.name;
        } else if (c.status == 400) {
            // The decoder's own sentence, no code.
            EXPECT_TRUE(got["error"].is_string()) << c.name << ": " << r.body;
        } else {
            EXPECT_TRUE(got["token"].is_string()) << c.name << ": " << r.body;
        }
    }
    // 60 s after the third failure the guard is open again.
    f.a.Advance(60 * kSecond);
    // at() reads the clock on each call, so this code lies two steps past the one used above and
    // is not taken for a replay.
    EXPECT_EQ(f.login(R"({"code":")" + at(0) + R"("})").status, 200);
}

// Has an independent library decode the agent's token, then sends the same token back and checks
// that the handler sees the same jti and address.
TEST(SessionToken, ReadByPyJWT) {
    Fixture f;
    std::string token = f.token();
    auto got = pyjwt({{"op", "decode"},
                      {"token", token},
                      {"key_hex", hex(LogicTest::kSessionSecret)},
                      {"algorithms", {"HS256"}}});
    ASSERT_FALSE(got.contains("error")) << got;
    EXPECT_EQ(got["header"], (Json::Value{{"alg", "HS256"}, {"typ", "JWT"}}));
    const auto& c = got["claims"];
    EXPECT_EQ(c["sub"], "technician");
    EXPECT_EQ(c["iat"], f.a.t.Unix());
    // f.a.t is read after token() has advanced the clock, so it is the moment of issue. The
    // session lasts 900 seconds from there.
    EXPECT_EQ(c["exp"], f.a.t.Unix() + 900);
    EXPECT_EQ(c["remote_ip"], "127.0.0.1");
    EXPECT_TRUE(RE2::FullMatch(c["jti"].get<std::string>(), "[0-9a-f]{32}")) << c;
    // PyJWT refuses it under another key, as a restarted agent must.
    auto other = pyjwt({{"op", "decode"},
                        {"token", token},
                        {"key_hex", hex(std::string(32, 'x'))},
                        {"algorithms", {"HS256"}}});
    EXPECT_TRUE(other.contains("error"));
    // The session reaches the handler.
    auto r = f.get("/status", {"-H", "Authorization: Bearer " + token});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r)["jti"], c["jti"]);
    EXPECT_EQ(body(r)["remote_ip"], "127.0.0.1");
}

// PyJWT mints the tokens, so the agent's verifier is tested on input its own encoder never made.
// The time rows fix the exact bounds: a token counts while nbf <= now < exp, so nbf = now passes
// and exp = now is refused.
TEST(SessionToken, ForeignTokens) {
    Fixture f;
    int64_t now = f.a.t.Unix();
    const std::string ours = hex(LogicTest::kSessionSecret);
    const std::string earlierRun = hex(std::string(32, 'e'));
    // Lays extra over a valid set of claims: null removes a claim and any other value adds or
    // replaces it. claims({{"remote_ip", nullptr}}) therefore has no address at all, while
    // claims({}) is the valid set unchanged.
    auto claims = [&](Json::Value extra) {
        Json::Value c = {{"sub", "technician"},
                         {"exp", now + 60},
                         {"iat", now},
                         {"jti", "0123456789abcdef0123456789abcdef"},
                         {"remote_ip", "127.0.0.1"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            if (it->is_null())
                c.erase(it.key());
            else
                c[it.key()] = *it;
        }
        return c;
    };
    struct {
        const char* name;
        Json::Value item;
        int status;
    } cases[] = {
        {"HS256", {{"alg", "HS256"}, {"key_hex", ours}, {"claims", claims({})}}, 200},
        {"HS384", {{"alg", "HS384"}, {"key_hex", ours}, {"claims", claims({})}}, 200},
        {"HS512", {{"alg", "HS512"}, {"key_hex", ours}, {"claims", claims({})}}, 200},
        {"no exp",
         {{"alg", "HS256"}, {"key_hex", ours}, {"claims", claims({{"exp", nullptr}})}},
         200},
        {"nbf now", {{"alg", "HS256"}, {"key_hex", ours}, {"claims", claims({{"nbf", now}})}}, 200},
        {"exp in a second",
         {{"alg", "HS256"}, {"key_hex", ours}, {"claims", claims({{"exp", now + 1}})}},
         200},
        {"HS384, wrong key",
         {{"alg", "HS384"}, {"key_hex", earlierRun}, {"claims", claims({})}},
         401},
        {"an earlier run's secret",
         {{"alg", "HS256"}, {"key_hex", earlierRun}, {"claims", claims({})}},
         401},
        {"alg none", {{"alg", "none"}, {"claims", claims({})}}, 401},
        {"RS256", {{"alg", "RS256"}, {"claims", claims({})}}, 401},
        {"RS256 header, HMAC signature",
         {{"alg", "RS256"},
          {"forge", "hmac-under-rs256"},
          {"key_hex", ours},
          {"claims", claims({})}},
         401},
        {"expired",
         {{"alg", "HS256"}, {"key_hex", ours}, {"claims", claims({{"exp", now - 1}})}},
         401},
        {"expires now, no leeway",
         {{"alg", "HS256"}, {"key_hex", ours}, {"claims", claims({{"exp", now}})}},
         401},
        {"not yet valid",
         {{"alg", "HS256"}, {"key_hex", ours}, {"claims", claims({{"nbf", now + 1}})}},
         401},
        {"another address",
         {{"alg", "HS256"}, {"key_hex", ours}, {"claims", claims({{"remote_ip", "10.9.9.9"}})}},
         401},
        {"no address",
         {{"alg", "HS256"}, {"key_hex", ours}, {"claims", claims({{"remote_ip", nullptr}})}},
         401},
        {"exp a text",
         {{"alg", "HS256"},
          {"key_hex", ours},
          {"claims", claims({{"exp", std::to_string(now + 60)}})}},
         401},
    };
    Json::Value items = Json::Value::array();
    for (const auto& c : cases) items.push_back(c.item);
    Json::Value tokens = pyjwt({{"op", "encode"}, {"items", items}});
    // Tokens and cases are matched by index below, so the counts must agree before the loop
    // starts.
    ASSERT_EQ(tokens.size(), std::size(cases)) << tokens;
    for (size_t i = 0; i < std::size(cases); i++) {
        auto r = f.get("/status", {"-H", "Authorization: Bearer " + tokens[i].get<std::string>()});
        EXPECT_EQ(r.status, cases[i].status) << cases[i].name << ": " << r.body;
        if (r.status == 401) {
            EXPECT_EQ(body(r), kUnauthorized) << cases[i].name;
        }
    }

    // One of ours with its payload swapped for another address's.
    std::string good = f.token();
    // A token is header.payload.signature, and base64url has no dots, so the first and last dot
    // enclose the payload. The rebuilt token keeps the old header and the old signature, which was
    // made over the old payload.
    size_t d1 = good.find('.'), d2 = good.rfind('.');
    std::string raw;
    ASSERT_TRUE(JWT::Base64URLDecode(good.substr(d1 + 1, d2 - d1 - 1), raw));
    auto payload = Json::Parse(raw).value();
    payload["remote_ip"] = "127.0.0.2";
    std::string tampered =
        good.substr(0, d1 + 1) + JWT::Base64URLEncode(Json::Dump(payload)) + good.substr(d2);
    EXPECT_EQ(f.get("/status", {"-H", "Authorization: Bearer " + tampered}).status, 401);
    EXPECT_EQ(f.get("/status", {"-H", "Authorization: Bearer " + good}).status, 200);
    // Without the scheme word the header is taken whole.
    EXPECT_EQ(f.get("/status", {"-H", "Authorization: " + good}).status, 200);
    // 900 s after its issue it is refused.
    f.a.Advance(899 * kSecond);
    EXPECT_EQ(f.get("/status", {"-H", "Authorization: Bearer " + good}).status, 200);
    // The clock now equals exp, which already counts as expired; one second earlier the same token
    // still passed.
    f.a.Advance(1 * kSecond);
    EXPECT_EQ(f.get("/status", {"-H", "Authorization: Bearer " + good}).status, 401);
}

TEST(SessionToken, BoundToTheAddressThatLoggedIn) {
    Fixture f;
    std::string mine = f.token();
    std::string theirs = f.token({"--interface", "127.0.0.2"});
    auto as = [&](const std::string& token, const char* from) {
        return f.get("/status", {"--interface", from, "-H", "Authorization: Bearer " + token})
            .status;
    };
    EXPECT_EQ(as(mine, "127.0.0.1"), 200);
    EXPECT_EQ(as(mine, "127.0.0.2"), 401);
    EXPECT_EQ(as(theirs, "127.0.0.2"), 200);
    EXPECT_EQ(as(theirs, "127.0.0.1"), 401);
}

// The cookie is accepted only for a GET of a single backup or bundle; the list, status and the
// POSTs need the header. A header holding just the "Bearer " prefix counts as absent and lets the
// cookie be tried, but a wrong token in the header is final even beside a good cookie. The cookie
// name is case-sensitive, and its value may be quoted.
TEST(SessionCheck, CookieOnlyOnTheDownloads) {
    Fixture f;
    std::string good = f.token();
    std::string cookie = "JWT=" + good;
    struct {
        const char* name;
        std::string method, path, auth, cookie;
        int status;
    } cases[] = {
        {"backup download", "GET", "/backup/20260101-000000", "", cookie, 200},
        {"bundle download", "GET", "/diagnostics/bundle/abc123?download=1", "", cookie, 200},
        {"bundle record", "GET", "/diagnostics/bundle/abc123", "", cookie, 200},
        {"among other cookies", "GET", "/backup/x", "", "a=b; " + cookie + "; c=d", 200},
        {"quoted", "GET", "/backup/x", "", "JWT=\"" + good + "\"", 200},
        {"prefix alone falls back", "GET", "/backup/x", "Bearer ", cookie, 200},
        {"bad header, good cookie", "GET", "/backup/x", "Bearer nonsense", cookie, 401},
        {"bad cookie", "GET", "/backup/x", "", "JWT=nonsense", 401},
        {"no token", "GET", "/backup/x", "", "", 401},
        {"another cookie name", "GET", "/backup/x", "", "jwt=" + good, 401},
        {"status", "GET", "/status", "", cookie, 401},
        {"backup list", "GET", "/backup", "", cookie, 401},
        {"send a backup", "POST", "/backup/x/send", "", cookie, 401},
        {"reboot", "POST", "/power/reboot", "", cookie, 401},
        {"reboot with the header", "POST", "/power/reboot", "Bearer " + good, "", 202},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-X", c.method};
        // An explicit empty body makes curl send Content-Length: 0, which -X POST alone would
        // leave out.
        if (c.method == "POST") args.insert(args.end(), {"--data-binary", ""});
        if (!c.auth.empty()) args.insert(args.end(), {"-H", "Authorization: " + c.auth});
        if (!c.cookie.empty()) args.insert(args.end(), {"-H", "Cookie: " + c.cookie});
        auto r = f.get(c.path, args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 401) {
            EXPECT_EQ(body(r), kUnauthorized) << c.name;
        }
    }
    // Only the one state-changing request that held a session was audited.
    std::lock_guard l(f.backend.auditMu);
    std::vector<std::string> actions;
    // The audits are filled from the server's threads, hence the lock. The downloads that
    // succeeded are missing from the expected list as well, since they are reads.
    for (const auto& audit : f.backend.audits) actions.push_back(audit.action);
    EXPECT_EQ(actions, std::vector<std::string>{"POST /api/kestova-pos-agent/v1/power/reboot"});
}

TEST(PortalOrigin, PreflightAndProbe) {
    Fixture f;
    // The ping reports the sub claim of this token as device_id, so dev-7 reappears in the probe's
    // body below.
    f.a.SetIdentity({.DeviceJWT = JWT::Base64URLEncode(R"({"alg":"EdDSA"})") + "." +
                                  JWT::Base64URLEncode(R"({"sub":"dev-7"})") + ".c2ln"});
    // One flag covers both network headers: asking for either the private or the local network,
    // with the value exactly "true", grants both. The origin is checked first, so a foreign origin
    // gets neither.
    struct {
        const char* name;
        std::vector<std::string> headers;
        int status;
        bool allowOrigin, allowNetwork;
    } cases[] = {
        {"portal asking for the private network",
         {"Origin: " + kPortal, "Access-Control-Request-Method: GET",
          "Access-Control-Request-Private-Network: true"},
         204,
         true,
         true},
        {"portal asking for the local network",
         {"Origin: " + kPortal, "Access-Control-Request-Local-Network: true"},
         204,
         true,
         true},
        {"portal, plain preflight", {"Origin: " + kPortal}, 204, true, false},
        {"portal, not exactly true",
         {"Origin: " + kPortal, "Access-Control-Request-Private-Network: TRUE"},
         204,
         true,
         false},
        {"another origin",
         {"Origin: https://evil.example", "Access-Control-Request-Private-Network: true"},
         403,
         false,
         false},
        {"no origin", {"Access-Control-Request-Private-Network: true"}, 403, false, false},
        {"trailing slash", {"Origin: " + kPortal + "/"}, 403, false, false},
        {"other case", {"Origin: https://Portal.kestova.example"}, 403, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-X", "OPTIONS"};
        for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
        auto r = f.get("/lan-ping", args);
        EXPECT_EQ(r.status, c.status) << c.name;
        // An empty body without a content type confirms that the middleware answered. Vary is
        // expected on refusals too, because a cache must not reuse one origin's answer for
        // another.
        EXPECT_EQ(r.body, "") << c.name;
        EXPECT_FALSE(r.Has("content-type")) << c.name << ": " << r.Header("content-type");
        EXPECT_EQ(r.Header("vary"), "Origin") << c.name;
        EXPECT_EQ(r.Has("access-control-allow-origin"), c.allowOrigin) << c.name;
        if (c.allowOrigin) {
            EXPECT_EQ(r.Header("access-control-allow-origin"), kPortal) << c.name;
            EXPECT_EQ(r.Header("access-control-allow-methods"), "GET") << c.name;
            EXPECT_EQ(r.Header("access-control-max-age"), "600") << c.name;
        }
        EXPECT_EQ(r.Has("access-control-allow-private-network"), c.allowNetwork) << c.name;
        EXPECT_EQ(r.Has("access-control-allow-local-network"), c.allowNetwork) << c.name;
        if (c.allowNetwork) {
            EXPECT_EQ(r.Header("access-control-allow-private-network"), "true");
            EXPECT_EQ(r.Header("access-control-allow-local-network"), "true");
        }
        // Without these headers a browser won't let the portal page make credentialed requests or
        // attach an Authorization header, so the page can use the ping but can't carry a session.
        EXPECT_FALSE(r.Has("access-control-allow-credentials")) << c.name;
        EXPECT_FALSE(r.Has("access-control-allow-headers")) << c.name;
    }

    auto probe = f.get("/lan-ping", {"-H", "Origin: " + kPortal});
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.body, "{\"ok\":true,\"device_id\":\"dev-7\"}\n");
    EXPECT_EQ(probe.Header("access-control-allow-origin"), kPortal);
    EXPECT_EQ(probe.Header("cache-control"), "no-store");
    EXPECT_EQ(probe.Header("vary"), "Origin");
    // A plain GET from another origin is still answered. The missing allow-origin header is what
    // makes the browser withhold the reply from that page.
    auto foreign = f.get("/lan-ping", {"-H", "Origin: https://evil.example"});
    EXPECT_EQ(foreign.status, 200);
    EXPECT_FALSE(foreign.Has("access-control-allow-origin"));

    // No origin configured, or no configuration: every preflight is refused.
    f.a.SetConfig({.TOTPSecret = kSecret});
    EXPECT_EQ(f.get("/lan-ping", {"-X", "OPTIONS", "-H", "Origin: " + kPortal}).status, 403);
    f.a.Damage("config.json");
    EXPECT_EQ(f.get("/lan-ping", {"-X", "OPTIONS", "-H", "Origin: " + kPortal}).status, 403);
    // A terminal without a device token answers an empty id.
    ASSERT_FALSE(f.a.credentials->ClearStored(Context::Background()));
    // config.json is still damaged at this point, and the ping answers regardless: it needs
    // neither a portal origin nor a device token.
    EXPECT_EQ(f.get("/lan-ping").body, "{\"ok\":true,\"device_id\":\"\"}\n");
}

TEST(TicketRoute, OutcomesAndNothingSecretLogged) {
    Fixture f;
    // Both captures are declared after the fixture, so they are destroyed before the temporary
    // directory that holds the stdout file.
    TestSupport::LogCapture logs;
    TestSupport::StdoutCapture out(f.dir.Join("stdout"));

    const std::string ticket = "tkt-9f8e7d6c5b4a39281706";
    // hashlib.sha256(ticket).hexdigest(), as the server announces it.
    const std::string hash = "d4a11f0f92ebe081b356a40c0ab00f2ff25e5c7dcd75c7f3d7c8b5203c311e9f";
    // The agent is given only the hash and an expiry one minute ahead. The clock stands still in
    // this test, so the ticket cannot expire before it is posted.
    ASSERT_FALSE(
        f.a.access.AcceptMaintenanceTicket(Context::Background(), hash, f.a.t.Add(kMinute)));
    // No content type is set, so curl labels the body as a form; the route parses it as JSON all
    // the same.
    auto post = [&](const std::string& b) {
        return curl({"-X", "POST", "--data-binary", b, f.base + "/login/ticket"});
    };
    auto r = post(R"({"ticket":")" + ticket + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string token = body(r)["token"].get<std::string>();
    EXPECT_EQ(f.get("/status", {"-H", "Authorization: Bearer " + token}).status, 200);
    // A ticket works once. Its second use gets the general refusal, unlike a reused TOTP code,
    // which has a message of its own.
    EXPECT_EQ(body(post(R"({"ticket":")" + ticket + R"("})")), kUnauthorized);
    EXPECT_EQ(body(post(R"({"ticket":"short"})")),
              (Json::Value{{"error", {{"code", 2}, {"message", "invalid data"}}}}));
    EXPECT_EQ(post("").status, 400);

    // Logs in directly instead of through token(), because the code itself is needed for the
    // search below. The second attempt puts a refused login into the logs as well.
    std::string code = oathtool(kSecret, f.a.t.Unix());
    EXPECT_EQ(f.login(R"({"code":")" + code + R"("})").status, 200);
    EXPECT_EQ(f.login(R"({"code":")" + code + R"("})").status, 401);

    std::string access = out.stop();
    const std::string logged = logs.Text();
    // Finding the route proves that the access log was really captured; with empty output the
    // absence checks below would pass without testing anything.
    EXPECT_NE(access.find("/login/ticket"), std::string::npos) << access;
    for (const std::string& secret : {ticket, code, hash, token}) {
        EXPECT_EQ(access.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
