#include "ErrorRelay/ErrorRelay.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/Log.h"

namespace ErrorRelay {
namespace {
std::mutex mu;
std::function<void(const Context&, const Error&)> observer;
std::string environmentName;
std::atomic<uint64_t> nextId{1};
}  // namespace

Error Init(const std::string& environment) {
    std::lock_guard l(mu);
    environmentName = environment;
    return {};
}

std::string CaptureExceptionWithCtx(const Context& ctx, const Error& err) {
    if (!err) return "";
    Civil c = Time::Now().Local();
    Log::Error(fmt::format("[SENTRY CONSOLE] {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}: {}\n",
                           c.year, c.month, c.day, c.hour, c.minute, c.second, err.Text()));
    std::function<void(const Context&, const Error&)> obs;
    {
        std::lock_guard l(mu);
        obs = observer;
    }
    if (obs) obs(ctx, err);
    // No tracking service is reachable from a terminal build; the report
    // ends here, with the log line as its record.
    return "";
}

bool Flush(Duration) { return true; }

void SetObserver(std::function<void(const Context&, const Error&)> o) {
    std::lock_guard l(mu);
    observer = std::move(o);
}

}  // namespace ErrorRelay
