// The provisioning step table's row, the payload hash that decides whether a
// claim starts the steps afresh; the state words of a stored step come with
// it.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Provisioning/StepState.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

// What a step's work came to: "skipped" means there was nothing to do.
enum class StepOutcome { Done, Skipped };
using StepResult = Result<StepOutcome>;

struct StepDefinition {
    std::string name;
    std::function<StepResult(const Context&, const DataStructures::Provisioning&)> run;
    // True when the terminal already is as the step would make it; an error
    // when that could not be read. May be empty.
    std::function<Result<bool>(const Context&, const DataStructures::Provisioning&)> verify;
    // Paths the step wrote, flushed before it counts as done; may be empty.
    std::function<std::vector<std::string>(const DataStructures::Provisioning&)> effects;
    // run records the step's completion itself.
    bool recordsOwnCompletion = false;
};

// The lower-case hex SHA-256 over the hashed fields, each followed by a NUL:
// thirteen texts, the SSH keys as given, then "key=value" per Teleport label
// in byte order of the keys. The Apt URI, the Teleport token, the re-adoption
// flag and the issue time are left out, so they restart nothing.
std::string provisioningPayloadHash(const DataStructures::Provisioning& p);

// The texts in a step's last error that mark the payload as stale (a
// download that no longer exists), in the order they are tested.
const std::array<std::string, 4>& staleTexts();

}  // namespace Logic
