/*
 * Checks date parsing and formatting against known instants, and the replies of ServeContent
 * against a ten-byte temporary file. The serve helper builds a request from header pairs, runs
 * ServeContent with a fixed modification time and drains the body source into a string. The cases
 * compare status, streamed bytes and "Content-Range", so they cover both the choice of reply and
 * the reading of the file.
 */
#include "agent/pkg/HTTPServer/Content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace HTTPServer {
namespace {

TEST(HTTPDate, ThreeFormsInOneOut) {
    Time t = Time::FromCivilUTC(1994, 11, 6, 8, 49, 37);
    EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHTTPDate(Time::FromUnix(1700000000)), "Tue, 14 Nov 2023 22:13:20 GMT");
    for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(ParseHTTPDate(s), t) << s;
    // Near misses: a zone missing or wrong, a one-digit day in the fixed-width form, a misspelt
    // month, an hour out of range and text left over at the end.
    for (const char* s :
         {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Now 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x"})
        EXPECT_FALSE(ParseHTTPDate(s)) << s;
}

// What ServeContent answers for a request with these headers, and the bytes
// its body source gives.
struct Served {
    int status;
    std::string body, contentRange;
};

// The modification time is fixed at Tue, 14 Nov 2023 22:13:20 GMT, which the dates in the cases
// below hit or miss by one second.
Served serve(const std::shared_ptr<File>& f, std::vector<std::pair<std::string, std::string>> h) {
    Request req;
    req.method = "GET";
    req.headers = std::move(h);
    ResponseWriter w;
    ServeContent(req, w, "application/octet-stream", Time::FromUnix(1700000000), f);
    Served s{w.Status(), "", ""};
    for (const auto& [k, v] : w.Out().headers)
        if (k == "Content-Range") s.contentRange = v;
    // Only a streamed body is collected. The text of a 416 goes through Write and has no source,
    // so those cases expect an empty body.
    if (auto& src = w.Out().source) {
        // Smaller than the file on purpose of the loop: ten bytes arrive as 4, 4 and 2, which
        // exercises the offset kept between calls.
        char buf[4];
        for (;;) {
            auto n = src(std::span<char>(buf, sizeof buf));
            // An error ends the loop just as the end does, so a failed read shows up as a body
            // that is too short.
            if (!n || *n == 0) break;
            s.body.append(buf, *n);
        }
    }
    return s;
}

TEST(ServeContent, RangesAndConditions) {
    // mkstemp writes the name it chose into this array, so it must be writable and not a literal.
    char path[] = "/tmp/kestova-content-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ::close(fd);
    auto f = File::Open(path);
    ::unlink(path);  // still readable: the reply holds it open
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->Size(), 10u);
    // An empty header name stands for a request without extra headers.
    struct Case {
        std::string header, value;
        int status;
        std::string body, contentRange;
    } cases[] = {
        {"", "", 200, "0123456789", ""},
        {"Range", "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"Range", "bytes=0-0", 206, "0", "bytes 0-0/10"},
        {"Range", "bytes=7-", 206, "789", "bytes 7-9/10"},
        {"Range", "bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"Range", "bytes=-3", 206, "789", "bytes 7-9/10"},
        {"Range", "bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"Range", "bytes=10-", 416, "", "bytes */10"},
        {"Range", "bytes=-0", 416, "", "bytes */10"},
        // Served whole: several ranges, another unit, malformed specs.
        {"Range", "bytes=0-1,4-5", 200, "0123456789", ""},
        {"Range", "lines=0-1", 200, "0123456789", ""},
        {"Range", "bytes=5-2", 200, "0123456789", ""},
        {"Range", "bytes=a-b", 200, "0123456789", ""},
        {"Range", "bytes=18446744073709551616-", 200, "0123456789", ""},
        {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 304, "", ""},
        {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200, "0123456789", ""},
        {"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 200, "0123456789", ""},
        {"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 412, "", ""},
    };
    // The cases share one File, so each also shows that earlier reads left no position behind.
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (!c.header.empty()) h.emplace_back(c.header, c.value);
        Served s = serve(*f, h);
        EXPECT_EQ(s.status, c.status) << c.header << ": " << c.value;
        EXPECT_EQ(s.body, c.body) << c.header << ": " << c.value;
        EXPECT_EQ(s.contentRange, c.contentRange) << c.header << ": " << c.value;
    }
    // A range with "If-Range" is taken only for the current version.
    EXPECT_EQ(
        serve(*f, {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}).status,
        206);
    // One second later than the file's time: "If-Range" asks for the same date, so a newer one
    // gives the whole file too.
    EXPECT_EQ(
        serve(*f, {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}}).status,
        200);
    // An entity tag is no date, so it cannot name the current version.
    EXPECT_EQ(serve(*f, {{"Range", "bytes=0-1"}, {"If-Range", "\"etag\""}}).status, 200);
}

TEST(ServeContent, OnlyRegularFiles) {
    EXPECT_FALSE(File::Open("/nonexistent/file"));
    // A directory can be opened for reading, so this refusal comes from the size check in Adopt
    // and not from open.
    EXPECT_FALSE(File::Open("/tmp"));
}

}  // namespace
}  // namespace HTTPServer
