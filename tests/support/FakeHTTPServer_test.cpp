/*
 * Drives the fake HTTP server with the curl program, which must be installed, so replies and
 * records are checked over a real socket. The curl() helper makes one request and splits the raw
 * output into status, headers and body. The tests script routes, fetch from them and compare the
 * results with Requests() and Uploads(); the last one destroys the server after a client has given
 * up on a held reply.
 */
#include "tests/support/FakeHTTPServer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/Exec.h"
#include "base/Format.h"
#include "tests/support/Testing.h"

namespace {

using TestSupport::FakeHTTPServer;
using TestSupport::HTTPReply;

// One reply as curl printed it. A header that occurs twice keeps its last value.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request by curl: extra arguments, then the URL; nullopt when no reply came.
std::optional<Reply> curl(const FakeHTTPServer& s, const std::string& path,
                          std::vector<std::string> args = {}, double maxTime = 5) {
    Exec::Command c;
    // -i prints the headers ahead of the body, which the parsing below needs. Without -L a
    // redirect is returned, not followed.
    c.argv = {"curl", "-s", "-i", "--max-time", fmt::format("{}", maxTime)};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.argv.push_back(s.URL(path));
    // A second limit in case curl outlasts its own --max-time.
    c.timeout = 20 * kSecond;
    auto out = Exec::Run(Context::Background(), c);
    size_t head = out.out.find("\r\n\r\n");
    // "HTTP/1.1 " is 9 characters and the status 3 more, so 12 is the shortest output that holds
    // one: "HTTP/1.1 403 Forbidden" read from offset 9 gives 403.
    if (out.out.size() < 12 || head == std::string::npos) return std::nullopt;
    Reply r;
    r.status = std::atoi(out.out.c_str() + 9);
    for (const auto& line : Split(out.out.substr(0, head), "\r\n")) {
        size_t colon = line.find(':');
        // The status line normally has no colon and is passed over. Splitting at the first colon
        // keeps those inside a value, as in a Location URL.
        if (colon != std::string::npos)
            r.headers[ToLower(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
    }
    r.body = out.out.substr(head + 4);
    return r;
}

TEST(FakeHTTPServer, ServesScriptedRepliesAndRecordsRequests) {
    FakeHTTPServer http;
    // The length is given because the data holds a zero byte, where a plain literal would end: 4
    // bytes and the 7 of "archive" make 11.
    http.Serve("GET", "/pos.tar.gz", {.body = std::string("\x1f\x8b\x08\0archive", 11)});
    // Queued ahead of the standing reply, so the two /flaky cases below must stay in this order:
    // 403 first, then 200.
    http.ServeOnce("GET", "/flaky", {.status = 403, .body = "denied"});
    http.Serve("GET", "/flaky", {.body = "now"});
    http.Serve("GET", "/moved", HTTPReply::Redirect(http.URL("/pos.tar.gz")));
    EXPECT_EQ(http.URL("/x"), "http://127.0.0.1:" + std::to_string(http.Port()) + "/x");

    struct Case {
        const char* path;
        int status;
        std::string body;
    } cases[] = {
        {"/pos.tar.gz", 200, std::string("\x1f\x8b\x08\0archive", 11)},
        {"/missing", 404, ""},
        {"/flaky", 403, "denied"},
        {"/flaky", 200, "now"},
    };
    for (const auto& k : cases) {
        auto res = curl(http, k.path);
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.path;
        EXPECT_EQ(res->body, k.body) << k.path;
    }
    auto moved = curl(http, "/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->headers["location"], http.URL("/pos.tar.gz"));

    auto reqs = http.Requests();
    // Four cases and /moved; a followed redirect would have made it six.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[1].path, "/missing");
    EXPECT_EQ(reqs[0].method, "GET");
}

TEST(FakeHTTPServer, RecordsUploads) {
    FakeHTTPServer http;
    http.ServeOnce("PUT", "/denied", {.status = 403});
    TestSupport::TempDir dir;
    const std::string zip(100000, 'z');
    // The temporary stream closes at the end of the statement, so the file is complete before curl
    // reads it.
    std::ofstream(dir.Join("backup.zip")) << zip;
    auto ok = curl(http, "/upload/backup.zip?sig=abc",
                   {"-X", "PUT", "-H", "X-Kind: backup", "-H", "Content-Type: application/zip",
                    "--data-binary", "@" + dir.Join("backup.zip")});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto denied = curl(http, "/denied", {"-X", "PUT", "-H", "Content-Type: text/plain", "-d", "x"});
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 403);
    // With -d and no -X curl sends a POST, which has no script here and gets 405.
    auto post = curl(http, "/upload/backup.zip", {"-H", "Content-Type: text/plain", "-d", "x"});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);

    auto ups = http.Uploads();
    // The refused PUT counts as an upload, the POST does not.
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[0].path, "/upload/backup.zip");
    EXPECT_EQ(ups[0].target, "/upload/backup.zip?sig=abc");
    EXPECT_EQ(ups[0].body, zip);
    // Sent as "Content-Type" and looked up in lower case, so this also checks that case is
    // ignored.
    EXPECT_EQ(ups[0].Header("content-type"), "application/zip");
    EXPECT_EQ(ups[0].Header("x-kind"), "backup");
}

TEST(FakeHTTPServer, SlowRepliesAndStop) {
    auto http = std::make_unique<FakeHTTPServer>();
    // Three chunks of 1000 bytes, each after a 10 ms pause, so the body takes at least 30 ms and
    // must still arrive whole.
    http->Serve(
        "GET", "/trickle",
        {.body = std::string(3000, 'a'), .chunkDelay = kMillisecond * 10, .chunkSize = 1000});
    http->Serve("GET", "/stall", {.body = "late", .delay = kSecond * 600});

    auto trickle = curl(*http, "/trickle");
    ASSERT_TRUE(trickle);
    EXPECT_EQ(trickle->body, std::string(3000, 'a'));

    // A client that gives up before the reply; stopping does not wait the ten minutes out.
    EXPECT_FALSE(curl(*http, "/stall", {}, 0.1));
    const auto start = std::chrono::steady_clock::now();
    // Destroying the server calls Stop(), which wakes the reply still held for /stall. The 60 s
    // bound lies well under its 600 s delay and over the 5 s given to Shutdown.
    http.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
