// Asks the till user's D-Bus session bus, through busctl, whether the
// screen-cast portal and its backend are ready. Holds no state; every call
// starts its own busctl, so it is safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/DataStructures/System.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"

namespace SessionBus {

// Whether a file is an executable program.
using Executable = std::function<bool(const std::string& path)>;

// A regular file with any of its execute bits set.
bool isExecutable(const std::string& path);

class Client {
  public:
    struct Options {
        // Whose session bus is asked.
        std::string user = "pos";
        // Runs busctl.
        Exec::Runner runner = Exec::DefaultRunner();
        Executable executable = isExecutable;
    };
    explicit Client(Options o);

    // None when the bus, the session manager or the desktop portal is not
    // there. Never fails: whatever goes wrong counts as "no".
    std::optional<DataStructures::ScreenCastHealth> ScreenCastHealth(const Context& ctx) const;

    bool busReachable(const Context& ctx) const;
    // (owned, known): known is false when the bus gave no usable answer.
    std::pair<bool, bool> hasOwner(const Context& ctx, const std::string& name) const;
    bool backendReady(const Context& ctx) const;
    bool portalScreenCast(const Context& ctx) const;

    // One method call on the user's bus, bounded by 5 s; the answer trimmed.
    Result<std::string> call(const Context& ctx, const std::vector<std::string>& args) const;

  private:
    Options o_;
    Exec::ToolRule busctl_;
};

}  // namespace SessionBus
