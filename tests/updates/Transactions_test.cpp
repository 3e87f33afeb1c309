// Package transactions of the update area against a throwaway apt root: a
// fake systemd-run queues the recorded unit script under /bin/sh on a session
// of its own and reports it "activating" until it ends, as a transient
// one-shot unit does, so real apt-get and dpkg install into the root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Store.h"
#include "agent/DataStructures/Update.h"
#include "agent/Logic/Updates/UpdatesTest.h"
#include "agent/pkg/InternalErrors/InternalErrors.h"
#include "agent/pkg/enums/error.h"
#include "base/Fsync.h"
#include "base/ScopeExit.h"
#include "proto/command.pb.h"
#include "tests/apt/AptRoot.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeEvents.h"
#include "tests/support/IdleClients.h"
#include "tests/support/LockHolder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Testing.h"
#include "tests/support/TransientUnits.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The server link's side of a command that its handler left unfinished.
class RecordedCommands {
  public:
    Error FinishCommandLater(const Context&, const std::string& requestId,
                             const google::protobuf::Message* result, const Error& err) {
        std::lock_guard l(mu);
        device::UpdateApplyResult r;
        if (result) r.CopyFrom(*result);
        calls.push_back({requestId, r, err});
        return {};
    }
    struct Finished {
        std::string requestId;
        device::UpdateApplyResult result;
        Error err;
    };
    std::vector<Finished> Calls() {
        std::lock_guard l(mu);
        return calls;
    }
    std::mutex mu;
    std::vector<Finished> calls;
};

// The server link as the update area reaches it: its events kept, the
// commands it finishes later recorded.
class RecordingLink : public TestSupport::FakeEvents {
  public:
    explicit RecordingLink(RecordedCommands& commands) : commands_(commands) {}
    Error FinishCommandLater(const Context& ctx, const std::string& requestId,
                             const google::protobuf::Message* result, const Error& err) override {
        return commands_.FinishCommandLater(ctx, requestId, result, err);
    }

  private:
    RecordedCommands& commands_;
};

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
        bin.OnPrefix("systemd-run", {}, {.script = TestSupport::kSystemdRunStandIn});
        bin.OnPrefix("systemctl", {"is-active"}, {.script = TestSupport::kIsActiveStandIn});
        // No job waits in the manager's queue unless "$KESTOVA_FAKE_DIR/job"
        // says so; "job-silent" makes it exit 0 printing nothing.
        bin.OnPrefix("systemctl", {"show", "-p", "Job"},
                     {.script = "d=\"$KESTOVA_FAKE_DIR\"; if [ -e \"$d/job\" ]; then echo Job=42; "
                                "elif [ ! -e \"$d/job-silent\" ]; then echo Job=; fi"});
        bin.OnPrefix("journalctl", {}, {.script = TestSupport::kJournalStandIn});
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
        events.version = [this] { return root.Installed("kestova-pos-agent"); };
        start();
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "dpkg unpacks as root only (files owned by root)";
        // kold 1.0 installed; 2.0 waits in the security archive.
        ASSERT_FALSE(root.Sh("apt-get -y install kold=1.0").error);
    }

    // A fresh update area over the same state, as after a restart, with a
    // fresh runtime when the last one was stopped.
    void start(const std::string& builtInVersion = "",
               std::shared_ptr<StateStore::FileStore> over = {}) {
        updates.reset();
        if (runtime->Stopping()) runtime = std::make_unique<Logic::Runtime>(Clock{}, SleepFn{});
        updates = std::make_unique<Logic::UpdatesTestPeer>(
            *runtime, Logic::UpdatesAreas{.link = events, .supervision = others},
            Logic::UpdatesOptions{.stateStore = over ? over : store,
                                  .systemd = systemd,
                                  .apt = apt,
                                  .hardware = TestSupport::IdleHardware(root.Path()),
                                  .debCacheDir = root.Join("debs"),
                                  .builtInVersion = builtInVersion,
                                  .transactionPoll = 50 * kMillisecond});
    }

    void hold() { ASSERT_FALSE(File::WriteAtomic(bin.Dir() + "/hold", "")); }
    void release() { ASSERT_FALSE(File::Remove(bin.Dir() + "/hold")); }
    bool unitActive(const std::string& unit) {
        return File::Exists(bin.Dir() + "/units/" + unit + ".service");
    }
    DataStructures::UpdateState state() {
        return store->Get(ctx, StateStore::records::kUpdate).value;
    }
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
    RecordedCommands commands;
    RecordingLink events{commands};
    // The supervision, which these tests never reach.
    TestSupport::StubAreas others;
    std::unique_ptr<Logic::Runtime> runtime = std::make_unique<Logic::Runtime>(Clock{}, SleepFn{});
    std::unique_ptr<Logic::UpdatesTestPeer> updates;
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
    // The answer is on disk before the end is recorded, also for a command
    // that waits in this process.
    auto answered = commands.Calls();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].requestId, "cmd-1");
    EXPECT_FALSE(answered[0].err);
    EXPECT_EQ(answered[0].result.exit_code(), 0);
    EXPECT_THAT(answered[0].result.applied(), ElementsAre("kold=2.0"));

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
    ASSERT_TRUE(TestSupport::WaitFor([&] { return unitActive("kestova-apt-cmd-f"); }));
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
    ASSERT_TRUE(TestSupport::WaitFor([&] { return unitActive("kestova-apt-cmd-j"); }));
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
    ASSERT_TRUE(TestSupport::WaitFor([&] { return unitActive("kestova-apt-web-r"); }));

    start();
    TestSupport::LogCapture logs;
    updates->resumeTransaction(ctx);
    EXPECT_EQ(logs.Count("an apt transaction was in flight when the agent last stopped"), 1);
    EXPECT_TRUE(state().Running) << "the unit still runs";
    release();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !state().Running; }));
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
    ASSERT_TRUE(TestSupport::WaitFor([&] { return unitActive("kestova-apt-web-s"); }));
    auto old = state();
    old.StartedAt = Time::Now().Add(-3 * kHour);
    ASSERT_FALSE(store->Save(ctx, StateStore::records::kUpdate, old));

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

// The agent stops while a command waits for its transaction: the command
// stays open (nothing answered, nothing seen), and whoever records the end
// after the restart answers it once with the real outcome.
TEST_F(UpdatesRoot, AStopDuringTheWaitLeavesTheCommandToTheTransactionsEnd) {
    hold();
    std::future<Logic::ApplyUpdatesResult> apply = std::async(std::launch::async, [&] {
        return updates->ApplyUpdates(ctx, "cmd-stop", "command", false, {}, false);
    });
    ASSERT_TRUE(TestSupport::WaitFor([&] { return unitActive("kestova-apt-cmd-stop"); }));
    runtime->Stop();
    auto r = apply.get();
    EXPECT_TRUE(Is(r.error, InternalErrors::kCommandUnfinished)) << r.error.Text();
    EXPECT_TRUE(commands.Calls().empty());
    EXPECT_TRUE(state().Running);

    start();
    updates->resumeTransaction(ctx);
    release();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !state().Running; }));
    updates->Join();
    auto done = commands.Calls();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].requestId, "cmd-stop");
    EXPECT_FALSE(done[0].err);
    EXPECT_EQ(done[0].result.exit_code(), 0);
    EXPECT_THAT(done[0].result.applied(), ElementsAre("kold=2.0"));
    EXPECT_EQ(root.Installed("kold"), "2.0");

    // A later reader finds the end recorded: nothing more.
    start();
    updates->resumeTransaction(ctx);
    updates->RunUpdateCycle(ctx);
    updates->Join();
    EXPECT_EQ(commands.Calls().size(), 1u);
    EXPECT_EQ(applied().size(), 1u);
}

// Without a result the unit decides at any age: one that systemd does not
// know is stale at once (a kill between the record and systemd-run); one it
// cannot be asked about gets the 2 hours and no more.
TEST_F(UpdatesRoot, ARecordWithoutAResultIsJudgedByItsUnit) {
    // A start job that waits in the manager's queue reads "inactive", and
    // systemctl show names the job. A probe that fails fails for every unit:
    // the lock is then unknown too.
    struct Case {
        const char* name;
        std::optional<std::string> probe;  // what a failing is-active prints
        Duration age;
        bool running;
        bool jobQueued = false;
        bool jobSilent = false;
    } cases[] = {
        {"no unit, 2 minutes", std::nullopt, 2 * kMinute, false},
        {"no unit, a second", std::nullopt, kSecond, false},
        {"probe fails, 1 hour", "", kHour, true},
        {"probe fails, under 2 hours", "", 2 * kHour - 10 * kMinute, true},
        {"probe fails, past 2 hours", "", 2 * kHour + kMinute, false},
        {"unknown state, 3 hours", "maintenance\n", 3 * kHour, false},
        {"start job queued, a second", std::nullopt, kSecond, true, true},
        {"start job queued, 3 hours", std::nullopt, 3 * kHour, true, true},
        {"the queue answers nothing, 1 hour", std::nullopt, kHour, true, false, true},
        {"the queue answers nothing, past 2 hours", std::nullopt, 2 * kHour + kMinute, false, false,
         true},
    };
    for (const auto& c : cases) {
        (void)File::Remove(bin.Dir() + "/probe");
        (void)File::Remove(bin.Dir() + "/job");
        (void)File::Remove(bin.Dir() + "/job-silent");
        if (c.jobSilent) ASSERT_FALSE(File::WriteAtomic(bin.Dir() + "/job-silent", ""));
        if (c.probe) ASSERT_FALSE(File::WriteAtomic(bin.Dir() + "/probe", *c.probe));
        if (c.jobQueued) ASSERT_FALSE(File::WriteAtomic(bin.Dir() + "/job", ""));
        DataStructures::UpdateState rec{.Unit = "kestova-apt-gone",
                                        .RequestId = "gone",
                                        .Source = "local",
                                        .StartedAt = Time::Now().Add(-c.age),
                                        .Packages = {"kold"},
                                        .Running = true};
        ASSERT_FALSE(store->Save(ctx, StateStore::records::kUpdate, rec));
        EXPECT_EQ(updates->transactionRunning(ctx, rec), c.running) << c.name;
        auto gates = updates->EvaluateGates(ctx);
        ASSERT_TRUE(gates);
        if (c.running)
            EXPECT_EQ(gates->Blocked, "an apt transaction is already running") << c.name;
        else if (c.probe)
            EXPECT_EQ(gates->Blocked, "the state of apt-daily.service could not be read") << c.name;
        else
            EXPECT_EQ(gates->Blocked, "") << c.name;
        EXPECT_EQ(gates->AptLockFree, !c.probe) << c.name;
        TestSupport::LogCapture logs;
        auto fin = updates->reportFinishedTransaction(ctx, rec);
        ASSERT_TRUE(fin) << c.name;
        EXPECT_EQ(fin->finished, !c.running) << c.name;
        EXPECT_EQ(state().Running, c.running) << c.name;
        if (!c.running) {
            EXPECT_EQ(state().LastApplyResult, "failed (apt exit -1)") << c.name;
            EXPECT_EQ(logs.Count("WARN an apt transaction never reported a result"), 1) << c.name;
        }
    }
    // A unit that runs is never stale, however old its record.
    (void)File::Remove(bin.Dir() + "/probe");
    ASSERT_FALSE(File::WriteAtomic(bin.Dir() + "/units/kestova-apt-gone.service", ""));
    DataStructures::UpdateState old{
        .Unit = "kestova-apt-gone", .StartedAt = Time::Now().Add(-5 * kHour), .Running = true};
    EXPECT_TRUE(updates->transactionRunning(ctx, old));
}

// The state directory fills up while the unit installs: its printf fails
// and an empty result file moves into place. That is no result; the unit's
// exit status in the journal decides, and the waiting command neither fails
// nor ends while the record cannot be written.
TEST_F(UpdatesRoot, AFullStateDirectoryNeitherFailsTheInstallNorTheCommand) {
    const std::string mnt = root.Join("small");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    ScopeExit unmount([&] { ::umount2(mnt.c_str(), MNT_DETACH); });
    auto small = std::make_shared<StateStore::FileStore>(mnt + "/state");
    ASSERT_FALSE(small->Init(ctx));
    start("", small);
    // The install itself succeeds; right after it the directory is full.
    const std::string fill = mnt + "/fill";
    ASSERT_FALSE(File::WriteAtomic(root.Join("bin/apt-get"),
                                   "#!/bin/sh\n/usr/bin/apt-get \"$@\"; st=$?\n"
                                   "if [ \"$1\" = -y ]; then dd if=/dev/zero of='" +
                                       fill +
                                       "' bs=4096 2>/dev/null; fi\n"
                                       "exit $st\n",
                                   {.mode = 0755}));

    TestSupport::LogCapture logs;
    std::future<Logic::ApplyUpdatesResult> apply = std::async(std::launch::async, [&] {
        return updates->ApplyUpdates(ctx, "cmd-full", "command", false, {}, false);
    });
    // However this ends, the wait does not outlive the test.
    ScopeExit unblock([&] {
        (void)File::Remove(fill);
        runtime->Stop();
    });
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        return logs.Count("recording the end of an apt transaction failed, still waiting") > 0;
    })) << logs.Text()
        << File::Read(bin.Dir() + "/unit.out").value_or("");
    EXPECT_EQ(File::Read(small->AptResultPath()).value_or("?"), "");
    EXPECT_EQ(root.Installed("kold"), "2.0");
    EXPECT_EQ(apply.wait_for(200ms), std::future_status::timeout) << "still waiting";

    ASSERT_FALSE(File::Remove(fill));
    auto r = apply.get();
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.applied, ElementsAre("kold=2.0"));
    auto st = small->Get(ctx, StateStore::records::kUpdate).value;
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.LastApplyResult, "ok");
    EXPECT_THAT(st.LastApplied, ElementsAre("kold=2.0"));
    EXPECT_EQ(logs.Count("an apt transaction never reported a result"), 0);
    updates.reset();
}

// A self-update is armed for the guard when it is recorded, before its unit
// starts: the outgoing version, a 600 s deadline and the outgoing archive
// alone in the cache. Only the new agent, running, confirms it.
TEST_F(UpdatesRoot, ASelfUpdateIsArmedAtItsRecordAndOnlyTheNewAgentConfirmsIt) {
    ASSERT_FALSE(root.Sh("apt-get -y install kestova-pos-agent=1.0").error);
    ASSERT_TRUE(File::Exists(root.ArchivesDir() + "/kestova-pos-agent_1.0_amd64.deb"));
    ASSERT_FALSE(File::MkdirAll(root.Join("debs"), 0755));
    ASSERT_FALSE(File::WriteAtomic(root.Join("debs/kestova-pos-agent_0.9_amd64.deb"), "old"));
    start("1.0");

    hold();
    const Time before = Time::Now();
    auto started =
        updates->StartUpdateApply(ctx, "web-self", "local", false, {"kestova-pos-agent"});
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return unitActive("kestova-apt-web-self"); }));
    auto st = state();
    EXPECT_TRUE(st.Running);
    EXPECT_TRUE(st.SelfUpdate);
    EXPECT_EQ(st.PreviousAgentVersion, "1.0");
    EXPECT_TRUE(st.AwaitingHandshake) << "armed before the new agent runs";
    EXPECT_FALSE(st.HandshakeDeadlineAt.Before(before.Add(600 * kSecond)));
    EXPECT_FALSE(st.HandshakeDeadlineAt.After(Time::Now().Add(600 * kSecond)));
    EXPECT_EQ(store->Get(ctx, StateStore::records::kLastGoodAgentVersion).value, "1.0");
    EXPECT_FALSE(File::Exists(root.Join("debs/kestova-pos-agent_0.9_amd64.deb")));
    EXPECT_TRUE(File::Exists(root.Join("debs/kestova-pos-agent_1.0_amd64.deb")));

    release();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !unitActive("kestova-apt-web-self"); }));
    const Time end = Time::Now();
    auto fin = updates->reportFinishedTransaction(ctx, state());
    ASSERT_TRUE(fin && fin->finished);
    st = state();
    EXPECT_EQ(root.Installed("kestova-pos-agent"), "2.0");
    EXPECT_EQ(st.LastApplyResult, "ok");
    EXPECT_TRUE(st.AwaitingHandshake);
    EXPECT_FALSE(st.HandshakeDeadlineAt.Before(end.Add(600 * kSecond)));
    EXPECT_FALSE(st.HandshakeDeadlineAt.After(Time::Now().Add(600 * kSecond)));

    // The old program still runs (its scripts restarted nothing): it cannot
    // vouch for 2.0.
    TestSupport::LogCapture logs;
    EXPECT_FALSE(updates->ConfirmSelfUpdate(ctx));
    EXPECT_TRUE(state().AwaitingHandshake);
    EXPECT_EQ(store->Get(ctx, StateStore::records::kLastGoodAgentVersion).value, "1.0");
    EXPECT_EQ(logs.Count("self-update confirmed"), 0);

    // The new one does.
    start("2.0");
    EXPECT_FALSE(updates->ConfirmSelfUpdate(ctx));
    EXPECT_FALSE(state().AwaitingHandshake);
    EXPECT_EQ(store->Get(ctx, StateStore::records::kLastGoodAgentVersion).value, "2.0");
    EXPECT_EQ(logs.Count("INFO self-update confirmed by the server from=1.0 to=2.0"), 1)
        << logs.Text();
}

// The guard put the last-good agent back before the end was recorded: the
// end reports the rollback, not "ok", and leaves nothing to confirm.
TEST_F(UpdatesRoot, ARolledBackSelfUpdateIsNotReportedAsOk) {
    ASSERT_FALSE(root.Sh("apt-get -y install kestova-pos-agent=1.0").error);
    start("1.0");
    auto started = updates->StartUpdateApply(ctx, "web-rb", "local", false, {"kestova-pos-agent"});
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return File::Exists(store->AptResultPath()); }));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !unitActive("kestova-apt-web-rb"); }));
    ASSERT_EQ(root.Installed("kestova-pos-agent"), "2.0");
    ASSERT_FALSE(
        root.Sh("dpkg -i '" + root.Join("debs/kestova-pos-agent_1.0_amd64.deb") + "'").error);
    ASSERT_FALSE(
        File::WriteAtomic(root.Join("state/guard-activated"),
                          R"({"from_version":"2.0","to_version":"1.0","reason":"crash loop"})"));
    auto fin = updates->reportFinishedTransaction(ctx, state());
    ASSERT_TRUE(fin && fin->finished);
    auto st = state();
    // apt's 0 would read as a success; the list says what is installed.
    EXPECT_EQ(st.LastApplyExitCode, -1);
    EXPECT_THAT(st.LastApplied, ElementsAre("kestova-pos-agent=1.0"));
    EXPECT_EQ(st.LastApplyResult, "guard restored 2.0 -> 1.0: crash loop");
    EXPECT_FALSE(st.AwaitingHandshake);
    EXPECT_EQ(fin->failure.Text(), "guard restored 2.0 -> 1.0: crash loop");
    auto ev = applied();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].exit_code(), -1);
    EXPECT_THAT(ev[0].applied(), ElementsAre("kestova-pos-agent=1.0"));
}

// The guard puts 1.0 back after the new agent's end, or before it while
// dpkg-query cannot answer: whoever sees it first (the end, the restored
// agent's confirmation, the guard's report) makes the record and the status
// say what is installed, and no hand-shake stays owed.
TEST_F(UpdatesRoot, AnUndoneSelfUpdateIsRecordedWhoeverSeesIt) {
    const std::string outgoing = root.ArchivesDir() + "/kestova-pos-agent_1.0_amd64.deb";
    const std::string dpkgQuery = root.Join("bin/dpkg-query");
    struct Case {
        const char* name;
        bool beforeTheEnd;    // the guard acts before the end is recorded
        bool confirmedFirst;  // the new agent confirmed the hand-shake
        bool breadcrumb;
        const char* restored;  // the built-in version after the restart
        std::string want;
    } cases[] = {
        {"before the end, dpkg-query failing at first", true, false, true, "1.0",
         "guard restored 2.0 -> 1.0: crash loop"},
        {"after the end, the restored agent", false, false, true, "1.0",
         "guard restored 2.0 -> 1.0: crash loop"},
        {"after the end, no breadcrumb", false, false, false, "1.0", "guard restored 2.0 -> 1.0"},
        {"after the confirmation, the guard's report", false, true, true, "",
         "guard restored 2.0 -> 1.0: crash loop"},
    };
    auto guard = [&](bool breadcrumb) {
        ASSERT_FALSE(root.Sh("dpkg -i '" + outgoing + "'").error);
        if (breadcrumb)
            ASSERT_FALSE(File::WriteAtomic(
                root.Join("state/guard-activated"),
                R"({"from_version":"2.0","to_version":"1.0","reason":"crash loop"})"));
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(root.Sh("apt-get -y --allow-downgrades install kestova-pos-agent=1.0").error);
        ASSERT_FALSE(store->Save(ctx, StateStore::records::kUpdate, {}));
        const size_t reports = events.Payloads("guard_activated").size();
        start("1.0");
        const std::string id = "web-undone-" + std::to_string(n++);
        auto started = updates->StartUpdateApply(ctx, id, "local", false, {"kestova-pos-agent"});
        ASSERT_TRUE(started) << started.error().Text();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return !unitActive(started->Unit); }));
        ASSERT_EQ(root.Installed("kestova-pos-agent"), "2.0");

        if (c.beforeTheEnd) {
            guard(c.breadcrumb);
            ASSERT_FALSE(File::WriteAtomic(
                dpkgQuery, "#!/bin/sh\necho 'dpkg-query: cannot read the status' >&2\nexit 2\n",
                {.mode = 0755}));
            auto fin = updates->reportFinishedTransaction(ctx, state());
            ASSERT_FALSE(File::Remove(dpkgQuery));
            EXPECT_FALSE(fin && fin->finished) << "no success without the installed version";
            EXPECT_TRUE(state().Running);
            EXPECT_TRUE(applied().empty());
            fin = updates->reportFinishedTransaction(ctx, state());
            ASSERT_TRUE(fin && fin->finished);
        } else {
            auto fin = updates->reportFinishedTransaction(ctx, state());
            ASSERT_TRUE(fin && fin->finished);
            ASSERT_EQ(state().LastApplyResult, "ok");
            ASSERT_TRUE(state().AwaitingHandshake);
            if (c.confirmedFirst) {
                start("2.0");
                ASSERT_FALSE(updates->ConfirmSelfUpdate(ctx));
                ASSERT_FALSE(state().AwaitingHandshake);
            }
            guard(c.breadcrumb);
            start(c.restored);
            EXPECT_FALSE(updates->ConfirmSelfUpdate(ctx));
        }
        EXPECT_FALSE(updates->ReportGuardActivation(ctx));

        auto st = state();
        EXPECT_FALSE(st.Running);
        EXPECT_EQ(st.LastApplyResult, c.want);
        EXPECT_EQ(st.LastApplyError, c.want);
        EXPECT_EQ(st.LastApplyExitCode, -1);
        EXPECT_THAT(st.LastApplied, ElementsAre("kestova-pos-agent=1.0"));
        EXPECT_FALSE(st.AwaitingHandshake);
        EXPECT_EQ(updates->UpdateStatusNow(ctx).LastApplyResult, c.want);
        EXPECT_EQ(events.Payloads("guard_activated").size(), reports + (c.breadcrumb ? 1 : 0));
        EXPECT_FALSE(File::Exists(root.Join("state/guard-activated")));
    }
}

// Caching the outgoing archive fails: no older agent stays in the cache for
// the guard to install in place of last-good.
TEST_F(UpdatesRoot, AFailedCacheLeavesNoOlderAgentArchive) {
    ASSERT_FALSE(root.Sh("apt-get -y install kestova-pos-agent=1.0").error);
    const std::string archived = root.ArchivesDir() + "/kestova-pos-agent_1.0_amd64.deb";
    for (bool archiveThere : {false, true}) {
        ASSERT_FALSE(File::MkdirAll(root.Join("debs"), 0755));
        ASSERT_FALSE(File::WriteAtomic(root.Join("debs/kestova-pos-agent_0.9_amd64.deb"), "old"));
        ASSERT_FALSE(File::Remove(archived));
        // Not a file that can be copied.
        if (archiveThere) ASSERT_EQ(::mkfifo(archived.c_str(), 0644), 0);
        TestSupport::LogCapture logs;
        auto v = updates->recordLastGoodBeforeSelfUpdate(ctx);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, "1.0");
        EXPECT_EQ(logs.Count(archiveThere ? "caching the outgoing agent .deb failed"
                                          : "no cached .deb for the outgoing agent"),
                  1)
            << logs.Text();
        EXPECT_FALSE(File::Exists(root.Join("debs/kestova-pos-agent_0.9_amd64.deb")))
            << archiveThere;
    }
}

// Holds that earlier agents set are released once apt and dpkg are idle;
// an operator's own hold stays.
TEST_F(UpdatesRoot, LegacyHoldsAreReleasedAndTheOperatorsKept) {
    ASSERT_FALSE(root.Sh("apt-get -y install knew && apt-mark hold kold knew").error);
    ASSERT_FALSE(
        store->Save(ctx, StateStore::records::kLegacyHolds, {.Packages = {"kbar", "kold"}}));
    TestSupport::LogCapture logs;
    updates->ReleaseLegacyHolds(ctx);
    EXPECT_EQ(root.Sh("apt-mark showhold").out, "knew\n");
    EXPECT_TRUE(store->Get(ctx, StateStore::records::kLegacyHolds).value.Packages.empty());
    EXPECT_EQ(
        logs.Count("INFO legacy package holds released released=[kold] recorded=\"[kbar kold]\""),
        1)
        << logs.Text();
}

}  // namespace
