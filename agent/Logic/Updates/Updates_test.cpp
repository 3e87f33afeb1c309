#include "agent/Logic/Updates/Updates.h"

#include <gtest/gtest.h>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/config/config.h"
#include "tests/support/FakeBin.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

// The update area over a real state store and the service-manager client on
// fake tools.
struct Fixture {
    TestSupport::TempDir dir;
    TestSupport::FakeBin bin;
    std::shared_ptr<StateStore::FileStore> store;
    Runtime runtime{{}, {}};
    Updates updates;

    Fixture()
        : store(std::make_shared<StateStore::FileStore>(dir.Join("state"))),
          updates(runtime, {.stateStore = store,
                            .systemd = std::make_shared<Systemd::Client>(
                                Systemd::Client::Options{.runner = bin.Runner()})}) {
        EXPECT_FALSE(store->Init(Context::Background()));
    }
};

TEST(UpdatesStart, EnrollmentKioskFollowsAnAgentUpgrade) {
    struct Case {
        const char* name;
        std::string stored;  // last-run version; "-" for the running one
        const char* isActive;
        int wantRestarts;
        const char* wantLog;
    };
    const std::string running = config::AgentVersion();
    for (const auto& tc : std::vector<Case>{
             {"first start", "", "active\n", 0, "first recorded start of the agent"},
             {"same version", "-", "active\n", 0, nullptr},
             {"upgraded, kiosk up", "0.0.1", "active\n", 1,
              "enrolment kiosk restarted onto the new agent's bundle"},
             {"upgraded, kiosk down", "0.0.1", "inactive\n", 0,
              "the enrolment kiosk is not running, nothing to reload"},
         }) {
        Fixture f;
        auto ctx = Context::Background();
        if (!tc.stored.empty()) {
            ASSERT_FALSE(
                f.store->SaveLastRunAgentVersion(ctx, tc.stored == "-" ? running : tc.stored));
        }
        f.bin.On("systemctl", {"is-active", "kestova-enrollment.service"},
                 {.out = tc.isActive, .exit = std::string(tc.isActive) == "active\n" ? 0 : 3});
        TestSupport::LogCapture logs;
        f.updates.restartEnrollmentKioskAfterUpgrade(ctx);
        int restarts = 0;
        for (const auto& call : f.bin.Calls("systemctl"))
            if (!call.args.empty() && call.args[0] == "restart") restarts++;
        EXPECT_EQ(restarts, tc.wantRestarts) << tc.name;
        if (tc.wantLog) {
            EXPECT_EQ(logs.Count(tc.wantLog), 1) << tc.name;
        }
        EXPECT_EQ(f.store->GetLastRunAgentVersion(ctx).value_or("<error>"), running) << tc.name;
    }
}

}  // namespace
}  // namespace Logic
