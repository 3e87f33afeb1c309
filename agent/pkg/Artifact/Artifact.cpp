/*
 * Fetches a body over HTTP(S) with libcurl, into a new file that is hashed as it grows or into
 * memory. get runs the request and onBody passes each chunk to a Sink; before the first one, begin
 * checks the status and lets the sink refuse the announced length. A sink's error is kept in the
 * Transfer, stops libcurl and is reported ahead of libcurl's own. After a download the file is
 * synced and closed, its first bytes and digest are checked, and only then does Keep stop the
 * sink's destructor from deleting it.
 */
#include "agent/pkg/Artifact/Artifact.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "agent/pkg/Curl/Curl.h"
#include "agent/pkg/UploadURL/UploadURL.h"
#include "base/Format.h"
#include "base/Sha256.h"

namespace Artifact {

namespace {

#ifndef CURL_WRITEFUNC_ERROR
// For libcurl headers without this constant. Any count other than the chunk's size makes libcurl
// abort, so 0 stops the transfer as well.
#define CURL_WRITEFUNC_ERROR 0
#endif

// Takes the body of a response that came with status 200.
class Sink {
  public:
    virtual ~Sink() = default;
    // Before the first byte: the announced length (0 for none) and the content type.
    virtual Error Begin(int64_t total, const std::string& contentType) = 0;
    // Called only after Begin has succeeded, so an implementation can rely on what Begin set up.
    virtual Error Write(std::string_view data) = 0;
};

// Holds references and is itself handed to libcurl by address, so it and all it refers to must
// live until Run returns.
struct Transfer {
    const Curl::Transfer& curl;
    const std::string& url;
    Sink& sink;
    bool begun = false;
    Error err;
};

Error begin(Transfer& t) {
    // Set before anything can fail, so get does not call begin a second time after an error.
    t.begun = true;
    long status = 0;
    t.curl.Info(CURLINFO_RESPONSE_CODE, &status);
    // With redirects followed, this is the status of the last response.
    if (status != 200) return Errorf("artifact {}: HTTP {}", UploadURL::Shown(t.url), status);
    curl_off_t length = -1;
    t.curl.Info(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    char* type = nullptr;
    t.curl.Info(CURLINFO_CONTENT_TYPE, &type);
    // libcurl gives -1 for an unknown length, and it reaches the sink as 0. Such a body passes the
    // check in Begin and is held to the limit chunk by chunk in Write. The type is null when the
    // header is absent.
    return t.sink.Begin(length > 0 ? int64_t(length) : 0, type ? TrimSpace(type) : "");
}

size_t onBody(char* data, size_t size, size_t count, void* arg) {
    auto& t = *static_cast<Transfer*>(arg);
    const size_t n = size * count;
    if (!t.begun) t.err = begin(t);
    if (!t.err) t.err = t.sink.Write(std::string_view(data, n));
    return t.err ? CURL_WRITEFUNC_ERROR : n;
}

Error transportError(const std::string& url, CURLcode rc, const std::string& detail) {
    // The stale-payload rule looks for "no such host".
    if (rc == CURLE_COULDNT_RESOLVE_HOST)
        return Errorf("GET {}: no such host ({})", UploadURL::Shown(url), detail);
    return Errorf("GET {}: {}", UploadURL::Shown(url), detail);
}

// GET url bound to ctx; a status other than 200 is an error, and the body of
// a 200 goes to sink. Redirects are followed to http and https only (https
// alone with httpsOnly).
Error get(const Context& ctx, const std::string& url, const Options& opts, Sink& sink) {
    if (Error e = ctx.Err()) return Errorf("GET {}: {}", UploadURL::Shown(url), e);
    Curl::Transfer tr(url, {.protocols = opts.httpsOnly ? "https" : "http,https",
                            .caFile = opts.caFile,
                            .timeout = opts.timeout});
    if (!tr.Ready()) return Errorf("GET {}: {}", UploadURL::Shown(url), tr.SetupError());

    Transfer t{.curl = tr, .url = url, .sink = sink};
    tr.Set(CURLOPT_HTTPGET, 1L);
    tr.Set(CURLOPT_FOLLOWLOCATION, 1L);
    tr.Set(CURLOPT_MAXREDIRS, 10L);
    tr.Set(CURLOPT_BUFFERSIZE, 256L * 1024);
    tr.Set(CURLOPT_WRITEFUNCTION, onBody);
    tr.Set(CURLOPT_WRITEDATA, &t);

    auto rc = tr.Run(ctx);
    // Looked at before libcurl's result, which would only say that writing failed; this error
    // names the cause, such as HTTP 404 or a body that is too large.
    if (t.err) return t.err;
    if (!rc) return Errorf("GET {}: {}", UploadURL::Shown(url), rc.error());
    if (*rc != CURLE_OK) return transportError(url, *rc, tr.Why(*rc));
    // A response without a body never reached the body callback.
    if (!t.begun) return begin(t);
    return {};
}

Error tooLarge(const std::string& url, int64_t cap) {
    return Errorf("{}: {} is larger than {} bytes", kTooLarge, UploadURL::Shown(url), cap);
}

// The download file, its digest, its head sample and the progress counter.
class DownloadSink : public Sink {
  public:
    DownloadSink(const std::string& url, const std::string& dir, const Options& opts,
                 ProgressFunc progress)
        : url_(url), dir_(dir), opts_(opts), progress_(std::move(progress)) {}
    // Covers each early return in DownloadWith: unless Keep was called, the file goes. path_ is
    // empty when none was created.
    ~DownloadSink() override {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
    }

    Error Begin(int64_t total, const std::string& contentType) override {
        contentType_ = contentType;
        // An announced length above the limit is refused before a file exists; one exactly at the
        // limit is accepted.
        if (total > opts_.maxDownloadBytes) return tooLarge(url_, opts_.maxDownloadBytes);
        // mkostemps replaces the six X in this buffer, and the 4 passed to it is the length of
        // ".tmp", which has to stay behind them.
        std::string name = dir_ + "/.kestova-artifact-XXXXXX.tmp";
        // mkostemps creates the file with mode 0600 and O_EXCL.
        int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
        if (fd < 0) return Errorf("create download file in {}: {}", dir_, Error::FromErrno(errno));
        fd_ = fd;
        path_ = name;
        if (progress_) {
            // This first report of 0 bytes is made directly. The counter also starts from 0, so
            // Finish does not repeat it for an empty body.
            progress_({0, total});
            counter_.emplace(total, progress_, opts_.now);
        }
        return {};
    }

    Error Write(std::string_view data) override {
        // Tested before writing, so the file never passes the limit. With a limit of 100 and 90
        // written, a chunk of 11 is refused whole.
        if (written_ + int64_t(data.size()) > opts_.maxDownloadBytes)
            return tooLarge(url_, opts_.maxDownloadBytes);
        // write may take only part of the data or be interrupted by a signal, so it is repeated
        // from the offset reached.
        for (size_t off = 0; off < data.size();) {
            ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Errorf("write {}: {}", path_, Error::FromErrno(errno));
            off += size_t(n);
        }
        written_ += int64_t(data.size());
        // Reached only once the whole chunk is in the file, so the digest and the sample describe
        // the bytes that were written.
        sha_.Update(data);
        head_.Write(data);
        if (counter_) counter_->Write(data.size());
        return {};
    }

    // The last progress report, once the copy has begun.
    void EndProgress() {
        if (counter_) counter_->Finish();
    }

    // Needs a Begin that succeeded, which an error-free get ensures. Data is synced first, so a
    // late disk error is seen before the path is handed out.
    Error Close() {
        if (::fsync(fd_) != 0) return Errorf("sync {}: {}", path_, Error::FromErrno(errno));
        int fd = fd_;
        // Cleared before close is called, so the destructor does not close the same number again,
        // even if this close fails.
        fd_ = -1;
        if (::close(fd) != 0) return Errorf("close {}: {}", path_, Error::FromErrno(errno));
        return {};
    }

    std::string Digest() const { return sha_.Hex(); }

    // The file stays for the caller.
    std::string Keep() {
        kept_ = true;
        return path_;
    }

    const std::string& Sample() const { return head_.Sample(); }
    const std::string& ContentType() const { return contentType_; }

  private:
    // The URL and the options are held by reference and must outlive the sink; in DownloadWith
    // they belong to the caller and the Client.
    const std::string& url_;
    std::string dir_;
    const Options& opts_;
    ProgressFunc progress_;
    Sha256::Digest sha_;
    int fd_ = -1;
    std::string path_;
    bool kept_ = false;
    int64_t written_ = 0;
    std::string contentType_;
    HeadWriter head_;
    std::optional<ProgressWriter> counter_;
};

class MemorySink : public Sink {
  public:
    MemorySink(const std::string& url, int64_t cap) : url_(url), cap_(cap) {}
    Error Begin(int64_t total, const std::string&) override {
        return total > cap_ ? tooLarge(url_, cap_) : Error{};
    }
    Error Write(std::string_view data) override {
        // The sum is tested before the append, so memory use is bounded even when no length was
        // announced.
        if (int64_t(body_.size() + data.size()) > cap_) return tooLarge(url_, cap_);
        body_.append(data);
        return {};
    }
    std::string Take() { return std::move(body_); }

  private:
    const std::string& url_;
    int64_t cap_;
    std::string body_;
};

}  // namespace

Client::Client(Options opts) : opts_(std::move(opts)) {
    // ProgressWriter calls the clock without testing it, so an empty one is replaced here.
    if (!opts_.now) opts_.now = Time::Now;
}

Result<std::string> Client::DownloadWith(const Context& ctx, const std::string& url,
                                         const std::string& dir, const std::string& checksum,
                                         bool requireGzip, ProgressFunc progress) const {
    const std::string want = normaliseChecksum(checksum);
    // Checked before any request is made. A checksum of the wrong length, such as the 128 digits
    // of SHA-512, ends here too.
    if (want.empty()) return std::unexpected(kChecksumMissing);

    std::string target = dir;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    DownloadSink file(url, target, opts_, std::move(progress));
    Error err = get(ctx, url, opts_, file);
    // Comes before the error check, so a transfer that broke off still reports the last count it
    // reached.
    file.EndProgress();
    if (err) return std::unexpected(err);
    if (Error e = file.Close()) return std::unexpected(e);

    // Before the digest, so an error page served with 200 is described as what it is.
    const std::string& sample = file.Sample();
    // A gzip stream starts with 0x1f 0x8b. The casts matter because char may be signed, and 0x8b
    // would then compare as a negative number.
    if (requireGzip &&
        (sample.size() < 2 || uint8_t(sample[0]) != 0x1f || uint8_t(sample[1]) != 0x8b))
        return std::unexpected(Errorf("{} from {}: {}, not a gzip archive", kUnexpectedContent,
                                      UploadURL::Shown(url),
                                      describeContent(file.ContentType(), sample)));
    const std::string got = file.Digest();
    if (got != want)
        return std::unexpected(Errorf("{}: {} has {}, the payload says {}", kChecksumMismatch,
                                      UploadURL::Shown(url), got, want));
    // The one place where the file is kept; from here on the caller has to remove it.
    return file.Keep();
}

Result<std::string> Client::Fetch(const Context& ctx, const std::string& url) const {
    MemorySink body(url, opts_.maxFetchBytes);
    if (Error err = get(ctx, url, opts_, body)) return std::unexpected(err);
    return body.Take();
}

std::string normaliseChecksum(std::string_view checksum) {
    std::string s = ToLower(TrimSpace(checksum));
    if (StartsWith(s, "sha256:")) s.erase(0, 7);
    // Only the length is tested: 64 characters that are not hex digits pass here and fail later as
    // a mismatch. Lowering comes before the prefix test, so "SHA256:" is removed too.
    return s.size() == 64 ? s : "";
}

std::string describeContent(std::string_view contentType, std::string_view sample) {
    std::string type = contentType.empty() ? "no content-type" : std::string(contentType);
    if (sample.empty()) return type + ", empty body";
    return fmt::format("{}, body begins {}", type, Quote(sample));
}

ProgressWriter::ProgressWriter(int64_t total, ProgressFunc report, Clock now)
    : total_(total), report_(std::move(report)), now_(std::move(now)) {}

void ProgressWriter::Write(size_t n) {
    done_ += int64_t(n);
    const Time t = now_();
    // The first call reports at once. If it comes at 0 ms, one at 300 ms only adds to the count,
    // and one at 500 ms reports the sum of all three.
    if (lastAt_.IsZero() || t.Sub(lastAt_) >= 500 * kMillisecond) {
        lastAt_ = t;
        if (done_ != lastDone_) {
            report_({done_, total_});
            lastDone_ = done_;
        }
    }
}

// Reports what the 500 ms limit held back. A second call does nothing, since the counts are then
// equal.
void ProgressWriter::Finish() {
    if (done_ == lastDone_) return;
    report_({done_, total_});
    lastDone_ = done_;
}

void HeadWriter::Write(std::string_view data) {
    // Takes only what still fits: with 60 bytes held and 10 arriving, 4 are added. Later chunks
    // are ignored.
    if (sample_.size() < kSize) sample_.append(data.substr(0, kSize - sample_.size()));
}

}  // namespace Artifact
