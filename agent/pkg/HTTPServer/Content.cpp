/*
 * Answers a download from an open descriptor. ServeContent settles the conditional headers against
 * the modification time first, then the byte range, and only then gives the writer a callback that
 * reads the file in pieces. The callback shares ownership of the File, so the descriptor stays
 * open until the last holder lets go. Header texts go through small parsers that report failure
 * instead of guessing: a condition date that can't be read counts as absent, and a range that
 * can't be read means the whole file.
 */
#include "agent/pkg/HTTPServer/Content.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/Fsync.h"

namespace HTTPServer {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads errno, so call it before anything else that could change it.
Error osError(const char* what) {
    return Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A cursor over a date text; every reader fails the whole parse on a mismatch.
struct Scan {
    // What is left to read. A parse has succeeded only when ok still holds and this is empty at
    // the end.
    std::string_view s;
    bool ok = true;

    // After a mismatch nothing more is consumed, so callers can chain readers and look at ok once
    // at the end.
    void lit(std::string_view l) {
        if (ok && s.starts_with(l))
            s.remove_prefix(l.size());
        else
            ok = false;
    }
    // Exactly n digits (n == 0: one or more).
    int num(size_t n) {
        size_t len = 0;
        while (len < s.size() && s[len] >= '0' && s[len] <= '9') len++;
        // The limit of nine digits keeps the value inside an int, so the conversion below cannot
        // overflow. With n == 2, "6" fails for being too short and "1994" for being too long.
        if (!ok || len == 0 || (n && len != n) || len > 9) {
            ok = false;
            return 0;
        }
        int v = 0;
        std::from_chars(s.data(), s.data() + len, v);
        s.remove_prefix(len);
        return v;
    }
    // Gives 1 to 12, so "Nov" at index 10 returns 11; 0 goes with ok turned false. The match is
    // case-sensitive.
    int month() {
        for (size_t i = 0; i < kMonths.size(); i++)
            if (ok && s.starts_with(kMonths[i])) {
                s.remove_prefix(3);
                return int(i) + 1;
            }
        ok = false;
        return 0;
    }
    // The name must be a day name but is not handed back: the date is built from the numbers
    // alone.
    void dayName(bool longForm) {
        static constexpr std::array<const char*, 7> kLong = {
            "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
        for (size_t i = 0; i < 7; i++) {
            std::string_view name = longForm ? kLong[i] : kDays[i];
            if (ok && s.starts_with(name)) {
                s.remove_prefix(name.size());
                return;
            }
        }
        ok = false;
    }
    void clock(int& h, int& m, int& sec) {
        h = num(2);
        lit(":");
        m = num(2);
        lit(":");
        sec = num(2);
    }
};

// Second 60 is let through because HTTP dates allow for a leap second. Lower bounds for the clock
// are not needed, as Scan reads digits without a sign.
std::optional<Time> civil(bool ok, int y, int mo, int d, int h, int mi, int s) {
    if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    return Time::FromCivilUTC(y, mo, d, h, mi, s);
}

struct ByteRange {
    uint64_t start = 0, length = 0;
};

// ServeContent turns these into 200, 206 and 416. The range in out is set only along with one.
enum class RangeVerdict { whole, one, unsatisfiable };

// One "bytes=" range of a file of size bytes. Several ranges, other units and
// malformed specs are served whole.
RangeVerdict parseRange(std::string_view h, uint64_t size, ByteRange& out) {
    if (!h.starts_with("bytes=")) return RangeVerdict::whole;
    h.remove_prefix(6);
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
    if (h.find(',') != std::string_view::npos) return RangeVerdict::whole;
    size_t dash = h.find('-');
    if (dash == std::string_view::npos) return RangeVerdict::whole;
    // The text must be a number from end to end: p has to reach the end, so "5x" fails, and so
    // does a value that does not fit 64 bits.
    auto number = [](std::string_view t, uint64_t& v) {
        if (t.empty()) return false;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return ec == std::errc() && p == t.data() + t.size();
    };
    std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
    uint64_t first = 0, last = 0;
    if (a.empty()) {
        // The last b bytes.
        if (!number(b, last)) return RangeVerdict::whole;
        // "bytes=-0" asks for no bytes and an empty file has none to give, so neither can be
        // written as a first-last pair.
        if (last == 0 || size == 0) return RangeVerdict::unsatisfiable;
        // A suffix longer than the file means all of it: with size 10, "-30" becomes start 0,
        // length 10, while "-3" gives start 7, length 3.
        if (last > size) last = size;
        out = {size - last, last};
        return RangeVerdict::one;
    }
    if (!number(a, first)) return RangeVerdict::whole;
    if (b.empty()) {
        // An open end runs to the last byte, so "7-" of 10 bytes ends at 9. The test for 0 keeps
        // size - 1 from wrapping; an empty file is then refused below.
        last = size ? size - 1 : 0;
    } else if (!number(b, last) || last < first) {
        return RangeVerdict::whole;
    }
    // This has to come before the clamp: past it size is at least 1, so size - 1 cannot wrap.
    // "8-100" of 10 bytes is clamped to 9 and gives start 8, length 2.
    if (first >= size) return RangeVerdict::unsatisfiable;
    if (last >= size) last = size - 1;
    out = {first, last - first + 1};
    return RangeVerdict::one;
}

}  // namespace

// The size is taken once, here. Ranges and the length sent are worked out from it even if the file
// changes later.
Result<std::shared_ptr<File>> File::Adopt(int fd) {
    auto size = ::File::RegularFileSize(fd);
    if (!size) return std::unexpected(size.error());
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<File>(new File(fd, *size));
}

Result<std::shared_ptr<File>> File::Open(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
    // terminal at this path from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(osError("open"));
    return Adopt(fd);
}

File::~File() { ::close(fd_); }

// pread leaves the descriptor's own position alone, so several replies can read one File at
// different offsets. It may return fewer bytes than asked for.
Result<size_t> File::ReadAt(uint64_t offset, std::span<char> buf) const {
    for (;;) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), off_t(offset));
        if (n >= 0) return size_t(n);
        if (errno != EINTR) return std::unexpected(osError("read"));
    }
}

std::string FormatHTTPDate(Time t) {
    Civil c = t.UTC();
    // Months count from 1 and the table from 0: November gives (11 + 11) % 12 = 10. The remainders
    // also keep both indexes inside their tables for larger values.
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday % 7], c.day,
                       kMonths[(c.month + 11) % 12], c.year, c.hour, c.minute, c.second);
}

// Each form starts afresh on the full text. Once a form fits to its last character its answer is
// final, even when civil rejects the numbers, as with hour 25.
std::optional<Time> ParseHTTPDate(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    {
        // Sun, 06 Nov 1994 08:49:37 GMT
        Scan sc{text};
        sc.dayName(false);
        sc.lit(", ");
        d = sc.num(2);
        sc.lit(" ");
        mo = sc.month();
        sc.lit(" ");
        y = sc.num(4);
        sc.lit(" ");
        sc.clock(h, mi, s);
        sc.lit(" GMT");
        if (sc.ok && sc.s.empty()) return civil(true, y, mo, d, h, mi, s);
    }
    {
        // Sunday, 06-Nov-94 08:49:37 GMT
        Scan sc{text};
        sc.dayName(true);
        sc.lit(", ");
        d = sc.num(2);
        sc.lit("-");
        mo = sc.month();
        sc.lit("-");
        y = sc.num(2);
        sc.lit(" ");
        sc.clock(h, mi, s);
        sc.lit(" GMT");
        // Two-digit years as RFC 850 dates were read: 69 and later are 19xx.
        y += y >= 69 ? 1900 : 2000;
        if (sc.ok && sc.s.empty()) return civil(true, y, mo, d, h, mi, s);
    }
    {
        // Sun Nov  6 08:49:37 1994
        Scan sc{text};
        sc.dayName(false);
        sc.lit(" ");
        mo = sc.month();
        sc.lit(" ");
        // This form pads a one-digit day with a blank, so "Nov  6" has a second blank to skip and
        // "Nov 16" has not. num(0) then takes either width, and civil rejects what is above 31.
        if (sc.ok && sc.s.starts_with(" ")) sc.s.remove_prefix(1);
        d = sc.num(0);
        sc.lit(" ");
        sc.clock(h, mi, s);
        sc.lit(" ");
        y = sc.num(4);
        if (sc.ok && sc.s.empty()) return civil(true, y, mo, d, h, mi, s);
    }
    return std::nullopt;
}

// The file must not be null. The order of the checks matters, since the writer keeps only its
// first reply.
void ServeContent(const Request& req, ResponseWriter& w, const std::string& contentType,
                  std::optional<Time> modTime, std::shared_ptr<File> file) {
    const uint64_t size = file->Size();
    // HTTP dates have whole seconds; compare at that precision.
    std::optional<Time> mod;
    // A time at or before the Unix epoch counts as unknown: no "Last-Modified" is sent and the
    // date conditions are skipped.
    if (modTime && !modTime->IsZero() && modTime->Unix() > 0) mod = modTime->Truncate(kSecond);

    if (mod) {
        w.SetHeader("Last-Modified", FormatHTTPDate(*mod));
        if (auto ius = ParseHTTPDate(req.Header("If-Unmodified-Since")); ius && mod->After(*ius)) {
            w.Write(412, "", "");
            return;
        }
        // "If-None-Match" takes precedence over the date in HTTP. No entity tags are compared
        // here, so its presence just rules out the 304.
        if (req.Header("If-None-Match").empty()) {
            if (auto ims = ParseHTTPDate(req.Header("If-Modified-Since"));
                ims && !mod->After(*ims)) {
                w.Write(304, "", "");
                return;
            }
        }
    }
    w.SetHeader("Accept-Ranges", "bytes");

    ByteRange range{0, size};
    RangeVerdict verdict = RangeVerdict::whole;
    std::string rangeHeader = req.Header("Range");
    if (!rangeHeader.empty()) {
        // A range is taken only when "If-Range" names the current version.
        std::string ifRange = req.Header("If-Range");
        bool current = ifRange.empty();
        // The date has to be equal, not merely later. An entity tag does not parse as a date, and
        // without a modification time no "If-Range" can match; both lead to the whole file.
        if (!current && mod) {
            auto t = ParseHTTPDate(ifRange);
            current = t && *t == *mod;
        }
        if (current) verdict = parseRange(rangeHeader, size, range);
    }
    if (verdict == RangeVerdict::unsatisfiable) {
        w.SetHeader("Content-Range", fmt::format("bytes */{}", size));
        w.Write(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
        return;
    }
    int status = 200;
    if (verdict == RangeVerdict::one) {
        status = 206;
        // The header names the last byte itself, so start 2 and length 3 of 10 bytes give "bytes
        // 2-4/10". A range taken has at least one byte, so the subtraction cannot wrap.
        w.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                                 range.start + range.length - 1, size));
    } else {
        range = {0, size};
    }
    // The position lives on the heap because the callback is const and may be copied; copies then
    // go on from the same place.
    auto offset = std::make_shared<uint64_t>(range.start);
    const uint64_t end = range.start + range.length;
    w.Stream(status, contentType, range.length,
             [file, offset, end](std::span<char> buf) -> Result<size_t> {
                 if (*offset >= end) return size_t(0);
                 // Stops at the end of the range even when the buffer is larger: with 2 bytes left
                 // and room for 4, it reads 2.
                 uint64_t want = std::min<uint64_t>(buf.size(), end - *offset);
                 auto n = file->ReadAt(*offset, buf.first(size_t(want)));
                 if (!n) return n;
                 // A file cut short under the reply cannot fill the length sent.
                 if (*n == 0) return std::unexpected(Error::New("file shorter than its length"));
                 *offset += *n;
                 return *n;
             });
}

}  // namespace HTTPServer
