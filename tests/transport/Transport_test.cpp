// The local API's transport against slow, idle, flooding and oversized
// clients, over real sockets: from loopback, from a second loopback address
// (per-address rules) and from a peer in a network namespace behind a veth
// pair (the rules for hosts on the LAN).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "agent/DataStructures/Enrollment.h"
#include "agent/HTTP_API/LocalAPI.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"
#include "agent/web/FileServer.h"
#include "base/Exec.h"
#include "base/Format.h"
#include "tests/support/PeerNamespace.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace {

// Under AddressSanitizer freed memory sits in its quarantine: resident sizes
// say nothing about the server.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// How long a probe may wait for its answer: far beyond what a loaded machine
// holds a thread up, far short of the floods' own deadlines, so that only a
// probe refused, let go or left waiting misses.
const Duration kAnswerWithin = 10 * kSecond;

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using HTTPServer::Request;
using HTTPServer::ResponseWriter;

struct NoBackend : TestSupport::StubAreas {
    Error RecordLocalAction(const Context&, const std::string&, const std::string&,
                            const Error&) override {
        return {};
    }
    Result<std::string> Login(const Context&, const std::string&, const std::string&) override {
        return std::unexpected(Error::New("not implemented"));
    }
    Result<std::string> LoginWithTicket(const Context&, const std::string&,
                                        const std::string&) override {
        return std::unexpected(Error::New("not implemented"));
    }
    Result<DataStructures::LANPing> LANPing(const Context&) override {
        return std::unexpected(Error::New("not implemented"));
    }
    std::string PortalOrigin(const Context&) override { return ""; }
    Result<DataStructures::EnrollmentView> GetEnrollmentView(const Context&) override {
        return std::unexpected(Error::New("not implemented"));
    }
    // The view the sockets answer, when a test sets one: as large as the
    // agent's, built on a worker in buildTime (a terminal under load) unless
    // one is kept.
    std::shared_ptr<const std::string> view;
    Duration buildTime;
    std::atomic<bool> kept{false};
    Result<std::shared_ptr<const std::string>> GetEnrollmentViewJSON(const Context& ctx) override {
        if (!view) return StubAreas::GetEnrollmentViewJSON(ctx);
        std::this_thread::sleep_for(buildTime.Chrono());
        return view;
    }
    std::shared_ptr<const std::string> RecentEnrollmentViewJSON() override {
        return kept ? view : nullptr;
    }
    void NoteEnrollmentShown(bool, const std::string&, const std::string&, bool) override {}
    Error RequestReadopt(const Context&) override { return Error::New("not implemented"); }
};

long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Other hosts: kPeers addresses beyond a veth pair.
constexpr unsigned kPeers = 17;

// Serves on a port of 127.0.0.1 that the system picked; answers it, or 0.
int serveOnLoopback(HTTPServer::Server& server) {
    auto fd = HTTPServer::ListenTCP("127.0.0.1:0");
    if (!fd) return 0;
    int port = HTTPServer::BoundPort(*fd);
    server.Serve(*fd, nullptr);
    return port;
}

int connectTo(int s, const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A socket bound to source (a loopback address) and connected to host:port.
int dial(const std::string& host, int port, const std::string& source = "") {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (connectTo(s, host, port) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int dialUnix(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool sendAll(int s, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool closed = false;  // the server closed the connection after it
};

// Reads one reply (by Content-Length, chunked, or to the close) within limit.
Reply readReply(int s, Duration limit = 5 * kSecond, bool head = false) {
    Reply r;
    std::string buf;
    auto until = SteadyClock::now() + limit.Chrono();
    auto fill = [&]() -> bool {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) {
            r.closed = true;
            return false;
        }
        buf.append(chunk, size_t(n));
        return true;
    };
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return r;
    if (buf.size() < 12) return r;
    r.status = std::atoi(buf.c_str() + 9);
    for (const auto& line : Split(buf.substr(0, end), "\r\n")) {
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            r.headers[ToLower(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
    }
    buf.erase(0, end + 4);
    if (head || r.status == 204 || r.status == 304) return r;
    if (r.headers.count("content-length")) {
        size_t want = std::stoul(r.headers["content-length"]);
        while (buf.size() < want)
            if (!fill()) return Reply{.closed = r.closed};
        r.body = buf.substr(0, want);
    } else if (r.headers["transfer-encoding"] == "chunked") {
        for (;;) {
            size_t nl;
            while ((nl = buf.find("\r\n")) == std::string::npos)
                if (!fill()) return Reply{};
            size_t len = std::stoul(buf.substr(0, nl), nullptr, 16);
            while (buf.size() < nl + 2 + len + 2)
                if (!fill()) return Reply{};
            r.body += buf.substr(nl + 2, len);
            buf.erase(0, nl + 2 + len + 2);
            if (len == 0) break;
        }
    } else {
        while (fill()) {
        }
        r.body = buf;
    }
    return r;
}

// Whether the server closed s (EOF or reset) within limit.
bool closedWithin(int s, Duration limit) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, int(limit.Milliseconds())) <= 0) return false;
    char c;
    return ::recv(s, &c, 1, MSG_DONTWAIT) <= 0;
}

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: kiosk\r\n" + extra + "\r\n";
}

// The local API on every address with a small web tree and short limits.
struct API {
    TestSupport::TempDir dir;
    NoBackend backend;
    web::Tree tree = web::Tree::FromFiles(
        {
            {"index.html", "<!doctype html><script src=\"/assets/index-1a2b.js\"></script>"},
            {"assets/index-1a2b.js", "console.log(1)"},
            {"empty.txt", ""},
            {"big.bin", std::string(64 << 10, 'b')},
        },
        {{"assets/index-1a2b.js", {{"gzip", "GZ-BYTES"}}}});
    std::unique_ptr<HTTP_API::LocalAPI> api;
    int port = 0;

    explicit API(HTTPServer::Options opts = {}) {
        api = HTTP_API::New(TestSupport::WithSecret(backend, std::string(32, 's')), ":0",
                            dir.Join("e.sock"), dir.Join("p.sock"));
        api->tcpOptions = opts;
        api->webTree = &tree;
        api->extraRoutes = [](HTTPServer::Router& r) {
            r.Get("/poll", [](Request&, ResponseWriter& w) {
                PrintHTTP::WriteJSON(w, 0, PrintHTTP::RawMap{{"ok", true}});
            });
            r.Get("/from", [](Request& req, ResponseWriter& w) {
                w.Write(200, "text/plain", req.RemoteAddr());
            });
            r.Post("/echo", [](Request& req, ResponseWriter& w) {
                PrintHTTP::WriteJSON(w, 0, PrintHTTP::RawMap{{"size", req.Body().size()}});
            });
        };
        api->onServeFailure = [](const Error& e) { ADD_FAILURE() << e.Text(); };
        EXPECT_FALSE(api->Start());
        port = api->Port();
    }
    ~API() {
        api->Stop();
        api.reset();
    }

    // One poll of the kiosk from 127.0.0.1 on a fresh connection: whether
    // it was answered.
    bool Poll(bool quiet = false) const {
        int s = dial("127.0.0.1", port);
        if (s < 0) {
            if (!quiet) ADD_FAILURE() << "poll: connect: " << std::strerror(errno);
            return false;
        }
        sendAll(s, get("/api/kestova-pos-agent/v1/poll"));
        Reply r = readReply(s, kAnswerWithin);
        ::close(s);
        if (r.status != 200) {
            if (!quiet)
                ADD_FAILURE() << "poll: status " << r.status << (r.closed ? ", closed" : "");
            return false;
        }
        return true;
    }

    // One request on the public socket: whether it was answered.
    bool ProbePublicSocket() const {
        int s = dialUnix(dir.Join("p.sock"));
        if (s < 0) return false;
        sendAll(s, get("/enrollment"));
        Reply r = readReply(s, kAnswerWithin);
        ::close(s);
        return r.status != 0 && r.status != 503;
    }

    // Twenty probes in a row (the kiosk's poll unless given), each answered.
    void ExpectPollsAnswered(std::function<bool()> probe = {}) const {
        for (int i = 0; i < 20; i++) EXPECT_TRUE(probe ? probe() : Poll()) << "probe " << i;
    }
};

void raiseFileLimit() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

void closeAll(std::vector<int>& fds) {
    for (int s : fds)
        if (s >= 0) ::close(s);
    fds.clear();
}

}  // namespace

TEST(Transport, EmptyAndStaticRepliesFinishAtOnce) {
    API a;
    int s = dial("127.0.0.1", a.port);
    ASSERT_GE(s, 0);
    struct Case {
        std::string request;
        int status;
        std::string location, body;
        bool head = false;
    } cases[] = {
        {get("/index.html"), 301, "/", ""},
        {get("/assets"), 301, "/assets/", ""},
        {get("/empty.txt"), 200, "", ""},
        {get("/assets/index-1a2b.js"), 200, "", "console.log(1)"},
        {"HEAD /assets/index-1a2b.js HTTP/1.1\r\nHost: k\r\n\r\n", 200, "", "", true},
        {get("/assets/missing.js"), 404, "", "404 page not found"},
    };
    for (const auto& c : cases) {
        auto t0 = SteadyClock::now();
        ASSERT_TRUE(sendAll(s, c.request));
        // A reply that did not end by its own length would hold the reader
        // until its limit.
        Reply r = readReply(s, 30 * kSecond, c.head);
        EXPECT_LT(SteadyClock::now() - t0, 10s) << c.request;
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
        if (!c.location.empty()) {
            EXPECT_EQ(r.headers["location"], c.location) << c.request;
        }
        if (c.head) {
            EXPECT_EQ(r.headers["content-length"], "14");
        }
    }
    // The compressed form, then a revalidation without a body, and the
    // connection goes on.
    ASSERT_TRUE(sendAll(s, get("/assets/index-1a2b.js", "Accept-Encoding: gzip, br\r\n")));
    Reply gz = readReply(s, kSecond);
    EXPECT_EQ(gz.body, "GZ-BYTES");
    EXPECT_EQ(gz.headers["content-encoding"], "gzip");
    EXPECT_EQ(gz.headers["vary"], "Accept-Encoding");
    ASSERT_FALSE(gz.headers["etag"].empty());
    ASSERT_TRUE(sendAll(s, get("/assets/index-1a2b.js", "Accept-Encoding: gzip\r\nIf-None-Match: " +
                                                            gz.headers["etag"] + "\r\n")));
    Reply same = readReply(s, kSecond);
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.headers.count("content-length"), 0u);

    // A hundred redirects in a row on the same connection, then the page.
    // Replies held back for the peer's delayed ack (40 ms each) would take
    // 4 s; a busy machine's round trips take a fraction of that.
    auto t0 = SteadyClock::now();
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(sendAll(s, get("/index.html")));
        ASSERT_EQ(readReply(s, 30 * kSecond).status, 301) << i;
    }
    EXPECT_LT(SteadyClock::now() - t0, 3s);
    ASSERT_TRUE(sendAll(s, get("/")));
    Reply page = readReply(s, kSecond);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("index-1a2b.js"), std::string::npos);
    ::close(s);
    EXPECT_TRUE(a.Poll());
}

TEST(Transport, HeadsAndBodiesOutOfBounds) {
    HTTPServer::Options opts;
    opts.headTimeout = 500 * kMillisecond;
    opts.readTimeout = 500 * kMillisecond;
    API a(opts);
    // Eight clients at once, each with 2 MB of header lines of 8 KB.
    const std::string head = [] {
        std::string line = "X-Filler: " + std::string(8 << 10, 'f') + "\r\n";
        std::string h = "GET /api/kestova-pos-agent/v1/poll HTTP/1.1\r\nHost: k\r\n";
        for (size_t n = 0; n < (2u << 20); n += line.size()) h += line;
        return h + "\r\n";
    }();
    long before = rssKiB();
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int i = 0; i < 8; i++) {
        senders.emplace_back([&] {
            int s = dial("127.0.0.1", a.port);
            sendAll(s, head);  // may fail once the server has answered and closed
            if (readReply(s, 30 * kSecond).status == 431) refused++;
            ::close(s);
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(refused, 8);
    EXPECT_LT(rssKiB() - before, 8 * 1024) << "KiB kept after the refused heads";

    struct Case {
        std::string name, request;
        int status;
    } cases[] = {
        {"101 headers",
         [] {
             std::string h = "GET / HTTP/1.1\r\nHost: k\r\n";
             for (int i = 0; i < 100; i++) h += "X-" + std::to_string(i) + ": v\r\n";
             return h + "\r\n";
         }(),
         431},
        {"100 MB declared",
         "POST /api/kestova-pos-agent/v1/echo HTTP/1.1\r\nHost: k\r\n"
         "Content-Length: 104857600\r\n\r\n",
         413},
        {"chunks past the cap",
         "POST /api/kestova-pos-agent/v1/echo HTTP/1.1\r\nHost: k\r\n"
         "Transfer-Encoding: chunked\r\n\r\n100001\r\n" +
             std::string(0x100001, 'b') + "\r\n0\r\n\r\n",
         413},
        {"half a head", "GET /api/kestova-pos-agent/v1/poll HTTP/1.1\r\nHost: k\r\n", 408},
        {"half a body",
         "POST /api/kestova-pos-agent/v1/echo HTTP/1.1\r\nHost: k\r\n"
         "Content-Length: 10\r\n\r\nabc",
         408},
        {"garbage", "\x16\x03\x01 not http\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        int s = dial("127.0.0.1", a.port);
        ASSERT_GE(s, 0);
        auto t0 = SteadyClock::now();
        sendAll(s, c.request);
        // The server's 500 ms limits answer well before the reader's own.
        Reply r = readReply(s, 30 * kSecond);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_LT(SteadyClock::now() - t0, 20s) << c.name;
        EXPECT_TRUE(closedWithin(s, 30 * kSecond)) << c.name;
        ::close(s);
    }
    // Within the limits a body still arrives whole, also with Expect: on a
    // server with the usual limits, which a busy machine's send never hits.
    API usual;
    int s = dial("127.0.0.1", usual.port);
    std::string body(1 << 20, 'x');
    sendAll(s,
            "POST /api/kestova-pos-agent/v1/echo HTTP/1.1\r\nHost: k\r\nExpect: 100-continue\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
    Reply cont = readReply(s, 30 * kSecond, true);
    EXPECT_EQ(cont.status, 100);
    sendAll(s, body);
    Reply r = readReply(s, 30 * kSecond);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"size\":1048576}\n");
    ::close(s);
}

// Per-address limits: a flood from 127.0.0.2 leaves 127.0.0.1 its service.
TEST(Transport, FloodFromAnotherLoopbackAddress) {
    raiseFileLimit();
    HTTPServer::Options opts;
    opts.headTimeout = 30 * kSecond;
    API a(opts);
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) {
        int s = dial("127.0.0.1", a.port, "127.0.0.2");
        ASSERT_GE(s, 0);
        sendAll(s, "GET /api/kestova-pos-agent/v1/poll HTTP/1.1\r\nHost:");
        fds.push_back(s);
    }
    a.ExpectPollsAnswered();
    // Past the per-address cap the connections were let go at once.
    size_t dropped = 0;
    for (int s : fds) dropped += closedWithin(s, 10 * kMillisecond);
    EXPECT_GE(dropped, 100 - opts.maxLoopbackPerPeer);
    EXPECT_LT(dropped, 100u);
    closeAll(fds);
}

TEST(Transport, FloodFromTheLAN) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    TestSupport::PeerNamespace ns(kPeers);
    if (!ns.Ok()) GTEST_SKIP() << "no network namespace with a veth pair here";
    raiseFileLimit();
    HTTPServer::Options opts;
    opts.headTimeout = 30 * kSecond;
    opts.idleTimeout = 60 * kSecond;
    API a(opts);

    // 100 half-sent heads: the kiosk's polls on loopback go on answering.
    std::vector<int> heads = ns.Sockets(100);
    ASSERT_EQ(heads.size(), 100u);
    for (int s : heads) {
        ASSERT_EQ(connectTo(s, ns.HostAddr(), a.port), 0);
        sendAll(s, "GET /api/kestova-pos-agent/v1/poll HTTP/1.1\r\nHo");
    }
    a.ExpectPollsAnswered();
    size_t dropped = 0;
    for (int s : heads) dropped += closedWithin(s, 10 * kMillisecond);
    // At most the per-peer cap stays open; on a loaded machine a kept one can
    // also be gone by the time it is looked at.
    EXPECT_GE(dropped, 100 - opts.maxConnectionsPerPeer);
    EXPECT_LT(dropped, 100u);
    closeAll(heads);

    // 5,000 idle connections: a loopback probe is answered during and after.
    std::vector<int> idle = ns.Sockets(5000);
    ASSERT_EQ(idle.size(), 5000u);
    std::thread flood([&] {
        for (int s : idle) connectTo(s, ns.HostAddr(), a.port);
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(a.Poll()) << "during";
    flood.join();
    EXPECT_TRUE(a.Poll()) << "after";
    closeAll(idle);

    // 16 addresses with 16 slow bodies each fill the connections of other
    // hosts; a probe from another LAN peer makes way and is answered.
    std::vector<int> bodies;
    for (size_t p = 0; p < 16; p++) {
        auto socks = ns.Sockets(16, ns.PeerAddr(p));
        ASSERT_EQ(socks.size(), 16u);
        for (int s : socks) {
            ASSERT_EQ(connectTo(s, ns.HostAddr(), a.port), 0);
            sendAll(s,
                    "POST /api/kestova-pos-agent/v1/echo HTTP/1.1\r\nHost: k\r\n"
                    "Content-Length: 1000\r\n\r\nx");
            bodies.push_back(s);
        }
    }
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 10; i++) {
        auto socks = ns.Sockets(1, ns.PeerAddr(16));
        ASSERT_EQ(socks.size(), 1u);
        ASSERT_EQ(connectTo(socks[0], ns.HostAddr(), a.port), 0);
        sendAll(socks[0], get("/api/kestova-pos-agent/v1/poll"));
        EXPECT_EQ(readReply(socks[0], kAnswerWithin).status, 200) << i;
        ::close(socks[0]);
    }
    a.ExpectPollsAnswered();
    closeAll(bodies);

    // The peer's address is what the handlers see, in plain dotted form (once
    // the server has let the flood's connections go).
    Reply r;
    for (int i = 0; i < 100 && r.status != 200; i++) {
        auto socks = ns.Sockets(1);
        ASSERT_EQ(connectTo(socks[0], ns.HostAddr(), a.port), 0);
        sendAll(socks[0], get("/api/kestova-pos-agent/v1/from"));
        r = readReply(socks[0]);
        ::close(socks[0]);
        if (r.status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with(ns.PeerAddr() + ":")) << r.body;
}

TEST(Transport, IdleKeepAliveIsLetGo) {
    HTTPServer::Options opts;
    // Long enough that a busy machine's next request comes within it.
    opts.idleTimeout = 2 * kSecond;
    API a(opts);
    int s = dial("127.0.0.1", a.port);
    sendAll(s, get("/api/kestova-pos-agent/v1/poll"));
    EXPECT_EQ(readReply(s).status, 200);
    // Kept alive for the next request, then let go once idle.
    sendAll(s, get("/api/kestova-pos-agent/v1/poll"));
    EXPECT_EQ(readReply(s).status, 200);
    EXPECT_TRUE(closedWithin(s, 30 * kSecond));
    ::close(s);
}

// Replies streamed from a source: they leave piece by piece while the source
// is still producing, chunked when the length is unknown.
TEST(Transport, StreamedReplies) {
    std::mutex mu;
    std::condition_variable cv;
    bool firstSeen = false;
    const size_t total = 8 << 20;
    auto source = [&](bool known) {
        return [&, known, sent = std::make_shared<size_t>(0)](Request&, ResponseWriter& w) {
            w.Stream(200, "application/octet-stream",
                     known ? std::optional<uint64_t>(total) : std::nullopt,
                     [&, sent](std::span<char> buf) -> Result<size_t> {
                         if (*sent == total) return 0;
                         if (*sent > 0) {
                             // The rest waits until the client holds the first piece.
                             std::unique_lock l(mu);
                             if (!cv.wait_for(l, 5s, [&] { return firstSeen; }))
                                 return std::unexpected(Error::New("client saw nothing"));
                         }
                         size_t n = std::min(buf.size(), total - *sent);
                         std::memset(buf.data(), 'd', n);
                         *sent += n;
                         return n;
                     });
        };
    };
    for (bool known : {true, false}) {
        firstSeen = false;
        HTTPServer::Router r;
        r.Get("/download", source(known));
        HTTPServer::Server server(r.Build(), HTTPServer::Options{});
        int port = serveOnLoopback(server);
        ASSERT_GT(port, 0);
        int s = dial("127.0.0.1", port);
        sendAll(s, get("/download"));
        char first[1];
        pollfd p{s, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "nothing before the source finished";
        ASSERT_EQ(::recv(s, first, 1, MSG_PEEK), 1);
        {
            std::lock_guard l(mu);
            firstSeen = true;
        }
        cv.notify_all();
        Reply reply = readReply(s, 10 * kSecond);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), total) << known;
        EXPECT_EQ(reply.headers.count("transfer-encoding"), known ? 0u : 1u);
        // The connection stays usable after a whole stream.
        sendAll(s, "HEAD /download HTTP/1.1\r\nHost: k\r\n\r\n");
        EXPECT_EQ(readReply(s, 5 * kSecond, true).status, 200);
        ::close(s);
        EXPECT_FALSE(server.Shutdown(3 * kSecond));
    }
}

// Shutdown lets a request in flight finish within the grace and cuts off
// one that outlives it, without waiting longer.
TEST(Transport, ShutdownWithRequestsInFlight) {
    struct Case {
        Duration work;
        bool finishes;
        Duration grace;
    } cases[] = {{500 * kMillisecond, true, 30 * kSecond}, {10 * kMinute, false, 3 * kSecond}};
    std::atomic<bool> release{false};
    std::atomic<int> running{0}, started{0};
    for (const auto& c : cases) {
        release = false;
        started = 0;
        HTTPServer::Router r;
        r.Get("/work", [&](Request&, ResponseWriter& w) {
            running++;
            started++;
            auto until = SteadyClock::now() + c.work.Chrono();
            while (!release && SteadyClock::now() < until) std::this_thread::sleep_for(10ms);
            w.Write(200, "text/plain", "done");
            running--;
        });
        HTTPServer::Server server(r.Build(), HTTPServer::Options{});
        int port = serveOnLoopback(server);
        ASSERT_GT(port, 0);
        int busy = dial("127.0.0.1", port);
        int idle = dial("127.0.0.1", port);
        sendAll(busy, get("/work"));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return started > 0; }));
        auto t0 = SteadyClock::now();
        Error e = server.Shutdown(c.grace);
        auto took = SteadyClock::now() - t0;
        EXPECT_EQ(bool(e), !c.finishes);
        // Neither the grace waited out for a request that ends, nor the
        // ten minutes of one that does not.
        EXPECT_LT(took, c.finishes ? 20s : 60s);
        EXPECT_TRUE(closedWithin(idle, 30 * kSecond));
        Reply reply = readReply(busy, 30 * kSecond);
        if (c.finishes) {
            EXPECT_EQ(reply.body, "done");
            EXPECT_EQ(reply.headers["connection"], "close");
        } else {
            EXPECT_EQ(reply.status, 0);
        }
        EXPECT_LT(dial("127.0.0.1", port), 0) << "still accepting";
        release = true;
        while (running > 0) std::this_thread::sleep_for(10ms);
        ::close(busy);
        ::close(idle);
    }
}

namespace {

// Threads of this process by name.
std::map<std::string, int> threadNames() {
    std::map<std::string, int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        std::getline(f, name);
        out[name]++;
    }
    return out;
}

std::string threadName() {
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    return buf;
}

}  // namespace

// Routes that answer at once run on the loop, the others on a worker; a
// handler still at work after the grace sees its context cancelled, and
// the loop's and the workers' threads end with the last server.
TEST(Transport, RoutesRunWhereTheySayAndThreadsEndWithTheServer) {
    auto before = threadNames();
    std::atomic<bool> cancelled{false}, waiting{false};
    {
        HTTPServer::Router r;
        r.Get(
            "/where", [](Request&, ResponseWriter& w) { w.Write(200, "", threadName()); },
            HTTPServer::Runs::OnLoop);
        r.Get("/pool", [](Request&, ResponseWriter& w) { w.Write(200, "", threadName()); });
        // On the loop only while its test holds something, which the
        // handler is given.
        std::atomic<bool> ready{false};
        r.Handle(
            "GET", "/when",
            [](Request& req, ResponseWriter& w) {
                auto held = std::static_pointer_cast<const std::string>(req.loopHeld);
                w.Write(200, "", threadName() + (held ? " " + *held : ""));
            },
            HTTPServer::Runs::OnPool, [&]() -> std::shared_ptr<const void> {
                if (!ready) return nullptr;
                return std::make_shared<const std::string>("held");
            });
        r.Get("/wait", [&](Request& req, ResponseWriter& w) {
            waiting = true;
            cancelled = req.ctx.WaitUntil(SteadyClock::now() + 300s);
            w.Write(200, "", "");
        });
        HTTPServer::Options opts;
        opts.runOnLoop = r.OnLoop();
        HTTPServer::Server server(r.Build(), opts);
        int port = serveOnLoopback(server);
        ASSERT_GT(port, 0);
        int s = dial("127.0.0.1", port);
        for (auto [path, isReady, want] :
             {std::tuple{"/where", false, "http-loop"}, {"/pool", true, "http-worker"},
              {"/when", false, "http-worker"}, {"/when", true, "http-loop held"}}) {
            ready = isReady;
            sendAll(s, get(path));
            EXPECT_EQ(readReply(s).body, want) << path << " ready " << isReady;
        }
        sendAll(s, get("/wait"));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return bool(waiting); }));
        auto t0 = SteadyClock::now();
        EXPECT_TRUE(server.Shutdown(200 * kMillisecond));
        while (!cancelled && SteadyClock::now() - t0 < 60s) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(cancelled);
        ::close(s);
    }
    auto after = threadNames();
    EXPECT_LE(after["http-loop"], before["http-loop"]);
    EXPECT_LE(after["http-worker"], before["http-worker"]);
}

// A handler may end its own server: its worker cannot join itself, so it is
// left to end by itself with the pool kept for it, and the next server runs.
TEST(Transport, AHandlerThatEndsItsOwnServer) {
    auto before = threadNames();
    std::atomic<bool> ended{false};
    HTTPServer::Router r;
    std::unique_ptr<HTTPServer::Server> server;
    r.Get("/end", [&](Request&, ResponseWriter& w) {
        server.reset();
        w.Write(200, "", "");
        ended = true;
    });
    server = std::make_unique<HTTPServer::Server>(r.Build(), HTTPServer::Options{});
    int port = serveOnLoopback(*server);
    ASSERT_GT(port, 0);
    int s = dial("127.0.0.1", port);
    // The reply goes with the server; only the end counts here.
    sendAll(s, get("/end"));
    auto t0 = SteadyClock::now();
    while (!ended && SteadyClock::now() - t0 < 60s) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended);
    ::close(s);

    HTTPServer::Router r2;
    r2.Get("/ping", [](Request&, ResponseWriter& w) { w.Write(200, "", "pong"); });
    {
        HTTPServer::Server next(r2.Build(), HTTPServer::Options{});
        auto fd2 = HTTPServer::ListenTCP("127.0.0.1:0");
        ASSERT_TRUE(fd2);
        int port2 = HTTPServer::BoundPort(*fd2);
        next.Serve(*fd2, nullptr);
        int s2 = dial("127.0.0.1", port2);
        sendAll(s2, get("/ping"));
        EXPECT_EQ(readReply(s2).body, "pong");
        ::close(s2);
        EXPECT_FALSE(next.Shutdown(2 * kSecond));
    }
    t0 = SteadyClock::now();
    while (threadNames()["http-worker"] > before["http-worker"] && SteadyClock::now() - t0 < 60s)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(threadNames()["http-worker"], before["http-worker"]);
    EXPECT_LE(threadNames()["http-loop"], before["http-loop"]);
}

namespace {

std::string slowBody(size_t declared = 1000) {
    return "POST /api/kestova-pos-agent/v1/echo HTTP/1.1\r\nHost: k\r\nContent-Length: " +
           std::to_string(declared) + "\r\n\r\nx";
}
const std::string kHalfHead = "GET /api/kestova-pos-agent/v1/poll HTTP/1.1\r\nHost:";

// n connections from source to port, each sent what.
std::vector<int> hold(int port, size_t n, const std::string& what,
                      const std::string& source = "127.0.0.1") {
    std::vector<int> fds;
    for (size_t i = 0; i < n; i++) {
        int s = dial("127.0.0.1", port, source);
        if (s < 0) continue;
        sendAll(s, what);
        fds.push_back(s);
    }
    return fds;
}

}  // namespace

// A body trickling in a byte at a time still ends at its deadline: the
// deadline is for the whole body, not for each read.
TEST(Transport, SlowBodyMeetsItsDeadline) {
    HTTPServer::Options opts;
    opts.bodyTimeout = 1 * kSecond;
    API a(opts);
    int s = dial("127.0.0.1", a.port);
    ASSERT_TRUE(sendAll(s, slowBody(1000)));
    auto t0 = SteadyClock::now();
    Reply r;
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            ::send(s, "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
    });
    r = readReply(s, 60 * kSecond);
    stop = true;
    trickle.join();
    EXPECT_EQ(r.status, 408);
    // The trickle would last 200 s.
    EXPECT_LT(SteadyClock::now() - t0, 30s);
    ::close(s);
}

// Whatever fills a budget of connections (per address, the loopback
// reserve, the public socket) makes way for a newcomer, so the kiosk's poll
// and a probe on the socket are answered during each flood.
TEST(Transport, FloodsOnThisHostMakeWay) {
    raiseFileLimit();
    HTTPServer::Options opts;
    opts.headTimeout = 60 * kSecond;
    opts.bodyTimeout = 60 * kSecond;
    opts.idleTimeout = 60 * kSecond;
    API a(opts);
    struct Case {
        std::string name;
        std::vector<std::string> sources;
        size_t perSource;
        std::string what;
    } cases[] = {
        {"slow bodies from 127.0.0.1", {"127.0.0.1"}, 64, slowBody()},
        {"half heads from 127.0.0.1", {"127.0.0.1"}, 64, kHalfHead},
        {"the reserve from 127.0.0.2-5",
         {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
         64,
         kHalfHead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> fds;
        for (const auto& src : c.sources) {
            auto more = hold(a.port, c.perSource, c.what, src);
            fds.insert(fds.end(), more.begin(), more.end());
        }
        EXPECT_EQ(fds.size(), c.sources.size() * c.perSource);
        std::this_thread::sleep_for(100ms);
        a.ExpectPollsAnswered();
        // Room was made from the flood itself.
        size_t dropped = 0;
        for (int s : fds) dropped += closedWithin(s, 10 * kMillisecond);
        EXPECT_GE(dropped, 1u);
        closeAll(fds);
    }

    // 5,000 idle connections from 127.0.0.1, polled beside.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        std::vector<int> idle;
        for (int i = 0; i < 5000; i++) {
            int s = dial("127.0.0.1", a.port);
            if (s >= 0) idle.push_back(s);
        }
        flooding = false;
        std::this_thread::sleep_for(200ms);
        closeAll(idle);
    });
    // A connection that makes way before its request even arrived (the
    // client held up between connect and send) is tried again, as a browser
    // does; each poll is answered within three tries.
    int polls = 0, missed = 0;
    while (flooding) {
        bool answered = false;
        for (int i = 0; i < 3 && !answered; i++) answered = a.Poll(true);
        polls++;
        missed += !answered;
    }
    flood.join();
    ASSERT_GT(polls, 0);
    EXPECT_EQ(missed, 0) << "of " << polls << " polls";

    // The public socket: its 256 connections held with half heads.
    std::vector<int> held;
    for (int i = 0; i < 300; i++) {
        int s = dialUnix(a.dir.Join("p.sock"));
        if (s < 0) continue;
        sendAll(s, kHalfHead);
        held.push_back(s);
    }
    EXPECT_EQ(held.size(), 300u);
    a.ExpectPollsAnswered([&] { return a.ProbePublicSocket(); });
    closeAll(held);
}

// Bodies held at once stay within the server's budget, counted as they
// arrive (503 beyond it, or a newcomer's body takes the room of the peer that
// holds most), and what they held is given back. Judged by what the server
// itself counts and by the allocator's bytes in use, which other threads and
// the allocator's caches do not move as they move the resident size.
TEST(Transport, BufferedBodiesWithinABudget) {
    raiseFileLimit();
    HTTPServer::Options opts;
    opts.maxBufferedBytes = 8 << 20;
    // The keepers and the unfinished bodies stay until the test lets them go,
    // however slowly a loaded machine gets through the rounds.
    opts.headTimeout = 900 * kSecond;
    opts.bodyTimeout = 900 * kSecond;
    opts.readTimeout = 900 * kSecond;  // the body has the shorter of the two
    API a(opts);
    auto inUse = [] {
        struct mallinfo2 m = ::mallinfo2();
        return int64_t(m.uordblks + m.hblkhd);
    };
    // Connections that stay between the rounds.
    std::vector<int> keepers;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        auto keeper = hold(a.port, 12, kHalfHead, "127.0.0.5");
        keepers.insert(keepers.end(), keeper.begin(), keeper.end());
        size_t keeping = keepers.size();
        auto settled = [&](size_t conns) {
            for (int i = 0; i < 1200; i++) {
                auto st = a.api->TCPStats();
                if (st.bufferedBytes == 0 && st.connections == conns) return true;
                std::this_thread::sleep_for(50ms);
            }
            return false;
        };
        ASSERT_TRUE(settled(keeping));
        int64_t before = inUse();
        std::vector<int> fds;
        for (const char* src : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            for (int i = 0; i < 16; i++) {
                auto more = hold(a.port, 1, slowBody(1 << 20) + std::string(512 << 10, 'b'), src);
                fds.insert(fds.end(), more.begin(), more.end());
            }
        }
        ASSERT_EQ(fds.size(), 64u);
        // Once the server has taken what was sent: its counts stop moving,
        // with the budget filled and some bodies given up for others. A busy
        // machine may hold the server up for a while; a minute is a hang.
        auto counts = [&] {
            auto st = a.api->TCPStats();
            return std::pair{st.bufferedBytes, st.evicted};
        };
        auto last = counts();
        for (int still = 0, i = 0; i < 1200; i++) {
            std::this_thread::sleep_for(50ms);
            auto now = counts();
            still = now == last ? still + 1 : 0;
            last = now;
            if (still >= 6 && now.first >= opts.maxBufferedBytes / 2 && now.second > 0) break;
        }
        int busy = 0, open = 0;
        for (int s : fds) {
            Reply r = readReply(s, 200 * kMillisecond);
            if (r.status == 503) busy++;
            if (r.status == 0) open++;
        }
        EXPECT_EQ(busy + open, 64);
        EXPECT_GT(busy, 0);
        auto held = a.api->TCPStats();
        EXPECT_LE(held.peakBufferedBytes, opts.maxBufferedBytes);
        EXPECT_LE(held.bufferedBytes, opts.maxBufferedBytes);
        EXPECT_GE(held.bufferedBytes, opts.maxBufferedBytes / 2) << "bodies are held up to it";
        EXPECT_GT(held.evicted, 0u) << "bodies from other peers took the room of 127.0.0.1's";
        closeAll(fds);
        // Given back once the server has seen the closes, however long that
        // takes on a loaded machine.
        ASSERT_TRUE(settled(keeping)) << a.api->TCPStats().bufferedBytes << " bytes still held";
        if (!kSanitized) {
            EXPECT_LT(inUse() - before, 1 << 20) << "bytes in use after the bodies went";
        }
    }
    closeAll(keepers);
    // Within the budget a whole body is still taken.
    int s = dial("127.0.0.1", a.port);
    std::string body(1 << 20, 'x');
    sendAll(s, "POST /api/kestova-pos-agent/v1/echo HTTP/1.1\r\nHost: k\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(readReply(s, 3 * kSecond).body, "{\"size\":1048576}\n");
    ::close(s);
}

// The head limit is exact: 64 KiB up to and with the blank line.
TEST(Transport, HeadLimitIsExact) {
    API a;
    auto headOf = [](size_t total) {
        std::string start = "GET /api/kestova-pos-agent/v1/poll HTTP/1.1\r\nHost: k\r\nX-Fill: ";
        return start + std::string(total - start.size() - 4, 'f') + "\r\n\r\n";
    };
    for (auto [size, status] : {std::pair<size_t, int>{65536, 200}, {65537, 431}, {81591, 431}}) {
        int s = dial("127.0.0.1", a.port);
        std::string head = headOf(size);
        ASSERT_EQ(head.size(), size);
        sendAll(s, head);
        EXPECT_EQ(readReply(s, 3 * kSecond).status, status) << size;
        ::close(s);
    }
}

// The transport's own refusals are logged, escaped, once per peer and
// interval with the count since the last line.
TEST(Transport, RefusalsAreLogged) {
    HTTPServer::Options opts;
    opts.refusalLogInterval = 500 * kMillisecond;
    std::optional<API> a;
    std::optional<TestSupport::LogCapture> logs;
    auto refuse = [&](const std::string& source) {
        int s = dial("127.0.0.1", a->port, source);
        sendAll(s, "GET /\x01\"quoted HTTP/1.1\r\nHost: k\r\nBad Header\r\n\r\n");
        EXPECT_EQ(readReply(s).status, 400);
        ::close(s);
    };
    // The first five within one interval; a machine too busy for that gets
    // a new server and tries again.
    for (int attempt = 0;; attempt++) {
        a.emplace(opts);
        logs.emplace();
        auto t0 = SteadyClock::now();
        for (int i = 0; i < 5; i++) refuse("127.0.0.1");
        if (SteadyClock::now() - t0 < 500ms || attempt == 20) break;
    }
    refuse("127.0.0.2");
    std::this_thread::sleep_for(600ms);
    refuse("127.0.0.1");
    auto lines = logs->Lines();
    std::vector<std::string> refusals;
    for (const auto& l : lines)
        if (l.find("http: request refused before any route") != std::string::npos)
            refusals.push_back(l);
    ASSERT_EQ(refusals.size(), 3u) << logs->Text();
    EXPECT_NE(refusals[0].find("WARN"), std::string::npos);
    EXPECT_NE(refusals[0].find("peer=127.0.0.1"), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[0].find("reason=\"400 bad request\""), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[0].find("request=\"GET /\\x01\\\"quoted HTTP/1.1\""), std::string::npos)
        << refusals[0];
    EXPECT_NE(refusals[0].find("refused=1"), std::string::npos) << refusals[0];
    EXPECT_EQ(refusals[0].find('\x01'), std::string::npos);
    EXPECT_NE(refusals[1].find("peer=127.0.0.2"), std::string::npos) << refusals[1];
    EXPECT_NE(refusals[2].find("peer=127.0.0.1"), std::string::npos) << refusals[2];
    EXPECT_NE(refusals[2].find("refused=5"), std::string::npos) << refusals[2];
}

// The router gets the path as sent: an escaped "/" is no separator, "//" no
// "/".
TEST(Transport, PathsAreSplitBeforeDecoding) {
    API a;
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {"/api/kestova-pos-agent/v1/poll", 200},
        {"/api/kestova-pos-agent/v1%2Fpoll", 404},
        {"/api/kestova-pos-agent%2Fv1/poll", 404},
        {"/api/kestova-pos-agent/v1//poll", 404},
        {"/api/kestova-pos-agent/v1/%2e%2e/v1/poll", 404},
        {"/api/kestova-pos-agent/v1/poll%00", 400},
    };
    for (const auto& c : cases) {
        int s = dial("127.0.0.1", a.port);
        sendAll(s, get(c.path));
        EXPECT_EQ(readReply(s).status, c.status) << c.path;
        ::close(s);
    }
}

namespace {

// Connections that a flood keeps open from one source: each sent its
// opening, then a byte every trickle (when set); with reconnect, a connection
// the server closes is opened again at once. A slow reader never reads.
class Flood {
  public:
    struct Shape {
        size_t count;
        std::string opening;
        Duration trickle{};
        bool reconnect = false;
        std::string source = "127.0.0.1";  // or the path of a Unix socket
        bool unixSocket = false;
        // Never takes a byte of a reply, not even to see the connection cut.
        bool readsNothing = false;
    };
    Flood(int port, Shape shape) : port_(port), shape_(std::move(shape)) {
        for (size_t i = 0; i < shape_.count; i++) fds_.push_back(open());
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() { Stop(); }
    // Ends the flood: every connection closed.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        closeAll(fds_);
    }
    size_t Reconnects() const { return reconnects_; }

  private:
    int open() {
        int s = -1;
        if (shape_.unixSocket) {
            s = dialUnix(shape_.source);
        } else {
            s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A small window, so that replies a reader leaves stay on our side.
            int small = 4096;
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, shape_.source.c_str(), &a.sin_addr);
            ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            if (connectTo(s, "127.0.0.1", port_) != 0) {
                ::close(s);
                s = -1;
            }
        }
        if (s >= 0) sendAll(s, shape_.opening);
        return s;
    }
    // Whether the server closed s; what it sent is read only by those that
    // read at all.
    bool cut(int s) const {
        if (shape_.readsNothing) {
            pollfd p{s, POLLRDHUP, 0};
            return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP));
        }
        pollfd p{s, short(shape_.trickle.Nanoseconds() || shape_.reconnect ? POLLIN : 0), 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLHUP | POLLERR)) return true;
        char buf[4096];
        return ::recv(s, buf, sizeof buf, MSG_DONTWAIT) == 0;
    }
    void run() {
        auto nextTrickle = SteadyClock::now() + shape_.trickle.Chrono();
        while (!stop_) {
            // Woken at once by a connection the server cuts.
            std::vector<pollfd> watch;
            for (int s : fds_)
                if (s >= 0)
                    watch.push_back({s,
                                     short(!shape_.reconnect     ? 0
                                           : shape_.readsNothing ? POLLRDHUP
                                                                 : POLLIN),
                                     0});
            ::poll(watch.data(), watch.size(), 5);
            bool trickle = shape_.trickle.Nanoseconds() > 0 && SteadyClock::now() >= nextTrickle;
            if (trickle) nextTrickle = SteadyClock::now() + shape_.trickle.Chrono();
            for (int& s : fds_) {
                if (s >= 0 && cut(s)) {
                    ::close(s);
                    s = -1;
                }
                if (s < 0 && shape_.reconnect) {
                    s = open();
                    reconnects_++;
                }
                if (s >= 0 && trickle) ::send(s, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }

    const int port_;
    const Shape shape_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> reconnects_{0};
    std::thread thread_;
};

// The kiosk's poll and the technician's sign-in from 127.0.0.1, and a probe
// on each socket, each on a fresh connection: what did not get an answer of
// its own (no answer, or the server too busy).
std::vector<std::string> unanswered(const API& a) {
    struct Probe {
        std::string name, request;
        std::string unixPath;
    };
    const std::string login = "{\"code\":\"000000\"}";
    const Probe probes[] = {
        {"kiosk poll", get("/api/kestova-pos-agent/v1/poll"), ""},
        {"sign-in",
         "POST /api/kestova-pos-agent/v1/login HTTP/1.1\r\nHost: k\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
             std::to_string(login.size()) + "\r\n\r\n" + login,
         ""},
        {"public socket", get("/enrollment"), a.dir.Join("p.sock")},
        {"privileged socket", get("/enrollment"), a.dir.Join("e.sock")},
    };
    std::vector<std::string> out;
    for (const auto& p : probes) {
        auto t0 = SteadyClock::now();
        int s = p.unixPath.empty() ? dial("127.0.0.1", a.port) : dialUnix(p.unixPath);
        Reply r;
        if (s >= 0) {
            // A client held up between its connect and its request, as on a
            // loaded machine.
            std::this_thread::sleep_for(20ms);
            sendAll(s, p.request);
            // Generous: what counts is that the probe is served at all.
            r = readReply(s, 10 * kSecond);
            ::close(s);
        }
        Duration took(SteadyClock::now() - t0);
        if (r.status == 0 || r.status == 503)
            out.push_back(p.name + " (" + std::to_string(r.status) + " after " + took.String() +
                          ")");
    }
    return out;
}

}  // namespace

// Floods from this host that reconnect as they are cut, that declare bodies
// they never send, or that never read their replies: the kiosk's poll, the
// technician's sign-in and a request on each socket are answered during each
// flood and after it.
TEST(Transport, FloodsLeaveTheKioskTheTechnicianAndTheSocketsTheirTurn) {
    raiseFileLimit();
    API a;  // the agent's own limits
    const std::string bigPipeline = [] {
        std::string out;
        for (int i = 0; i < 64; i++) out += get("/big.bin");
        return out;
    }();
    const std::string bodyHead =
        "POST /api/kestova-pos-agent/v1/echo HTTP/1.1\r\nHost: k\r\nContent-Length: ";
    struct Case {
        std::string name;
        std::vector<Flood::Shape> floods;
    } cases[] = {
        {"slow bodies, reconnecting",
         {{.count = 64,
           .opening = bodyHead + "100000\r\n\r\nx",
           .trickle = 2 * kSecond,
           .reconnect = true}}},
        {"half heads, reconnecting", {{.count = 64, .opening = kHalfHead, .reconnect = true}}},
        {"declared bodies never sent, from another address",
         {{.count = 8, .opening = bodyHead + "1048576\r\n\r\n", .source = "127.0.0.2"}}},
        {"bodies holding the budget, from another address",
         {{.count = 8,
           .opening = bodyHead + "1048576\r\n\r\n" + std::string((1 << 20) - 1, 'b'),
           .source = "127.0.0.2"}}},
        {"slow readers", {{.count = 64, .opening = bigPipeline}}},
        {"slow readers on the public socket",
         {{.count = 256,
           .opening =
               [] {
                   std::string out;
                   for (int i = 0; i < 300; i++) out += get("/enrollment");
                   return out;
               }(),
           .source = "",
           .unixSocket = true}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Flood>> floods;
        for (auto shape : c.floods) {
            if (shape.unixSocket) shape.source = a.dir.Join("p.sock");
            floods.push_back(std::make_unique<Flood>(a.port, shape));
        }
        std::this_thread::sleep_for(300ms);
        std::vector<std::string> missed;
        auto until = SteadyClock::now() + 3s;
        int rounds = 0;
        while (SteadyClock::now() < until || rounds < 3) {
            for (auto& m : unanswered(a)) missed.push_back("during: " + m);
            rounds++;
            std::this_thread::sleep_for(200ms);
        }
        for (auto& f : floods) f->Stop();
        for (int i = 0; i < 3; i++) {
            for (auto& m : unanswered(a)) missed.push_back("after: " + m);
            std::this_thread::sleep_for(2500ms);
        }
        EXPECT_TRUE(missed.empty()) << rounds << " rounds; unanswered: " << [&] {
            std::string out;
            for (auto& m : missed) out += "\n  " + m;
            return out;
        }();
        // What the flood held is given back.
        auto t0 = SteadyClock::now();
        while ((a.api->TCPStats().connections > 0 || a.api->SocketStats(false).connections > 0) &&
               SteadyClock::now() - t0 < 20s)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(a.api->TCPStats().connections, 0u);
        EXPECT_EQ(a.api->SocketStats(false).connections, 0u);
        EXPECT_EQ(a.api->TCPStats().bufferedBytes, 0u);
    }
}

namespace {

// A handler that keeps its worker until release (at most 300 s), counting
// its runs in ran.
HTTPServer::Handler holding(std::atomic<bool>& release, std::atomic<int>& ran) {
    return [&release, &ran](Request&, ResponseWriter& w) {
        ran++;
        auto t0 = SteadyClock::now();
        while (!release && SteadyClock::now() - t0 < 300s) std::this_thread::sleep_for(5ms);
        w.Write(200, "", "");
    };
}

}  // namespace

// A request's work stops when its peer goes: a handler at work sees its
// context end, and a request whose peer went while it waited for a worker
// is not run at all.
TEST(Transport, WorkStopsWhenThePeerGoes) {
    std::atomic<int> ran{0};
    std::atomic<bool> cancelled{false}, release{false};
    HTTPServer::Router r;
    r.Get("/wait", [&](Request& req, ResponseWriter& w) {
        ran++;
        cancelled = req.ctx.WaitUntil(SteadyClock::now() + 300s);
        w.Write(200, "", "");
    });
    r.Get("/hold", holding(release, ran));
    HTTPServer::Options opts;
    opts.threads = 1;
    HTTPServer::Server server(r.Build(), opts);
    int port = serveOnLoopback(server);
    ASSERT_GT(port, 0);

    int s = dial("127.0.0.1", port);
    sendAll(s, get("/wait"));
    TestSupport::WaitFor([&] { return ran > 0; });
    ASSERT_EQ(ran, 1);
    auto t0 = SteadyClock::now();
    ::close(s);
    TestSupport::WaitFor([&] { return bool(cancelled); });
    EXPECT_TRUE(cancelled);
    EXPECT_LT(SteadyClock::now() - t0, 60s);

    // The one worker is held; a request queued behind it loses its peer.
    ran = 0;
    int busy = dial("127.0.0.1", port);
    sendAll(busy, get("/hold"));
    TestSupport::WaitFor([&] { return ran > 0; });
    int queued = dial("127.0.0.1", port);
    sendAll(queued, get("/wait"));
    std::this_thread::sleep_for(200ms);
    ::close(queued);
    TestSupport::WaitFor([&] { return server.GetStats().connections <= 1; });
    release = true;
    EXPECT_EQ(readReply(busy).status, 200);
    ::close(busy);
    TestSupport::WaitFor([&] { return server.GetStats().connections == 0; });
    EXPECT_EQ(ran, 1) << "the request whose peer went was run";
    EXPECT_FALSE(server.Shutdown(3 * kSecond));
}

// Pipelines let go for newcomers while the one worker is held leave the
// worker's queue with their connections: a peer that keeps connecting
// cannot grow it past the connections that are left.
TEST(Transport, RequestsLetGoForNewcomersLeaveTheWorkersQueue) {
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    HTTPServer::Router r;
    r.Get("/hold", holding(release, ran));
    r.Get("/ping", [&](Request&, ResponseWriter& w) { w.Write(200, "", "pong"); });
    HTTPServer::Options opts;
    opts.threads = 1;
    opts.reservedConnections = 4;
    opts.maxLoopbackPerPeer = 4;
    HTTPServer::Server server(r.Build(), opts);
    int port = serveOnLoopback(server);
    ASSERT_GT(port, 0);

    int busy = dial("127.0.0.1", port);
    sendAll(busy, get("/hold"));
    TestSupport::WaitFor([&] { return ran > 0; });
    ASSERT_EQ(ran, 1);
    constexpr int kPipelines = 60;
    std::vector<int> peers;
    for (int n = 0; n < kPipelines; n++) {
        auto before = server.GetStats();
        int s = dial("127.0.0.1", port);
        sendAll(s, get("/ping") + get("/ping"));
        peers.push_back(s);
        // Queued, or let go for room: the next one comes after either.
        TestSupport::WaitFor([&] {
            auto now = server.GetStats();
            return now.queued > before.queued || now.evicted > before.evicted ||
                   now.refused > before.refused;
        });
    }
    auto st = server.GetStats();
    EXPECT_GT(st.evicted, uint64_t(kPipelines / 2));
    EXPECT_LE(st.queued, opts.reservedConnections) << "evicted " << st.evicted;
    release = true;
    EXPECT_EQ(readReply(busy).status, 200);
    ::close(busy);
    for (int s : peers) ::close(s);
    EXPECT_FALSE(server.Shutdown(3 * kSecond));
}

// A reply its peer stops taking is cut off after the stall time-out, long
// before the write time-out.
TEST(Transport, AReplyItsPeerStopsTakingIsCutOff) {
    HTTPServer::Options opts;
    opts.writeStallTimeout = 500 * kMillisecond;
    API a(opts);
    Flood reader(a.port, {.count = 1, .opening = [] {
                              std::string out;
                              for (int i = 0; i < 64; i++) out += get("/big.bin");
                              return out;
                          }()});
    auto t0 = SteadyClock::now();
    while (a.api->TCPStats().connections == 0 && SteadyClock::now() - t0 < 20s)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(a.api->TCPStats().connections, 1u);
    t0 = SteadyClock::now();
    while (a.api->TCPStats().connections > 0 && SteadyClock::now() - t0 < 20s)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.api->TCPStats().connections, 0u) << "still held after 20 s";
}

// Connections on a socket that pipeline requests and never read a reply, and
// heads that never end, each 256 of them (the socket's whole budget) and
// reconnecting as they are cut: each holds its place only until a newcomer
// needs it, so a probe on the flooded socket and the kiosk's poll on TCP are
// answered during the flood and after it. Judged by the generous bound (a
// loaded machine may hold a probe up); the slowest answers are printed
// beside the aims of 1 s during a flood and 5 s after.
TEST(Transport, SlowReadersAndHalfHeadsOnASocketLeaveItsProbesTheirTurn) {
    raiseFileLimit();
    API a;
    a.backend.view = std::make_shared<const std::string>(
        "{\"code\":\"K7Q2-9XMF\",\"state\":\"pending\",\"steps\":[" + std::string(1500, ' ') +
        "]}");
    const std::string pipeline = [] {
        std::string out;
        for (int i = 0; i < 2000; i++) out += get("/enrollment");
        return out;
    }();
    // A build on a loaded terminal: the pool holds a place for each a second.
    a.backend.buildTime = 1 * kSecond;
    struct Case {
        std::string name, socket, opening;
        bool kept;
    } cases[] = {
        {"slow readers on the public socket, a view kept", "p.sock", pipeline, true},
        {"slow readers on the privileged socket, a view kept", "e.sock", pipeline, true},
        {"slow readers on the public socket, each request a build", "p.sock", pipeline, false},
        {"half heads on the privileged socket", "e.sock",
         "GET /enrollment HTTP/1.1\r\nHost:", false},
    };
    // One probe on the socket and one poll on TCP, each on a fresh
    // connection: what went unanswered, and the slowest answer.
    auto probe = [&](const std::string& socket, std::vector<std::string>& missed,
                     Duration& slowest) {
        for (bool onSocket : {true, false}) {
            auto t0 = SteadyClock::now();
            int s = onSocket ? dialUnix(a.dir.Join(socket)) : dial("127.0.0.1", a.port);
            Reply r;
            if (s >= 0) {
                sendAll(s, get(onSocket ? "/enrollment" : "/api/kestova-pos-agent/v1/poll"));
                r = readReply(s, kAnswerWithin);
                ::close(s);
            }
            Duration took(SteadyClock::now() - t0);
            slowest = std::max(slowest, took);
            if (r.status != 200)
                missed.push_back(std::string(onSocket ? socket : "tcp") + " (" +
                                 std::to_string(r.status) + " after " + took.String() + ")");
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.backend.kept = c.kept;
        Flood flood(a.port, {.count = 256,
                             .opening = c.opening,
                             .reconnect = true,
                             .source = a.dir.Join(c.socket),
                             .unixSocket = true,
                             .readsNothing = true});
        std::vector<std::string> during, after;
        Duration slowestDuring, slowestAfter;
        auto until = SteadyClock::now() + 3s;
        int rounds = 0;
        while (SteadyClock::now() < until || rounds < 5) {
            probe(c.socket, during, slowestDuring);
            rounds++;
        }
        flood.Stop();
        for (int i = 0; i < 3; i++) probe(c.socket, after, slowestAfter);
        std::printf("%s: slowest probe %s during the flood (%d rounds, %zu reconnects), %s after\n",
                    c.name.c_str(), slowestDuring.String().c_str(), rounds, flood.Reconnects(),
                    slowestAfter.String().c_str());
        auto list = [](const std::vector<std::string>& v) {
            std::string out;
            for (const auto& m : v) out += "\n  " + m;
            return out;
        };
        EXPECT_TRUE(during.empty()) << "unanswered during the flood:" << list(during);
        EXPECT_TRUE(after.empty()) << "unanswered after it:" << list(after);
    }
}
