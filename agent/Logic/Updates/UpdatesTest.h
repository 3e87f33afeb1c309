// The update area with what its tests drive beside its interface: the
// start-up steps, single passes of the loop and the steps of a transaction,
// and the wait for its tasks; and the area over a real state store with tools
// that answer from a table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Updates/Updates.h"
#include "tests/support/FakeEvents.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {

struct UpdatesTestPeer : Updates {
    using Updates::armLastGoodForStagedAgent;
    using Updates::downloadIfDue;
    using Updates::downloadJitter;
    using Updates::EvaluateGates;
    using Updates::installInWindow;
    using Updates::invalidatePending;
    using Updates::Join;
    using Updates::markDownloadDue;
    using Updates::PendingUpdates;
    using Updates::recordLastGoodBeforeSelfUpdate;
    using Updates::ReleaseLegacyHolds;
    using Updates::reportBootUpdate;
    using Updates::reportFinishedTransaction;
    using Updates::restartEnrollmentKioskAfterUpgrade;
    using Updates::resumeTransaction;
    using Updates::RunUpdateCycle;
    using Updates::trackRebootRequired;
    using Updates::transactionRunning;
    using Updates::Updates;
    using Updates::waitForTransaction;
};

// The update area over a real state store in a temporary directory; every
// tool answers from a table (a command not in it succeeds, and the refresh
// unit reads inactive with no job queued), apt's files lie
// below the directory and so does the hardware reader's root. The area is
// built by start(), so a test can place files before it.
struct UpdatesFixture {
    TestSupport::TempDir dir;
    TestSupport::FakeRunner tools;
    TestSupport::FakeEvents events;
    std::shared_ptr<StateStore::FileStore> store;
    std::shared_ptr<Systemd::Client> systemd;
    std::shared_ptr<Apt::Client> apt;
    std::shared_ptr<Hardware::Reader> hardware;
    // Read by start(): the area's clock, which the test moves (the system's
    // when none), its deb cache and its built-in version.
    std::shared_ptr<Time> clock;
    std::string debCacheDir;
    std::string builtInVersion;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<UpdatesTestPeer> updates;
    // The version the link reports as running.
    std::string running = "2.0.0";
    std::atomic<int> reboots{0};
    std::vector<std::function<void(const Context&)>> graced;
    // The supervision: its reboots counted, the actions handed to its grace
    // kept for the test to run.
    struct Power : TestSupport::StubAreas {
        UpdatesFixture& f;
        explicit Power(UpdatesFixture& f) : f(f) {}
        Error Reboot(const Context&) override {
            f.reboots++;
            return {};
        }
        void AfterGrace(std::string_view, std::function<void(const Context&)> fn) override {
            f.graced.push_back(std::move(fn));
        }
    } power{*this};
    Context ctx = Context::Background();

    UpdatesFixture()
        : store(std::make_shared<StateStore::FileStore>(dir.Join("state"))),
          systemd(std::make_shared<Systemd::Client>(
              Systemd::Client::Options{.runner = tools.Runner()})),
          apt(std::make_shared<Apt::Client>(Apt::Client::Options{
              .runner = tools.Runner(),
              .systemd = systemd,
              .sourcesPath = dir.Join("kestova.sources"),
              .rebootPath = dir.Join("reboot-required"),
              .archivesDir = dir.Join("archives"),
              .refreshStampPath = dir.Join("stamp"),
              .systemRefreshStampPath = dir.Join("system-stamp"),
              .bootUpdateRunDir = dir.Join("boot-run"),
              .bootUpdateDataDir = dir.Join("boot-data"),
              .policyRcPath = dir.Join("policy-rc.d"),
              .dpkgLockPaths = {dir.Join("lock-frontend"), dir.Join("lock")},
          })),
          hardware(
              std::make_shared<Hardware::Reader>(Hardware::Reader::Options{.root = dir.Path()})) {
        EXPECT_FALSE(store->Init(ctx));
        std::filesystem::create_directories(dir.Join("archives"));
        tools.Otherwise(TestSupport::FakeRunner::Exited(0))
            .On("systemctl show -p Job kestova-apt-update.service", "Job=\n");
        // The units that run apt idle, as systemctl prints it.
        for (const char* unit : {"apt-daily.service", "apt-daily-upgrade.service",
                                 "kestova-apt-update.service", "kestova-boot-update.service"})
            tools.Fails(std::string("systemctl is-active ") + unit, 3, "inactive\n");
        events.version = [this] { return running; };
    }

    // A fresh area over the same state, as after a restart.
    void start() {
        updates.reset();
        Clock now;
        if (clock) now = [c = clock] { return *c; };
        runtime = std::make_unique<Runtime>(now, SleepFn{});
        updates = std::make_unique<UpdatesTestPeer>(
            *runtime, UpdatesAreas{.link = events, .supervision = power},
            UpdatesOptions{.stateStore = store,
                           .systemd = systemd,
                           .apt = apt,
                           .hardware = hardware,
                           .debCacheDir = debCacheDir,
                           .builtInVersion = builtInVersion});
    }
};

}  // namespace Logic
