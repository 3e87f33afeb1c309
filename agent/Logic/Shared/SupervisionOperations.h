// What the supervision area offers: the supervised services and the power
// actions.
#pragma once

#include <string>
#include <vector>

#include "agent/DataStructures/DataStructures.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

// The supervised services and the power actions.
class SupervisionOperations {
  public:
    virtual ~SupervisionOperations() = default;
    virtual Error RestartService(const Context& ctx, const std::string& key) = 0;
    virtual Error Reboot(const Context& ctx) = 0;
    virtual Error Shutdown(const Context& ctx) = 0;
    virtual std::vector<DataStructures::ServiceHealth> ServiceHealth(const Context& ctx) = 0;
};

}  // namespace Logic
