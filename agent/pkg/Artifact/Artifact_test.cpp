/*
 * Drives the artifact downloader against servers on the loopback interface and checks its results,
 * its error texts and what it leaves on disk. The small pieces, such as checksum normalising and
 * progress pacing, are called directly with made-up input. Whole transfers share the Download
 * fixture, which builds a real archive for each test, takes its digest with the sha256sum program
 * and downloads into a directory of its own, so a leftover file shows up in the listing.
 * FakeHTTPServer gives the ordinary replies, and RawServer those whose exact bytes matter. The
 * sha256sum and tar programs must be installed for these tests to pass.
 */
#include "agent/pkg/Artifact/Artifact.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/Exec.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/FakeHTTPServer.h"
#include "tests/support/OpenSSLServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/Testing.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using TestSupport::FakeHTTPServer;
using TestSupport::HTTPReply;

// sha256sum's digest of data: an independent check of ours.
std::string sha256sum(const std::string& data) {
    auto out = Exec::Run(Context::Background(),
                         {.argv = {"sha256sum"}, .stdinData = data, .timeout = 30 * kSecond});
    EXPECT_FALSE(out.error) << out.err;
    // For standard input the program prints the digest, then a dash as the file name, so the first
    // field is the digest. If it printed nothing, at(0) throws and the test fails there.
    return Fields(out.out).at(0);
}

// A real tar.gz archive holding one file.
std::string tarGz(const TestSupport::TempDir& dir) {
    EXPECT_FALSE(File::MkdirAll(dir.Join("src"), 0755));
    EXPECT_FALSE(File::WriteAtomic(dir.Join("src/KestovaPoS"), "#!/bin/sh\necho v1.2.3\n"));
    // The -C option makes tar store the bare name KestovaPoS without the temporary directory's
    // path, which is the name the listing in GoodArchiveIsVerifiedAndKept expects.
    auto out = Exec::Run(Context::Background(), {.argv = {"tar", "-czf", dir.Join("pos.tar.gz"),
                                                          "-C", dir.Join("src"), "KestovaPoS"},
                                                 .timeout = 30 * kSecond});
    EXPECT_FALSE(out.error) << out.err;
    auto data = File::Read(dir.Join("pos.tar.gz"));
    EXPECT_TRUE(data);
    // ASSERT macros need a void function, so a failed read is recorded by the EXPECT above and the
    // caller goes on with an empty archive.
    return data ? *data : "";
}

// The names in dir; a failed download must leave none.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // The iterator leaves out "." and ".." but does return other dot files, so the downloader's
    // hidden temporary files are counted here.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    return names;
}

// Answers every connection with the same raw bytes and closes it: responses
// no well-behaved server library sends (no length, a length that lies).
class RawServer {
  public:
    explicit RawServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which has the kernel pick a free one; getsockname below then tells
        // which, so tests running side by side do not collide.
        sockaddr_in a{.sin_family = AF_INET};
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started only after listen has succeeded: a client may connect as soon as the constructor
        // returns, even if the thread has not yet reached its first poll.
        thread_ = std::thread([this] { serve(); });
    }
    // The worker sees stop_ at its next turn of the loop, within about 50 ms when idle. The
    // listening socket is closed only after the join, since the worker polls and accepts on it.
    ~RawServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string URL(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{.fd = fd_, .events = POLLIN};
            // The 50 ms timeout is what lets the loop look at stop_ again; a plain blocking accept
            // would leave the destructor waiting in join.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            // Reads up to the blank line that ends the request headers. Closing a socket with
            // unread input can reset the connection, and the client could then lose part of the
            // response.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            for (size_t off = 0; off < response_.size();) {
                // A client that refuses a body may hang up in the middle of it. MSG_NOSIGNAL turns
                // that into an error return that ends the loop, where SIGPIPE would kill the whole
                // test program.
                ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += size_t(n);
            }
            ::close(c);
        }
    }
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Surrounding blanks, letter case and one sha256: prefix are forgiven; what remains must be 64
// characters long, or the result is empty. So 63 and 65 characters both give the empty string,
// which callers take as a missing checksum.
TEST(ArtifactChecksum, Normalise) {
    const std::string hex(64, 'a');
    struct Case {
        std::string in, want;
    } cases[] = {
        {hex, hex},
        {"  SHA256:" + std::string(64, 'A') + " \n", hex},
        {"sha256:" + hex, hex},
        {"sha256:sha256:" + hex, ""},  // one prefix only
        {hex.substr(1), ""},
        {hex + "a", ""},
        {"", ""},
        {std::string(64, 'z'), std::string(64, 'z')},  // not tested here; fails as a mismatch
    };
    for (const auto& c : cases) EXPECT_EQ(Artifact::normaliseChecksum(c.in), c.want) << c.in;
}

// Both halves of the text have a fallback, one for a missing type and one for an empty body.
// Quotes, backslashes, newlines and bytes outside printable ASCII come out escaped, so a binary
// body cannot garble a log line.
TEST(ArtifactContent, Describe) {
    struct Case {
        std::string type, sample, want;
    } cases[] = {
        {"", "", "no content-type, empty body"},
        {"text/html", "", "text/html, empty body"},
        {"text/html", "<h1>\"x\"</h1>", R"(text/html, body begins "<h1>\"x\"</h1>")"},
        {"", std::string("a\\\n\x01\xff", 5), R"(no content-type, body begins "a\\\n\x01\xff")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Artifact::describeContent(c.type, c.sample), c.want) << c.sample;
}

// The clock is passed in, so no real time goes by. Counts and times run 10 at 0 ms (reported), 20
// at 100 ms (held back), 30 at 500 ms (reported), 40 at 999 ms (held back, 499 ms after the last
// report), and Finish then delivers the 40.
TEST(ArtifactProgress, AtMostTwoReportsASecondAndTheLast) {
    Time now = Time::FromUnix(1000);
    std::vector<Artifact::Progress> got;
    Artifact::ProgressWriter w(
        0, [&](Artifact::Progress p) { got.push_back(p); }, [&] { return now; });
    w.Write(10);  // the first chunk always reports
    now = now.Add(100 * kMillisecond);
    w.Write(10);
    now = now.Add(400 * kMillisecond);  // 500 ms since the last report
    w.Write(10);
    now = now.Add(499 * kMillisecond);
    w.Write(10);
    w.Finish();
    w.Finish();  // never the same count twice
    EXPECT_EQ(got, (std::vector<Artifact::Progress>{{10, 0}, {30, 0}, {40, 0}}));
}

// The second chunk straddles the limit: 40 bytes are already held, so only 24 of the next 40 fit,
// and the sample must be cut inside a chunk.
TEST(ArtifactProgress, HeadKeepsTheFirst64Bytes) {
    Artifact::HeadWriter h;
    h.Write(std::string(40, 'a'));
    h.Write(std::string(40, 'b'));
    EXPECT_EQ(h.Sample(), std::string(40, 'a') + std::string(24, 'b'));
}

// Members are initialised in the order they are declared, and that order matters: archive is built
// inside tmp, and digest is taken from archive. The download directory is separate from tmp, so
// the files made while building the archive never appear in its listing.
struct Download : ::testing::Test {
    TestSupport::TempDir tmp;
    TestSupport::TempDir dir{"kestova-artifact-dir"};
    FakeHTTPServer http;
    Artifact::Client client;
    std::string archive = tarGz(tmp);
    std::string digest = sha256sum(archive);

    // Downloads from the fake server with the options most tests share. Tests that need another
    // server, client or context call DownloadWith themselves.
    Result<std::string> get(const std::string& path, const std::string& checksum,
                            Artifact::ProgressFunc progress = nullptr) {
        return client.DownloadWith(Context::Background(), http.URL(path), dir.Path(), checksum,
                                   true, std::move(progress));
    }
};

TEST_F(Download, GoodArchiveIsVerifiedAndKept) {
    http.Serve("GET", "/pos.tar.gz", {.body = archive, .contentType = "application/gzip"});
    http.Serve("GET", "/moved", HTTPReply::Redirect("/pos.tar.gz"));
    // The second round reaches the same archive through a redirect and must end with the same
    // result.
    for (const std::string path : {"/pos.tar.gz", "/moved"}) {
        // Blanks and an upper-case prefix go in on purpose, to show that DownloadWith normalises
        // the checksum before it compares.
        auto got = get(path, "  SHA256:" + ToLower(digest) + " ");
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_THAT(*got, StartsWith(dir.Path() + "/.kestova-artifact-"));
        EXPECT_THAT(*got, ::testing::EndsWith(".tmp"));
        struct stat st {};
        ASSERT_EQ(::stat(got->c_str(), &st), 0);
        // The mask drops the file-type bits but keeps setuid, setgid and sticky, so none of those
        // may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(File::Read(*got).value_or(""), archive);
        // The unpacking side reads it as what it is.
        auto list = Exec::Run(Context::Background(),
                              {.argv = {"tar", "-tzf", *got}, .timeout = 30 * kSecond});
        EXPECT_EQ(list.out, "KestovaPoS\n") << list.err;
        std::filesystem::remove(*got);
    }
}

TEST_F(Download, FailuresGiveTheirTextsAndLeaveNoFile) {
    http.Serve("GET", "/gone", {.status = 410, .body = "gone"});
    // Longer than the 64 bytes an error text quotes: the tags up to and including the body tag
    // take 60, so the quoted part stops after "It i".
    const std::string html =
        "<!DOCTYPE html><html><head><title>Error</title></head><body>It is not here, sorry"
        "</body></html>";
    http.Serve("GET", "/page", {.body = html, .contentType = "text/html; charset=utf-8"});
    http.Serve("GET", "/empty", {.body = ""});
    http.Serve("GET", "/wrong", {.body = archive});
    http.Serve("GET", "/to-file", HTTPReply::Redirect("file:///etc/passwd"));
    // Right in length and alphabet, so it gets past the check for a usable checksum and the
    // failure comes from the comparison after the transfer.
    const std::string other(64, '0');
    struct Case {
        std::string path, checksum, want;
    } cases[] = {
        {"/missing", digest, "artifact " + http.URL("/missing") + ": HTTP 404"},
        // A signed address's query is a secret: the text names the file without it.
        {"/missing?X-Amz-Signature=s3cr3t", digest,
         "artifact " + http.URL("/missing") + "?…: HTTP 404"},
        {"/gone", digest, "artifact " + http.URL("/gone") + ": HTTP 410"},
        {"/page", digest,
         "unexpected artifact content from " + http.URL("/page") +
             ": text/html; charset=utf-8, body begins " + Quote(html.substr(0, 64)) +
             ", not a gzip archive"},
        {"/empty", digest,
         "unexpected artifact content from " + http.URL("/empty") +
             ": application/octet-stream, empty body, not a gzip archive"},
        {"/wrong", other,
         "artifact checksum mismatch: " + http.URL("/wrong") + " has " + digest +
             ", the payload says " + other},
    };
    // Each case must leave the directory empty before the next one starts, so a leftover is blamed
    // on the case that made it.
    for (const auto& c : cases) {
        auto got = get(c.path, c.checksum);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().Text(), c.want);
        EXPECT_THAT(entries(dir.Path()), ::testing::IsEmpty()) << c.path;
    }
    // The texts are for people; code that has to tell the failures apart does it with Is, so the
    // wrapped kinds are checked as well.
    EXPECT_TRUE(Is(get("/page", digest).error(), Artifact::kUnexpectedContent));
    EXPECT_TRUE(Is(get("/wrong", other).error(), Artifact::kChecksumMismatch));

    // A redirect may lead only to http or https.
    auto file = get("/to-file", digest);
    ASSERT_FALSE(file);
    // Only the start of the text is fixed here; it names the address that was asked for, not the
    // one the redirect points to.
    EXPECT_THAT(file.error().Text(), StartsWith("GET " + http.URL("/to-file") + ": "));
    EXPECT_THAT(entries(dir.Path()), ::testing::IsEmpty());
}

TEST_F(Download, UnusableChecksumFailsBeforeAnyRequest) {
    http.Serve("GET", "/pos.tar.gz", {.body = archive});
    // No checksum at all, one digit short and one digit over: 0, 63 and 65 characters.
    for (const std::string& sum : {std::string(""), digest.substr(1), digest + "0"}) {
        auto got = get("/pos.tar.gz", sum);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), "artifact checksum missing from the provisioning payload");
        EXPECT_TRUE(Is(got.error(), Artifact::kChecksumMissing));
    }
    // The path is served, so an empty request list shows that the checksum was judged before any
    // connection was used.
    EXPECT_TRUE(http.Requests().empty());
}

TEST_F(Download, ProgressWithAnnouncedLength) {
    // Zero bytes pad the archive to a round 1000 while its gzip start stays in place, so the
    // content check still passes. The archive must be no longer than 1000 bytes: the subtraction
    // is unsigned and would wrap to a huge count.
    const std::string body = archive + std::string(1000 - archive.size(), '\0');
    ASSERT_EQ(body.size(), 1000u);
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + body);
    std::vector<Artifact::Progress> got;
    auto path =
        client.DownloadWith(Context::Background(), raw.URL("/a"), dir.Path(), sha256sum(body), true,
                            [&](Artifact::Progress p) { got.push_back(p); });
    ASSERT_TRUE(path) << path.error().Text();
    // One report comes before the body, with the total already known, and one at the end.
    EXPECT_EQ(got, (std::vector<Artifact::Progress>{{0, 1000}, {1000, 1000}}));
}

TEST_F(Download, ProgressWithoutAnnouncedLengthHasZeroTotals) {
    // With no Content-Length the body ends where the connection closes, so the total is unknown
    // from start to finish and is reported as 0.
    RawServer raw("HTTP/1.0 200 OK\r\n\r\n" + archive);
    std::vector<Artifact::Progress> got;
    auto path = client.DownloadWith(Context::Background(), raw.URL("/a"), dir.Path(), digest, true,
                                    [&](Artifact::Progress p) { got.push_back(p); });
    ASSERT_TRUE(path) << path.error().Text();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), (Artifact::Progress{0, 0}));
    EXPECT_EQ(got.back(), (Artifact::Progress{int64_t(archive.size()), 0}));
}

TEST_F(Download, SlowTrickleReportsAtMostTwiceASecond) {
    // About 2 s of body in 20 pieces.
    std::string body = archive + std::string(2000, 'x');
    // Rounded up so that there are at most 20 pieces: a body of 2200 bytes gives pieces of 111, 19
    // full ones and a last one of 91.
    const size_t piece = body.size() / 20 + 1;
    http.Serve("GET", "/slow",
               {.body = body, .chunkDelay = 100 * kMillisecond, .chunkSize = piece});
    std::vector<std::pair<std::chrono::steady_clock::time_point, Artifact::Progress>> got;
    auto path = get("/slow", sha256sum(body), [&](Artifact::Progress p) {
        got.emplace_back(std::chrono::steady_clock::now(), p);
    });
    ASSERT_TRUE(path) << path.error().Text();
    // At least one report must fall between the first and the last, or the spacing loop below
    // would have nothing to look at.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front().second, (Artifact::Progress{0, int64_t(body.size())}));
    EXPECT_EQ(got.back().second, (Artifact::Progress{int64_t(body.size()), int64_t(body.size())}));
    // Between the first count and the last one, reports are 500 ms apart.
    for (size_t i = 2; i + 1 < got.size(); ++i)
        EXPECT_GE(got[i].first - got[i - 1].first, std::chrono::milliseconds(490)) << i;
    // Every report must show new bytes, which also rules out a final report that repeats the one
    // before it.
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_GT(got[i].second.DoneBytes, got[i - 1].second.DoneBytes);
    // Paced, not one report a chunk.
    const auto took = got.back().first - got.front().first;
    // The bound follows the time really taken, so a slow machine does not fail it: 2 s allows 3 +
    // 4 = 7 reports.
    EXPECT_LE(got.size(), 3u + size_t(took / std::chrono::milliseconds(500)));
    EXPECT_LT(got.size(), 20u);
}

TEST_F(Download, CancelEndsAStalledTransfer) {
    // After a first few bytes the server goes quiet for ten minutes, so within the test's time
    // only the cancel can end the transfer.
    http.Serve("GET", "/stall", {.body = archive, .chunkDelay = 600 * kSecond, .chunkSize = 16});
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread stopper([&, cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = client.DownloadWith(ctx, http.URL("/stall"), dir.Path(), digest, true);
    // Joined before the first ASSERT, which returns from the test when it fails; destroying a
    // thread that is still joinable ends the program.
    stopper.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_THAT(entries(dir.Path()), ::testing::IsEmpty());
    http.Stop();
}

TEST_F(Download, OverTheCapIsRefusedNotCut) {
    // The checksum passed below is that of the first 100 bytes. A client that cut the body at the
    // cap would find it matching and report success, so this test would catch it.
    Artifact::Client small({.maxDownloadBytes = 100});
    const std::string body = archive + std::string(200, 'x');
    http.Serve("GET", "/big", {.body = body});
    // Announced, and not announced (only counting can tell).
    RawServer raw("HTTP/1.0 200 OK\r\n\r\n" + body);
    for (const std::string& url : {http.URL("/big"), raw.URL("/big")}) {
        auto got = small.DownloadWith(Context::Background(), url, dir.Path(),
                                      sha256sum(body.substr(0, 100)), true);
        ASSERT_FALSE(got) << url;
        EXPECT_TRUE(Is(got.error(), Artifact::kTooLarge)) << got.error().Text();
        EXPECT_THAT(entries(dir.Path()), ::testing::IsEmpty());
    }
    // Exactly at the cap is fine.
    const std::string fits = body.substr(0, 100);
    http.Serve("GET", "/fits", {.body = fits});
    auto ok = small.DownloadWith(Context::Background(), http.URL("/fits"), dir.Path(),
                                 sha256sum(fits), true);
    EXPECT_TRUE(ok) << ok.error().Text();
}

TEST_F(Download, UnresolvableHostSaysNoSuchHost) {
    // The top-level domain .invalid is reserved and never resolves, so the test does not depend on
    // the network it runs in.
    auto got = client.DownloadWith(Context::Background(), "http://kestova-artifact.invalid/pos",
                                   dir.Path(), digest, true);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr("no such host"));
}

TEST(ArtifactFetch, BodyInMemoryUpToTheCap) {
    FakeHTTPServer http;
    Artifact::Client client;
    // 4 << 20 is 4194304 bytes, the most that Fetch accepts with default options: this size must
    // pass and one byte more must fail, with or without an announced length.
    const std::string cap(4 << 20, 's');
    http.Serve("GET", "/install.sh", {.body = "#!/bin/bash\necho hi\n"});
    http.Serve("GET", "/cap", {.body = cap});
    http.Serve("GET", "/over", {.body = cap + "!"});
    RawServer raw("HTTP/1.0 200 OK\r\n\r\n" + cap + "!");
    auto ctx = Context::Background();

    EXPECT_EQ(client.Fetch(ctx, http.URL("/install.sh")).value_or("?"), "#!/bin/bash\necho hi\n");
    EXPECT_EQ(client.Fetch(ctx, http.URL("/cap")).value_or("?").size(), cap.size());
    for (const std::string& url : {http.URL("/over"), raw.URL("/over")}) {
        auto over = client.Fetch(ctx, url);
        ASSERT_FALSE(over) << url;
        EXPECT_TRUE(Is(over.error(), Artifact::kTooLarge)) << over.error().Text();
    }
    auto missing = client.Fetch(ctx, http.URL("/nothing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "artifact " + http.URL("/nothing") + ": HTTP 404");
    auto scheme = client.Fetch(ctx, "file:///etc/hostname");
    EXPECT_FALSE(scheme);
}

TEST(ArtifactFetch, HTTPSOnlyRefusesPlainHTTPBeforeAnyRequest) {
    FakeHTTPServer http;
    http.Serve("GET", "/install.sh", {.body = "echo hi\n"});
    auto got =
        Artifact::Client({.httpsOnly = true}).Fetch(Context::Background(), http.URL("/install.sh"));
    EXPECT_FALSE(got);
    // The server would have answered, so the refusal must come from the scheme alone, before
    // anything is sent in the clear.
    EXPECT_TRUE(http.Requests().empty());
}

TEST(ArtifactFetch, TLSIsVerified) {
    TestSupport::TempDir dir;
    auto certs = TestSupport::MakeTestCertificates(dir.Path());
    ASSERT_TRUE(certs) << certs.error().Text();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the server starts.
    std::ofstream(dir.Join("install.sh")) << "echo tls\n";
    TestSupport::OpenSSLServer server(dir.Path(), *certs);
    const int port = server.Port();
    ASSERT_GT(port, 0);
    const std::string url = "https://localhost:" + std::to_string(port) + "/install.sh";

    // Both fetches use the same server and address and differ only in caFile. The second one's
    // success shows that the first failed for want of the test authority and not because the
    // server was down.
    auto untrusted = Artifact::Client().Fetch(Context::Background(), url);
    EXPECT_FALSE(untrusted);
    auto trusted = Artifact::Client({.caFile = certs->caFile}).Fetch(Context::Background(), url);
    EXPECT_EQ(trusted.value_or("?"), "echo tls\n");
}

}  // namespace
