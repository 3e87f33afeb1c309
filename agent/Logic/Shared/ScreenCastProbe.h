// Whether the till session can be screen-cast, as the session bus tells.
// Implemented by the session-bus client; a terminal may have none.
#pragma once

#include <optional>

#include "agent/DataStructures/System.h"
#include "base/Context.h"

namespace Logic {

class ScreenCastProbe {
  public:
    virtual ~ScreenCastProbe() = default;
    // None when nothing can be said.
    virtual std::optional<DataStructures::ScreenCastHealth> ScreenCastHealth(
        const Context& ctx) = 0;
};

}  // namespace Logic
