/*
 * Tests the reporter from the log line to the transport, partly through captures and partly by
 * building a report from hand-made frames. The log sink, observer and transport are state of the
 * whole process, so the tests that replace them put them back before their locals go out of scope.
 * The queue test holds the sender inside its transport to make both outcomes of Flush predictable.
 */
#include "ErrorRelay/ErrorRelay.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/Log.h"

TEST(ErrorRelay, CaptureLogsTheConsoleLineAndReachesTheObserver) {
    std::vector<std::string> lines;
    Log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    Error seen;
    ErrorRelay::SetObserver([&](const Context&, const Error& e) {
        // Keeps the first error only, since the later capture of the forged text reaches the
        // observer too.
        if (!seen) seen = e;
    });
    Error boom = Error::New("disk on fire");
    ErrorRelay::CaptureExceptionWithCtx(Context::Background(), Errorf("save: {}", boom));
    ErrorRelay::CaptureExceptionWithCtx(Context::Background(), Error{});  // nothing to report
    ErrorRelay::CaptureExceptionWithCtx(
        Context::Background(), Error::New("tool said:\n2026/01/01 00:00:00 INFO forged\r"));
    Log::SetSink(nullptr);
    ErrorRelay::SetObserver(nullptr);

    // Three captures but two lines: the empty error returns before logging, so the forged text is
    // at index 1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(": tool said:\\n2026/01/01 00:00:00 INFO forged\\r"))
        << lines[1];
    EXPECT_TRUE(RE2::FullMatch(lines[0],
                               R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR \[SENTRY CONSOLE\] )"
                               R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: save: disk on fire)"))
        << lines[0];
    // Holds only if the observer gets the error with its chain, as boom is wrapped inside the one
    // captured.
    EXPECT_TRUE(Is(seen, boom));
}

// The record reaches the real standard error as exactly one line.
TEST(ErrorRelay, ConsoleLineOnStandardErrorIsOneLine) {
    // A writable array, because mkstemp replaces the X's in place.
    char path[] = "/tmp/errorrelay-stderr-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
    ErrorRelay::CaptureExceptionWithCtx(Context::Background(), Error::New("disk on fire"));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    std::string out(4096, '\0');
    // Reads from offset 0 explicitly: the duplicated descriptor shares its file offset, which the
    // log write has moved to the end.
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    out.resize(size_t(n));
    // FullMatch covers the whole output, so a second line or a missing final newline fails.
    EXPECT_TRUE(RE2::FullMatch(out, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR \[SENTRY CONSOLE\] )"
                                    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: disk on fire\n)"))
        << out;
}

TEST(ErrorRelay, ReportsCarryTheChainAndTheCallersFrames) {
    Error root = Error::New("no space left");
    Error err = Errorf("save config: {}", root);
    std::vector<ErrorRelay::Frame> frames = {
        {.function = "ErrorRelay::CaptureExceptionWithCtx(Context const&, Error const&)",
         .module = "ErrorRelay"},
        {.function = "StateStore::StateStore::SaveConfig()", .module = "StateStore::StateStore"},
        {.function = "", .module = ""},
        {.function = "Logic::Controller::run()", .module = "Logic::Controller"},
    };
    ErrorRelay::Report rep = ErrorRelay::buildReport(err, frames);
    EXPECT_EQ(rep.level, "error");
    ASSERT_EQ(rep.exceptions.size(), 2u);
    EXPECT_EQ(rep.exceptions[0].value, "save config: no space left");
    EXPECT_EQ(rep.exceptions[1].value, "no space left");
    // Four frames go in and the reporter's own is dropped. The frame without a symbol stays, which
    // puts Logic::Controller at index 2.
    ASSERT_EQ(rep.exceptions[0].frames.size(), 3u);
    EXPECT_EQ(rep.exceptions[0].frames[0].module, "StateStore::StateStore");
    EXPECT_EQ(rep.exceptions[0].frames[2].module, "Logic::Controller");
    EXPECT_TRUE(rep.exceptions[1].frames.empty());
}

TEST(ErrorRelay, QueuedReportsAreSentAndFlushWaitsForThem) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<ErrorRelay::Report> sent;
    // The transport blocks until release is set, and it refers to locals of this test, so
    // Init("dev") below must replace it before they go.
    ASSERT_FALSE(ErrorRelay::Init("stg", [&](const ErrorRelay::Report& r) {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
        sent.push_back(r);
        return Error();
    }));
    Log::SetSink([](std::string_view) {});
    std::string id = ErrorRelay::CaptureExceptionWithCtx(Context::Background(), Error::New("x"));
    EXPECT_FALSE(id.empty());
    // The sender is held: the flush gives up at its limit.
    EXPECT_FALSE(ErrorRelay::Flush(20 * kMillisecond));
    {
        std::lock_guard l(mu);
        release = true;
    }
    cv.notify_all();
    // The transport stores the report before it returns, and sending clears only after that, so a
    // true Flush means sent is filled.
    EXPECT_TRUE(ErrorRelay::Flush(5 * kSecond));
    Log::SetSink(nullptr);
    {
        std::lock_guard l(mu);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].id, id);
        EXPECT_EQ(sent[0].environment, "stg");
    }
    // Without a transport nothing is queued and the flush is immediate.
    ASSERT_FALSE(ErrorRelay::Init("dev"));
    Log::SetSink([](std::string_view) {});
    EXPECT_EQ(ErrorRelay::CaptureExceptionWithCtx(Context::Background(), Error::New("y")), "");
    Log::SetSink(nullptr);
    // A zero timeout is enough, as an idle reporter never enters the waiting loop.
    EXPECT_TRUE(ErrorRelay::Flush(Duration(0)));
    // An Error is true when set: the empty environment name is refused before any state changes.
    EXPECT_TRUE(ErrorRelay::Init(""));
}
