/*
 * Keeps the stored token, the server client's token and the cached token_ in step under mutex_. A
 * write goes to the store first, then to the client, then through keep, which swaps in a fresh
 * change context when the cache differs. The old context's cancel is run only after the unlock,
 * since a hook that calls back in here would otherwise wait on mutex_.
 */
#include "agent/Logic/Shared/DeviceCredentials.h"

#include <cmath>
#include <limits>
#include <tuple>

#include "agent/DataStructures/Enrollment.h"
#include "agent/pkg/JWT/JWT.h"

namespace Logic {

DeviceCredentials::DeviceCredentials(Required<std::shared_ptr<StateStore::FileStore>> store,
                                     Required<std::shared_ptr<ManagementServer::Client>> server)
    : store_(std::move(store)), server_(std::move(server)) {
    std::tie(changed_, endChanged_) = WithCancel(Context::Background());
}

Partial<DataStructures::Identity> DeviceCredentials::Restore(const Context& ctx) {
    MutexLock l(mutex_);
    auto got = store_->GetIdentity(ctx);
    // Stays a no-op when the read fails, so the call after the unlock is valid either way.
    CancelFunc changed = [] {};
    if (!got.err) {
        changed = keep(got.value.DeviceJWT);
        if (!token_.empty()) server_->SetDeviceJWT(token_);
    }
    l.Unlock();
    changed();
    return got;
}

Result<bool> DeviceCredentials::Replace(const Context& ctx, const std::string& token) {
    if (token.empty()) return std::unexpected(kNoDeviceJWT);
    MutexLock l(mutex_);
    bool changed = false;
    // One change under the store's lock, so a concurrent write of another
    // member of the identity cannot put the old token back. Stored first: the
    // client keeps the old token when the store fails.
    if (Error err =
            store_->Update(ctx, StateStore::records::kIdentity, [&](DataStructures::Identity& id) {
                changed = token != id.DeviceJWT;
                if (!changed) return false;
                id.DeviceJWT = token;
                id.JWTExpiresAt = JWTExpiry(token);
                return true;
            }))
        return std::unexpected(err);
    server_->SetDeviceJWT(token);
    // keep compares with the cache, not the store: with "a" cached and "b" stored from elsewhere,
    // Replace("b") returns false yet still ends the waits.
    CancelFunc announced = keep(token);
    l.Unlock();
    announced();
    return changed;
}

Error DeviceCredentials::Clear(const Context& ctx) { return clear(ctx, true); }

Error DeviceCredentials::ClearStored(const Context& ctx) { return clear(ctx, false); }

Error DeviceCredentials::clear(const Context& ctx, bool dropClientToken) {
    MutexLock l(mutex_);
    Error err = store_->ClearIdentity(ctx);
    CancelFunc announced;
    if (err) {
        // Some of the files may be gone: the next reader asks the store.
        loaded_ = false;
        token_.clear();
        // Waiters are woken on failure too, so they call Token again; the client keeps its token
        // in this branch.
        announced = announce();
    } else {
        if (dropClientToken) server_->SetDeviceJWT("");
        announced = keep("");
    }
    l.Unlock();
    announced();
    return err;
}

Result<std::string> DeviceCredentials::Token(const Context& ctx) {
    MutexLock l(mutex_);
    if (!loaded_) {
        auto got = store_->GetIdentity(ctx);
        if (got.err) return std::unexpected(got.err);
        token_ = std::move(got.value.DeviceJWT);
        loaded_ = true;
    }
    return token_;
}

Context DeviceCredentials::NextChange() {
    MutexLock l(mutex_);
    return changed_;
}

CancelFunc DeviceCredentials::keep(std::string token) {
    // Before the first load the cache proves nothing, so even an empty token counts as a change.
    bool changed = !loaded_ || token != token_;
    token_ = std::move(token);
    loaded_ = true;
    if (!changed) return [] {};
    return announce();
}

CancelFunc DeviceCredentials::announce() {
    CancelFunc end = std::move(endChanged_);
    // The new context stands before the old one ends, so a woken waiter that calls NextChange gets
    // one still open.
    std::tie(changed_, endChanged_) = WithCancel(Context::Background());
    return end;
}

Time JWTExpiry(std::string_view token) {
    auto claims = JWT::Unverified(token);
    if (!claims || !claims->is_object()) return {};
    auto exp = claims->find("exp");
    if (exp == claims->end()) return {};
    // Tested before is_number_integer, which is also true for unsigned values; beyond the int64_t
    // maximum the cast would turn negative.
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
    // Rounding down keeps the nanoseconds non-negative: -1.5 gives -2 s and 500000000 ns.
    double whole = std::floor(s);
    return Time::FromUnix(int64_t(whole), int64_t((s - whole) * 1e9));
}

}  // namespace Logic
