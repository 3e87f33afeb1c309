// A clock that moves only when a test moves it; read and moved from any
// thread.
#pragma once

#include <mutex>

#include "base/Time.h"

namespace TestSupport {

class FakeClock {
  public:
    explicit FakeClock(Time start = Time::FromUnix(1765000000)) : t_(start) {}

    Time Now() const {
        std::lock_guard l(mu_);
        return t_;
    }
    void Advance(Duration d) {
        std::lock_guard l(mu_);
        t_ = t_.Add(d);
    }

  private:
    mutable std::mutex mu_;
    Time t_;
};

}  // namespace TestSupport
