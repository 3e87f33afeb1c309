/*
 * Sends a body from memory or from an open file to a URL with one HTTP PUT and turns the outcome
 * into an error or success. The public calls check the address and describe the body as a Source,
 * then put runs the curl transfer, whose callbacks pull from that Source and record the answer in
 * a Reply. Once the transfer ends, put judges both together: a failed read, a broken transfer, an
 * early answer and a refusal give different errors. Calls block until the transfer is over and
 * share no state.
 */
#include "agent/pkg/Upload/Upload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "agent/pkg/Curl/Curl.h"
#include "agent/pkg/UploadURL/UploadURL.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"

namespace Upload {

namespace {

// The status line as kept for the error text.
constexpr size_t kMaxStatusLine = 256;

// Where the body comes from: memory or a descriptor.
struct Source {
    std::string_view bytes;
    // A negative descriptor means the body is in bytes.
    int fd = -1;
    int64_t size = 0;
    // Bytes handed to curl, which may be more than curl has sent on; put asks curl itself for that
    // number.
    int64_t sent = 0;
    Error err;
};

// Hands curl the next piece, at most up to the announced size, so a file that grows meanwhile is
// not sent past it. Returning 0 tells curl the body is complete; a read error or an early end of
// file aborts instead and leaves its cause in err.
size_t onRead(char* buf, size_t size, size_t count, void* arg) {
    auto& s = *static_cast<Source*>(arg);
    const size_t room = size * count;
    const size_t want = size_t(std::min<int64_t>(int64_t(room), s.size - s.sent));
    if (want == 0) return 0;
    if (s.fd < 0) {
        std::copy_n(s.bytes.data() + s.sent, want, buf);
        s.sent += int64_t(want);
        return want;
    }
    for (;;) {
        ssize_t n = ::read(s.fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            s.err = Error::FromErrno(errno, "read");
            return CURL_READFUNC_ABORT;
        }
        // A file that shrank would leave the announced length unmet.
        if (n == 0) {
            s.err = Error::New("the file shrank while it was sent");
            return CURL_READFUNC_ABORT;
        }
        s.sent += n;
        return size_t(n);
    }
}

using Steady = std::chrono::steady_clock;

// What the callbacks learn about the answer, and the limits they apply to its body. The body
// itself is only counted, not stored.
struct Reply {
    std::string statusLine;
    size_t bodyBytes = 0;
    size_t keep = 0;
    Duration bodyLimit{};
    // The final status line and its headers are in: the outcome is known.
    bool headed = false;
    // Meaningful only while headed is true; a steady clock keeps the limit right when the system
    // time is changed.
    Steady::time_point headedAt{};
    // The rest of the body was not waited for.
    bool cut = false;
};

// Curl calls this once per header line, and the blank line closes a block. For "HTTP/1.1 100
// Continue" the character after the first space is "1", so the block counts as interim and headed
// stays false until a later status line gets its own blank line.
size_t onHeader(char* data, size_t size, size_t count, void* arg) {
    auto& r = *static_cast<Reply*>(arg);
    const size_t n = size * count;
    std::string_view line(data, n);
    // The last status line wins: an interim "100 Continue" comes first.
    if (StartsWith(line, "HTTP/")) {
        r.statusLine = TrimSpace(line.substr(0, kMaxStatusLine));
        r.headed = false;
    } else if (TrimSpace(line).empty() && !r.statusLine.empty()) {
        auto sp = r.statusLine.find(' ');
        bool interim =
            sp != std::string::npos && sp + 1 < r.statusLine.size() && r.statusLine[sp + 1] == '1';
        if (!interim) {
            r.headed = true;
            r.headedAt = Steady::now();
        }
    }
    // Any other count would make curl fail the transfer.
    return n;
}

// Returning 0 for a non-empty piece makes curl stop with CURLE_WRITE_ERROR. With keep at 10, a
// first piece of 6 bytes passes and a second of 6 makes 12 and cuts the reply; exactly 10 bytes
// would still pass.
size_t onBody(char*, size_t size, size_t count, void* arg) {
    auto& r = *static_cast<Reply*>(arg);
    const size_t n = size * count;
    r.bodyBytes += n;
    if (r.bodyBytes > r.keep) {
        r.cut = true;
        return 0;
    }
    return n;
}

// "PUT <address>: <cause>", marked as a failure of the transfer itself.
Error transport(const std::string& shown, const Error& cause) {
    return Error::Make(fmt::format("PUT {}: {}", shown, cause), {cause, kTransportFailed});
}

// A reply whose body drips in does not hold the upload once its status is in.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& r = *static_cast<Reply*>(arg);
    // The time runs from the end of the final headers, even if the request body is still being
    // sent. A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK.
    if (r.headed && Steady::now() - r.headedAt >= r.bodyLimit.Chrono()) {
        r.cut = true;
        return 1;
    }
    return 0;
}

// Runs one transfer and sorts its outcome. The order of the checks after the run matters, since
// several can hold at once and the first one decides the error.
Error put(const Context& ctx, const std::string& url, Source& src, const Item& item,
          const Options& opts) {
    const std::string shown = UploadURL::Shown(url);
    if (Error e = ctx.Err()) return transport(shown, e);

    // The shorter of the configured timeout and the time left in the context applies.
    Duration limit = opts.timeout;
    if (auto left = ctx.Remaining()) limit = std::min(limit, *left);
    Curl::Transfer t(url, {.caFile = opts.caFile, .timeout = limit});
    if (!t.Ready()) return Errorf("PUT {}: {}", shown, t.SetupError());
    const std::string typeHeader = "Content-Type: " + item.contentType;
    // The empty "Expect:" removes the header curl may add by itself, so the body does not wait for
    // a "100 Continue".
    for (const char* h : {typeHeader.c_str(), "Expect:"})
        if (!t.AddHeader(h)) return Errorf("PUT {}: cannot set up the transfer", shown);

    Reply reply{.keep = opts.replyBytes, .bodyLimit = opts.replyLimit};
    t.Set(CURLOPT_UPLOAD, 1L);
    // Announces the length that onRead then has to meet exactly.
    t.Set(CURLOPT_INFILESIZE_LARGE, curl_off_t(src.size));
    t.Set(CURLOPT_READFUNCTION, onRead);
    t.Set(CURLOPT_READDATA, &src);
    // A redirect is not followed; its 3xx code ends up as a rejection below.
    t.Set(CURLOPT_FOLLOWLOCATION, 0L);
    t.Set(CURLOPT_HEADERFUNCTION, onHeader);
    t.Set(CURLOPT_HEADERDATA, &reply);
    t.Set(CURLOPT_WRITEFUNCTION, onBody);
    t.Set(CURLOPT_WRITEDATA, &reply);
    // Curl calls the progress function only when this is 0; without it a slow reply body would not
    // be cut.
    t.Set(CURLOPT_NOPROGRESS, 0L);
    t.Set(CURLOPT_XFERINFOFUNCTION, onProgress);
    t.Set(CURLOPT_XFERINFODATA, &reply);

    auto rc = t.Run(ctx);
    if (!rc) return transport(shown, rc.error());
    // Checked before curl's own code, which would only say that a callback aborted.
    if (src.err) return Errorf("PUT {}: {}", shown, src.err);
    long code = 0;
    t.Info(CURLINFO_RESPONSE_CODE, &code);
    curl_off_t sent = 0;
    t.Info(CURLINFO_SIZE_UPLOAD_T, &sent);
    const bool accepted = reply.headed && code >= 200 && code <= 299;
    // A storage may answer before it has read the body, and curl then ends
    // the transfer as done: only an answer to the whole body counts.
    if (accepted && sent < src.size)
        return Errorf(
            "uploading {} stopped after {} of {} bytes: the server answered {} before "
            "it had the whole body",
            item.what, int64_t(sent), src.size, statusText(code, reply.statusLine));
    // A long or slow reply body is cut once the status is known; the status
    // still counts.
    bool cut =
        reply.cut && reply.headed && (*rc == CURLE_WRITE_ERROR || *rc == CURLE_ABORTED_BY_CALLBACK);
    // The cut flag, set only by onBody and onProgress, tells their deliberate stops from other
    // failures that carry the same two codes.
    if (*rc != CURLE_OK && !cut) return transport(shown, Error::New(t.Why(*rc)));
    if (accepted) return {};
    // The server did answer, so this carries kRejected and not kTransportFailed, and callers can
    // tell a refusal from a broken connection.
    return Error::Make(
        fmt::format("uploading {} answered {}", item.what, statusText(code, reply.statusLine)),
        {kRejected});
}

}  // namespace

// Takes the wrapping of transport() off again: the first cause that is not the kTransportFailed
// mark is returned. Other errors pass through unchanged.
Error Transport(const Error& err) {
    if (!Is(err, kTransportFailed)) return err;
    for (const Error& cause : err.Causes())
        if (!cause.SameAs(kTransportFailed)) return cause;
    return err;
}

// Prefers the server's own words and falls back to the table. "HTTP/2 403" leaves just "403" after
// the protocol, with no blank in it, so the table supplies "403 Forbidden"; a code not listed,
// such as 418, is given as the bare number.
std::string statusText(long code, std::string_view statusLine) {
    // "HTTP/1.1 403 Forbidden": the text after the protocol.
    if (auto sp = statusLine.find(' '); sp != std::string_view::npos) {
        std::string rest = TrimSpace(statusLine.substr(sp + 1));
        if (rest.find(' ') != std::string::npos) return rest;
    }
    static const std::pair<long, const char*> kReasons[] = {
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {411, "Length Required"},
        {413, "Request Entity Too Large"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
    };
    for (const auto& [c, reason] : kReasons)
        if (c == code) return fmt::format("{} {}", code, reason);
    return fmt::format("{}", code);
}

Error PutBytes(const Context& ctx, const std::string& url, std::string_view body, const Item& item,
               const Options& opts) {
    if (!UploadURL::Valid(url))
        return Wrap(error::kInvalidData, "the upload address must be an http or https URL");
    // The body is viewed, not copied, which suffices because put returns only after the transfer.
    // An empty body is sent with length 0.
    Source src{.bytes = body, .size = int64_t(body.size())};
    return put(ctx, url, src, item, opts);
}

// Sends from the descriptor's current position to the end: with 100 bytes and a position of 40, 60
// are announced. A position past the end gives 0. Sending moves the position, and the descriptor
// stays open for the caller to close.
Error PutFile(const Context& ctx, const std::string& url, int fd, const Item& item,
              const Options& opts) {
    if (!UploadURL::Valid(url))
        return Wrap(error::kInvalidData, "the upload address must be an http or https URL");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::FromErrno(errno, "stat");
    // Only a regular file has a size that can be announced up front.
    if (!S_ISREG(st.st_mode)) return Error::New("upload source is not a regular file");
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return Error::FromErrno(errno, "seek");
    Source src{.fd = fd, .size = std::max<int64_t>(0, int64_t(st.st_size) - int64_t(at))};
    return put(ctx, url, src, item, opts);
}

// Checks the address before opening, so a bad URL is reported even when the file is missing too.
// The descriptor opened here is closed whatever PutFile returns.
Error PutPath(const Context& ctx, const std::string& url, const std::string& path, const Item& item,
              const Options& opts) {
    if (!UploadURL::Valid(url))
        return Wrap(error::kInvalidData, "the upload address must be an http or https URL");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("open {}: {}", path, Error::FromErrno(errno));
    Error err = PutFile(ctx, url, fd, item, opts);
    ::close(fd);
    return err;
}

}  // namespace Upload
