#include "agent/Logic/Updates/Updates.h"

#include <gtest/gtest.h>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/config/config.h"
#include "base/Fsync.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeRunner.h"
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
            ASSERT_FALSE(f.store->Save(ctx, DB::records::kRanAgentVersion,
                                       tc.stored == "-" ? running : tc.stored));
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
        auto [ran, err] = f.store->Get(ctx, DB::records::kRanAgentVersion);
        EXPECT_FALSE(err) << tc.name;
        EXPECT_EQ(ran, running) << tc.name;
    }
}

// New package sources against a real sources file; the service manager is a
// fake runner that says whether the boot-time installer runs.
TEST(UpdatesSources, ARewriteStartsTheRefreshUnlessTheBootInstallerRuns) {
    const std::string file =
        "Types: deb\nURIs: https://apt.example/debian\nSuites: stable\nComponents: main\n";
    struct Case {
        const char* name;
        std::string uri, suite;
        const char* bootInstaller;  // what is-active prints for it
        bool wantChanged;
        bool wantRefresh;
        std::string wantSuites;
    };
    for (const auto& tc : std::vector<Case>{
             {"the same values", "https://apt.example/debian", "stable", "inactive", false, false,
              "Suites: stable"},
             {"a new suite", "", "canary", "inactive", true, true, "Suites: canary"},
             {"several suites", "", "stable stable-security", "inactive", true, true,
              "Suites: stable stable-security"},
             {"while the boot installer runs", "", "canary", "active", true, false,
              "Suites: canary"},
         }) {
        TestSupport::TempDir dir;
        const std::string path = dir.Join("kestova.sources");
        ASSERT_FALSE(File::WriteAtomic(path, file, {.mode = 0644}));
        TestSupport::FakeRunner tools;
        tools
            .On("systemctl is-active kestova-boot-update.service",
                std::string(tc.bootInstaller) + "\n")
            .Otherwise(TestSupport::FakeRunner::Exited(0));
        auto systemd =
            std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = tools.Runner()});
        auto apt = std::make_shared<Apt::Client>(Apt::Client::Options{
            .runner = tools.Runner(), .systemd = systemd, .sourcesPath = path});
        Runtime runtime{{}, {}};
        Updates updates(runtime, {.systemd = systemd, .apt = apt});
        ApplyAptSourcesResult r = updates.ApplyAptSources(Context::Background(), tc.uri, tc.suite);
        EXPECT_FALSE(r.error) << tc.name << ": " << r.error.Text();
        EXPECT_EQ(r.changed, tc.wantChanged) << tc.name;
        int refreshes = 0;
        for (const auto& line : tools.Lines())
            if (line.find("--unit=kestova-apt-update.service") != std::string::npos) refreshes++;
        EXPECT_EQ(refreshes, tc.wantRefresh ? 1 : 0) << tc.name;
        EXPECT_NE(File::Read(path).value_or("").find(tc.wantSuites + "\n"), std::string::npos)
            << tc.name;
    }
}

TEST(UpdatesSources, AMissingFileIsAnsweredWithItsSentinel) {
    TestSupport::TempDir dir;
    TestSupport::FakeRunner tools;
    auto systemd =
        std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = tools.Runner()});
    auto apt = std::make_shared<Apt::Client>(Apt::Client::Options{
        .runner = tools.Runner(), .systemd = systemd, .sourcesPath = dir.Join("none.sources")});
    Runtime runtime{{}, {}};
    Updates updates(runtime, {.systemd = systemd, .apt = apt});
    ApplyAptSourcesResult r = updates.ApplyAptSources(Context::Background(), "", "canary");
    EXPECT_TRUE(Is(r.error, Apt::kSourcesFileMissing)) << r.error.Text();
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(tools.Lines().empty());
}

}  // namespace
}  // namespace Logic
