// A TechnicianAccess with a clock, a configuration and an identity that the
// test sets.
#pragma once

#include <mutex>

#include "agent/Logic/TechnicianAccess.h"
#include "agent/pkg/JWT/JWT.h"
#include "agent/pkg/TOTP/TOTP.h"
#include "agent/pkg/enums/error.h"

namespace LogicTest {

// "12345678901234567890" and "abcdefghijklmnopqrst" in Base32.
inline const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The raw bytes that kSecret encodes; Code hands them to HOTP directly, without a Base32 step.
inline const std::string kSecretKey = "12345678901234567890";
inline const std::string kOtherSecret = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";
inline const std::string kOtherKey = "abcdefghijklmnopqrst";
inline const std::string kSessionSecret(32, 'k');

struct Access {
    std::mutex mu;
    // A multiple of 30 (56,666,667 × 30), so a test starts in the first second of a code's time
    // step and has 29 more before the code changes.
    Time t = Time::FromUnix(1'700'000'010);
    Result<DataStructures::AgentConfig> config = DataStructures::AgentConfig{};
    Result<DataStructures::Identity> identity = DataStructures::Identity{};
    // Declared last, so the clock, configuration and identity that its callbacks read exist before
    // it and outlive it.
    Logic::TechnicianAccess access;

    // The callbacks capture this and read the members at each call, so a change to t or config
    // takes effect at the next login.
    Access()
        : access({.sessionSecret = kSessionSecret,
                  .now = [this] { return t; },
                  .random = {},
                  .config = [this](const Context&) { return config; },
                  .identity = [this](const Context&) { return identity; }}) {
        config->TOTPSecret = kSecret;
    }

    // The code of key at the present step plus delta.
    std::string Code(int delta = 0, const std::string& key = kSecretKey) const {
        return TOTP::HOTP(key, uint64_t(t.Unix() / 30 + delta));
    }
    void Advance(Duration d) { t = t.Add(d); }
    Result<std::string> Login(const std::string& code, const std::string& addr = "10.0.0.5:40000") {
        return access.Login(Context::Background(), code, addr);
    }
};

// Gives a null value when the token does not verify under kSessionSecret with HS256.
inline Json::Value Claims(const std::string& token) {
    auto c = JWT::Verify(token, kSessionSecret, {"HS256"});
    return c ? *c : Json::Value();
}

}  // namespace LogicTest
