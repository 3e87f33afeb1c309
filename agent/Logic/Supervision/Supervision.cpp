#include "agent/Logic/Supervision/Supervision.h"

namespace Logic {

namespace {

constexpr Duration kWatchdogInterval = 30 * kSecond;

}  // namespace

Supervision::Supervision(Runtime& runtime, SupervisionOptions opts)
    : runtime_(runtime), opts_(std::move(opts)) {}

void Supervision::runWatchdog() {
    while (!runtime_.sleep(kWatchdogInterval)) {
    }
}

}  // namespace Logic
