// What every area shares with the controller: the clock, the stop signal
// with the loops' wait, and the configuration's lock.
#pragma once

#include "agent/Logic/Signals.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace Logic {

class Runtime {
  public:
    // The system clock and a wait on the stop signal where empty.
    Runtime(Clock now, SleepFn sleep);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Time now() const { return now_(); }
    const Clock& clock() const { return now_; }

    // Closes the stop signal; every loop and wait ends at its next check.
    void Stop() { stop_.Close(); }
    bool Stopping() const { return stop_.Closed(); }
    const StopSignal& stopSignal() const { return stop_; }

    // Waits d; true when the agent is stopping and the caller must return.
    bool sleep(Duration d);
    // As sleep, and cut short also when cutShort ends.
    bool sleep(Duration d, const Context& cutShort);

    // Held around each read-modify-write of the stored configuration
    // ("config.json"), so provisioning's login secret and a configuration
    // push never interleave.
    Mutex& configMutex() RETURN_CAPABILITY(configMutex_) { return configMutex_; }

  private:
    Clock now_;
    SleepFn sleep_;
    StopSignal stop_;
    Mutex configMutex_;
};

}  // namespace Logic
