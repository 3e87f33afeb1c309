/*
 * Runs the panel's screen capture end to end against a fake grabber and a local HTTP server,
 * checking the returned summary, the bytes uploaded and the log lines. Each case builds its own
 * bench, so grab counts, uploads and log text start afresh. The grabber answers a frame or an
 * error set beforehand, and can block inside the grab to keep one capture running while another is
 * tried. What is checked covers scaling, refusals before and after the grab, a transfer that times
 * out, and the rule of one capture at a time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "agent/Logic/Panel/PanelTest.h"
#include "agent/pkg/enums/error.h"
#include "tests/support/FakeHTTPServer.h"

namespace Logic::PanelTest {
namespace {

using ::testing::HasSubstr;
using TestSupport::FakeHTTPServer;

// A grab that answers a fixed frame or error, and can be held until released.
class FakeScreen final : public ScreenGrabber {
  public:
    Result<ScreenGrab::Frame> answer;
    std::atomic<int> grabs{0};
    // Set before the capturing thread starts; after that it changes only under mu_, through
    // Release, so the waiting grab sees it.
    bool hold = false;

    Result<ScreenGrab::Frame> Capture() override {
        // Counted before the wait, so a held grab already shows as one.
        grabs++;
        std::unique_lock l(mu_);
        // Never reset: WaitEntered tells only that some grab has begun since the fake was made.
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [this] { return !hold; });
        return answer;
    }
    void WaitEntered() {
        std::unique_lock l(mu_);
        cv_.wait(l, [this] { return entered_; });
    }
    void Release() {
        std::lock_guard l(mu_);
        hold = false;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
};

ScreenGrab::Frame fullHD() {
    ScreenGrab::Frame f{.Card = "/dev/dri/card0", .PixelFormat = "XR24", .Modifier = 0};
    f.Image.Width = 1920;
    f.Image.Height = 1080;
    // Four bytes a pixel: 1920 x 1080 x 4 = 8,294,400 bytes, all of value 200.
    f.Image.Pix.assign(size_t(1920) * 1080 * 4, 200);
    return f;
}

struct ScreenBench {
    // Declared before b because members are initialised in this order and b's constructor takes
    // the pointer. Sharing it lets a test change the answer after the panel is built.
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    Bench b;
    FakeHTTPServer http;
    explicit ScreenBench(Upload::Options upload = {.timeout = 60 * kSecond})
        : b(Bench::shortTimings(), screen, upload) {
        screen->answer = fullHD();
    }
};

TEST(CaptureScreen, ScalesEncodesAndUploads) {
    // From a 1920x1080 source, 0 and -3 both fall back to the default width of 1280, giving a
    // height of 1080 * 1280 / 1920 = 720. A limit of 640 gives 360, and 4000 leaves the size
    // alone, as a frame is never enlarged.
    struct Case {
        int64_t maxWidth, width, height;
    } cases[] = {{0, 1280, 720}, {-3, 1280, 720}, {640, 640, 360}, {4000, 1920, 1080}};
    for (const auto& c : cases) {
        ScreenBench s;
        auto sum = s.b.panel->CaptureScreen(s.b.ctx, s.http.URL("/shot?sig=x"), c.maxWidth);
        ASSERT_TRUE(sum) << sum.error().Text();
        EXPECT_EQ(sum->Width, c.width);
        EXPECT_EQ(sum->Height, c.height);
        EXPECT_EQ(sum->ScreenWidth, 1920);
        EXPECT_EQ(sum->ScreenHeight, 1080);
        EXPECT_EQ(sum->Format, "XR24");
        EXPECT_EQ(sum->CapturedAt, s.b.now());
        auto ups = s.http.Uploads();
        ASSERT_EQ(ups.size(), 1u);
        EXPECT_EQ(ups[0].Header("Content-Type"), "image/png");
        EXPECT_EQ(int64_t(ups[0].body.size()), sum->Bytes);
        // The eight-byte PNG signature, which shows that the body is the encoded image and not raw
        // pixels.
        EXPECT_EQ(ups[0].body.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(s.b.log.Count("INFO screen captured and uploaded card=/dev/dri/card0 format=XR24 "
                                "modifier=0x0 source=1920x1080 bytes=" +
                                std::to_string(sum->Bytes)),
                  1)
            << s.b.log.Text();
    }
}

TEST(CaptureScreen, Refusals) {
    struct Case {
        std::string name;
        std::function<std::string(ScreenBench&)> setup;  // the URL
        std::string want;
        // 0 means the URL was refused before the screen was touched; 1 means the failure came from
        // the grab itself or from the upload after it.
        int grabs;
    } cases[] = {
        {"no URL", [](ScreenBench&) { return std::string(); }, "invalid data", 0},
        {"a file URL", [](ScreenBench&) { return std::string("file:///etc/shadow"); },
         "invalid data: the upload address must be an http or https URL", 0},
        {"no display",
         [](ScreenBench& s) {
             s.screen->answer = std::unexpected(ScreenGrab::kNoActiveDisplay);
             return s.http.URL("/shot");
         },
         "no active display", 1},
        {"403",
         [](ScreenBench& s) {
             s.http.Serve("PUT", "/shot", {.status = 403});
             return s.http.URL("/shot");
         },
         "uploading the screen capture answered 403 Forbidden", 1},
    };
    for (const auto& c : cases) {
        ScreenBench s;
        // Runs before the capture, since it may replace the grabber's answer or the server's reply
        // as well as give the URL.
        std::string url = c.setup(s);
        auto sum = s.b.panel->CaptureScreen(s.b.ctx, url, 0);
        ASSERT_FALSE(sum) << c.name;
        EXPECT_EQ(sum.error().Text(), c.want) << c.name;
        EXPECT_EQ(s.screen->grabs, c.grabs) << c.name;
        // The 403 is the server's own answer, so that request did reach it; in the other cases
        // nothing may be sent.
        if (c.name != "403") {
            EXPECT_TRUE(s.http.Uploads().empty()) << c.name;
        }
        if (c.name == "no display") {
            EXPECT_EQ(s.b.log.Count("WARN screen capture failed error=\"no active display\""), 1);
        }
    }
}

// A sink that never answers: the capture fails with the transfer's own
// error, not the address with its signed query; the log keeps the address
// without the query.
TEST(CaptureScreen, ATransportFailureIsAnsweredAsItCame) {
    // The server waits 10 s and the upload gives up after 300 ms, so the timeout decides the
    // outcome.
    ScreenBench s({.timeout = 300 * kMillisecond});
    s.http.Serve("PUT", "/hang.png", {.status = 200, .delay = 10 * kSecond});
    auto sum = s.b.panel->CaptureScreen(s.b.ctx, s.http.URL("/hang.png?X-Sig=secret"), 0);
    ASSERT_FALSE(sum);
    EXPECT_THAT(sum.error().Text(), ::testing::StartsWith("Operation timed out after "))
        << sum.error().Text();
    EXPECT_THAT(sum.error().Text(), ::testing::Not(HasSubstr("PUT")));
    EXPECT_THAT(sum.error().Text(), ::testing::Not(HasSubstr("hang.png")));
    // The log is matched in two pieces because the server's port, which stands between them, is
    // not fixed here.
    EXPECT_EQ(
        s.b.log.Count("WARN uploading the screen capture failed error=\"PUT http://127.0.0.1:"), 1)
        << s.b.log.Text();
    EXPECT_EQ(s.b.log.Count("/hang.png?…: Operation timed out after"), 1) << s.b.log.Text();
    EXPECT_EQ(s.b.log.Count("secret"), 0) << s.b.log.Text();
    EXPECT_EQ(s.b.log.Count("screen captured and uploaded"), 0);
}

TEST(CaptureScreen, OneAtATime) {
    ScreenBench s;
    s.screen->hold = true;
    std::thread first([&] { EXPECT_TRUE(s.b.panel->CaptureScreen(s.b.ctx, s.http.URL("/a"), 0)); });
    // The capture lock is taken before the grab, so once the grab is entered the first capture
    // surely holds it and the second must be refused.
    s.screen->WaitEntered();
    auto second = s.b.panel->CaptureScreen(s.b.ctx, s.http.URL("/b"), 0);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "incorrect status: a capture is already running");
    EXPECT_TRUE(Is(second.error(), error::kIncorrectStatus));
    s.screen->Release();
    // Joined before the third capture, which would be refused if the first still held the lock.
    first.join();
    // The lock is given back whatever the outcome.
    EXPECT_TRUE(s.b.panel->CaptureScreen(s.b.ctx, s.http.URL("/c"), 0));
    // The uploads to /a and /c; the refused capture sent nothing to /b.
    EXPECT_EQ(s.http.Uploads().size(), 2u);
}

}  // namespace
}  // namespace Logic::PanelTest
