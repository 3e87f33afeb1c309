// How much one source may write to a log: the first lines of each window in
// full, the rest only counted, their count reported with the next line
// written. A source that sends without end (a flooding peer, a page that
// reports a new value with every poll) so grows the log by a bounded amount
// a minute, whatever it sends. Not synchronised: its owner's lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/Time.h"

namespace Logic {

class LogWindow {
  public:
    struct Limits {
        Duration window = 10 * kSecond;
        size_t lines = 5;
        // Of the lines written in one window; the first goes out whatever
        // its size.
        size_t bytes = 1024;
    };

    LogWindow() = default;
    explicit LogWindow(Limits limits) : limits_(limits) {}

    // Whether no further line goes out in this window however short: the
    // caller may count one (Hold) without making it.
    bool Full(Time now) const { return !over(now) && lines_ >= limits_.lines; }
    void Hold() {
        if (heldBack_ < UINT64_MAX) heldBack_++;
    }

    // Whether a line of this many bytes goes out now; otherwise it is
    // counted. One that goes out first reports, in heldBack, the lines held
    // back before it, all of the window before (heldSince is where that
    // began): a new window lets its first line out.
    bool Admit(Time now, size_t bytes, uint64_t& heldBack, Time& heldSince) {
        heldBack = 0;
        if (over(now)) {
            heldBack = heldBack_;
            heldSince = start_;
            start_ = now;
            lines_ = bytes_ = 0;
            heldBack_ = 0;
        }
        if (lines_ >= limits_.lines || (lines_ > 0 && bytes > limits_.bytes - bytes_)) {
            Hold();
            return false;
        }
        lines_++;
        bytes_ = std::min(limits_.bytes, bytes_ + std::min(bytes, limits_.bytes));
        return true;
    }

    // The count held back in a window that is over, for a summary when its
    // source has gone quiet (then zero); zero while the window runs.
    uint64_t TakeEnded(Time now, Time& since) {
        if (!over(now) || heldBack_ == 0) return 0;
        since = start_;
        uint64_t n = heldBack_;
        heldBack_ = 0;
        return n;
    }
    // Over, with nothing left to report: the source may be forgotten.
    bool Spent(Time now) const { return over(now) && heldBack_ == 0; }

  private:
    // A clock set back starts a new window rather than keep one for ever.
    bool over(Time now) const {
        if (start_.IsZero()) return true;
        Duration age = now.Sub(start_);
        return age < Duration() || age >= limits_.window;
    }

    Limits limits_;
    Time start_;
    size_t lines_ = 0, bytes_ = 0;
    uint64_t heldBack_ = 0;
};

}  // namespace Logic
