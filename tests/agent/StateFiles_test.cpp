// The built agent over a state directory with one damaged file: whatever
// the file and whether the terminal is enrolled, the file goes aside under
// its name and the time, one ERROR line names it, and the agent goes on as
// without it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Calibration.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Printing.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Store.h"
#include "agent/DataStructures/Update.h"
#include "base/Exec.h"
#include "base/Format.h"
#include "tests/agent/AgentProcess.h"
#include "tests/support/FileMode.h"
#include "tests/support/Testing.h"

namespace {

using namespace AgentTest;
namespace records = StateStore::records;

constexpr const char* kDamage = "{\"cut short\": [";

// An Ed25519 device key, private and public half, made by openssl.
std::pair<std::string, std::string> deviceKey(const TestSupport::TempDir& dir) {
    const std::string key = dir.Join("device-key.pem");
    auto run = [](std::vector<std::string> argv) {
        auto out = Exec::Run(Context::Background(), {.argv = std::move(argv)});
        EXPECT_EQ(out.exitCode, 0) << out.out;
        return out.out;
    };
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key});
    return {ReadFile(key), run({"openssl", "pkey", "-in", key, "-pubout"})};
}

// Every file of the store that holds a record, each with a value; with the
// legacy hold list damaged, "config.json" still holds a legacy hold, so the
// move at start reads that list.
void seedEveryFile(Trial& t, bool enrolled, const std::string& damaged) {
    StateStore::FileStore store(t.dir.Join("state"));
    auto ctx = Context::Background();
    ASSERT_FALSE(store.Init(ctx));
    auto [privatePEM, publicPEM] = deviceKey(t.dir);
    ASSERT_FALSE(store.Save(ctx, records::kDeviceKey,
                            std::vector<uint8_t>(privatePEM.begin(), privatePEM.end())));
    ASSERT_FALSE(store.Save(ctx, records::kIdentity,
                            {.Serial = "S1",
                             .Hostname = "till-1",
                             .DevicePublicKey = publicPEM,
                             .DeviceJWT = "device-token"}));
    if (enrolled) ASSERT_FALSE(store.SetEnrolled(ctx, true));
    ASSERT_FALSE(
        store.Save(ctx, records::kEnrollment, {.JoinCode = "ABCD-1234", .ClaimState = "claimed"}));
    ASSERT_FALSE(store.SaveConfig(ctx, {.TOTPSecret = "NNSXG5DPOZQS2ZJSMUWXGZLDOJSXIIJB"}));
    if (damaged == records::kLegacyHolds.name)
        ASSERT_FALSE(store.Update(ctx, records::kConfigMembers, [](auto& members) {
            members["held_packages"] = "[\"pkg-a\"]";
        }));
    ASSERT_FALSE(store.StartProvisioning(ctx, "payload-1"));
    ASSERT_FALSE(store.MarkProvisioningStep(ctx, "jwt_persisted"));
    ASSERT_FALSE(store.Save(ctx, records::kPreEnrollUpgrade, {.Attempts = 1, .Finished = true}));
    ASSERT_FALSE(store.Save(ctx, records::kCalibration, {}));
    ASSERT_FALSE(store.Save(ctx, records::kPrinters, {}));
    ASSERT_FALSE(store.Save(ctx, records::kUpdate, {}));
    ASSERT_FALSE(store.Save(ctx, records::kLegacyHolds, {}));
    ASSERT_FALSE(store.EnqueueResult(
        ctx, {.RequestId = "queued-1", .Success = true, .FinishedAt = Time::FromUnix(1765000000)}));
    ASSERT_FALSE(store.MarkRequestSeen(
        ctx, {.RequestId = "seen-1", .FinishedAt = Time::FromUnix(1765000000)}));
}

// The names in the state directory that begin with prefix.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).starts_with(prefix)) out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// The status of a GET of the local API that needs no session.
int statusOf(int port, const std::string& path) {
    auto out = Exec::Run(
        Context::Background(),
        {.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "60",
                  "http://127.0.0.1:" + std::to_string(port) + "/api/kestova-pos-agent/v1" + path},
         .timeout = 90 * kSecond});
    return std::atoi(out.out.c_str());
}

TEST(AgentStateFiles, EachDamagedFileIsSetAsideOnceAndTheAgentGoesOn) {
    const char* files[] = {
        records::kIdentity.name,     records::kEnrollment.name,       records::kConfig.name,
        records::kProvisioning.name, records::kPreEnrollUpgrade.name, records::kCalibration.name,
        records::kPrinters.name,     records::kUpdate.name,           records::kLegacyHolds.name,
        records::kQueue.name,        records::kSeenRequests.name,
    };
    for (bool enrolled : {true, false}) {
        for (const char* file : files) {
            SCOPED_TRACE(std::string(file) + (enrolled ? ", enrolled" : ", not enrolled"));
            Trial t;
            seedEveryFile(t, enrolled, file);
            const std::string state = t.dir.Join("state");
            ASSERT_FALSE(File::WriteAtomic(state + "/" + file, kDamage, {.mode = 0600}));
            t.env["HEARTBEAT_SECONDS"] = "1";
            // A command on the stream reads the seen requests and the queue.
            device::Command cmd;
            cmd.set_request_id("live-1");
            cmd.set_type(device::COMMAND_TYPE_PRINTER_LIST_USB);
            t.server.PushCommand(cmd);

            NotifyReceiver notify(t.notify);
            TestSupport::TempDir out;
            AgentProcess p(out, {}, t.env);
            ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
            EXPECT_EQ(statusOf(t.port, "/enrollment"), 200);
            EXPECT_EQ(statusOf(t.port, "/touch/calibration"), 200);
            const std::string prefix = std::string(file) + ".corrupt-";
            ASSERT_TRUE(TestSupport::WaitFor(
                [&] { return !namesStartingWith(state, prefix).empty(); }, 60s))
                << p.Stderr().substr(0, 6000);
            auto aside = namesStartingWith(state, prefix);
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(ReadFile(state + "/" + aside[0]), kDamage);
            EXPECT_EQ(TestSupport::ModeOf(state + "/" + aside[0]), 0600u);

            // The agent goes on: the view answers, a later heartbeat goes out,
            // and while the token is left, the stream opens and the command and
            // what is still queued are answered.
            EXPECT_EQ(statusOf(t.port, "/enrollment"), 200);
            size_t beats = t.server.Calls("Heartbeat").size();
            ASSERT_TRUE(t.server.WaitForCalls("Heartbeat", beats + 1))
                << p.Stderr().substr(0, 6000);
            if (std::string(file) != records::kIdentity.name) {
                EXPECT_EQ(t.server.Calls("Heartbeat").back().authorization, "device-token");
                size_t results = std::string(file) == records::kQueue.name ? 1 : 2;
                EXPECT_TRUE(t.server.WaitForResults(results)) << p.Stderr().substr(0, 6000);
                EXPECT_EQ(t.server.Results().back().request_id(), "live-1");
            }

            p.Signal(SIGINT);
            EXPECT_EQ(p.Wait(60s), 0) << p.Stderr().substr(0, 6000);
            int named = 0;
            for (const auto& line : Split(p.Stderr(), "\n"))
                if (line.find(" ERROR ") != std::string::npos &&
                    line.find(std::string(file) + " is damaged, moved aside as " + aside[0]) !=
                        std::string::npos)
                    named++;
            EXPECT_EQ(named, 1) << p.Stderr().substr(0, 6000);
        }
    }
}

}  // namespace
