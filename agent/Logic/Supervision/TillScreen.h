// What the areas that take the panel from the till (the enrollment's kiosk,
// the calibration, the lifecycle's screens) need to give it back, and the
// grace after which a reboot or power-off goes ahead. The supervision area
// implements it; such an area takes it at construction.
#pragma once

#include <functional>
#include <string_view>

#include "agent/pkg/Systemd/Systemd.h"
#include "base/Context.h"
#include "base/Time.h"

namespace Logic {

class TillScreen {
  public:
    virtual ~TillScreen() = default;

    // The agent has just moved the screen: the till session's units are not
    // judged for the next minute.
    virtual void noteSessionHandover(const Context& ctx) = 0;
    // Starts the display manager and confirms the till session beside the
    // caller; true when the unit started.
    virtual bool StartDisplayManager(const Context& ctx) = 0;
    // Brings back the till session saved before a calibration, giving up at
    // the deadline (the controller's clock); true when a till session is on
    // the panel afterwards.
    virtual bool RestoreTillScreen(const Context& ctx, const Systemd::SessionInfo& till,
                                   Time deadline) = 0;
    // Ends every session of the kiosk user.
    virtual void clearKioskSession(const Context& ctx) = 0;
    // Runs f 5 s from now with a fresh context, unless the agent stops first.
    virtual void afterGrace(std::string_view action, std::function<void(const Context&)> f) = 0;
};

}  // namespace Logic
