// What the supervision area offers: the supervised services, the power
// actions, and what the areas that take the panel from the till (the
// enrollment's kiosk, the calibration, the lifecycle's screens) need to give
// it back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DataStructures/System.h"
#include "agent/pkg/Systemd/Systemd.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Logic {

class SupervisionOperations {
  public:
    virtual ~SupervisionOperations() = default;
    virtual Error RestartService(const Context& ctx, const std::string& key) = 0;
    // Both answer success at once and act after the grace.
    virtual Error Reboot(const Context& ctx) = 0;
    virtual Error Shutdown(const Context& ctx) = 0;
    virtual std::vector<DataStructures::ServiceHealth> ServiceHealth(const Context& ctx) = 0;

    // The agent has just moved the screen: the till session's units are not
    // judged for the next minute.
    virtual void NoteSessionHandover(const Context& ctx) = 0;
    // Starts the display manager and confirms the till session beside the
    // caller; true when the unit started.
    virtual bool StartDisplayManager(const Context& ctx) = 0;
    // Brings back the till session saved before a calibration, giving up at
    // the deadline (the controller's clock); true when a till session is on
    // the panel afterwards.
    virtual bool RestoreTillScreen(const Context& ctx, const Systemd::SessionInfo& till,
                                   Time deadline) = 0;
    // Ends every session of the kiosk user.
    virtual void ClearKioskSession(const Context& ctx) = 0;
    // Runs f 5 s from now in a task of its own with a fresh context, unless
    // the agent stops first; `action` names it in the log when it is dropped.
    virtual void AfterGrace(std::string_view action, std::function<void(const Context&)> f) = 0;
};

}  // namespace Logic
