#include "agent/Logic/Runtime.h"

namespace Logic {

Runtime::Runtime(Clock now, SleepFn sleep)
    : now_(now ? std::move(now) : Clock(Time::Now)),
      sleep_(sleep ? std::move(sleep) : SleepFn(::Sleep)) {}

bool Runtime::sleep(Duration d) {
    if (stop_.Closed()) return true;
    // The wait runs on the stop signal's context, so the stop cuts it short.
    bool completed = sleep_(stop_.Ctx(), d);
    return !completed || stop_.Closed();
}

bool Runtime::sleep(Duration d, const Context& cutShort) {
    if (stop_.Closed()) return true;
    auto [ctx, cancel] = WithCancel(stop_.Ctx());
    {
        Context::Hook cut = cutShort.OnCancel(cancel);
        sleep_(ctx, d);
    }
    cancel();
    return stop_.Closed();
}

}  // namespace Logic
