// The touch panel among the kernel's evdev input devices, and single taps
// from its raw event stream (raw device coordinates, before any calibration
// matrix the compositor applies).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Evdev {

inline const Error kNoTouchDevice = Error::New("no touch device found");
inline const Error kTapTimeout = Error::New("timed out waiting for a touch");

inline constexpr uint16_t kEvSyn = 0, kEvKey = 1, kEvAbs = 3;
inline constexpr uint16_t kSynReport = 0;
inline constexpr uint16_t kBtnLeft = 272, kBtnToolFinger = 325, kBtnTouch = 330;
inline constexpr uint16_t kAbsX = 0, kAbsY = 1, kAbsMtSlot = 47, kAbsMtPositionX = 53,
                          kAbsMtPositionY = 54, kAbsMtTrackingId = 57;
inline constexpr int kPropPointer = 0, kPropDirect = 1;
inline constexpr uint16_t kBusUSB = 3;
inline constexpr size_t kRecordSize = 24;
inline constexpr size_t kMaxSamples = 40;
inline constexpr size_t kDrainRecords = 4096;
inline constexpr Duration kDrainTime = 100 * kMillisecond;

struct AxisRange {
    int32_t Minimum = 0, Maximum = 0, Resolution = 0, Value = 0;
    // In 64 bits: a range the kernel reports can span all of int32.
    int64_t Span() const { return Minimum < Maximum ? int64_t(Maximum) - Minimum : 0; }
    template <class V>
    void visit(V& v) {
        v("minimum", Minimum);
        v("maximum", Maximum);
        v("resolution", Resolution);
        v("value", Value);
    }
};

struct Device {
    std::string Path, Name, Vendor, Product;
    uint16_t Bus = 0;
    bool Direct = false, Multitouch = false;
    AxisRange X, Y;
    int score = 0;  // rank among candidates; not serialised

    std::string VIDPID() const {
        return Vendor.empty() || Product.empty() ? "" : Vendor + ":" + Product;
    }
    std::pair<uint16_t, uint16_t> PositionCodes() const {
        return Multitouch ? std::pair<uint16_t, uint16_t>{kAbsMtPositionX, kAbsMtPositionY}
                          : std::pair<uint16_t, uint16_t>{kAbsX, kAbsY};
    }
    bool USB() const { return Bus == kBusUSB; }

    template <class V>
    void visit(V& v) {
        v("path", Path);
        v("name", Name);
        v("vendor", Vendor);
        v("product", Product);
        v("bus", Bus);
        v("direct", Direct);
        v("multitouch", Multitouch);
        v("x", X);
        v("y", Y);
    }
};

struct Event {
    uint16_t Type = 0, Code = 0;
    int32_t Value = 0;
};

struct Sample {
    int32_t X = 0, Y = 0;
};

struct Tap {
    double X = 0, Y = 0;
    int Samples = 0, Dropped = 0;
    template <class V>
    void visit(V& v) {
        v("x", X);
        v("y", Y);
        v("samples", Samples);
        v("dropped", Dropped);
    }
};

// The type, code and value of one 24-byte kernel input record.
Event DecodeEvent(const unsigned char* record);

// The tap state machine.
class Detector {
  public:
    explicit Detector(Device device);
    // True when the event completes a tap.
    bool Feed(const Event& ev, Tap& tap);
    void Reset();
    void Seed(int32_t x, int32_t y);

  private:
    void key(const Event& ev, Tap& tap, bool& done);
    void absolute(const Event& ev, Tap& tap, bool& done);
    void press();
    bool finish(Tap& tap);
    void position(bool isX, int32_t v);

    Device device_;
    bool haveX_ = false, haveY_ = false;
    int32_t currentX_ = 0, currentY_ = 0;
    bool fresh_ = false;
    int32_t slot_ = 0;
    bool contact_ = false, pressed_ = false;
    std::vector<Sample> samples_;
};

inline Detector NewDetector(Device device) { return Detector(std::move(device)); }

// Averages samples into a tap with the outlier filter and normalisation.
Tap Average(const std::vector<Sample>& samples, const AxisRange& x, const AxisRange& y);

// The system calls discovery and reading go through; tests replace them.
struct System {
    std::function<int(const std::string& path, int flags)> open;
    std::function<int(int fd, unsigned long request, void* arg)> ioctl;
    // True when the open node is a character device.
    std::function<bool(int fd)> isCharDevice;
};
System DefaultSystem();

// Every candidate under dir, best first.
Result<std::vector<Device>> List(const std::string& dir, const System& sys = DefaultSystem());
// The device at path (which must be an event<N> node of dir), else the best
// candidate under dir.
Result<Device> Find(const std::string& dir, const std::string& path,
                    const System& sys = DefaultSystem());

class Reader {
  public:
    Reader(Device device, int fd);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // Forgets the touch in progress and discards what is queued: until a read
    // finds nothing within 1 ms, the context ends, or kDrainRecords records or
    // kDrainTime have gone by.
    void Drain(const Context& ctx);
    Result<Tap> NextTap(const Context& ctx, Time deadline, const Clock& now = Time::Now);
    Error Close();
    const Device& device() const { return device_; }
    Detector& detector() { return detector_; }

  private:
    Device device_;
    int fd_;
    Detector detector_;
    std::vector<unsigned char> buffer_;
};

// Opens the device node (read-only, non-blocking) and seeds the detector with
// the current position where it can be read.
Result<std::unique_ptr<Reader>> Open(const Device& device, const System& sys = DefaultSystem());

}  // namespace Evdev
