#include "agent/Logic/Enrollment/Enrollment.h"

#include "base/Log.h"

namespace Logic {

Enrollment::Enrollment(Runtime& runtime, EnrollmentOptions opts)
    : runtime_(runtime), opts_(std::move(opts)) {}

void Enrollment::restoreDeviceIdentity(const Context& ctx) {
    auto [identity, err] = opts_.stateStore->GetIdentity(ctx);
    if (err || identity.DeviceJWT.empty()) return;
    if (opts_.managementServer) opts_.managementServer->SetDeviceJWT(identity.DeviceJWT);
    Log::Info("device identity restored from disk", "serial", identity.Serial, "jwt_expires_at",
              identity.JWTExpiresAt);
}

void Enrollment::retireLegacyPoSUnit(const Context&) {
    runtime_.notImplemented("retireLegacyPoSUnit");
}

void Enrollment::runEnrollmentLoop() {
    Duration every = std::max<int64_t>(opts_.claimPollSeconds, 1) * kSecond;
    while (enrollmentNow_.Wait(runtime_.stopSignal(), every) != WakeUp::Reason::Stopped) {
    }
}

}  // namespace Logic
