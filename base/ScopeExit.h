// Runs a function when the scope ends, whichever way it ends.
#pragma once

#include <utility>

template <class F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

  private:
    F f_;
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;
