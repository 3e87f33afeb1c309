#include <drm.h>
#include <drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <span>

#include "agent/pkg/ScreenGrab/ScreenGrab.h"

namespace ScreenGrab {

namespace {

constexpr uint32_t kMaxCrtcs = 64;
constexpr uint32_t kFlagModifiers = 2;  // DRM_MODE_FB_MODIFIERS

// The kernel's answer to one request, repeated while it asks to.
int request(const System& sys, int fd, unsigned long req, void* arg) {
    for (;;) {
        int rc = sys.ioctl(fd, req, arg);
        if (rc == -1 && (errno == EINTR || errno == EAGAIN)) continue;
        return rc;
    }
}

struct Crtc {
    uint32_t fb = 0;
    int64_t x = 0, y = 0, width = 0, height = 0;
};

Result<Crtc> largestActiveCrtc(const System& sys, int fd) {
    drm_mode_card_res res{};
    if (request(sys, fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0 || res.count_crtcs == 0 ||
        res.count_crtcs > kMaxCrtcs)
        return std::unexpected(kNoActiveDisplay);
    const uint32_t room = res.count_crtcs;
    std::vector<uint32_t> ids(room);
    drm_mode_card_res list{};
    list.crtc_id_ptr = uint64_t(reinterpret_cast<uintptr_t>(ids.data()));
    list.count_crtcs = room;
    if (request(sys, fd, DRM_IOCTL_MODE_GETRESOURCES, &list) != 0)
        return std::unexpected(Error::FromErrno(errno, "GETRESOURCES"));
    const uint32_t n = std::min(room, list.count_crtcs);
    std::optional<Crtc> best;
    int64_t bestArea = 0;
    for (uint32_t i = 0; i < n; ++i) {
        drm_mode_crtc c{};
        c.crtc_id = ids[i];
        if (request(sys, fd, DRM_IOCTL_MODE_GETCRTC, &c) != 0) continue;
        if (!c.mode_valid || c.fb_id == 0) continue;
        const int64_t area = int64_t(c.mode.hdisplay) * int64_t(c.mode.vdisplay);
        if (!best || area > bestArea) {
            best = Crtc{c.fb_id, c.x, c.y, c.mode.hdisplay, c.mode.vdisplay};
            bestArea = area;
        }
    }
    if (!best) return std::unexpected(kNoActiveDisplay);
    return *best;
}

// A read-only mapping of a buffer object and how it is given back.
class Mapping {
  public:
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { Release(); }

    void Set(const System* sys, void* addr, size_t len, int dmabuf) {
        sys_ = sys, addr_ = addr, len_ = len, dmabuf_ = dmabuf;
    }
    std::span<const uint8_t> Bytes() const { return {static_cast<const uint8_t*>(addr_), len_}; }
    void Release() {
        if (!addr_) return;
        if (dmabuf_ >= 0) {
            dma_buf_sync end{.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
            request(*sys_, dmabuf_, DMA_BUF_IOCTL_SYNC, &end);
        }
        ::munmap(addr_, len_);
        if (dmabuf_ >= 0) ::close(dmabuf_);
        addr_ = nullptr, dmabuf_ = -1;
    }

  private:
    const System* sys_ = nullptr;
    void* addr_ = nullptr;
    size_t len_ = 0;
    int dmabuf_ = -1;
};

Error mapHandle(const System& sys, int fd, uint32_t handle, size_t length, Mapping& out) {
    Error prime;
    drm_prime_handle ph{.handle = handle, .flags = DRM_CLOEXEC, .fd = -1};
    if (request(sys, fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &ph) == 0) {
        void* addr = sys.mapReadOnly(length, ph.fd, 0);
        if (addr != MAP_FAILED) {
            dma_buf_sync begin{.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
            request(sys, ph.fd, DMA_BUF_IOCTL_SYNC, &begin);
            out.Set(&sys, addr, length, ph.fd);
            return {};
        }
        prime = Error::FromErrno(errno, "mmap");
        ::close(ph.fd);
    } else {
        prime = Error::FromErrno(errno);
    }
    drm_mode_map_dumb md{.handle = handle};
    if (request(sys, fd, DRM_IOCTL_MODE_MAP_DUMB, &md) != 0) {
        Error dumb = Error::FromErrno(errno);
        return Errorf("prime export: {}; dumb map: {}", prime, dumb);
    }
    if (md.offset > uint64_t(std::numeric_limits<off_t>::max()))
        return Errorf("dumb map: offset {} out of range", md.offset);
    void* addr = sys.mapReadOnly(length, fd, off_t(md.offset));
    if (addr == MAP_FAILED) return Error::FromErrno(errno, "mmap");
    out.Set(&sys, addr, length, -1);
    return {};
}

// Every distinct non-zero handle of the four planes, closed when the card is done.
struct Handles {
    const System& sys;
    int fd;
    std::set<uint32_t> open;
    ~Handles() {
        for (uint32_t h : open) {
            drm_gem_close gc{.handle = h};
            request(sys, fd, DRM_IOCTL_GEM_CLOSE, &gc);
        }
    }
};

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<Frame> captureCard(const System& sys, const std::string& path) {
    Descriptor dev{sys.open(path, O_RDWR | O_CLOEXEC)};
    if (dev.fd < 0) return std::unexpected(Errorf("open {}: {}", path, Error::FromErrno(errno)));
    auto crtc = largestActiveCrtc(sys, dev.fd);
    if (!crtc) return std::unexpected(crtc.error());

    drm_mode_fb_cmd2 fb{};
    fb.fb_id = crtc->fb;
    if (request(sys, dev.fd, DRM_IOCTL_MODE_GETFB2, &fb) != 0)
        return std::unexpected(Errorf("GETFB2 on {}: {}", path, Error::FromErrno(errno)));
    Handles handles{sys, dev.fd, {}};
    for (uint32_t h : fb.handles)
        if (h != 0) handles.open.insert(h);
    if (fb.handles[0] == 0) return std::unexpected(kHandleWithheld);

    Layout layout{.Width = fb.width,
                  .Height = fb.height,
                  .Pitch = fb.pitches[0],
                  .Offset = fb.offsets[0],
                  .Format = fb.pixel_format,
                  .Modifier = (fb.flags & kFlagModifiers) ? fb.modifier[0] : kModLinear};
    if (layout.Modifier == kModInvalid) layout.Modifier = kModLinear;
    if (Error e = layout.Supported()) return std::unexpected(e);

    const int64_t length = layout.need();
    if (length == std::numeric_limits<int64_t>::max())
        return std::unexpected(Errorf("{}: buffer too large", kUnsupportedLayout));
    Mapping map;
    if (Error e = mapHandle(sys, dev.fd, fb.handles[0], size_t(length), map))
        return std::unexpected(Errorf("mapping the scanout buffer on {}: {}", path, e));
    auto full = layout.Decode(map.Bytes());
    map.Release();
    if (!full) return std::unexpected(full.error());

    // What the display shows; an empty overlap keeps the whole framebuffer.
    int64_t x0 = std::clamp<int64_t>(crtc->x, 0, layout.Width);
    int64_t y0 = std::clamp<int64_t>(crtc->y, 0, layout.Height);
    int64_t x1 = std::clamp<int64_t>(crtc->x + crtc->width, 0, layout.Width);
    int64_t y1 = std::clamp<int64_t>(crtc->y + crtc->height, 0, layout.Height);
    if (x1 <= x0 || y1 <= y0) x0 = 0, y0 = 0, x1 = layout.Width, y1 = layout.Height;
    Frame frame{
        .Card = path, .PixelFormat = FourccText(layout.Format), .Modifier = layout.Modifier};
    frame.Image.Width = x1 - x0;
    frame.Image.Height = y1 - y0;
    if (x0 == 0 && y0 == 0 && x1 == layout.Width && y1 == layout.Height) {
        frame.Image.Pix = std::move(full->Pix);
        return frame;
    }
    const size_t srcStride = size_t(layout.Width) * 4, rowBytes = size_t(x1 - x0) * 4;
    frame.Image.Pix.resize(rowBytes * size_t(y1 - y0));
    for (int64_t y = y0; y < y1; ++y)
        std::copy_n(full->Pix.data() + size_t(y) * srcStride + size_t(x0) * 4, rowBytes,
                    frame.Image.Pix.data() + size_t(y - y0) * rowBytes);
    return frame;
}

Result<Frame> Capture(const System& sys) {
    auto cards = sys.cards();
    if (!cards) return std::unexpected(cards.error());
    std::optional<Frame> best;
    Error last;
    for (const auto& path : *cards) {
        auto f = captureCard(sys, path);
        if (!f) {
            if (!Is(f.error(), kNoActiveDisplay)) last = f.error();
            continue;
        }
        if (!best || f->Image.Width * f->Image.Height > best->Image.Width * best->Image.Height)
            best = std::move(*f);
    }
    if (best) return std::move(*best);
    return std::unexpected(last ? last : kNoActiveDisplay);
}

System DefaultSystem() {
    return System{
        .cards = []() -> Result<std::vector<std::string>> {
            glob_t g{};
            int rc = ::glob("/dev/dri/card[0-9]*", 0, nullptr, &g);
            std::vector<std::string> out;
            if (rc == 0)
                for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
            ::globfree(&g);
            if (rc != 0 && rc != GLOB_NOMATCH)
                return std::unexpected(Error::New("listing /dev/dri: glob failed"));
            std::sort(out.begin(), out.end());
            return out;
        },
        .open = [](const std::string& path, int flags) { return ::open(path.c_str(), flags); },
        .ioctl = [](int fd, unsigned long req, void* arg) { return ::ioctl(fd, req, arg); },
        .mapReadOnly =
            [](size_t len, int fd, off_t off) {
                return ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, off);
            },
    };
}

}  // namespace ScreenGrab
