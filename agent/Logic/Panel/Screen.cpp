// The screen capture command: grab, scale, encode, upload.

#include "agent/Logic/Panel/Panel.h"
#include "agent/pkg/UploadURL/UploadURL.h"
#include "agent/pkg/enums/error.h"
#include "base/Log.h"
#include "base/Mutex.h"
#include "base/Trace.h"

namespace Logic {

namespace {

// One capture at a time in the whole process; the others are refused.
Mutex captureMutex;

constexpr int64_t kDefaultCaptureWidth = 1280;

Error putScreen(const Context& ctx, const std::string& url, const std::string& png,
                const Upload::Options& opts) {
    return Upload::PutBytes(ctx, url, png,
                            {.what = "the screen capture", .contentType = "image/png"}, opts);
}

}  // namespace

Result<CaptureSummary> Panel::CaptureScreen(const Context& ctx, const std::string& uploadURL,
                                            int64_t maxWidth) {
    auto span = Trace::Start(ctx, "Logic/CaptureScreen");
    if (uploadURL.empty()) return std::unexpected(error::kInvalidData);
    // Refused before anything is grabbed, not only at the upload.
    if (!UploadURL::Valid(uploadURL))
        return std::unexpected(
            Wrap(error::kInvalidData, "the upload address must be an http or https URL"));
    if (!captureMutex.TryLock())
        return std::unexpected(Errorf("{}: a capture is already running", error::kIncorrectStatus));
    MutexLock lock(captureMutex, std::adopt_lock);

    auto frame = opts_.screen->Capture();
    if (!frame) {
        Log::Warn("screen capture failed", "error", frame.error());
        return std::unexpected(frame.error());
    }
    const Time capturedAt = runtime_.now();
    ScreenGrab::Image img =
        ScreenGrab::Downscale(frame->Image, maxWidth > 0 ? maxWidth : kDefaultCaptureWidth);
    auto png = ScreenGrab::EncodePNG(img);
    if (!png) return std::unexpected(png.error());
    if (Error e = putScreen(ctx, uploadURL, *png, opts_.upload)) {
        // The answer carries the transfer's error as it came; the address,
        // without its signed query, stays in the log.
        Error bare = Upload::Transport(e);
        if (!bare.SameAs(e)) Log::Warn("uploading the screen capture failed", "error", e);
        return std::unexpected(bare);
    }

    Log::Info("screen captured and uploaded", "card", frame->Card, "format", frame->PixelFormat,
              "modifier", fmt::format("0x{:x}", frame->Modifier), "source",
              fmt::format("{}x{}", frame->Image.Width, frame->Image.Height), "bytes",
              int64_t(png->size()));
    return CaptureSummary{.Bytes = int64_t(png->size()),
                          .Width = img.Width,
                          .Height = img.Height,
                          .ScreenWidth = frame->Image.Width,
                          .ScreenHeight = frame->Image.Height,
                          .Format = frame->PixelFormat,
                          .CapturedAt = capturedAt};
}

}  // namespace Logic
