/*
 * Runs real uploads against local fake servers and checks both ends: the Error the caller gets and
 * the request the server recorded. An Error is true when something went wrong, so ASSERT_FALSE
 * around an upload means it succeeded. The tests go from plain successes over refusals and bad
 * addresses to time limits, slow replies and replies that come too early. Each test starts its own
 * server, which keeps the recorded requests apart.
 */
#include "agent/pkg/Upload/Upload.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "agent/pkg/enums/error.h"
#include "base/Fsync.h"
#include "tests/support/EarlyReplySink.h"
#include "tests/support/FakeHTTPServer.h"
#include "tests/support/Testing.h"

namespace {

using ::testing::HasSubstr;
using TestSupport::FakeHTTPServer;
using TestSupport::HTTPReply;

const Upload::Item kCapture{.what = "the screen capture", .contentType = "image/png"};

TEST(Upload, PutBytesSendsBodyTypeAndLength) {
    FakeHTTPServer http;
    // The explicit length keeps the zero byte in the middle, where a plain C string would end
    // after 8 bytes. The 16 are those 8 bytes, the zero, the 6 of "binary" and the literal's own
    // closing zero.
    const std::string body("\x89PNG\r\n\x1a\n\0binary", 16);
    ASSERT_FALSE(
        Upload::PutBytes(Context::Background(), http.URL("/shot?sig=abc"), body, kCapture));
    auto ups = http.Uploads();
    // Asserted rather than expected, because the lines below index ups[0].
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].body, body);
    EXPECT_EQ(ups[0].Header("Content-Type"), "image/png");
    EXPECT_EQ(ups[0].Header("Content-Length"), "16");
    EXPECT_EQ(ups[0].target, "/shot?sig=abc");
}

TEST(Upload, PutPathAndPutFileStreamTheFile) {
    TestSupport::TempDir dir;
    std::string data;
    // The letters repeat every 26 bytes, so a body cut at a wrong offset shows up as shifted text
    // and not only as a wrong length.
    for (int i = 0; i < 300000; ++i) data.push_back(char('a' + i % 26));
    ASSERT_FALSE(File::WriteAtomic(dir.Join("bundle.tar.gz"), data));
    FakeHTTPServer http;
    const Upload::Item bundle{.what = "the bundle", .contentType = "application/gzip"};
    ASSERT_FALSE(
        Upload::PutPath(Context::Background(), http.URL("/b"), dir.Join("bundle.tar.gz"), bundle));
    // From an open descriptor: from its position to the end.
    int fd = ::open(dir.Join("bundle.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // PutFile starts at the descriptor's position, so 299000 of the 300000 bytes go out, the first
    // being 'm' (1000 % 26 is 12).
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    ASSERT_FALSE(Upload::PutFile(Context::Background(), http.URL("/c"), fd, bundle));
    ::close(fd);
    auto ups = http.Uploads();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[0].body, data);
    EXPECT_EQ(ups[0].Header("Content-Type"), "application/gzip");
    EXPECT_EQ(ups[1].body, data.substr(1000));
    EXPECT_EQ(ups[1].Header("Content-Length"), std::to_string(data.size() - 1000));

    // A file that cannot be opened must stay recognisable as kNotExist through whatever text the
    // upload adds.
    Error missing =
        Upload::PutPath(Context::Background(), http.URL("/d"), dir.Join("none"), bundle);
    EXPECT_TRUE(Is(missing, kNotExist)) << missing.Text();
}

TEST(Upload, RefusalsCarryTheStatusLine) {
    struct Case {
        HTTPReply reply;
        std::string want;
    } cases[] = {
        {{.status = 403, .body = "<Error>AccessDenied</Error>"},
         "uploading the screen capture answered 403 Forbidden"},
        {{.status = 500}, "uploading the screen capture answered 500 Internal Server Error"},
        // Not followed: the redirect is the answer.
        {HTTPReply::Redirect("/elsewhere", 307),
         "uploading the screen capture answered 307 Temporary Redirect"},
        // A long error page is cut, the status still counts.
        {{.status = 403, .body = std::string(100000, 'x')},
         "uploading the screen capture answered 403 Forbidden"},
    };
    // A new server for every case, so the request count below belongs to this case alone.
    for (const auto& c : cases) {
        FakeHTTPServer http;
        http.Serve("PUT", "/shot", c.reply);
        // A followed redirect would end here with 200 and a second request, and both would fail
        // the checks below.
        http.Serve("PUT", "/elsewhere", {.status = 200});
        Error err = Upload::PutBytes(Context::Background(), http.URL("/shot"), "png", kCapture);
        EXPECT_EQ(err.Text(), c.want);
        EXPECT_TRUE(Is(err, Upload::kRejected));
        auto reqs = http.Requests();
        ASSERT_EQ(reqs.size(), 1u) << c.want;
        EXPECT_EQ(reqs[0].path, "/shot");
    }
}

TEST(Upload, OnlyHTTPAddressesAreTried) {
    TestSupport::TempDir dir;
    ASSERT_FALSE(File::WriteAtomic(dir.Join("f"), "x"));
    // In turn: foreign schemes, no text, no host, credentials in the address, and a blank in the
    // path.
    for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://h/", "", "http://",
                            "http://user:pw@127.0.0.1/x", "http://h/a b"}) {
        Error a = Upload::PutBytes(Context::Background(), url, "x", kCapture);
        EXPECT_TRUE(Is(a, error::kInvalidData)) << url << ": " << a.Text();
        // The file exists, so kInvalidData can only come from the address.
        Error b = Upload::PutPath(Context::Background(), url, dir.Join("f"), kCapture);
        EXPECT_TRUE(Is(b, error::kInvalidData)) << url << ": " << b.Text();
    }
}

TEST(Upload, TimeLimitFromOptionsAndContext) {
    FakeHTTPServer http;
    // The delay is far longer than any limit used here, so only a time limit can end these uploads
    // early.
    http.Serve("PUT", "/slow", {.status = 200, .delay = 600 * kSecond});
    const auto start = std::chrono::steady_clock::now();
    Error err = Upload::PutBytes(Context::Background(), http.URL("/slow"), "x", kCapture,
                                 {.timeout = 300 * kMillisecond});
    EXPECT_TRUE(err);
    // The port differs from run to run, so the text is matched up to the colon before it.
    EXPECT_THAT(err.Text(), HasSubstr("PUT http://127.0.0.1:"));

    // Here the options keep their 60 seconds and the context's nearer deadline of 300 milliseconds
    // has to win.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300 * kMillisecond);
    err = Upload::PutBytes(ctx, http.URL("/slow"), "x", kCapture);
    EXPECT_TRUE(err);
    cancel();
    // One bound for both uploads together, wide enough for a slow machine but well under the 600
    // seconds of the delayed reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
}

}  // namespace

namespace {

// A storage that has the whole file and then drips its reply: the status
// decides, the drip is not waited for.
TEST(Upload, ADrippingReplyBodyDoesNotHoldTheOutcome) {
    struct Case {
        int status;
        size_t replyBytes;
        bool ok;
    } cases[] = {{200, 4096, true}, {200, 0, true}, {403, 4096, false}, {403, 0, false}};
    for (const auto& c : cases) {
        FakeHTTPServer http;
        // One byte every half second makes the full reply last about 50000 seconds. Even the first
        // 4096 bytes would take some 2048 seconds, so replyLimit has to end the reading after one
        // second.
        http.Serve("PUT", "/drip",
                   {.status = c.status,
                    .body = std::string(100000, 'x'),
                    .chunkDelay = kMillisecond * 500,
                    .chunkSize = 1});
        const auto start = std::chrono::steady_clock::now();
        Error err = Upload::PutBytes(
            Context::Background(), http.URL("/drip"), std::string(100000, 'b'), kCapture,
            {.timeout = 5 * kMinute, .replyBytes = c.replyBytes, .replyLimit = kSecond});
        // The error is true on failure, hence the comparison with the negated ok.
        EXPECT_EQ(bool(err), !c.ok) << c.status << " " << c.replyBytes << ": " << err.Text();
        if (!c.ok) {
            EXPECT_EQ(err.Text(), "uploading the screen capture answered 403 Forbidden");
            EXPECT_TRUE(Is(err, Upload::kRejected));
        }
        // Stays below the 5 minutes of the transfer's timeout, so an upload that ended only
        // through that timeout fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        auto ups = http.Uploads();
        ASSERT_EQ(ups.size(), 1u);
        EXPECT_EQ(ups[0].body.size(), 100000u);
    }
}

}  // namespace

namespace {

// A storage that answers before it read the body and closes: the answer says
// nothing of the body, so the upload failed, with what was sent. A refusal
// given early stays a refusal.
TEST(Upload, AnAnswerBeforeTheWholeBodyIsNoSuccess) {
    TestSupport::TempDir dir;
    // 8 << 20 is 8388608, the total that the error text must name below.
    const std::string body(8 << 20, 'z');
    ASSERT_FALSE(File::WriteAtomic(dir.Join("backup.zip"), body));
    const Upload::Item backup{.what = "the backup", .contentType = "application/zip"};
    // Both body sources must report the early answer in the same way.
    for (bool fromFile : {false, true}) {
        TestSupport::EarlyReplySink sink;
        Error err =
            fromFile ? Upload::PutPath(Context::Background(), sink.URL("/b?sig=s"),
                                       dir.Join("backup.zip"), backup)
                     : Upload::PutBytes(Context::Background(), sink.URL("/b?sig=s"), body, backup);
        ASSERT_TRUE(err) << fromFile;
        // How much was sent before the close can vary, so only the total is checked.
        EXPECT_THAT(err.Text(), HasSubstr("of 8388608 bytes")) << err.Text();
        // The query carries the signature and must not reach an error text.
        EXPECT_EQ(err.Text().find("sig=s"), std::string::npos) << err.Text();
        // The failed upload is not tried again.
        EXPECT_EQ(sink.Requests(), 1);
    }
    TestSupport::EarlyReplySink refusing("403 Forbidden");
    Error err = Upload::PutBytes(Context::Background(), refusing.URL("/b"), body, backup);
    EXPECT_TRUE(err);
    // The client may see the refusal or the broken connection first. An error is required either
    // way, and the exact text only when the refusal was seen.
    if (Is(err, Upload::kRejected))
        EXPECT_EQ(err.Text(), "uploading the backup answered 403 Forbidden");
}

}  // namespace
