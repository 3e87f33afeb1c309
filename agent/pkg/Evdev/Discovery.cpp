/*
 * Finds the touch panel among the event nodes of a directory and opens it for reading. List probes
 * each node, keeps those with usable absolute axes and ranks them by score; Find takes the best or
 * checks one named node, and Open makes the Reader. Opening nodes and querying them go through
 * System, while listing the directory and closing a probed node call the system directly, so a
 * replaced open must return a descriptor that may really be closed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "agent/pkg/Evdev/Evdev.h"
#include "base/Format.h"

namespace Evdev {

// The request numbers carry the size of these structs, so another size would be another request.
static_assert(sizeof(input_absinfo) == 24, "EVIOCGABS reads 24 bytes");
static_assert(sizeof(input_id) == 8, "EVIOCGID reads 8 bytes");

System DefaultSystem() {
    System s;
    s.open = [](const std::string& path, int flags) { return ::open(path.c_str(), flags); };
    s.ioctl = [](int fd, unsigned long req, void* arg) { return ::ioctl(fd, req, arg); };
    s.isCharDevice = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    };
    return s;
}

namespace {

// Non-blocking and no controlling terminal: a node named by a request must
// never hang the agent or arm anything by being opened.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Bit n sits in byte n/8, lowest bit first: kBtnTouch, 330, is bit 2 of byte 41. A code past the
// end of the map counts as not set.
bool bit(const unsigned char* map, size_t bytes, unsigned n) {
    return n / 8 < bytes && (map[n / 8] >> (n % 8)) & 1;
}

// At least one digit has to follow, and nothing else: "event12" passes, "event" and "event1a" do
// not.
bool isEventName(std::string_view name) {
    if (!name.starts_with("event") || name.size() == 5) return false;
    return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool axisRange(const System& sys, int fd, uint16_t code, AxisRange& out) {
    input_absinfo info{};
    if (sys.ioctl(fd, EVIOCGABS(code), &info) < 0) return false;
    out.Minimum = info.minimum;
    out.Maximum = info.maximum;
    out.Resolution = info.resolution;
    out.Value = info.value;
    return true;
}

// A direct multitouch USB panel with a touch key and "touch" in its name gets 100+50+20+10+5 =
// 185. A USB touchpad with multitouch, a touch key and the pointer property gets 50+20-200-50+5 =
// -175, so it is chosen only when nothing better exists.
int score(const Device& d, bool touchKey, bool pointer) {
    int s = 0;
    if (d.Direct) s += 100;
    if (d.Multitouch) s += 50;
    if (touchKey) s += 20;
    std::string name = ToLower(d.Name);
    // Tested first, because "touchpad" also contains "touch" and would otherwise earn the bonus.
    if (name.find("touchpad") != std::string::npos || name.find("trackpad") != std::string::npos)
        s -= 200;
    else if (name.find("touch") != std::string::npos || name.find("digitizer") != std::string::npos)
        s += 10;
    if (pointer && !d.Direct) s -= 50;
    if (d.Bus == kBusUSB) s += 5;
    return s;
}

// A candidate when the node is an absolute-axis device with usable ranges.
bool probe(const System& sys, const std::string& path, Device& d) {
    int fd = sys.open(path, kOpenFlags);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!sys.isCharDevice(fd)) return false;

    unsigned char types[4] = {}, abs[8] = {}, keys[96] = {}, props[4] = {};
    if (sys.ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0) return false;
    if (!bit(types, sizeof types, kEvAbs)) return false;
    if (sys.ioctl(fd, EVIOCGBIT(EV_ABS, sizeof abs), abs) < 0 ||
        sys.ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0 ||
        sys.ioctl(fd, EVIOCGPROP(sizeof props), props) < 0)
        return false;

    d = Device{};
    d.Path = path;
    // Both multitouch axes must be there; a device with just one is judged by its plain axes
    // instead.
    d.Multitouch = bit(abs, sizeof abs, kAbsMtPositionX) && bit(abs, sizeof abs, kAbsMtPositionY);
    d.Direct = bit(props, sizeof props, kPropDirect);
    uint16_t xc, yc;
    if (d.Multitouch) {
        xc = kAbsMtPositionX, yc = kAbsMtPositionY;
    } else if (bit(abs, sizeof abs, kAbsX) && bit(abs, sizeof abs, kAbsY)) {
        xc = kAbsX, yc = kAbsY;
    } else {
        return false;
    }
    if (!axisRange(sys, fd, xc, d.X) || !axisRange(sys, fd, yc, d.Y)) return false;
    // An empty or reversed range has no span to scale by, and each tap would come out at 0.5.
    if (d.X.Minimum >= d.X.Maximum || d.Y.Minimum >= d.Y.Maximum) return false;

    char name[256] = {};
    // Name and ids only help to rank and describe the device, so failing to read them leaves the
    // fields empty and keeps the candidate.
    if (sys.ioctl(fd, EVIOCGNAME(sizeof name), name) >= 0) {
        // A name that fills the buffer may lack its terminator, so the length is bounded.
        std::string n(name, strnlen(name, sizeof name));
        d.Name = TrimSpace(n);
    }
    input_id id{};
    if (sys.ioctl(fd, EVIOCGID, &id) >= 0) {
        d.Vendor = fmt::format("{:04x}", id.vendor);
        d.Product = fmt::format("{:04x}", id.product);
        d.Bus = id.bustype;
    }
    d.score = score(d, bit(keys, sizeof keys, kBtnTouch), bit(props, sizeof props, kPropPointer));
    return true;
}

}  // namespace

// A directory that cannot be opened gives an empty list, not an error; Find then reports
// kNoTouchDevice.
Result<std::vector<Device>> List(const std::string& dir, const System& sys) {
    std::vector<std::string> names;
    if (DIR* dp = ::opendir(dir.c_str())) {
        while (auto* e = ::readdir(dp)) {
            if (std::string_view(e->d_name).starts_with("event")) names.emplace_back(e->d_name);
        }
        ::closedir(dp);
    }
    // readdir has no fixed order. Sorting here and keeping ties stable below makes the choice
    // among equal scores repeatable; names compare as text, so event10 comes before event2.
    std::sort(names.begin(), names.end());
    std::vector<Device> out;
    for (const auto& n : names) {
        Device d;
        if (probe(sys, dir + "/" + n, d)) out.push_back(std::move(d));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Device& a, const Device& b) { return a.score > b.score; });
    return out;
}

Result<Device> Find(const std::string& dir, const std::string& path, const System& sys) {
    if (!path.empty()) {
        // Requests name the node: only an event<N> node directly in the input
        // directory is probed.
        auto slash = path.find_last_of('/');
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string d = TrimRight(dir, "/");
        Device dev;
        // For dir "/dev/input/", the path "/dev/input/event3" is probed, while
        // "/dev/input/by-id/event3" is refused without being opened. A named node that fails is an
        // error and never falls back to the best candidate.
        if (parent == d && isEventName(base) && probe(sys, path, dev)) return dev;
        return std::unexpected(
            Errorf("{}: {} is not an absolute-axis input device", kNoTouchDevice, path));
    }
    auto list = List(dir, sys);
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return std::unexpected(kNoTouchDevice);
    return list->front();
}

Result<std::unique_ptr<Reader>> Open(const Device& device, const System& sys) {
    int fd = sys.open(device.Path, kOpenFlags);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "open " + device.Path));
    auto r = std::make_unique<Reader>(device, fd);
    auto [xc, yc] = device.PositionCodes();
    AxisRange x, y;
    // The kernel sends no event for an axis that has not changed, so a first tap on the current
    // spot may bring no position; the seed supplies it. When a range cannot be read the reader is
    // returned unseeded.
    if (axisRange(sys, fd, xc, x) && axisRange(sys, fd, yc, y)) r->detector().Seed(x.Value, y.Value);
    return r;
}

}  // namespace Evdev
