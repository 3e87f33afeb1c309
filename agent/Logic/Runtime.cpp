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

}  // namespace Logic
