// Package holds inherited from the legacy member "held_packages" of
// "config.json", moved to a file of their own at start-up.
#include <algorithm>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Store.h"

namespace StateStore {

using namespace DataStructures;

namespace {
constexpr const char* kHeldPackagesMember = "held_packages";
}

Partial<std::vector<std::string>> FileStore::MoveLegacyHolds(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/MoveLegacyHolds");
    auto fail = [&](Error err, std::vector<std::string> moved = {}) {
        span.RecordError(err);
        return Partial<std::vector<std::string>>{.value = std::move(moved), .err = err};
    };
    MutexLock held(lock_);

    // The raw members, so every other member is written back as it was.
    codec::RawMembers members;
    if (Error err = load(ctx, records::kConfigMembers, members)) return fail(err);
    auto member = members.find(kHeldPackagesMember);
    if (member == members.end()) return {};

    std::vector<std::string> moved;
    auto value = Json::Parse(member->second);
    if (!value) return fail(report(ctx, value.error()));
    if (Error derr = Json::FromValue(*value, moved)) return fail(report(ctx, derr));

    if (!moved.empty()) {
        LegacyHolds holds;
        if (Error rerr = load(ctx, records::kLegacyHolds, holds)) return fail(rerr);
        for (const auto& name : moved) {
            if (std::find(holds.Packages.begin(), holds.Packages.end(), name) ==
                holds.Packages.end())
                holds.Packages.push_back(name);
        }
        std::sort(holds.Packages.begin(), holds.Packages.end());
        // The holds go first: a failure before "config.json" is rewritten
        // leaves the names in both files, and the next move merges them again.
        if (Error werr = save(ctx, records::kLegacyHolds, holds))
            return fail(werr, std::move(moved));
    }

    members.erase(member);
    Error err = save(ctx, records::kConfigMembers, members);
    span.RecordError(err);
    return {.value = std::move(moved), .err = err};
}

}  // namespace StateStore
