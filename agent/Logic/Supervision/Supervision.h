// Supervision: service health, the watchdog, the display manager and the
// till session.
#pragma once

#include <memory>

#include "agent/Logic/Runtime.h"
#include "agent/pkg/Systemd/Client.h"

namespace Logic {

struct SupervisionOptions {
    std::shared_ptr<Systemd::Client> systemd;
};

class Supervision {
  public:
    Supervision(Runtime& runtime, SupervisionOptions opts);

    // The watchdog task: one pass every 30 s.
    void runWatchdog();

  private:
    Runtime& runtime_;
    SupervisionOptions opts_;
};

}  // namespace Logic
