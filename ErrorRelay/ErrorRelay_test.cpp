#include "ErrorRelay/ErrorRelay.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/Log.h"

TEST(ErrorRelay, CaptureLogsTheConsoleLineAndReachesTheObserver) {
    std::vector<std::string> lines;
    Log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    Error seen;
    ErrorRelay::SetObserver([&](const Context&, const Error& e) { seen = e; });
    Error boom = Error::New("disk on fire");
    ErrorRelay::CaptureExceptionWithCtx(Context::Background(), Errorf("save: {}", boom));
    ErrorRelay::CaptureExceptionWithCtx(Context::Background(), Error{});  // nothing to report
    Log::SetSink(nullptr);
    ErrorRelay::SetObserver(nullptr);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR \[SENTRY CONSOLE\] )"
                                         R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: save: disk on fire\n)"))
        << lines[0];
    EXPECT_TRUE(Is(seen, boom));
}
