#include "tests/support/FakeHTTPServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using TestSupport::FakeHTTPServer;
using TestSupport::HTTPReply;

httplib::Client client(const FakeHTTPServer& s) {
    httplib::Client c("127.0.0.1", s.Port());
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c;
}

TEST(FakeHTTPServer, ServesScriptedRepliesAndRecordsRequests) {
    FakeHTTPServer http;
    http.Serve("GET", "/pos.tar.gz", {.body = std::string("\x1f\x8b\x08\0archive", 11)});
    http.ServeOnce("GET", "/flaky", {.status = 403, .body = "denied"});
    http.Serve("GET", "/flaky", {.body = "now"});
    http.Serve("GET", "/moved", HTTPReply::Redirect(http.URL("/pos.tar.gz")));
    EXPECT_EQ(http.URL("/x"), "http://127.0.0.1:" + std::to_string(http.Port()) + "/x");

    auto c = client(http);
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
        auto res = c.Get(k.path);
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.path;
        EXPECT_EQ(res->body, k.body) << k.path;
    }
    auto moved = c.Get("/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->get_header_value("Location"), http.URL("/pos.tar.gz"));

    auto reqs = http.Requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[1].path, "/missing");
    EXPECT_EQ(reqs[0].method, "GET");
}

TEST(FakeHTTPServer, RecordsUploads) {
    FakeHTTPServer http;
    http.ServeOnce("PUT", "/denied", {.status = 403});
    auto c = client(http);
    const std::string zip(100000, 'z');
    auto ok = c.Put("/upload/backup.zip?sig=abc", {{"X-Kind", "backup"}}, zip, "application/zip");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto denied = c.Put("/denied", "x", "text/plain");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 403);
    auto post = c.Post("/upload/backup.zip", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);

    auto ups = http.Uploads();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[0].path, "/upload/backup.zip");
    EXPECT_EQ(ups[0].target, "/upload/backup.zip?sig=abc");
    EXPECT_EQ(ups[0].body, zip);
    EXPECT_EQ(ups[0].Header("content-type"), "application/zip");
    EXPECT_EQ(ups[0].Header("x-kind"), "backup");
}

TEST(FakeHTTPServer, SlowRepliesAndStop) {
    auto http = std::make_unique<FakeHTTPServer>();
    http->Serve(
        "GET", "/trickle",
        {.body = std::string(3000, 'a'), .chunkDelay = kMillisecond * 10, .chunkSize = 1000});
    http->Serve("GET", "/stall", {.body = "late", .delay = kSecond * 60});

    auto c = client(*http);
    auto trickle = c.Get("/trickle");
    ASSERT_TRUE(trickle);
    EXPECT_EQ(trickle->body, std::string(3000, 'a'));

    // A client that gives up before the reply; stopping does not wait the minute out.
    httplib::Client impatient("127.0.0.1", http->Port());
    impatient.set_read_timeout(0, 100000);
    EXPECT_FALSE(impatient.Get("/stall"));
    const auto start = std::chrono::steady_clock::now();
    http.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
