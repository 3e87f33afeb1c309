// Package holds inherited from the legacy member "held_packages" of
// "config.json", moved to a file of their own at start-up.
#include <algorithm>
#include <map>

#include "agent/DB/StateStore/FileStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

namespace {
constexpr const char* kHeldPackagesMember = "held_packages";
}

Partial<std::vector<std::string>> FileStore::GetLegacyHolds(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetLegacyHolds");
    auto got = getJSON<LegacyHolds>(ctx, kLegacyHoldsFile);
    span.RecordError(got.err);
    return {.value = std::move(got.value.Packages), .err = got.err};
}

Error FileStore::SaveLegacyHolds(const Context& ctx, const LegacyHolds& h) {
    auto span = Trace::Start(ctx, "StateStore/SaveLegacyHolds");
    Error err = writeRecord(ctx, kLegacyHoldsFile, h);
    span.RecordError(err);
    return err;
}

Error FileStore::RemoveLegacyHolds(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/RemoveLegacyHolds");
    Error err = remove(ctx, kLegacyHoldsFile);
    span.RecordError(err);
    return err;
}

Partial<std::vector<std::string>> FileStore::MoveLegacyHolds(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/MoveLegacyHolds");
    auto fail = [&](Error err, std::vector<std::string> moved = {}) {
        span.RecordError(err);
        return Partial<std::vector<std::string>>{.value = std::move(moved), .err = err};
    };
    Held held(lock_);

    // The raw members, so every other member is written back as it was.
    std::map<std::string, Json::Value> members;
    Error err = readJSON(ctx, kConfigFile, members);
    if (Is(err, kNotExist)) return {};
    if (err) return fail(err);
    auto member = members.find(kHeldPackagesMember);
    if (member == members.end()) return {};

    std::vector<std::string> moved;
    if (Error derr = Json::FromValue(member->second, moved)) return fail(report(ctx, derr));

    if (!moved.empty()) {
        LegacyHolds holds;
        err = readJSON(ctx, kLegacyHoldsFile, holds);
        if (err && !Is(err, kNotExist)) return fail(err);
        for (const auto& name : moved) {
            if (std::find(holds.Packages.begin(), holds.Packages.end(), name) ==
                holds.Packages.end())
                holds.Packages.push_back(name);
        }
        std::sort(holds.Packages.begin(), holds.Packages.end());
        // The holds go first: a failure before "config.json" is rewritten
        // leaves the names in both files, and the next move merges them again.
        if (Error werr = writeJSON(ctx, kLegacyHoldsFile, Json::ToValue(holds), held))
            return fail(werr, std::move(moved));
    }

    members.erase(member);
    Json::Value rest = Json::Value::object();
    for (auto& [key, value] : members) rest[key] = std::move(value);
    err = writeJSON(ctx, kConfigFile, rest, held);
    span.RecordError(err);
    return {.value = std::move(moved), .err = err};
}

}  // namespace StateStore
