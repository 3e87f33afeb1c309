// Package transactions of the update area against a throwaway apt root: a
// fake systemd-run queues the recorded unit script under /bin/sh on a session
// of its own and reports it "activating" until it ends, as a transient
// one-shot unit does, so real apt-get and dpkg install into the root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Updates/Updates.h"
#include "agent/pkg/enums/error.h"
#include "base/Fsync.h"
#include "proto/command.pb.h"
#include "tests/apt/AptRoot.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeEvents.h"
#include "tests/support/LockHolder.h"
#include "tests/support/Testing.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The unit runs detached (the runner ends the tool's process group); while
// "$KESTOVA_FAKE_DIR/hold" exists it waits before the script, which it skips
// when "abandon" exists by then.
const char* kSystemdRun =
    "d=\"$KESTOVA_FAKE_DIR\"; for a; do s=$a; done; u=${1#--unit=}; mkdir -p \"$d/units\"; "
    ": > \"$d/units/$u\"; "
    "setsid /bin/sh -c ': > \"$1/units/$2.up\"; while [ -e \"$1/hold\" ]; do sleep 0.05; done; "
    "[ -e \"$1/abandon\" ] || /bin/sh -c \"$3\"; "
    "rm -f \"$1/units/$2\"' sh \"$d\" \"$u\" \"$s\" < /dev/null > \"$d/unit.out\" 2>&1 & "
    // Queued: on its own session before this tool returns and its group ends.
    "while [ ! -e \"$d/units/$u.up\" ]; do sleep 0.01; done";
const char* kIsActive =
    "if [ -e \"$KESTOVA_FAKE_DIR/units/$2\" ]; then echo activating; else echo inactive; fi; "
    "exit 3";

// Notes whether a result file lay beside "update.json" when a record saying
// "running" was moved into place.
class RecordWatch : public File::EnvWrapper {
  public:
    RecordWatch() : EnvWrapper(File::Env::Default()) {}
    int Rename(const std::string& from, const std::string& to) override {
        const std::string name = "/update.json";
        if (to.size() > name.size() &&
            to.compare(to.size() - name.size(), name.size(), name) == 0) {
            std::string text = File::Read(from).value_or("");
            bool running = text.find("\"running\":true") != std::string::npos ||
                           text.find("\"running\": true") != std::string::npos;
            if (running && File::Exists(to.substr(0, to.size() - name.size()) + "/apt-result"))
                oldResultBesideRunning = true;
        }
        return EnvWrapper::Rename(from, to);
    }
    std::atomic<bool> oldResultBesideRunning{false};
};

class UpdatesRoot : public ::testing::Test {
  protected:
    UpdatesRoot()
        : store(std::make_shared<StateStore::FileStore>(root.Join("state"),
                                                        StateStore::Options{.env = &watch})) {
        ::mkdir((bin.Dir() + "/units").c_str(), 0700);
        bin.OnPrefix("systemd-run", {}, {.script = kSystemdRun});
        bin.OnPrefix("systemctl", {"is-active"}, {.script = kIsActive});
        // The units see the root's apt and dpkg, and the fake tools first.
        std::vector<std::string> env;
        std::string path;
        for (const auto& e : root.Env())
            if (e.rfind("PATH=", 0) == 0)
                path = e.substr(5);
            else
                env.push_back(e);
        for (const auto& e : bin.Env())
            if (e.rfind("PATH=", 0) != 0) env.push_back(e);
        env.push_back("PATH=" + bin.BinDir() + ":" + path);
        systemd = std::make_shared<Systemd::Client>(
            Systemd::Client::Options{.runner = [env](const Context& ctx, const Exec::Command& cmd) {
                Exec::Command c = cmd;
                c.env.insert(c.env.begin(), env.begin(), env.end());
                return Exec::Run(ctx, c);
            }});
        apt = std::make_shared<Apt::Client>(root.Client(systemd));
        EXPECT_FALSE(store->Init(ctx));
        start();
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "dpkg unpacks as root only (files owned by root)";
        // kold 1.0 installed; 2.0 waits in the security archive.
        ASSERT_FALSE(root.Sh("apt-get -y install kold=1.0").error);
    }

    // A fresh update area over the same state, as after a restart.
    void start() {
        updates.reset();
        updates = std::make_unique<Logic::Updates>(
            runtime, Logic::UpdatesOptions{.stateStore = store,
                                           .systemd = systemd,
                                           .apt = apt,
                                           .transactionPoll = 50 * kMillisecond,
                                           .hooks = {.events = &events}});
    }

    void hold() { ASSERT_FALSE(File::WriteAtomic(bin.Dir() + "/hold", "")); }
    void release() { ASSERT_FALSE(File::Remove(bin.Dir() + "/hold")); }
    bool unitActive(const std::string& unit) {
        return File::Exists(bin.Dir() + "/units/" + unit + ".service");
    }
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return pred();
    }
    DataStructures::UpdateState state() { return store->Get(ctx, DB::records::kUpdate).value; }
    std::vector<device::UpdateApplyResult> applied() {
        std::vector<device::UpdateApplyResult> out;
        for (const auto& p : events.Payloads("update_applied")) {
            device::UpdateApplyResult r;
            EXPECT_TRUE(r.ParseFromString(p));
            out.push_back(r);
        }
        return out;
    }

    TestSupport::AptRoot root;
    TestSupport::FakeBin bin;
    RecordWatch watch;
    std::shared_ptr<StateStore::FileStore> store;
    std::shared_ptr<Systemd::Client> systemd;
    std::shared_ptr<Apt::Client> apt;
    TestSupport::FakeEvents events;
    Logic::Runtime runtime{{}, {}};
    std::unique_ptr<Logic::Updates> updates;
    Context ctx = Context::Background();
};

TEST_F(UpdatesRoot, AnApplyInstallsThePendingPackage) {
    // A result left by an earlier transaction must not finish this one.
    ASSERT_FALSE(File::WriteAtomic(store->AptResultPath(), "100\n"));
    auto r = updates->ApplyUpdates(ctx, "cmd-1", "command", false, {}, false);
    ASSERT_FALSE(r.error) << r.error.Text() << File::Read(bin.Dir() + "/unit.out").value_or("");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.applied, ElementsAre("kold=2.0"));
    EXPECT_EQ(root.Installed("kold"), "2.0");
    EXPECT_FALSE(watch.oldResultBesideRunning);

    auto st = state();
    EXPECT_EQ(st.Unit, "kestova-apt-cmd-1");
    EXPECT_EQ(st.RequestId, "cmd-1");
    EXPECT_EQ(st.Source, "command");
    EXPECT_THAT(st.Packages, ElementsAre("kold"));
    EXPECT_FALSE(st.Running);
    EXPECT_FALSE(st.SelfUpdate);
    EXPECT_EQ(st.LastApplyResult, "ok");
    EXPECT_EQ(st.LastApplyExitCode, 0);
    EXPECT_THAT(st.LastApplied, ElementsAre("kold=2.0"));
    EXPECT_EQ(st.LastApplyError, "");
    EXPECT_EQ(st.LastApplySource, "command");
    auto ev = applied();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].exit_code(), 0);
    EXPECT_THAT(ev[0].applied(), ElementsAre("kold=2.0"));

    // Nothing left to install, also after the one refresh.
    auto again = updates->ApplyUpdates(ctx, "cmd-2", "command", false, {}, false);
    EXPECT_TRUE(Is(again.error, Apt::kNoPackagesSelected)) << again.error.Text();
    EXPECT_EQ(bin.Calls("systemd-run").size(), 1u);
}

TEST_F(UpdatesRoot, AFailedInstallRecordsItsErrorLine) {
    hold();
    std::future<Logic::ApplyUpdatesResult> apply = std::async(std::launch::async, [&] {
        return updates->ApplyUpdates(ctx, "cmd-f", "command", false, {"kold"}, false);
    });
    ASSERT_TRUE(waitFor([&] { return unitActive("kestova-apt-cmd-f"); }));
    // The package leaves the index between the selection and the install.
    auto gone = root.Sh("cd '" + root.Path() +
                        "' && dpkg -r kold && rm -f var/lib/apt/lists/*Packages* "
                        "var/cache/apt/*.bin etc/apt/sources.list.d/test.sources");
    ASSERT_FALSE(gone.error) << gone.out;
    release();
    auto r = apply.get();
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.exitCode, 100);
    auto st = state();
    EXPECT_EQ(st.LastApplyResult, "failed (apt exit 100)");
    EXPECT_EQ(st.LastApplyExitCode, 100);
    EXPECT_EQ(st.LastApplyError, "E: Unable to locate package kold");
    EXPECT_FALSE(st.Running);
    auto ev = applied();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].exit_code(), 100);
}

TEST_F(UpdatesRoot, TheSameRequestJoinsAndAnotherIsDeferred) {
    hold();
    std::future<Logic::ApplyUpdatesResult> apply = std::async(std::launch::async, [&] {
        return updates->ApplyUpdates(ctx, "cmd-j", "command", false, {}, false);
    });
    ASSERT_TRUE(waitFor([&] { return unitActive("kestova-apt-cmd-j"); }));
    const auto recorded = state();
    ASSERT_TRUE(recorded.Running);

    auto joined = updates->StartUpdateApply(ctx, "cmd-j", "command", false, {});
    ASSERT_TRUE(joined) << joined.error().Text();
    EXPECT_EQ(joined->Unit, "kestova-apt-cmd-j");
    EXPECT_THAT(joined->Packages, ElementsAre("kold"));
    EXPECT_EQ(joined->StartedAt, recorded.StartedAt);

    auto other = updates->StartUpdateApply(ctx, "web-1", "local", false, {});
    ASSERT_FALSE(other);
    EXPECT_TRUE(Is(other.error(), error::kUpdateDeferred));
    EXPECT_EQ(other.error().Text(), "update deferred: an apt transaction is already running");
    auto gates = updates->EvaluateGates(ctx);
    ASSERT_TRUE(gates);
    EXPECT_FALSE(gates->NoTransaction);
    EXPECT_EQ(gates->Blocked, "an apt transaction is already running");

    release();
    auto r = apply.get();
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(bin.Calls("systemd-run").size(), 1u);
    EXPECT_EQ(applied().size(), 1u);
    EXPECT_EQ(state().Unit, "kestova-apt-cmd-j");
    // A task that read the record while it ran comes late: nothing more.
    auto late = updates->reportFinishedTransaction(ctx, recorded);
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->finished);
    EXPECT_EQ(applied().size(), 1u);
}

TEST_F(UpdatesRoot, AHeldPackageLockDefersWithItsHolder) {
    const std::string lock = root.Join("var/lib/dpkg/lock-frontend");
    TestSupport::LockHolder holder(lock);
    auto r = updates->StartUpdateApply(ctx, "web-2", "local", false, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "update deferred: the dpkg lock is held by " + lock + " by pid " +
                                    std::to_string(holder.Pid()));
    EXPECT_TRUE(bin.Calls("systemd-run").empty());
    EXPECT_FALSE(state().Running);

    // A unit that runs apt names itself.
    holder.Release();
    ASSERT_FALSE(File::WriteAtomic(bin.Dir() + "/units/apt-daily.service", ""));
    r = updates->StartUpdateApply(ctx, "web-3", "local", false, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "update deferred: the dpkg lock is held by apt-daily.service");
}

// The agent restarts while its transaction runs: the new start follows the
// unit to its end, and the end is reported once.
TEST_F(UpdatesRoot, ARestartWhileATransactionRunsFollowsItToOneEvent) {
    hold();
    auto started = updates->StartUpdateApply(ctx, "web-r", "local", false, {});
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_TRUE(waitFor([&] { return unitActive("kestova-apt-web-r"); }));

    start();
    TestSupport::LogCapture logs;
    updates->resumeTransaction(ctx);
    EXPECT_EQ(logs.Count("an apt transaction was in flight when the agent last stopped"), 1);
    EXPECT_TRUE(state().Running) << "the unit still runs";
    release();
    ASSERT_TRUE(waitFor([&] { return !state().Running; }));
    updates->Join();
    EXPECT_EQ(logs.Count("a resumed apt transaction finished unit=kestova-apt-web-r exit_code=0"),
              1);
    EXPECT_EQ(state().LastApplyResult, "ok");
    EXPECT_EQ(state().LastApplySource, "local");
    EXPECT_EQ(applied().size(), 1u);

    // A later start finds it recorded: nothing more.
    start();
    updates->resumeTransaction(ctx);
    updates->Join();
    EXPECT_EQ(applied().size(), 1u);
}

// A record older than two hours without a result is stale only once its unit
// has ended; a wait that runs out is a failure naming the unit.
TEST_F(UpdatesRoot, AnOldTransactionIsStaleOnlyWhenItsUnitEnded) {
    hold();
    auto started = updates->StartUpdateApply(ctx, "web-s", "local", false, {});
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitFor([&] { return unitActive("kestova-apt-web-s"); }));
    auto old = state();
    old.StartedAt = Time::Now().Add(-3 * kHour);
    ASSERT_FALSE(store->Save(ctx, DB::records::kUpdate, old));

    EXPECT_TRUE(updates->transactionRunning(ctx, old));
    auto fin = updates->reportFinishedTransaction(ctx, old);
    ASSERT_TRUE(fin);
    EXPECT_FALSE(fin->finished);
    auto [waitCtx, cancel] = WithTimeout(ctx, 200 * kMillisecond);
    auto waited = updates->waitForTransaction(waitCtx, "kestova-apt-web-s");
    cancel();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Text(), "transaction still running: kestova-apt-web-s");
    EXPECT_TRUE(applied().empty());

    // The unit is gone without a result.
    ASSERT_FALSE(File::Remove(bin.Dir() + "/units/kestova-apt-web-s.service"));
    EXPECT_FALSE(updates->transactionRunning(ctx, old));
    TestSupport::LogCapture logs;
    fin = updates->reportFinishedTransaction(ctx, old);
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->finished);
    EXPECT_EQ(logs.Count("WARN an apt transaction never reported a result unit=kestova-apt-web-s"),
              1);
    EXPECT_EQ(state().LastApplyResult, "failed (apt exit -1)");
    EXPECT_EQ(state().LastApplyExitCode, -1);
    ASSERT_EQ(applied().size(), 1u);
    ASSERT_FALSE(File::WriteAtomic(bin.Dir() + "/abandon", ""));
    release();
}

// Holds that earlier agents set are released once apt and dpkg are idle;
// an operator's own hold stays.
TEST_F(UpdatesRoot, LegacyHoldsAreReleasedAndTheOperatorsKept) {
    ASSERT_FALSE(root.Sh("apt-get -y install knew && apt-mark hold kold knew").error);
    ASSERT_FALSE(store->Save(ctx, DB::records::kLegacyHolds, {.Packages = {"kbar", "kold"}}));
    TestSupport::LogCapture logs;
    updates->ReleaseLegacyHolds(ctx);
    EXPECT_EQ(root.Sh("apt-mark showhold").out, "knew\n");
    EXPECT_TRUE(store->Get(ctx, DB::records::kLegacyHolds).value.Packages.empty());
    EXPECT_EQ(
        logs.Count("INFO legacy package holds released released=[kold] recorded=\"[kbar kold]\""),
        1)
        << logs.Text();
}

}  // namespace
