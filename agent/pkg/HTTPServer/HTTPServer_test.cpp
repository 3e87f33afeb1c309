/*
 * Runs requests through router chains in memory and checks the status, the body and the order in
 * which middleware and handlers ran; one test opens a real loopback socket. Handlers and
 * middleware append their names to a trace vector held by reference, so an expected trace reads
 * from the outermost layer inwards. The larger input sets sit in tables, and the failing input is
 * added to the message.
 */
#include "agent/pkg/HTTPServer/HTTPServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace HTTPServer {
namespace {

// Runs a request through a built chain; path as sent.
ResponseWriter serve(const Handler& h, std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    // Decoding has to come before the move below, which gives path away. Routes are matched on the
    // raw form, so this decoded copy does not decide which handler runs.
    req.path = DecodePath(path);
    req.rawPath = std::move(path);
    ResponseWriter w;
    h(req, w);
    return w;
}

// The middle lambda receives the next handler while the chain is built; the inner one runs per
// request. The name is pushed before next is called, so outer layers come first in the trace. The
// vector is captured by reference and must outlive the built handler.
Middleware mark(std::vector<std::string>& trace, std::string name) {
    return [&trace, name](Handler next) -> Handler {
        return [&trace, name, next](Request& req, ResponseWriter& w) {
            trace.push_back(name);
            next(req, w);
        };
    };
}

TEST(Router, MatchesMethodsPatternsAndGroups) {
    std::vector<std::string> trace;
    Router r;
    r.Use(mark(trace, "outer"));
    auto named = [&](std::string name) {
        return [&trace, name](Request& req, ResponseWriter& w) {
            trace.push_back(name);
            std::string params;
            for (const auto& [k, v] : req.params) params += k + "=" + v + ";";
            // A route without parameters leaves just the name and a blank, as in "list "; one that
            // captured a name gives "test name=EPSON;".
            w.Write(200, "text/plain", name + " " + params);
        };
    };
    r.Group("/api/v1", [&](Router& api) {
        api.Use(mark(trace, "api"));
        api.Get("/printers", named("list"));
        api.Post("/printers/{name}/test", named("test"));
        // Groups nest: the pattern becomes /api/v1/session/state, and its trace shows the
        // middleware of each level from the outside in.
        api.Group("/session", [&](Router& s) {
            s.Use(mark(trace, "session"));
            s.Get("/state", named("state"));
        });
    });
    // The router's own routes come before those of its groups in the flat table, so this catch-all
    // is the first entry. The cases below still reach the printers routes because exact patterns
    // are tried in an earlier pass.
    r.Handle("GET", "/*", named("files"));
    Handler h = r.Build();

    struct Case {
        std::string method, path;
        int status;
        std::string body;
        // A trace of just "outer" means that no route ran: the root's middleware wraps the
        // dispatch itself and so sees 400 and 405 too, while "api" wraps only the routes of its
        // group.
        std::vector<std::string> trace;
    } cases[] = {
        {"GET", "/api/v1/printers", 200, "list ", {"outer", "api", "list"}},
        {"HEAD", "/api/v1/printers", 200, "list ", {"outer", "api", "list"}},
        {"POST",
         "/api/v1/printers/EPSON TM/test",
         200,
         "test name=EPSON TM;",
         {"outer", "api", "test"}},
        {"POST", "/api/v1/printers/EPSON/test", 200, "test name=EPSON;", {"outer", "api", "test"}},
        {"GET", "/api/v1/session/state", 200, "state ", {"outer", "api", "session", "state"}},
        // A path of a route with another method: 405, and the catch-all stays out.
        {"DELETE", "/api/v1/printers", 405, "method not allowed\n", {"outer"}},
        {"GET", "/status/deep/er", 200, "files *=status/deep/er;", {"outer", "files"}},
        // Split first, then decoded: an escaped "/" stays in its segment.
        {"POST",
         "/api/v1/printers/EPSON%2FTM%20T20/test",
         200,
         "test name=EPSON/TM T20;",
         {"outer", "api", "test"}},
        {"GET", "/api/v1%2Fprinters", 200, "files *=api/v1/printers;", {"outer", "files"}},
        {"GET", "/api%2Fv1/printers", 200, "files *=api/v1/printers;", {"outer", "files"}},
        {"POST", "/api/v1/printers/%2e%2e/test", 200, "test name=..;", {"outer", "api", "test"}},
        {"GET",
         "/api/v1/%2e%2e/v1/printers",
         200,
         "files *=api/v1/../v1/printers;",
         {"outer", "files"}},
        {"POST", "/api/v1/printers/a%00b/test", 400, "bad request\n", {"outer"}},
        // Empty segments are segments: no route has them.
        {"GET", "//api//v1//printers/", 200, "files *=/api//v1//printers;", {"outer", "files"}},
        {"GET", "/api/v1/printers/", 200, "list ", {"outer", "api", "list"}},
        {"GET", "/api/v1/printers//", 200, "files *=api/v1/printers/;", {"outer", "files"}},
        {"POST", "/api/v1/printers//test", 405, "method not allowed\n", {"outer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // The handlers share this one vector across cases, so names left from the previous request
        // would fail the comparison.
        trace.clear();
        ResponseWriter w = serve(h, c.method, c.path);
        EXPECT_EQ(w.Status(), c.status);
        EXPECT_EQ(w.Out().body, c.body);
        EXPECT_EQ(trace, c.trace);
    }
    // Without a catch-all, a path that fits no pattern ends in 404. The escaped slash leaves
    // "v1/status" as a single segment, and of the two slashes at the end only one is forgiven.
    Router bare;
    bare.Get("/api/v1/status", named("status"));
    for (std::string path :
         {"/nothing", "/api/v1%2Fstatus", "/api//v1/status", "/api/v1/status//"}) {
        ResponseWriter missing = serve(bare.Build(), "GET", path);
        EXPECT_EQ(missing.Status(), 404) << path;
        EXPECT_EQ(missing.Out().body, "404 page not found\n") << path;
    }
    // The final slash yields an empty last segment here; dropping it is left to the route lookup.
    // The length of 2 is needed because a plain literal would end at the NUL.
    EXPECT_EQ(PathSegments("/a%2Fb//c%00/"),
              (std::vector<std::string>{"a/b", "", std::string("c\0", 2), ""}));
    EXPECT_EQ(PathSegments("/"), std::vector<std::string>{});
}

TEST(ResponseWriter, FirstWriteWins) {
    ResponseWriter w;
    w.SetHeader("Vary", "Origin");
    // Status 0 counts as 200 and already completes the answer, so the 500 that follows changes
    // neither status, body nor headers.
    w.Write(0, "", "");
    w.Write(500, "text/plain", "late");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Out().body, "");
    ASSERT_EQ(w.Out().headers.size(), 1u);  // no Content-Type for a status alone
    EXPECT_EQ(w.Out().headers[0].first, "Vary");

    ResponseWriter s;
    s.Stream(200, "application/zip", 1234, [](std::span<char>) -> Result<size_t> { return 0; });
    // The count is the announced length, not what the source delivers: this one would return 0
    // bytes and is not even called here.
    EXPECT_EQ(s.Bytes(), 1234u);
    EXPECT_TRUE(s.Out().source);
    s.WriteStatic(200, "text/plain", "ignored");
    EXPECT_FALSE(s.Out().isView);
}

TEST(Request, HeadersQueriesAndDecoding) {
    Request req;
    req.headers = {{"X-Request-Id", "a"}, {"x-request-id", "b"}, {"Accept", ""}};
    // Names compare without regard to case, and of two equal names the earlier entry wins.
    EXPECT_EQ(req.Header("x-REQUEST-id"), "a");
    EXPECT_EQ(req.Header("Missing"), "");

    struct Case {
        std::string query, key, value;
        bool present;
    } cases[] = {
        {"a=1&b=2", "b", "2", true},
        {"painted=true&w=1024", "w", "1024", true},
        {"name=EPSON+TM%2D88", "name", "EPSON TM-88", true},
        {"flag", "flag", "", true},
        {"a=%zz%4", "a", "%zz%4", true},
        {"&&=x&", "", "x", true},
        {"a=1", "b", "", false},
    };
    for (const auto& c : cases) {
        req.query = ParseQuery(c.query);
        // Query() gives "" both for "flag" and for a key that is absent; HasQuery() is what tells
        // them apart.
        EXPECT_EQ(req.HasQuery(c.key), c.present) << c.query;
        EXPECT_EQ(req.Query(c.key), c.value) << c.query;
    }
    EXPECT_EQ(DecodePath("/printers/EPSON%20TM+88/test"), "/printers/EPSON TM+88/test");
    EXPECT_EQ(DecodePath("/bad%2"), "/bad%2");
    EXPECT_EQ(DecodePath("/%41%62"), "/Ab");
    EXPECT_EQ(DecodePath("/a%00b"), std::string("/a\0b", 4));
    // Both sides carry an explicit length because of the embedded NUL. The "%42" after it checks
    // that decoding goes on past a raw NUL.
    EXPECT_EQ(DecodePath(std::string("/%41\0%42", 8)), std::string("/A\0B", 4));
}

TEST(ListenAddress, HostAndPortOrNone) {
    struct Case {
        std::string addr;
        std::optional<std::pair<std::string, int>> want;
    } cases[] = {
        {":8080", {{"", 8080}}},
        {":+80", {{"", 80}}},
        {":0080", {{"", 80}}},
        {":0", {{"", 0}}},
        {":65535", {{"", 65535}}},
        {"127.0.0.1:0", {{"127.0.0.1", 0}}},
        {"[::1]:443", {{"::1", 443}}},
        {"8080", std::nullopt},
        {":", std::nullopt},
        {":65536", std::nullopt},
        {":99999999999999999999", std::nullopt},
        {":-1", std::nullopt},
        {":-0", std::nullopt},
        {":+", std::nullopt},
        {": 80", std::nullopt},
        {":80 ", std::nullopt},
        {":http", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = ParseListenAddress(c.addr);
        // An assertion, not an expectation: when exactly one side has a value, the lines below
        // would read an empty optional.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.addr;
        if (!got) continue;
        EXPECT_EQ(got->host, c.want->first) << c.addr;
        EXPECT_EQ(got->port, c.want->second) << c.addr;
    }
}

TEST(ListenAddress, ListensOnTheParsedPortOrSaysWhy) {
    // Port 0 lets the kernel pick a free port, so the test cannot collide with a running service;
    // BoundPort then reports the choice.
    auto fd = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd) << fd.error().Text();
    EXPECT_GT(BoundPort(*fd), 0);
    ::close(*fd);
    for (auto [addr, why] : {std::pair{"8080", "missing port"}, {":65536", "invalid port"}}) {
        auto refused = ListenTCP(addr);
        // The streamed message is evaluated only if the assertion fails, that is, when refused
        // does hold a descriptor to ask for its port.
        ASSERT_FALSE(refused) << addr << " listens on port " << BoundPort(*refused);
        EXPECT_EQ(refused.error().Text(), std::string("listen tcp ") + addr + ": " + why);
    }
}

}  // namespace
}  // namespace HTTPServer
