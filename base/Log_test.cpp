/*
 * Checks the logger at three depths: whole lines from FormatLine at a fixed instant, single values
 * from ValueText, and records sent through Debug, Info and Error to a sink that stores them. The
 * first two need no sink, only a fixed time zone wherever local time is compared. The fixture owns
 * the sink and the minimum level, which belong to the process, and puts both back after each of
 * its tests.
 */
#include "base/Log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tests/support/Testing.h"

namespace {

using TestSupport::TestZone;

// 2026-03-04 05:06:07.250 in the zone UTC+1 below.
const Time kWhen = Time::FromCivilUTC(2026, 3, 4, 4, 6, 7, 250000000);

// Formats at the fixed instant, so that only level, message and attributes vary between cases.
std::string line(Log::Level level, std::string_view msg, std::vector<Log::Attr> attrs = {}) {
    return Log::FormatLine(kWhen, level, msg, attrs);
}

TEST(Log, GoldenLines) {
    // Must come before the table, because the lines are formatted while it is being filled. POSIX
    // zone texts count west as positive, so XST-1 is one hour ahead of UTC and 04:06:07 UTC prints
    // as 05:06:07.
    TestZone zone("XST-1");
    struct Case {
        std::string got;
        const char* want;
    };
    // The message is written as it stands, blanks and colon included. An empty one still keeps its
    // separators, hence the two blanks after ERROR.
    const Case cases[] = {
        {line(Log::Level::Info, "Starting kestova-pos-agent", {{"version", "1.4.0"}}),
         "2026/03/04 05:06:07 INFO Starting kestova-pos-agent version=1.4.0"},
        {line(Log::Level::Debug, "tick"), "2026/03/04 05:06:07 DEBUG tick"},
        {line(Log::Level::Warn, "a message: with blanks", {{"a", "1"}, {"b", "2"}}),
         "2026/03/04 05:06:07 WARN a message: with blanks a=1 b=2"},
        {line(Log::Level::Error, "", {{"k", "v"}}), "2026/03/04 05:06:07 ERROR  k=v"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Values and keys are quoted exactly where Go's slog text form quotes them.
TEST(Log, Quoting) {
    struct Case {
        std::string value;
        const char* want;
    };
    // A blank, an equals sign, a double quote, a control character, an unprintable code point or a
    // broken UTF-8 byte brings quotes, and so does an empty value; other text such as an accented
    // letter stays bare. The literal with the no-break space is split in two because the b of
    // "break" would otherwise be read as another digit of the hexadecimal escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {"a=b", R"("a=b")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"'single'", "'single'"},
        {R"(C:\dir)", R"(C:\dir)"},  // a backslash alone is not quoted
        {"tab\there", R"("tab\there")"},
        {"line\nbreak", R"("line\nbreak")"},
        {"\x1b[31m", R"("\x1b[31m")"},
        {"del\x7f", "del\x7f"},
        {"/var/lib/kestova-agent", "/var/lib/kestova-agent"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"no\xC2\xA0"
         "break",
         R"("no\u00a0break")"},
        {"\xE2\x80\x8B", R"("\u200b")"},
        {"bad\xff", R"("bad\xff")"},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        {"x,y;z:[]{}", "x,y;z:[]{}"},
    };
    for (const auto& c : cases) {
        // 25 skips the 19 characters of date and time, a blank, INFO and a blank, so the result
        // does not depend on the zone.
        EXPECT_EQ(line(Log::Level::Info, "m", {{"k", c.value}}).substr(25),
                  std::string("m k=") + c.want)
            << c.want;
    }
    // Keys follow the same quoting rule as values, the empty key included.
    EXPECT_EQ(line(Log::Level::Info, "m", {{"a key", "v"}, {"", "v"}}).substr(25),
              R"(m "a key"=v ""=v)");
}

TEST(Log, ValueForms) {
    TestZone zone("XST-1");
    struct Case {
        std::string got;
        const char* want;
    };
    // Times carry three fraction digits even when these are zero. The numbers sit on both sides of
    // the switch to exponent form: 123456 and 0.0001 stay plain, while 1e6 and 0.000015 do not.
    const Case cases[] = {
        {Log::ValueText(kSecond * 5), "5s"},
        {Log::ValueText(kSecond * 60), "1m0s"},
        {Log::ValueText(kMillisecond * 200), "200ms"},
        {Log::ValueText(kHour + kMinute * 2 + kMillisecond * 3500), "1h2m3.5s"},
        {Log::ValueText(true), "true"},
        {Log::ValueText(-42), "-42"},
        {Log::ValueText(uint64_t(18446744073709551615ULL)), "18446744073709551615"},
        {Log::ValueText(Error{}), "<nil>"},
        {Log::ValueText(Error::New("boom")), "boom"},
        {Log::ValueText(std::vector<std::string>{"a", "b"}), "[a b]"},
        {Log::ValueText(std::vector<int>{}), "[]"},
        {Log::ValueText(kWhen), "2026-03-04T05:06:07.250+01:00"},
        {Log::ValueText(Time::FromCivilUTC(2026, 3, 4, 4, 6, 7)), "2026-03-04T05:06:07.000+01:00"},
        // Go's %v of a float64 ('g', shortest).
        {Log::ValueText(0.5), "0.5"},
        {Log::ValueText(3.0), "3"},
        {Log::ValueText(-0.0), "-0"},
        {Log::ValueText(123456.0), "123456"},
        {Log::ValueText(1e6), "1e+06"},
        {Log::ValueText(1234567.0), "1.234567e+06"},
        {Log::ValueText(0.0001), "0.0001"},
        {Log::ValueText(0.000015), "1.5e-05"},
        {Log::ValueText(1e21), "1e+21"},
        {Log::ValueText(1e-100), "1e-100"},
        {Log::ValueText(0.1 + 0.2), "0.30000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    {
        // The same instant again under another zone: only its rendering changes, and a zero offset
        // is written as Z.
        TestZone utc("UTC0");
        EXPECT_EQ(Log::ValueText(kWhen), "2026-03-04T04:06:07.250Z");
    }
}

class LogSink : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink holds a pointer to this fixture, so TearDown has to remove it before the
        // fixture is destroyed.
        Log::SetSink([this](std::string_view l) {
            // Records may arrive from several threads at once, and the view is copied into a
            // string under the lock.
            std::lock_guard g(mu);
            lines.emplace_back(l);
        });
    }
    void TearDown() override {
        Log::SetSink(nullptr);
        // One test raises the minimum; left raised, it would hide the INFO records that the next
        // test counts.
        Log::SetMinLevel(Log::Level::Info);
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F(LogSink, LevelsAndAttributes) {
    Log::Debug("hidden by default");
    Log::Info("shown", "path", "/tmp/a b", "n", 3, "wait", kSecond * 5, "err",
              Error::New("open x: permission denied"));
    Log::SetMinLevel(Log::Level::Warn);
    Log::Info("below the minimum");
    Log::Error("failed", "ok", false);
    // Two of the four calls are dropped: the Debug record under the default minimum and the Info
    // record after the minimum rose to WARN.
    ASSERT_EQ(lines.size(), 2u);
    // The date and time lead; checked through their form, not the clock.
    ASSERT_GE(lines[0].size(), 20u);
    EXPECT_EQ(lines[0][4], '/');
    EXPECT_EQ(lines[0][10], ' ');
    // Position 19 is the first character after the date and time.
    EXPECT_EQ(lines[0].substr(19),
              R"( INFO shown path="/tmp/a b" n=3 wait=5s err="open x: permission denied")");
    EXPECT_EQ(lines[1].substr(19), " ERROR failed ok=false");
}

TEST_F(LogSink, ConcurrentLinesStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The thread number is captured by value, since the loop goes on changing it while the
        // threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) Log::Info("line", "t", t, "i", i);
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads times 200 records. All threads are joined by now, so the vector is read without
    // the lock.
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines) EXPECT_NE(l.find(" INFO line t="), std::string::npos) << l;
}

}  // namespace
