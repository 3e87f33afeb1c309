// The screen-cast reading of the telemetry, taken from the till user's
// session bus.
#pragma once

#include "agent/Logic/Shared/ScreenCastProbe.h"
#include "agent/pkg/SessionBus/SessionBus.h"

namespace Logic {

class SessionBusProbe final : public ScreenCastProbe {
  public:
    explicit SessionBusProbe(SessionBus::Client client) : client_(std::move(client)) {}
    std::optional<DataStructures::ScreenCastHealth> ScreenCastHealth(const Context& ctx) override {
        return client_.ScreenCastHealth(ctx);
    }

  private:
    SessionBus::Client client_;
};

}  // namespace Logic
