// The built agent's package transactions across its own stop and a kill:
// real apt and dpkg in a throwaway root, and a stand-in for systemd-run that
// runs the unit's script on a session of its own, so the install outlives the
// agent as a transient unit does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Store.h"
#include "agent/DataStructures/Update.h"
#include "base/Fsync.h"
#include "proto/command.pb.h"
#include "tests/agent/AgentProcess.h"
#include "tests/apt/AptRoot.h"
#include "tests/support/TransientUnits.h"

namespace {

using namespace AgentTest;
using namespace std::chrono_literals;

// Every tool a fake but apt's and dpkg's own.
std::vector<std::string> toolsButApt() {
    std::vector<std::string> tools;
    for (const auto& t : Trial::kAllTools)
        if (t != "apt-get" && t != "dpkg-query" && t != "dpkg" && t != "apt-mark")
            tools.push_back(t);
    return tools;
}

std::string unitFile(const Trial& t, const std::string& unit) {
    return t.bin.Dir() + "/units/" + unit + ".service";
}

// A trial whose apt and dpkg are the root's, whose transient units are the
// stand-ins', and whose terminal is enrolled.
void useRoot(Trial& t, const TestSupport::AptRoot& root) {
    for (const auto& e : root.Env()) {
        size_t eq = e.find('=');
        std::string key = e.substr(0, eq), value = e.substr(eq + 1);
        // The fake tools first, then the root's dpkg, then the system's.
        t.env[key] = key == "PATH" ? t.env["PATH"] + ":" + value : value;
    }
    t.bin.OnPrefix("systemd-run", {}, {.script = TestSupport::kSystemdRunStandIn});
    t.bin.OnPrefix("systemctl", {"is-active"}, {.script = TestSupport::kIsActiveStandIn});
    t.bin.OnPrefix("systemctl", {"show", "-p", "Job"}, {.out = "Job=\n"});
    t.bin.OnPrefix("journalctl", {}, {.script = TestSupport::kJournalStandIn});
    StateStore::FileStore store(t.dir.Join("state"));
    auto ctx = Context::Background();
    ASSERT_FALSE(store.Init(ctx));
    ASSERT_FALSE(store.Save(ctx, StateStore::records::kIdentity,
                            {.Serial = "S1", .Hostname = "till-1", .DeviceJWT = "device-token"}));
    ASSERT_FALSE(store.SetEnrolled(ctx, true));
}

device::Command applyCommand(const std::string& id, const std::string& package) {
    device::UpdateApplyPayload payload;
    payload.add_package_names(package);
    device::Command cmd;
    cmd.set_request_id(id);
    cmd.set_type(device::COMMAND_TYPE_UPDATE_APPLY);
    cmd.set_payload(payload.SerializeAsString());
    return cmd;
}

std::vector<device::CommandResult> resultsFor(const Trial& t, const std::string& id) {
    std::vector<device::CommandResult> out;
    for (const auto& r : t.server.Results())
        if (r.request_id() == id) out.push_back(r);
    return out;
}

std::vector<device::ReportEventRequest> eventsNamed(const Trial& t, const std::string& name) {
    std::vector<device::ReportEventRequest> out;
    for (const auto& r : t.server.Requests<device::ReportEventRequest>("ReportEvent"))
        if (r.event_type() == name) out.push_back(r);
    return out;
}

DataStructures::UpdateState updateState(const Trial& t) {
    StateStore::FileStore store(t.dir.Join("state"));
    return store.Get(Context::Background(), StateStore::records::kUpdate).value;
}

std::vector<std::string> appliedOf(const std::string& payload) {
    device::UpdateApplyResult r;
    EXPECT_TRUE(r.ParseFromString(payload));
    return {r.applied().begin(), r.applied().end()};
}

int64_t exitCodeOf(const std::string& payload) {
    device::UpdateApplyResult r;
    EXPECT_TRUE(r.ParseFromString(payload));
    return r.exit_code();
}

// The self-update command, its agent stopped (in order, or killed) while its
// unit installs: no result and nothing recorded as seen until the restarted
// agent records the transaction's end, and then one result with the real
// outcome. The hand-shake is armed before the unit runs.
TEST(AgentUpdates, AnApplyCommandIsAnsweredByItsTransactionsEndAfterAStopOrAKill) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg unpacks as root only (files owned by root)";
    for (int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGINT");
        TestSupport::AptRoot root;
        ASSERT_FALSE(root.Sh("apt-get -y install kestova-pos-agent=1.0").error);
        Trial t(toolsButApt());
        t.env["HEARTBEAT_SECONDS"] = "1";
        useRoot(t, root);
        ASSERT_FALSE(File::WriteAtomic(t.bin.Dir() + "/hold", ""));
        const std::string id = sig == SIGKILL ? "apply-kill" : "apply-stop";
        t.server.PushCommand(applyCommand(id, "kestova-pos-agent"));

        auto resultsFor = [&] {
            std::vector<device::CommandResult> out;
            for (const auto& r : t.server.Results())
                if (r.request_id() == id) out.push_back(r);
            return out;
        };
        auto state = [&] {
            StateStore::FileStore store(t.dir.Join("state"));
            return store.Get(Context::Background(), StateStore::records::kUpdate).value;
        };
        {
            TestSupport::TempDir out;
            AgentProcess p(out, {}, t.env);
            ASSERT_TRUE(TestSupport::WaitFor([&] {
                return File::Exists(unitFile(t, "kestova-apt-" + id));
            })) << p.Stderr();
            const Time recorded = Time::Now();
            auto st = state();
            EXPECT_TRUE(st.Running);
            EXPECT_TRUE(st.SelfUpdate);
            EXPECT_EQ(st.PreviousAgentVersion, "1.0");
            EXPECT_TRUE(st.AwaitingHandshake) << "armed before the new agent runs";
            EXPECT_FALSE(st.HandshakeDeadlineAt.After(recorded.Add(600 * kSecond)));
            EXPECT_FALSE(st.HandshakeDeadlineAt.Before(recorded.Add(590 * kSecond)));
            p.Signal(sig);
            p.Wait(30s);
            if (sig == SIGINT)
                EXPECT_NE(p.Stderr().find("the apply command stays open until its transaction "
                                          "ends request_id=" +
                                          id),
                          std::string::npos)
                    << p.Stderr();
        }
        EXPECT_TRUE(resultsFor().empty()) << "no answer while the transaction runs";
        {
            StateStore::FileStore store(t.dir.Join("state"));
            auto seen = store.GetSeenRequest(Context::Background(), id);
            ASSERT_TRUE(seen);
            EXPECT_FALSE(seen->has_value()) << "nothing recorded as seen";
        }

        ASSERT_FALSE(File::Remove(t.bin.Dir() + "/hold"));
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        ASSERT_TRUE(t.server.WaitUntil([&] { return !resultsFor().empty(); }, 90 * kSecond))
            << p.Stderr() << ReadFile(t.bin.Dir() + "/unit.out");
        auto sent = resultsFor();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].success()) << sent[0].message();
        device::UpdateApplyResult r;
        ASSERT_TRUE(r.ParseFromString(sent[0].payload()));
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(std::vector<std::string>(r.applied().begin(), r.applied().end()),
                  std::vector<std::string>{"kestova-pos-agent=2.0"});
        EXPECT_EQ(root.Installed("kestova-pos-agent"), "2.0");
        auto st = state();
        EXPECT_FALSE(st.Running);
        EXPECT_EQ(st.LastApplyResult, "ok");
        // This program is not the installed 2.0: it does not confirm it.
        EXPECT_TRUE(st.AwaitingHandshake);
        ASSERT_TRUE(t.server.WaitForCalls("Heartbeat", t.server.Calls("Heartbeat").size() + 2,
                                          60 * kSecond));
        EXPECT_TRUE(state().AwaitingHandshake);
        EXPECT_EQ(p.Stderr().find("self-update confirmed"), std::string::npos) << p.Stderr();
        p.Signal(SIGINT);
        p.Wait(30s);
        EXPECT_EQ(resultsFor().size(), 1u) << "answered once";
    }
}

// The server holds its answer to the transaction's "update_applied" event
// for 5 s, and the agent is killed in that wait: the end is recorded, and the
// restarted agent answers the command with the real outcome, whether the
// end was recorded by the waiting command or by the start-up that resumed
// the transaction after a restart.
TEST(AgentUpdates, AKillWhileTheEndIsReportedLeavesTheCommandAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg unpacks as root only (files owned by root)";
    for (bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "ended by the start-up" : "ended by the waiting command");
        TestSupport::AptRoot root;
        ASSERT_FALSE(root.Sh("apt-get -y install kold=1.0").error);
        Trial t(toolsButApt());
        useRoot(t, root);
        t.server.reportEvent.SetHandler(
            [](const device::ReportEventRequest& req, const TestSupport::RecordedCall&) {
                TestSupport::RPCReply<common::Empty> r;
                if (req.event_type() == "update_applied") r.delay = 5 * kSecond;
                return r;
            });
        const std::string id = resumed ? "apply-resumed" : "apply-waited";
        if (resumed) ASSERT_FALSE(File::WriteAtomic(t.bin.Dir() + "/hold", ""));
        t.server.PushCommand(applyCommand(id, "kold"));
        if (resumed) {
            TestSupport::TempDir out;
            AgentProcess p(out, {}, t.env);
            ASSERT_TRUE(TestSupport::WaitFor([&] {
                return File::Exists(unitFile(t, "kestova-apt-" + id));
            })) << p.Stderr();
            p.Signal(SIGINT);
            p.Wait(30s);
            ASSERT_FALSE(File::Remove(t.bin.Dir() + "/hold"));
            ASSERT_TRUE(TestSupport::WaitFor(
                [&] { return !File::Exists(unitFile(t, "kestova-apt-" + id)); }));
        }
        {
            TestSupport::TempDir out;
            AgentProcess p(out, {}, t.env);
            ASSERT_TRUE(t.server.WaitUntil(
                [&] { return !eventsNamed(t, "update_applied").empty(); }, 90 * kSecond))
                << p.Stderr() << ReadFile(t.bin.Dir() + "/unit.out");
            p.Signal(SIGKILL);
            p.Wait(30s);
        }
        ASSERT_FALSE(updateState(t).Running) << "the kill fell after the recorded end";
        EXPECT_EQ(root.Installed("kold"), "2.0");

        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        ASSERT_TRUE(t.server.WaitUntil([&] { return !resultsFor(t, id).empty(); }, 90 * kSecond))
            << p.Stderr();
        // Every copy is the one answer: the same outcome and time.
        for (const auto& r : resultsFor(t, id)) {
            EXPECT_TRUE(r.success()) << r.message();
            EXPECT_EQ(r.finished_at(), resultsFor(t, id)[0].finished_at());
            EXPECT_EQ(exitCodeOf(r.payload()), 0);
            EXPECT_EQ(appliedOf(r.payload()), std::vector<std::string>{"kold=2.0"});
        }
        p.Signal(SIGINT);
        EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
        EXPECT_EQ(t.bin.Calls("systemd-run").size(), 1u) << "nothing installed twice";
        StateStore::FileStore store(t.dir.Join("state"));
        auto seen = store.GetSeenRequest(Context::Background(), id);
        ASSERT_TRUE(seen);
        EXPECT_TRUE(seen->has_value());
    }
}

// Two commands whose request ids agree in their first 48 characters: A
// installs kold; B (kbar) is recorded and the agent is killed before
// systemd-run has made B's unit. The restarted agent judges B by B's own
// unit alone: no result and no unit, so it never ran, whatever A's unit left
// in the journal and A's log.
TEST(AgentUpdates, ATransactionWhoseUnitNeverStartedIsNotAnotherOnesEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg unpacks as root only (files owned by root)";
    TestSupport::AptRoot root;
    ASSERT_FALSE(root.Sh("apt-get -y install kold=1.0 kbar=1:2.0-1").error);
    Trial t(toolsButApt());
    // While "stall" exists systemd-run makes no unit and waits; it fails
    // once the file is gone. Ahead of the stand-in that useRoot adds.
    t.bin.OnPrefix("systemd-run", {},
                   {.script = std::string("d=\"$KESTOVA_FAKE_DIR\"; if [ -e \"$d/stall\" ]; then "
                                          ": > \"$d/stalled\"; while [ -e \"$d/stall\" ]; do "
                                          "sleep 0.05; done; exit 1; fi; ") +
                              TestSupport::kSystemdRunStandIn});
    useRoot(t, root);
    const std::string prefix = "7c0d3e8a-41f2-4b6e-9d15-0a2b3c4d5e6f-batch-0001-";
    ASSERT_EQ(prefix.size(), 48u);
    const std::string a = prefix + "a", b = prefix + "b";
    t.server.PushCommand(applyCommand(a, "kold"));
    {
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        ASSERT_TRUE(t.server.WaitUntil([&] { return !resultsFor(t, a).empty(); }, 90 * kSecond))
            << p.Stderr() << ReadFile(t.bin.Dir() + "/unit.out");
        ASSERT_EQ(exitCodeOf(resultsFor(t, a)[0].payload()), 0);
        ASSERT_EQ(root.Installed("kold"), "2.0");
        ASSERT_FALSE(File::WriteAtomic(t.bin.Dir() + "/stall", ""));
        t.server.PushCommand(applyCommand(b, "kbar"));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return File::Exists(t.bin.Dir() + "/stalled"); }))
            << p.Stderr();
        auto st = updateState(t);
        ASSERT_TRUE(st.Running);
        ASSERT_EQ(st.RequestId, b);
        p.Signal(SIGKILL);
        p.Wait(30s);
    }
    ASSERT_FALSE(File::Remove(t.bin.Dir() + "/stall"));

    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_TRUE(t.server.WaitUntil([&] { return !resultsFor(t, b).empty(); }, 90 * kSecond))
        << p.Stderr();
    auto sent = resultsFor(t, b);
    EXPECT_EQ(exitCodeOf(sent[0].payload()), -1) << sent[0].message();
    EXPECT_TRUE(appliedOf(sent[0].payload()).empty());
    EXPECT_EQ(root.Installed("kbar"), "1:2.0-1");
    auto st = updateState(t);
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.LastApplyResult, "failed (apt exit -1)");
    EXPECT_TRUE(st.LastApplied.empty());
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
}

// The guard's stand-in, as the terminal image's guard acts when the new
// agent does not come up: it puts the last-good version back (the cached
// archive, else the repository's) and leaves its breadcrumb.
constexpr const char* kGuardStandIn =
    "state=$1; cache=$2; good=$(cat \"$state/last-good-agent-version\"); "
    "new=$(dpkg-query -W -f='${Version}' kestova-pos-agent); "
    "deb=$(ls \"$cache\"/kestova-pos-agent_*.deb 2>/dev/null | head -n 1); "
    "if [ -n \"$deb\" ]; then dpkg -i \"$deb\" || exit 1; "
    "else apt-get -y --allow-downgrades install kestova-pos-agent=\"$good\" || exit 1; fi; "
    "printf '{\"occurred_at\":\"2026-12-17T00:00:00Z\",\"from_version\":\"%s\",' \"$new\" "
    "> \"$state/guard-activated.tmp\"; "
    "printf '\"to_version\":\"%s\",\"reason\":\"the new agent exited at start\"}' "
    "\"$good\" >> \"$state/guard-activated.tmp\"; "
    "mv \"$state/guard-activated.tmp\" \"$state/guard-activated\"";

// A repository beside the root's with a new agent package whose program
// exits at once.
void addCrashingAgent(const TestSupport::AptRoot& root, const std::string& version) {
    const std::string repo = root.Join("crash-repo"), tree = root.Join("crash-tree");
    ASSERT_FALSE(File::MkdirAll(tree + "/DEBIAN", 0755));
    ASSERT_FALSE(File::MkdirAll(tree + "/usr/sbin", 0755));
    ASSERT_FALSE(File::MkdirAll(repo, 0755));
    ASSERT_FALSE(File::WriteAtomic(
        tree + "/usr/sbin/kestova-pos-agent",
        "#!/bin/sh\necho 'kestova-pos-agent: cannot start' >&2\nexit 1\n", {.mode = 0755}));
    ASSERT_FALSE(File::WriteAtomic(tree + "/DEBIAN/control",
                                   "Package: kestova-pos-agent\nVersion: " + version +
                                       "\nArchitecture: amd64\n"
                                       "Maintainer: Kestova Tests <tests@kestova.invalid>\n"
                                       "Description: an agent that exits at start\n",
                                   {.mode = 0644}));
    auto built = root.Sh("dpkg-deb --root-owner-group -Zgzip --build '" + tree + "' '" + repo +
                         "' && cd '" + repo + "' && dpkg-scanpackages . /dev/null > Packages");
    ASSERT_FALSE(built.error) << built.out;
    ASSERT_FALSE(File::WriteAtomic(repo + "/Release",
                                   "Origin: Kestova\nLabel: Kestova\nSuite: stable\n"
                                   "Codename: bookworm\nArchitectures: amd64 all\n"
                                   "Components: main\nDescription: the new agent\n",
                                   {.mode = 0644}));
    ASSERT_FALSE(File::WriteAtomic(
        root.Join("etc/apt/sources.list.d/crash.sources"),
        "Types: deb\nURIs: copy:" + repo + "/\nSuites: ./\nTrusted: yes\n", {.mode = 0644}));
    auto updated = root.Sh("apt-get update");
    ASSERT_FALSE(updated.error) << updated.out;
}

// A self-update to an agent that fails: the guard puts 1.0 back and leaves
// its breadcrumb. Either the new program exits at start, before the end is
// recorded (the old agent stops as the package's restart stops it, and the
// restored agent records the end), or it records the end, answers "ok" and
// crashes later, before its first good heartbeat. The command's result (when
// it comes after the rollback), the "update_applied" event, update.json and
// the update status say what is installed: no success, the guard's report,
// version 1.0, and no hand-shake owed.
TEST(AgentUpdates, ASelfUpdateTheGuardUndidIsReportedAsNoSuccess) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg unpacks as root only (files owned by root)";
    for (bool crashesLater : {false, true}) {
        SCOPED_TRACE(crashesLater ? "the new agent recorded the end and crashed later"
                                  : "the new agent exited at start");
        TestSupport::AptRoot root;
        ASSERT_FALSE(root.Sh("apt-get -y install kestova-pos-agent=1.0").error);
        addCrashingAgent(root, "2.5");
        Trial t(toolsButApt());
        t.env["HEARTBEAT_SECONDS"] = "1";
        useRoot(t, root);
        const std::string id = crashesLater ? "apply-crash-later" : "apply-crash";
        if (!crashesLater) ASSERT_FALSE(File::WriteAtomic(t.bin.Dir() + "/hold", ""));
        t.server.PushCommand(applyCommand(id, "kestova-pos-agent"));
        {
            TestSupport::TempDir out;
            AgentProcess p(out, {}, t.env);
            if (crashesLater) {
                ASSERT_TRUE(
                    t.server.WaitUntil([&] { return !resultsFor(t, id).empty(); }, 90 * kSecond))
                    << p.Stderr() << ReadFile(t.bin.Dir() + "/unit.out");
                auto sent = resultsFor(t, id);
                EXPECT_TRUE(sent[0].success()) << sent[0].message();
                EXPECT_EQ(exitCodeOf(sent[0].payload()), 0);
                auto st = updateState(t);
                EXPECT_EQ(st.LastApplyResult, "ok");
                EXPECT_TRUE(st.AwaitingHandshake);
                p.Signal(SIGKILL);
            } else {
                ASSERT_TRUE(TestSupport::WaitFor([&] {
                    return File::Exists(unitFile(t, "kestova-apt-" + id));
                })) << p.Stderr();
                EXPECT_TRUE(updateState(t).SelfUpdate);
                p.Signal(SIGINT);
            }
            p.Wait(30s);
        }
        if (!crashesLater) ASSERT_FALSE(File::Remove(t.bin.Dir() + "/hold"));
        ASSERT_TRUE(
            TestSupport::WaitFor([&] { return !File::Exists(unitFile(t, "kestova-apt-" + id)); }));
        ASSERT_EQ(root.Installed("kestova-pos-agent"), "2.5")
            << ReadFile(t.bin.Dir() + "/unit.out");
        // The service manager starts the new program: it exits at once.
        auto started =
            Exec::Run(Context::Background(),
                      {.argv = {root.Join("usr/sbin/kestova-pos-agent")}, .timeout = 30 * kSecond});
        ASSERT_NE(started.exitCode, 0);
        auto guard =
            Exec::Run(Context::Background(), {.argv = {"/bin/sh", "-c", kGuardStandIn, "sh",
                                                       t.dir.Join("state"), t.dir.Join("debs")},
                                              .env = root.Env(),
                                              .mergeOutput = true,
                                              .timeout = 120 * kSecond});
        ASSERT_FALSE(guard.error) << guard.out;
        ASSERT_EQ(root.Installed("kestova-pos-agent"), "1.0");

        const std::string report = "guard restored 2.5 -> 1.0: the new agent exited at start";
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        if (!crashesLater) {
            ASSERT_TRUE(
                t.server.WaitUntil([&] { return !resultsFor(t, id).empty(); }, 90 * kSecond))
                << p.Stderr();
            auto sent = resultsFor(t, id);
            EXPECT_FALSE(sent[0].success());
            EXPECT_EQ(sent[0].message(), report);
            EXPECT_EQ(exitCodeOf(sent[0].payload()), -1);
            EXPECT_EQ(appliedOf(sent[0].payload()),
                      std::vector<std::string>{"kestova-pos-agent=1.0"});
            auto applied = eventsNamed(t, "update_applied");
            ASSERT_EQ(applied.size(), 1u);
            EXPECT_EQ(exitCodeOf(applied[0].payload()), -1);
            EXPECT_EQ(appliedOf(applied[0].payload()),
                      std::vector<std::string>{"kestova-pos-agent=1.0"});
        }
        // The heartbeats after the restart carry the same, and the guard's event.
        ASSERT_TRUE(t.server.WaitUntil([&] { return !eventsNamed(t, "guard_activated").empty(); },
                                       60 * kSecond))
            << p.Stderr();
        const size_t before = t.server.Calls("Heartbeat").size();
        ASSERT_TRUE(t.server.WaitForCalls("Heartbeat", before + 1, 60 * kSecond)) << p.Stderr();
        auto hb = t.server.Requests<device::HeartbeatRequest>("Heartbeat").back();
        EXPECT_EQ(hb.versions().agent(), "1.0");
        EXPECT_EQ(hb.update_status().last_apply_result(), report);
        EXPECT_EQ(hb.update_status().last_apply_error(), report);
        EXPECT_EQ(hb.update_status().last_apply_exit_code(), -1);
        auto st = updateState(t);
        EXPECT_FALSE(st.AwaitingHandshake);
        EXPECT_EQ(st.LastApplied, std::vector<std::string>{"kestova-pos-agent=1.0"});
        // The answer given before the rollback is not given again otherwise.
        for (const auto& r : resultsFor(t, id))
            EXPECT_EQ(exitCodeOf(r.payload()), crashesLater ? 0 : -1);
        p.Signal(SIGINT);
        EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
    }
}

}  // namespace
