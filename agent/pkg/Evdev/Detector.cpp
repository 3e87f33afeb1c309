/*
 * Turns decoded input events into taps. Feed sends key and axis events to the contact state and
 * takes one sample at each sync report while a contact lasts; the release hands the samples to
 * Average, which drops outliers and scales the mean to 0..1. The last known position outlives a
 * tap, because the kernel reports an axis only when it changes.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "agent/pkg/Evdev/Evdev.h"

namespace Evdev {

// The record starts with a 16-byte timestamp, which is skipped. Copying the bytes avoids any
// demand on the alignment of r.
Event DecodeEvent(const unsigned char* r) {
    Event ev;
    std::memcpy(&ev.Type, r + 16, 2);
    std::memcpy(&ev.Code, r + 18, 2);
    std::memcpy(&ev.Value, r + 20, 4);
    return ev;
}

Detector::Detector(Device device) : device_(std::move(device)) { samples_.reserve(kMaxSamples); }

// The position and its have flags stay, as a finger landing on the same spot may bring no new axis
// events.
void Detector::Reset() {
    contact_ = pressed_ = fresh_ = false;
    slot_ = 0;
    samples_.clear();
}

// With fresh_ false a seeded position is not sampled; finish uses it only when a tap brought no
// sample.
void Detector::Seed(int32_t x, int32_t y) {
    currentX_ = x;
    currentY_ = y;
    haveX_ = haveY_ = true;
    fresh_ = false;
}

bool Detector::Feed(const Event& ev, Tap& tap) {
    bool done = false;
    switch (ev.Type) {
        case kEvKey: key(ev, tap, done); break;
        case kEvAbs: absolute(ev, tap, done); break;
        case kEvSyn:
            if (ev.Code == kSynReport && contact_ && haveX_ && haveY_ && fresh_ &&
                samples_.size() < kMaxSamples)
                samples_.push_back({currentX_, currentY_});
            break;
        default: break;
    }
    return done;
}

void Detector::position(bool isX, int32_t v) {
    if (isX) {
        currentX_ = v;
        haveX_ = true;
    } else {
        currentY_ = v;
        haveY_ = true;
    }
    fresh_ = true;
}

void Detector::absolute(const Event& ev, Tap& tap, bool& done) {
    switch (ev.Code) {
        case kAbsX:
        case kAbsY:
            // Multitouch panels commonly repeat the first contact on the plain axes, so those are
            // ignored there.
            if (!device_.Multitouch) position(ev.Code == kAbsX, ev.Value);
            break;
        case kAbsMtSlot: slot_ = ev.Value; break;
        case kAbsMtPositionX:
        case kAbsMtPositionY:
            // Only slot 0 is followed, so a second finger cannot pull the average away.
            if (slot_ == 0) position(ev.Code == kAbsMtPositionX, ev.Value);
            break;
        case kAbsMtTrackingId:
            if (slot_ != 0) break;
            if (ev.Value < 0) done = finish(tap);
            else if (!contact_) press();
            break;
        default: break;
    }
}

void Detector::key(const Event& ev, Tap& tap, bool& done) {
    if (ev.Code != kBtnLeft && ev.Code != kBtnToolFinger && ev.Code != kBtnTouch) return;
    // A panel may report one touch by both tracking id and button. contact_ keeps the second press
    // from clearing the samples, and pressed_ keeps the second release from giving another tap.
    if (ev.Value == 0) done = finish(tap);
    else if (!contact_) press();
}

void Detector::press() {
    contact_ = pressed_ = true;
    samples_.clear();
    if (haveX_ && haveY_ && fresh_) samples_.push_back({currentX_, currentY_});
}

bool Detector::finish(Tap& tap) {
    contact_ = false;
    if (!pressed_) return false;
    pressed_ = false;
    if (samples_.empty()) {
        // Without a known value for both axes there is no place to report, so the touch gives no
        // tap.
        if (!haveX_ || !haveY_) return false;
        samples_.push_back({currentX_, currentY_});
    }
    tap = Average(samples_, device_.X, device_.Y);
    samples_.clear();
    return true;
}

namespace {
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double normalise(int64_t value, const AxisRange& a) {
    int64_t span = a.Span();
    if (span == 0) return 0.5;
    double f = double(value - a.Minimum) / double(span);
    return std::clamp(f, 0.0, 1.0);
}
}  // namespace

Tap Average(const std::vector<Sample>& samples, const AxisRange& x, const AxisRange& y) {
    std::vector<Sample> kept = samples;
    // With four samples or fewer nothing could be dropped: one distance d alone makes the rms at
    // least d/2, so d is never above twice the rms.
    if (samples.size() > 4) {
        std::vector<double> xs, ys;
        for (const auto& s : samples) {
            xs.push_back(s.X);
            ys.push_back(s.Y);
        }
        double mx = median(xs), my = median(ys);
        std::vector<double> dist;
        double sum = 0;
        for (const auto& s : samples) {
            double d = std::hypot(s.X - mx, s.Y - my);
            dist.push_back(d);
            sum += d * d;
        }
        double rms = std::sqrt(sum / double(samples.size()));
        if (rms != 0) {
            kept.clear();
            for (size_t i = 0; i < samples.size(); i++)
                if (dist[i] <= 2 * rms) kept.push_back(samples[i]);
            if (kept.empty()) kept = samples;
        }
    }
    double sx = 0, sy = 0;
    for (const auto& s : kept) {
        sx += s.X;
        sy += s.Y;
    }
    double n = double(kept.size());
    Tap t;
    // The mean is rounded to a whole device unit first. On an axis of 100..300 a mean of 150 gives
    // 50/200 = 0.25; an axis without a span gives 0.5.
    t.X = normalise(std::llround(sx / n), x);
    t.Y = normalise(std::llround(sy / n), y);
    t.Samples = int(kept.size());
    t.Dropped = int(samples.size() - kept.size());
    return t;
}

}  // namespace Evdev
