#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/pkg/Evdev/Evdev.h"

namespace Evdev {

namespace {
constexpr size_t kBufferSize = 64 * kRecordSize;

// Waits up to ms for input, then reads once. 0 bytes with ok=true means
// the wait timed out or there was nothing (EAGAIN / end of file).
ssize_t readWithin(int fd, unsigned char* buf, size_t n, int ms, int& err) {
    err = 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
        err = errno == EINTR ? 0 : errno;
        return 0;
    }
    if (r == 0) {
        err = ETIMEDOUT;
        return 0;
    }
    ssize_t got = ::read(fd, buf, n);
    if (got < 0) {
        err = errno;
        return 0;
    }
    return got;
}
}  // namespace

Reader::Reader(Device device, int fd)
    : device_(device), fd_(fd), detector_(std::move(device)), buffer_(kBufferSize) {}

Reader::~Reader() { Close(); }

Error Reader::Close() {
    if (fd_ < 0) return {};
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? Error{} : Error::FromErrno(errno, "close " + device_.Path);
}

void Reader::Drain(const Context& ctx) {
    detector_.Reset();
    // A panel that never pauses (a stuck finger, a faulty controller) would
    // keep an unbounded drain going; what is left is the next tap's to judge.
    const auto until = std::chrono::steady_clock::now() + kDrainTime.Chrono();
    size_t records = 0;
    while (!ctx.Done() && records < kDrainRecords && std::chrono::steady_clock::now() < until) {
        int err;
        ssize_t n = readWithin(fd_, buffer_.data(), buffer_.size(), 1, err);
        if (err || n <= 0) return;
        records += size_t(n) / kRecordSize;
    }
}

Result<Tap> Reader::NextTap(const Context& ctx, Time deadline, const Clock& now) {
    for (;;) {
        if (auto e = ctx.Err()) return std::unexpected(e);
        if (!now().Before(deadline)) return std::unexpected(kTapTimeout);
        int err;
        ssize_t n = readWithin(fd_, buffer_.data(), buffer_.size(), 200, err);
        if (err == ETIMEDOUT || err == EAGAIN || err == EINTR) continue;
        if (err == 0 && n == 0) {
            // End of file: nothing will come sooner than the next poll would.
            Duration left = deadline.Sub(now());
            Sleep(ctx, left < 200 * kMillisecond ? left : 200 * kMillisecond);
            continue;
        }
        if (err) return std::unexpected(Error::FromErrno(err, "read " + device_.Path));
        for (size_t off = 0; off + kRecordSize <= size_t(n); off += kRecordSize) {
            Tap tap;
            if (detector_.Feed(DecodeEvent(buffer_.data() + off), tap)) return tap;
        }
    }
}

}  // namespace Evdev
