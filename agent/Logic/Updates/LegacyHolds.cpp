// Package holds that earlier agents set: moved out of "config.json" into a
// record of their own, and released once apt and dpkg are idle. Holds set by
// an operator on other packages are never touched.
#include <algorithm>

#include "agent/DataStructures/Store.h"
#include "agent/Logic/Updates/Updates.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

void Updates::moveLegacyHolds(const Context& ctx) {
    auto [names, err] = opts_.stateStore->MoveLegacyHolds(ctx);
    if (err) Log::Warn("moving the legacy hold record out of config.json failed", "error", err);
}

void Updates::ReleaseLegacyHolds(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ReleaseLegacyHolds");
    moveLegacyHolds(ctx);
    auto [holds, err] = opts_.stateStore->Get(ctx, StateStore::records::kLegacyHolds);
    const std::vector<std::string>& recorded = holds.Packages;
    if (err || recorded.empty()) return;
    if (Apt::Busy b = opts_.apt->LockBusy(ctx); b.busy || b.error) {
        Log::Debug("legacy hold release deferred", "holder", b.busy ? b.unit : "", "error",
                   b.error);
        return;
    }
    if (Apt::LockHolder h = opts_.apt->DpkgLockHolder(); h.held || h.error) {
        Log::Debug("legacy hold release deferred", "holder", h.held ? h.holder : "", "error",
                   h.error);
        return;
    }
    Apt::HeldResult held = opts_.apt->HeldPackages(ctx);
    if (!held.ok) return;
    std::vector<std::string> released;
    for (const auto& name : recorded) {
        if (std::find(held.names.begin(), held.names.end(), name) == held.names.end()) continue;
        if (Error rerr = opts_.apt->ReleaseHold(ctx, name)) {
            Log::Debug("legacy hold release deferred", "package", name, "error", rerr);
            return;
        }
        released.push_back(name);
    }
    if (opts_.stateStore->Clear(ctx, StateStore::records::kLegacyHolds)) return;
    if (!released.empty()) invalidatePending();
    Log::Info("legacy package holds released", "released", released, "recorded", recorded);
}

}  // namespace Logic
