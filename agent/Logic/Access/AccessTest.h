// A TechnicianAccess over a state store in a fresh directory, with a clock
// the test sets.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Access/TechnicianAccess.h"
#include "agent/pkg/JWT/JWT.h"
#include "agent/pkg/TOTP/TOTP.h"
#include "agent/pkg/enums/error.h"
#include "tests/support/Testing.h"

namespace Logic {

// The area with what its tests reach beside its interface.
struct TechnicianAccessTestPeer : TechnicianAccess {
    using TechnicianAccess::Guard;
    using TechnicianAccess::issueSession;
    using TechnicianAccess::TechnicianAccess;
};

}  // namespace Logic

namespace LogicTest {

// "12345678901234567890" and "abcdefghijklmnopqrst" in Base32.
inline const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
inline const std::string kSecretKey = "12345678901234567890";
inline const std::string kOtherSecret = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";
inline const std::string kOtherKey = "abcdefghijklmnopqrst";
inline const std::string kSessionSecret(32, 'k');

using TechnicianAccessOptionsEdit = std::function<void(Logic::TechnicianAccessOptions&)>;

struct Access {
    TestSupport::TempDir dir;
    Time t = Time::FromUnix(1'700'000'010);
    std::shared_ptr<StateStore::FileStore> store;
    // The token's holder reads the identity at its first use.
    std::shared_ptr<Logic::DeviceCredentials> credentials =
        std::make_shared<Logic::DeviceCredentials>(
            store, ManagementServer::Client::New("127.0.0.1:1", true));
    // The area's clock.
    Logic::Runtime runtime{[this] { return t; }, SleepFn{}};
    Logic::TechnicianAccessTestPeer access;

    explicit Access(TechnicianAccessOptionsEdit edit = {})
        : store(std::make_shared<StateStore::FileStore>(
              dir.Join("state"), StateStore::Options{.now = [this] { return t; }})),
          access(runtime, options(edit)) {
        EXPECT_FALSE(store->Init(Context::Background()));
        SetConfig({.TOTPSecret = kSecret});
    }

    void SetConfig(const DataStructures::AgentConfig& c) {
        EXPECT_FALSE(store->SaveConfig(Context::Background(), c));
    }
    void SetIdentity(const DataStructures::Identity& id) {
        EXPECT_FALSE(store->Save(Context::Background(), StateStore::records::kIdentity, id));
    }
    // Leaves a file of the state directory that does not decode.
    void Damage(const char* file) { std::ofstream(dir.Join("state/") + file) << "{\"x\":"; }

    // The code of key at the present step plus delta.
    std::string Code(int delta = 0, const std::string& key = kSecretKey) const {
        return TOTP::HOTP(key, uint64_t(t.Unix() / 30 + delta));
    }
    void Advance(Duration d) { t = t.Add(d); }
    // The guard's counts, read under its lock.
    int Failures() {
        auto& g = access.Guard();
        MutexLock l(g.mu);
        return g.failures;
    }
    size_t UsedCodes() {
        auto& g = access.Guard();
        MutexLock l(g.mu);
        return g.usedCodes.size();
    }
    Result<std::string> Login(const std::string& code, const std::string& addr = "10.0.0.5:40000") {
        return access.Login(Context::Background(), code, addr);
    }

  private:
    Logic::TechnicianAccessOptions options(const TechnicianAccessOptionsEdit& edit) {
        Logic::TechnicianAccessOptions o{.sessionKey = Logic::SessionKey(kSessionSecret),
                                         .random = {},
                                         .stateStore = store,
                                         .credentials = credentials};
        if (edit) edit(o);
        return o;
    }
};

inline Json::Value Claims(const std::string& token) {
    auto c = JWT::Verify(token, kSessionSecret, {"HS256"});
    return c ? *c : Json::Value();
}

}  // namespace LogicTest
