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
        for (const auto& e : root.Env()) {
            size_t eq = e.find('=');
            std::string key = e.substr(0, eq), value = e.substr(eq + 1);
            // The fake tools first, then the root's dpkg, then the system's.
            t.env[key] = key == "PATH" ? t.env["PATH"] + ":" + value : value;
        }
        t.bin.OnPrefix("systemd-run", {}, {.script = TestSupport::kSystemdRunStandIn});
        t.bin.OnPrefix("systemctl", {"is-active"}, {.script = TestSupport::kIsActiveStandIn});
        t.bin.OnPrefix("journalctl", {}, {.script = TestSupport::kJournalStandIn});
        {
            StateStore::FileStore store(t.dir.Join("state"));
            auto ctx = Context::Background();
            ASSERT_FALSE(store.Init(ctx));
            ASSERT_FALSE(
                store.Save(ctx, StateStore::records::kIdentity,
                           {.Serial = "S1", .Hostname = "till-1", .DeviceJWT = "device-token"}));
            ASSERT_FALSE(store.SetEnrolled(ctx, true));
        }
        ASSERT_FALSE(File::WriteAtomic(t.bin.Dir() + "/hold", ""));
        const std::string id = sig == SIGKILL ? "apply-kill" : "apply-stop";
        device::UpdateApplyPayload payload;
        payload.add_package_names("kestova-pos-agent");
        device::Command cmd;
        cmd.set_request_id(id);
        cmd.set_type(device::COMMAND_TYPE_UPDATE_APPLY);
        cmd.set_payload(payload.SerializeAsString());
        t.server.PushCommand(cmd);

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
            << p.Stderr() << AgentTest::slurp(t.bin.Dir() + "/unit.out");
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

}  // namespace
