// The state word of a provisioning step, as the runner derives it from its
// stored row; the enrollment screen shows the same words.
#pragma once

#include <string>

#include "agent/DataStructures/Store.h"

namespace Logic {

// "pending" without a row; else "skipped", "done", "failed" or "running".
inline std::string stepState(bool found, const DataStructures::ProvisioningStep& row) {
    if (!found) return "pending";
    if (!row.CompletedAt.IsZero()) return row.Skipped ? "skipped" : "done";
    if (!row.LastError.empty()) return "failed";
    return "running";
}

}  // namespace Logic
