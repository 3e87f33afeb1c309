#include "agent/Logic/Shared/DeviceCredentials.h"

#include <cmath>
#include <limits>

#include "agent/pkg/JWT/JWT.h"

namespace Logic {

DeviceCredentials::DeviceCredentials(Required<std::shared_ptr<DB::StateStore>> store,
                                     Required<std::shared_ptr<ManagementServer::Client>> server)
    : store_(std::move(store)), server_(std::move(server)) {}

Partial<DataStructures::Identity> DeviceCredentials::Restore(const Context& ctx) {
    MutexLock l(mutex_);
    auto got = store_->GetIdentity(ctx);
    if (!got.err && !got.value.DeviceJWT.empty()) server_->SetDeviceJWT(got.value.DeviceJWT);
    return got;
}

Result<bool> DeviceCredentials::Replace(const Context& ctx, const std::string& token) {
    if (token.empty()) return std::unexpected(kNoDeviceJWT);
    MutexLock l(mutex_);
    bool changed = false;
    // One change under the store's lock, so a concurrent write of another
    // member of the identity cannot put the old token back. Stored first: the
    // client keeps the old token when the store fails.
    if (Error err = store_->Update(ctx, DB::records::kIdentity, [&](DataStructures::Identity& id) {
            changed = token != id.DeviceJWT;
            if (!changed) return false;
            id.DeviceJWT = token;
            id.JWTExpiresAt = JWTExpiry(token);
            return true;
        }))
        return std::unexpected(err);
    server_->SetDeviceJWT(token);
    return changed;
}

Error DeviceCredentials::Clear(const Context& ctx) {
    MutexLock l(mutex_);
    if (Error err = store_->ClearIdentity(ctx)) return err;
    server_->SetDeviceJWT("");
    return {};
}

Time JWTExpiry(std::string_view token) {
    auto claims = JWT::Unverified(token);
    if (!claims || !claims->is_object()) return {};
    auto exp = claims->find("exp");
    if (exp == claims->end()) return {};
    if (exp->is_number_unsigned()) {
        uint64_t s = exp->get<uint64_t>();
        if (s > uint64_t(std::numeric_limits<int64_t>::max())) return {};
        return Time::FromUnix(int64_t(s));
    }
    if (exp->is_number_integer()) return Time::FromUnix(exp->get<int64_t>());
    if (!exp->is_number_float()) return {};
    double s = exp->get<double>();
    // Beyond what a time can hold is as good as no expiry.
    if (!std::isfinite(s) || std::fabs(s) > 9e18) return {};
    double whole = std::floor(s);
    return Time::FromUnix(int64_t(whole), int64_t((s - whole) * 1e9));
}

}  // namespace Logic
