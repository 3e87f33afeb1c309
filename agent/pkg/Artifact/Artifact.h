// Artefact downloads over HTTP(S): the PoS archive streamed to disk and
// verified, and small bodies such as the Teleport installer held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Artifact {

inline const Error kChecksumMismatch = Error::New("artifact checksum mismatch");
inline const Error kChecksumMissing =
    Error::New("artifact checksum missing from the provisioning payload");
// Also marks a provisioning payload as stale.
inline const Error kUnexpectedContent = Error::New("unexpected artifact content");
// A body longer than the client accepts; refused rather than cut.
inline const Error kTooLarge = Error::New("artifact body too large");

struct Progress {
    int64_t DoneBytes = 0;
    // The announced length; 0 when none is announced.
    int64_t TotalBytes = 0;

    bool operator==(const Progress&) const = default;
};
using ProgressFunc = std::function<void(Progress)>;

struct Options {
    // The whole request: connection, headers and body.
    Duration timeout = 30 * kMinute;
    int64_t maxDownloadBytes = int64_t(512) << 20;
    int64_t maxFetchBytes = int64_t(4) << 20;
    // Certificate authorities to trust instead of the system's; empty: the system's.
    std::string caFile{};
    // Only https, also for every redirect (code that is run as fetched).
    bool httpsOnly = false;
    Clock now = Time::Now;
};

class Client {
  public:
    explicit Client(Options opts = {});

    // Downloads url into a new file in dir, checks it and returns its path;
    // the caller owns the file. Every failure leaves no file behind.
    Result<std::string> DownloadWith(const Context& ctx, const std::string& url,
                                     const std::string& dir, const std::string& checksum,
                                     bool requireGzip, ProgressFunc progress = nullptr) const;

    // A small body (at most maxFetchBytes) in memory.
    Result<std::string> Fetch(const Context& ctx, const std::string& url) const;

  private:
    Options opts_;
};

// Trimmed, lower case, one leading "sha256:" removed; "" unless 64 characters remain.
std::string normaliseChecksum(std::string_view checksum);

// "<content type>, body begins "<sample>"" or "..., empty body"; for error texts.
std::string describeContent(std::string_view contentType, std::string_view sample);

// Counts the bytes of a download and reports them at most every 500 ms, never
// the same count twice; Finish makes the last report.
class ProgressWriter {
  public:
    ProgressWriter(int64_t total, ProgressFunc report, Clock now);
    void Write(size_t n);
    void Finish();

  private:
    int64_t done_ = 0;
    int64_t total_ = 0;
    Time lastAt_{};
    int64_t lastDone_ = 0;
    ProgressFunc report_;
    Clock now_;
};

// Keeps the first 64 bytes of a body.
class HeadWriter {
  public:
    static constexpr size_t kSize = 64;
    void Write(std::string_view data);
    const std::string& Sample() const { return sample_; }

  private:
    std::string sample_;
};

}  // namespace Artifact
