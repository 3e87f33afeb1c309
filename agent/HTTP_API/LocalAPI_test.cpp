#include "agent/HTTP_API/LocalAPI.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/HTTP_API/Body.h"
#include "agent/HTTP_API/Middleware.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/InternalErrors/InternalErrors.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"
#include "agent/pkg/enums/error.h"
#include "base/Exec.h"
#include "base/Format.h"
#include "base/Mutex.h"
#include "tests/support/AuditingStubAreas.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/Testing.h"

namespace fs = std::filesystem;
using HTTPServer::Request;
using HTTPServer::ResponseWriter;

namespace {

struct FakeBackend : TestSupport::AuditingStubAreas {
    std::mutex mu;
    Result<DataStructures::UpdateApplyStart> StartUpdateApply(
        const Context&, const std::string&, const std::string&, bool,
        const std::vector<std::string>&) override {
        return std::unexpected(
            InternalErrors::UpdateDeferred("an apt transaction is already running"));
    }
    // A view kept from an earlier build, and where each call ran.
    std::shared_ptr<const std::string> recentView;
    std::vector<std::string> viewCalls;
    std::shared_ptr<const std::string> RecentEnrollmentViewJSON() override {
        std::lock_guard l(mu);
        viewCalls.push_back(threadName());
        return recentView;
    }
    Result<std::shared_ptr<const std::string>> GetEnrollmentViewJSON(const Context&) override {
        std::lock_guard l(mu);
        viewCalls.push_back(threadName() + " build");
        return std::make_shared<const std::string>("{\"built\":true}");
    }
    // Every code is wrong: three refusals, then the lock-out.
    int logins = 0;
    Result<std::string> Login(const Context&, const std::string&, const std::string&) override {
        std::lock_guard l(mu);
        return std::unexpected(++logins > 3 ? error::kLockedOut : error::kUnauthorized);
    }
    static std::string threadName() {
        char buf[32] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        return buf;
    }
};

struct Body {
    int64_t n = 0;
    template <class V>
    void visit(V& v) {
        v("n", n);
    }
};

struct Reply {
    int status = 0;
    std::string body;
};

Reply curl(std::vector<std::string> args) {
    Exec::Command c;
    c.argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "10"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.timeout = 20 * kSecond;
    auto out = Exec::Run(Context::Background(), c);
    Reply r;
    auto nl = out.out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.body = out.out.substr(0, nl);
    r.status = std::atoi(out.out.c_str() + nl + 1);
    return r;
}

struct Fixture {
    TestSupport::TempDir dir;
    FakeBackend backend;
    std::unique_ptr<HTTP_API::LocalAPI> api;
    std::string base;

    Fixture() {
        api = HTTP_API::New(TestSupport::WithSecret(backend, std::string(32, 's')), "127.0.0.1:0",
                            (fs::path(dir.Path()) / "run" / "events.sock").string(),
                            (fs::path(dir.Path()) / "run" / "public.sock").string());
        api->requestTimeout = 300 * kMillisecond;
        api->extraRoutes = [this](HTTPServer::Router& r) {
            r.Get("/echo", [](Request& req, ResponseWriter& w) {
                PrintHTTP::WriteJSON(w, 0,
                                     PrintHTTP::RawMap{{"id", ContextValue::GetRequestId(req.ctx)},
                                                       {"from", req.RemoteAddr()}});
            });
            r.Get("/boom", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
            r.Get("/slow", [](Request& req, ResponseWriter&) { req.ctx.Wait(); });
            r.Get("/things/{name}", [](Request& req, ResponseWriter& w) {
                PrintHTTP::WriteJSON(w, 0, PrintHTTP::RawMap{{"name", req.Param("name")}});
            });
            r.Group("/session", [this](HTTPServer::Router& g) {
                g.Use(HTTP_API::AuditLocalAction(backend.areas.link));
                g.Get("/state", [](Request&, ResponseWriter& w) {
                    PrintHTTP::WriteJSON(w, 0, Json::Value::object());
                });
                g.Post("/updates/apply", api->RouteHandler("POST", "/updates/apply"));
                g.Post("/printers/{name}/test", [](Request&, ResponseWriter& w) {
                    PrintHTTP::WriteInternalError(w, Wrap(error::kPrinterNotFound, "x"));
                });
                g.Post("/ok", [](Request& req, ResponseWriter& w) {
                    Body b;
                    if (Error e = HTTP_API::decodeOptionalJSON(req, b)) {
                        PrintHTTP::WriteErrorMessage(w, 400, e.Text());
                        return;
                    }
                    PrintHTTP::WriteJSON(w, 0, PrintHTTP::RawMap{{"n", b.n}});
                });
            });
        };
        api->onServeFailure = [](const Error& e) { ADD_FAILURE() << e.Text(); };
        EXPECT_FALSE(api->Start());
        base = "http://127.0.0.1:" + std::to_string(api->Port()) + HTTP_API::kPrefix;
    }
    ~Fixture() { api->Stop(); }
};

}  // namespace

TEST(LocalAPI, RequestIdsAccessLogAndRouting) {
    Fixture f;
    TestSupport::StdoutCapture cap((fs::path(f.dir.Path()) / "stdout").string());
    auto given = curl({"-H", "X-Request-Id: req-42", f.base + "/echo?x=1"});
    auto generated = curl({f.base + "/echo"});
    auto unsafe = curl({"-H", "X-Request-Id: has blanks \"quoted\"", f.base + "/echo"});
    std::string log = cap.stop();

    EXPECT_EQ(given.status, 200);
    auto g = Json::Parse(given.body).value();
    EXPECT_EQ(g["id"], "req-42");
    EXPECT_TRUE(RE2::FullMatch(g["from"].get<std::string>(), R"(127\.0\.0\.1:\d+)"));
    auto gen = Json::Parse(generated.body).value()["id"].get<std::string>();
    EXPECT_TRUE(RE2::FullMatch(gen, R"([^/]+/[A-Za-z0-9]{10}-\d{6,})")) << gen;
    auto repl = Json::Parse(unsafe.body).value()["id"].get<std::string>();
    EXPECT_TRUE(RE2::FullMatch(repl, R"([^/]+/[A-Za-z0-9]{10}-\d{6,})")) << repl;

    EXPECT_TRUE(RE2::PartialMatch(
        log,
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[req-42\] "GET http://127\.0\.0\.1:\d+/api/kestova-pos-agent/v1/echo\?x=1 HTTP/1\.1" from 127\.0\.0\.1:\d+ - 200 \d+B in \S+\n)"))
        << log;
    EXPECT_EQ(log.find("quoted"), std::string::npos);

    EXPECT_EQ(curl({f.base + "/things/abc"}).body, "{\"name\":\"abc\"}\n");
    auto notFound = curl({f.base + "/nope"});
    EXPECT_EQ(notFound.status, 404);
    auto wrongMethod = curl({"-X", "DELETE", f.base + "/echo"});
    EXPECT_EQ(wrongMethod.status, 405);
    // Under the prefix an unknown path is 404 whatever the method.
    EXPECT_EQ(curl({"-X", "POST", "-d", "", f.base + "/nope"}).status, 404);
    // Outside the prefix the web interface answers, even without a bundle.
    auto page = curl({"http://127.0.0.1:" + std::to_string(f.api->Port()) + "/printers"});
    EXPECT_NE(page.status, 0);
    EXPECT_NE(page.status, 405);
}

// The kiosk's poll, and a reader of either socket, answer on the event loop
// while a recent view is kept, and go to a worker to build one otherwise.
TEST(LocalAPI, TheEnrollmentViewAnswersFromTheLoopWhileARecentOneIsKept) {
    Fixture f;
    struct Case {
        const char* what;
        std::shared_ptr<const std::string> recent;
        const char* body;
        std::vector<std::string> calls;
    } cases[] = {
        {"none kept", nullptr, "{\"built\":true}\n", {"http-loop", "http-worker build"}},
        {"one kept",
         std::make_shared<const std::string>("{\"kept\":true}"),
         "{\"kept\":true}\n",
         {"http-loop"}},
    };
    const std::vector<std::string> listeners[] = {
        {f.base + "/enrollment"},
        {"--unix-socket", (fs::path(f.dir.Path()) / "run" / "public.sock").string(),
         "http://localhost/enrollment"},
        {"--unix-socket", (fs::path(f.dir.Path()) / "run" / "events.sock").string(),
         "http://localhost/enrollment"},
    };
    for (const auto& listener : listeners) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + (" on " + listener.back()));
            {
                std::lock_guard l(f.backend.mu);
                f.backend.recentView = c.recent;
                f.backend.viewCalls.clear();
            }
            auto r = curl(listener);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, c.body);
            std::lock_guard l(f.backend.mu);
            EXPECT_EQ(f.backend.viewCalls, c.calls);
        }
    }
}

namespace {

// n requests pipelined on one connection from source, the last closing it,
// every reply read to the end and of the status given.
void pipelinedRequests(int port, const std::string& source, const std::string& head,
                       const std::string& body, int n, int status) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string out;
    for (int i = 0; i < n; i++)
        out += head + "\r\nHost: k\r\nX-Request-Id: flood\r\n" +
               (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
               (i + 1 == n ? "Connection: close\r\n" : "") + "\r\n" + body;
    // Written beside the reads, so neither side's buffers fill.
    std::thread writer([&] { (void)!::send(s, out.data(), out.size(), MSG_NOSIGNAL); });
    std::string in;
    char buf[65536];
    for (ssize_t got; (got = ::recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(got));
    writer.join();
    ::close(s);
    size_t replies = 0;
    for (size_t at = 0; (at = in.find("HTTP/1.1 ", at)) != std::string::npos; at++) replies++;
    EXPECT_EQ(replies, size_t(n));
    if (status != 0) EXPECT_EQ(in.rfind("HTTP/1.1 " + std::to_string(status), 0), 0u) << in;
}

void pipelined(int port, const std::string& source, const std::string& path, int n) {
    pipelinedRequests(port, source, "GET " + path + " HTTP/1.1", "", n, 200);
}

// Wrong-code logins, refused or locked out, at the path given.
void signIns(int port, const std::string& source, int n, const std::string& path = "/login") {
    pipelinedRequests(port, source, "POST " + std::string(HTTP_API::kPrefix) + path + " HTTP/1.1",
                      "{\"code\":\"000000\"}", n, 0);
}

// The standard output a test writes, read a part at a time; the lines of it
// that one peer's requests wrote, and the summaries that name it.
struct LogReader {
    std::string path;
    size_t from = 0;
    std::string take() {
        HTTPServer::FlushOut();
        std::string text = TestSupport::ReadFile(path).substr(from);
        from += text.size();
        return text;
    }
};
struct Written {
    size_t lines = 0, status401 = 0, status429 = 0, longest = 0;
};
Written of(const std::string& log, const std::string& host) {
    Written w;
    for (const auto& line : Split(log, "\n")) {
        if (line.find("\" from " + host + ":") == std::string::npos) continue;
        w.lines++;
        w.status401 += line.find(" - 401 ") != std::string::npos;
        w.status429 += line.find(" - 429 ") != std::string::npos;
        w.longest = std::max(w.longest, line.size() + 1);
    }
    return w;
}
// The summary lines of one kind ("requests", "refused sign-ins").
std::vector<std::string> summaries(const std::string& log, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& line : Split(log, "\n"))
        if (line.find(" access log: ") != std::string::npos &&
            line.find(" more " + kind + " not logged") != std::string::npos)
            out.push_back(line);
    return out;
}
size_t accessLines(const std::string& log) {
    size_t n = 0;
    for (const auto& line : Split(log, "\n")) n += line.find("\" from ") != std::string::npos;
    return n;
}

// A clock for the budgets, moved by hand.
struct HandClock {
    Mutex mu;
    Time now GUARDED_BY(mu) = Time::FromUnix(1765000000);
    Clock clock() {
        return [this] {
            MutexLock l(mu);
            return now;
        };
    }
    void advance(Duration d) {
        MutexLock l(mu);
        now = now.Add(d);
    }
};

}  // namespace

// A peer's burst of requests (a page load and its reads) is logged whole; a
// peer that pipelines without end writes a burst and then a line a second,
// all peers together at most a line per 200 ms, and no line is longer than
// the bound whatever the request; what is held back is one summary line per
// window that names the peers. The budgets go by the injected clock.
TEST(LocalAPI, TheAccessLogKeepsABurstPerPeerAndBoundsTheRest) {
    Fixture f;
    HandClock hand;
    f.api->now = hand.clock();
    TestSupport::StdoutCapture cap((fs::path(f.dir.Path()) / "stdout").string());
    LogReader reader{(fs::path(f.dir.Path()) / "stdout").string()};
    const std::string ping = std::string(HTTP_API::kPrefix) + "/ping";
    const std::string echo = std::string(HTTP_API::kPrefix) + "/echo";

    // In a lambda, so that a failed assertion still gives standard output back.
    [&] {
        // A page load of 40 requests, a flood of 2,000 (on the loop and on
        // the workers), a request of 1,000 bytes that escape to four each.
        pipelined(f.api->Port(), "127.0.0.2", echo, 40);
        pipelined(f.api->Port(), "127.0.0.1", ping, 1000);
        pipelined(f.api->Port(), "127.0.0.1", echo, 1000);
        pipelinedRequests(f.api->Port(), "127.0.0.3",
                          "GET " + echo + "?" + std::string(1000, '\xff') + " HTTP/1.1", "", 1, 0);
        std::string log = reader.take();
        EXPECT_EQ(of(log, "127.0.0.2").lines, 40u) << log;
        EXPECT_EQ(of(log, "127.0.0.1").lines, HTTP_API::kAccessLogPeerBurst) << log;
        Written escaped = of(log, "127.0.0.3");
        EXPECT_EQ(escaped.lines, 1u) << log;
        for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
            EXPECT_LE(of(log, host).longest, HTTP_API::kAccessLogLineMax) << log;
        EXPECT_TRUE(summaries(log, "requests").empty()) << log;

        // Ten seconds on, ten more lines of the flood, and the summary of
        // what the last window held back.
        hand.advance(HTTP_API::kAccessLogWindow);
        pipelined(f.api->Port(), "127.0.0.1", ping, 50);
        log = reader.take();
        EXPECT_EQ(of(log, "127.0.0.1").lines, 10u) << log;
        auto sum = summaries(log, "requests");
        ASSERT_EQ(sum.size(), 1u) << log;
        EXPECT_NE(sum[0].find(" 1936 more requests not logged since "), std::string::npos)
            << sum[0];
        EXPECT_NE(sum[0].find(": 1936 from 127.0.0.1"), std::string::npos) << sum[0];

        // A minute on, eight peers of 100 requests: the total burst, then
        // one line per 200 ms, whoever asks.
        hand.advance(60 * kSecond);
        for (int i = 0; i < 8; i++)
            pipelined(f.api->Port(), "127.0.0." + std::to_string(10 + i), ping, 100);
        log = reader.take();
        EXPECT_EQ(accessLines(log), HTTP_API::kAccessLogTotalBurst) << log;
        hand.advance(HTTP_API::kAccessLogWindow);
        pipelined(f.api->Port(), "127.0.0.20", ping, 100);
        log = reader.take();
        EXPECT_EQ(of(log, "127.0.0.20").lines, size_t(HTTP_API::kAccessLogWindow.Nanoseconds() /
                                                      HTTP_API::kAccessLogTotalEvery.Nanoseconds()))
            << log;
        sum = summaries(log, "requests");
        ASSERT_EQ(sum.size(), 1u) << log;
        EXPECT_NE(sum[0].find(" 544 more requests "), std::string::npos) << sum[0];
        for (int i = 0; i < 8; i++)
            EXPECT_NE(sum[0].find(" from 127.0.0." + std::to_string(10 + i)), std::string::npos)
                << sum[0];
    }();
    cap.stop();
}

// Decoys from 66 addresses flood the log; an attacker at a 67th still has
// its refused sign-ins and its lock-outs logged with its address, up to its
// own bound, and the summary names it for the rest. Sign-ins from many
// addresses are bounded in total and named too.
TEST(LocalAPI, RefusedSignInsAreLoggedWhateverFloods) {
    Fixture f;
    HandClock hand;
    f.api->now = hand.clock();
    TestSupport::StdoutCapture cap((fs::path(f.dir.Path()) / "stdout").string());
    LogReader reader{(fs::path(f.dir.Path()) / "stdout").string()};
    const std::string ping = std::string(HTTP_API::kPrefix) + "/ping";

    [&] {
        for (int i = 0; i < 66; i++)
            pipelined(f.api->Port(), "127.0.1." + std::to_string(10 + i), ping, 100);
        const std::string attacker = "127.0.2.67";
        pipelined(f.api->Port(), attacker, ping, 36);
        signIns(f.api->Port(), attacker, 30);
        signIns(f.api->Port(), attacker, 6, "/login/");
        std::string log = reader.take();
        Written a = of(log, attacker);
        EXPECT_EQ(a.status401, 3u) << log;
        EXPECT_EQ(a.status429, HTTP_API::kSignInLogPeerBurst - 3) << log;
        EXPECT_LE(a.longest, HTTP_API::kAccessLogLineMax);

        hand.advance(HTTP_API::kAccessLogWindow);
        pipelined(f.api->Port(), "127.0.1.10", ping, 1);
        log = reader.take();
        auto sum = summaries(log, "refused sign-ins");
        ASSERT_EQ(sum.size(), 1u) << log;
        EXPECT_NE(sum[0].find(" 4 more refused sign-ins not logged since "), std::string::npos)
            << sum[0];
        EXPECT_NE(sum[0].find(": 4 from " + attacker), std::string::npos) << sum[0];

        // Six addresses, each within its own bound: the total bound holds.
        hand.advance(60 * kSecond);
        for (int i = 0; i < 6; i++)
            signIns(f.api->Port(), "127.0.3." + std::to_string(1 + i),
                    int(HTTP_API::kSignInLogPeerBurst));
        log = reader.take();
        size_t logged = 0;
        for (int i = 0; i < 6; i++) {
            Written w = of(log, "127.0.3." + std::to_string(1 + i));
            logged += w.status401 + w.status429;
        }
        EXPECT_EQ(logged, HTTP_API::kSignInLogTotalBurst) << log;
        hand.advance(HTTP_API::kAccessLogWindow);
        pipelined(f.api->Port(), "127.0.1.10", ping, 1);
        log = reader.take();
        sum = summaries(log, "refused sign-ins");
        ASSERT_EQ(sum.size(), 1u) << log;
        EXPECT_NE(sum[0].find(" " +
                              std::to_string(6 * HTTP_API::kSignInLogPeerBurst -
                                             HTTP_API::kSignInLogTotalBurst) +
                              " more refused sign-ins "),
                  std::string::npos)
            << sum[0];
    }();
    cap.stop();
}

TEST(LocalAPI, RecoveryTimeoutAndBodies) {
    Fixture f;
    auto boom = curl({f.base + "/boom"});
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, "");
    EXPECT_EQ(curl({f.base + "/echo"}).status, 200);  // the server lives on

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(curl({f.base + "/slow"}).status, 504);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    struct Case {
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"", 200, "{\"n\":0}\n"},
        {"{\"n\": 7, \"unknown\": true}", 200, "{\"n\":7}\n"},
        {"{\"n\": 7} trailing", 200, "{\"n\":7}\n"},
        {"{\"n\": \"seven\"}", 400, ""},
        {"{\"n\": ", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = curl({"-X", "POST", "--data-binary", c.body, f.base + "/session/ok"});
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply) << c.body;
        }
        if (c.status == 400) {
            auto v = Json::Parse(r.body);
            ASSERT_TRUE(v.has_value()) << r.body;
            EXPECT_TRUE((*v)["error"].is_string());
        }
    }
    // Bodies beyond the limit are refused before any handler runs.
    std::string big(2 << 20, 'x');
    fs::path bigFile = fs::path(f.dir.Path()) / "big";
    std::ofstream(bigFile) << big;
    EXPECT_EQ(curl({"-X", "POST", "--data-binary", "@" + bigFile.string(), f.base + "/session/ok"})
                  .status,
              413);
    EXPECT_EQ(curl({"-X", "POST", "-H", "Transfer-Encoding: chunked", "--data-binary",
                    "@" + bigFile.string(), f.base + "/session/ok"})
                  .status,
              413);
    // No length and no chunked coding: an empty body, answered at once.
    auto t0 = std::chrono::steady_clock::now();
    auto noLength = curl({"-X", "POST", f.base + "/session/ok"});
    EXPECT_EQ(noLength.status, 200);
    EXPECT_EQ(noLength.body, "{\"n\":0}\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST(LocalAPI, AuditOfStateChangingRequests) {
    Fixture f;
    curl({"-H", "X-Request-Id: r1", f.base + "/session/state"});
    curl({"-X", "POST", "-d", "", "-H", "X-Request-Id: r2",
          f.base + "/session/printers/EPSON/test"});
    curl({"-X", "POST", "-H", "X-Request-Id: r3", "--data-binary", "{}", f.base + "/session/ok"});
    // A deferral is this terminal's own refusal, in its own words.
    EXPECT_EQ(
        curl({"-X", "POST", "-H", "X-Request-Id: r4", f.base + "/session/updates/apply"}).status,
        409);
    ASSERT_EQ(f.backend.audits.size(), 3u);
    EXPECT_EQ(f.backend.audits[0].id, "r2");
    EXPECT_EQ(f.backend.audits[0].action,
              "POST /api/kestova-pos-agent/v1/session/printers/EPSON/test");
    EXPECT_EQ(f.backend.audits[0].outcome, "internal server error: http 404");
    EXPECT_EQ(f.backend.audits[1].outcome, "");
    EXPECT_EQ(f.backend.audits[2].action, "POST /api/kestova-pos-agent/v1/session/updates/apply");
    EXPECT_EQ(f.backend.audits[2].outcome,
              "update deferred: an apt transaction is already running");
}

TEST(LocalAPI, SocketsModesStaleFilesAndStop) {
    TestSupport::TempDir dir;
    fs::path run = fs::path(dir.Path()) / "run";
    fs::create_directories(run);
    std::ofstream(run / "events.sock") << "stale";  // left by a crash
    FakeBackend backend;
    auto api = HTTP_API::New(TestSupport::WithSecret(backend, "secret"), "127.0.0.1:0",
                             (run / "events.sock").string(), (run / "public.sock").string());
    api->onServeFailure = [](const Error& e) { ADD_FAILURE() << e.Text(); };
    ASSERT_FALSE(api->Start());
    struct stat st {};
    ASSERT_EQ(::stat((run / "events.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat((run / "public.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // The sockets answer HTTP (an unknown path: 404 from the router).
    auto r = curl({"--unix-socket", (run / "public.sock").string(), "http://localhost/nothing"});
    EXPECT_EQ(r.status, 404);

    // Another user cannot reach the privileged socket; the public one it can.
    if (::geteuid() == 0) {
        ::chmod(fs::path(dir.Path()).c_str(), 0755);
        ::chmod(run.c_str(), 0755);
        Exec::Command c{.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                 "--unix-socket", (run / "events.sock").string(),
                                 "http://localhost/enrollment"}};
        auto denied = Exec::Run(Context::Background(), c);
        EXPECT_EQ(denied.out, "000");
        c.argv[11] = (run / "public.sock").string();
        auto allowed = Exec::Run(Context::Background(), c);
        // The route answers with this backend's built view.
        EXPECT_EQ(allowed.out, "200");
    }

    // A second API on the same TCP port cannot start.
    auto clash = HTTP_API::New(TestSupport::WithSecret(backend, "secret"),
                               "127.0.0.1:" + std::to_string(api->Port()),
                               (fs::path(dir.Path()) / "other" / "e.sock").string(),
                               (fs::path(dir.Path()) / "other" / "p.sock").string());
    Error bindErr = clash->Start();
    EXPECT_TRUE(bindErr);
    clash->Stop();

    auto start = std::chrono::steady_clock::now();
    api->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(fs::exists(run / "events.sock"));
    EXPECT_FALSE(fs::exists(run / "public.sock"));

    EventSocket::Listener never((fs::path(dir.Path()) / "never.sock").string(), 0660, nullptr);
    EXPECT_FALSE(never.Stop());
}
