/*
 * Runs the agent's heartbeat against a fake management server after the RustDesk client's password
 * and proxy were changed behind its back. The saved state and the password and salt set first form
 * the agent's view; a different password and a proxy section are then written over the client's
 * files. The first heartbeat has to put the files back although its drift report is refused, the
 * second delivers the report, and the third adds nothing. The fake binaries stand in for systemctl
 * and the client, so the unit's stop and start can be counted.
 */
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Controller.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "proto/device.pb.h"
#include "tests/support/ControllerOptions.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/Testing.h"

namespace {

const std::string kPassword = "support-Pa55word";

// Single-line mode leaves a space after the last field; trimming it lets the result be compared
// with a plain literal.
std::string text(const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::TextFormat::Printer p;
    p.SetSingleLineMode(true);
    p.PrintToString(m, &out);
    return TrimSpace(out);
}

TEST(RustDeskDrift, RepairedAfterAHeartbeatAndReportedUntilTheServerTakesIt) {
    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir tmp;
    TestSupport::FakeRoot root;
    TestSupport::FakeBin bin({"systemctl", "kestova-rustdesk"});
    bin.OnAny("systemctl", {});
    bin.On("kestova-rustdesk", {"--get-id"}, {.out = "123456789\n"});
    // The drift check looks for the client on the search path.
    auto onPath = bin.Activate();

    const std::string dir = tmp.Join("root/.config/kestova-rustdesk");
    const std::string mainFile = dir + "/kestova-rustdesk.toml";
    const std::string secondFile = dir + "/kestova-rustdesk2.toml";
    ASSERT_FALSE(File::WriteAtomic(tmp.Join("machine-id"), "0123456789abcdef0123456789abcdef\n"));
    auto files =
        std::make_shared<RustDeskConfig::Store>(mainFile, std::vector{tmp.Join("machine-id")});

    auto ctx = Context::Background();
    auto state = std::make_shared<StateStore::FileStore>(tmp.Join("state"));
    ASSERT_FALSE(state->Init(ctx));
    ASSERT_FALSE(state->SetEnrolled(ctx, true));
    ASSERT_FALSE(state->SaveConfig(ctx, {.RustDeskPassword = kPassword}));

    // What the agent set, then what somebody changed in the client.
    ASSERT_FALSE(files->SetPermanentPassword(kPassword));
    // The salt is read back from the file because the saved state below and the tampered password
    // both have to use this same one.
    const std::string salt = files->Read(kPassword).value().Salt;
    ASSERT_FALSE(
        state->Save(ctx, StateStore::records::kRustDesk, {.Salt = salt, .Id = "123456789"}));
    // Writing the wrong password under the unchanged salt makes the password the difference; the
    // later salt check then shows that the repair kept the salt.
    ASSERT_FALSE(files->RestorePermanentPassword("somebody else's", salt));
    ASSERT_FALSE(File::WriteAtomic(secondFile, "[socks]\nproxy = '192.0.2.7:1080'\n"));

    std::shared_ptr<ManagementServer::Client> client =
        ManagementServer::Client::New(fake.Address(), true);
    ASSERT_FALSE(client->Connect(ctx));
    Logic::Options o = TestSupport::ControllerOptions(
        state, config::Paths{},
        std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = bin.Runner()}),
        tmp.Path());
    o.managementServer = client;
    o.hardware = std::make_shared<Hardware::Reader>(Hardware::Reader::Options{.root = root.Path()});
    o.rustDeskConfig = files;
    o.runner = bin.Runner();
    auto c = Logic::New(std::move(o));

    // The first report does not reach the server.
    fake.reportEvent.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    TestSupport::LogCapture logs;
    // The heartbeat itself still succeeds: the refused report does not turn into an error here,
    // and the repair is expected to be finished when the call returns.
    ASSERT_FALSE(c->Areas().link->SendHeartbeat(ctx));
    auto now = files->Read(kPassword);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->PasswordMatches);
    EXPECT_EQ(now->Salt, salt);
    EXPECT_FALSE(now->Proxy);
    // What changed the unit (the telemetry's service health only reads it).
    auto unitChanges = [&] {
        std::vector<std::vector<std::string>> out;
        for (const auto& call : bin.Calls("systemctl"))
            if (std::find(call.args.begin(), call.args.end(), "show") == call.args.end())
                out.push_back(call.args);
        return out;
    };
    auto systemctl = unitChanges();
    EXPECT_EQ(systemctl,
              (std::vector<std::vector<std::string>>{{"stop", "kestova-rustdesk.service"},
                                                     {"start", "kestova-rustdesk.service"}}));
    EXPECT_EQ(logs.Count("rustdesk config drift"), 1);
    // The drift is logged, but the support password must not appear anywhere in the captured log.
    EXPECT_EQ(logs.Text().find(kPassword), std::string::npos);

    // The next heartbeat delivers it; the one after has nothing to send.
    ASSERT_FALSE(c->Areas().link->SendHeartbeat(ctx));
    ASSERT_FALSE(c->Areas().link->SendHeartbeat(ctx));
    std::vector<std::string> reports;
    // The refused request is recorded by the fake as well, so one drift shows up twice with the
    // same payload: the failed attempt and the delivery.
    for (const auto& r : fake.Requests<device::ReportEventRequest>("ReportEvent")) {
        if (r.event_type() != "rustdesk_drift") continue;
        EXPECT_EQ(r.event_type_enum(), device::EVENT_TYPE_RUSTDESK_DRIFT);
        device::RustDeskDrift d;
        ASSERT_TRUE(d.ParseFromString(r.payload()));
        reports.push_back(text(d));
    }
    const std::string want =
        R"(fields: "password" fields: "proxy" restored: true rustdesk_id: "123456789")";
    EXPECT_EQ(reports, (std::vector<std::string>{want, want}));
    // Two entries, one stop and one start, are still the total after three heartbeats, so
    // resending the report did not restart the unit.
    EXPECT_EQ(unitChanges().size(), 2u) << "repaired once";
    c->Stop();
}

}  // namespace
