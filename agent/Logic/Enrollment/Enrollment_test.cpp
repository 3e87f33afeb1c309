#include "agent/Logic/Enrollment/Enrollment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "agent/DB/StateStore/FileStore.h"
#include "base/Log.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/TempDir.h"

namespace Logic {
namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

device::RequestJoinCodeResponse code(const std::string& c, int64_t expiresAt = 0) {
    device::RequestJoinCodeResponse r;
    r.set_join_code(c);
    r.set_claim_url("https://portal.example.com/claim/" + c);
    r.set_bootstrap_token("bootstrap-" + c);
    r.set_expires_at(expiresAt);
    return r;
}

device::PollClaimResponse poll(device::ClaimState state, bool claimed = false) {
    device::PollClaimResponse r;
    r.set_state(state);
    r.set_claimed(claimed);
    return r;
}

struct Fixture {
    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir dir;
    TestSupport::FakeRoot root;
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(dir.Join("state"));
    std::shared_ptr<ManagementServer::Client> client =
        ManagementServer::Client::New(fake.Address(), true);
    std::shared_ptr<Hardware::Reader> hardware;
    Time now = Time::FromUnix(1765000000);
    Runtime runtime{[this] { return now; }, {}};
    std::vector<std::string> provisioned;  // the device tokens handed on
    std::unique_ptr<Enrollment> enrollment;
    Context ctx = Context::Background();

    Fixture() {
        root.File("sys/class/dmi/id/product_serial", "SN-4711\n").File("etc/hostname", "till-7\n");
        hardware =
            std::make_shared<Hardware::Reader>(Hardware::Reader::Options{.root = root.Path()});
        EXPECT_FALSE(store->Init(ctx));
        EXPECT_FALSE(client->Connect(ctx));
        enrollment = std::make_unique<Enrollment>(
            runtime, EnrollmentOptions{.stateStore = store,
                                       .managementServer = client,
                                       .hardware = hardware,
                                       .claimPollSeconds = 5,
                                       .applyProvisioning =
                                           [this](const Context&, const std::string& jwt,
                                                  const DataStructures::Provisioning&) {
                                               provisioned.push_back(jwt);
                                               return Error();
                                           },
                                       .agentVersion = "1.2.3"});
    }
    DataStructures::EnrollmentState record() { return store->GetEnrollment(ctx).value; }
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& e : record().StateTimeline)
            out.push_back(std::to_string(e.Seq) + ":" + e.State);
        return out;
    }
};

TEST(EnrollmentIdentity, AFreshStateDirectoryGetsAnEd25519KeyAndAJoinCode) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("ABC-123", 1765000600));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));

    std::string keyPath = f.dir.Join("state/device.key");
    struct stat st {};
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(f.dir.Join("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // openssl reads the key as Ed25519, and its public half is the identity's
    // and the one the server received.
    EXPECT_NE(run("openssl pkey -in " + keyPath + " -noout -text 2>&1").find("ED25519"),
              std::string::npos);
    std::string pub = run("openssl pkey -in " + keyPath + " -pubout 2>/dev/null");
    auto id = f.store->GetIdentity(f.ctx).value;
    EXPECT_EQ(id.DevicePublicKey, pub);
    EXPECT_EQ(id.Serial, "SN-4711");
    EXPECT_EQ(id.Hostname, "till-7");
    auto sent = f.fake.Requests<device::RequestJoinCodeRequest>("RequestJoinCode");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].device_public_key(), pub);
    EXPECT_EQ(sent[0].serial(), "SN-4711");
    EXPECT_EQ(sent[0].agent_version(), "1.2.3");
    EXPECT_EQ(sent[0].schema_version(), device::SCHEMA_VERSION_V1);
    EXPECT_FALSE(f.fake.Calls("RequestJoinCode")[0].authorization.has_value());

    auto rec = f.record();
    EXPECT_EQ(rec.JoinCode, "ABC-123");
    EXPECT_EQ(rec.ClaimState, "pending");
    EXPECT_EQ(rec.ExpiresAt, Time::FromUnix(1765000600));
    EXPECT_EQ(f.states(), std::vector<std::string>{"1:pending"});

    // A second pass keeps the key and polls the live code.
    f.fake.pollClaim.Push(poll(device::CLAIM_STATE_PENDING));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.store->GetIdentity(f.ctx).value.DevicePublicKey, pub);
    auto polls = f.fake.Requests<device::PollClaimRequest>("PollClaim");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].bootstrap_token(), "bootstrap-ABC-123");
    EXPECT_EQ(f.states(), std::vector<std::string>{"1:pending"});
}

TEST(EnrollmentIdentity, AKeyWithoutItsPublicHalfInTheIdentityIsDerivedAgain) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    auto id = f.store->GetIdentity(f.ctx).value;
    std::string pub = id.DevicePublicKey;
    id.DevicePublicKey.clear();
    ASSERT_FALSE(f.store->SaveIdentity(f.ctx, id));
    auto [again, err] = f.enrollment->EnsureIdentity(f.ctx);
    ASSERT_FALSE(err);
    EXPECT_EQ(again.DevicePublicKey, pub);
}

TEST(EnrollmentClaim, ExpiredCodesAreReplacedAndTheTimelineCountsOn) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("A"));
    f.fake.requestJoinCode.Push(code("B"));
    f.fake.pollClaim.Push(poll(device::CLAIM_STATE_EXPIRED));
    for (int i = 0; i < 3; i++) ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.states(), (std::vector<std::string>{"1:pending", "2:expired", "3:pending"}));
    EXPECT_EQ(f.record().JoinCode, "B");
    EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), 2u);
}

TEST(EnrollmentClaim, PollAnswers) {
    struct Case {
        const char* what;
        device::PollClaimResponse reply;
        std::string state;
    } cases[] = {
        {"pending", poll(device::CLAIM_STATE_PENDING), "pending"},
        {"rejected", poll(device::CLAIM_STATE_REJECTED), "rejected"},
        {"unknown number, claimed flag", poll(static_cast<device::ClaimState>(0), true), "claimed"},
        {"unknown number, no flag", poll(static_cast<device::ClaimState>(9), false), "pending"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.fake.requestJoinCode.Push(code("A"));
        ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
        f.fake.pollClaim.Push(c.reply);
        ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx)) << c.what;
        EXPECT_EQ(f.record().ClaimState, c.state) << c.what;
    }
}

TEST(EnrollmentClaim, AClaimHandsTheTokenOnAndIsPolledAgainAfterExpiry) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("A", 1765000060));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    auto claimed = poll(device::CLAIM_STATE_CLAIMED);
    claimed.set_device_jwt("device-token-1");
    f.fake.pollClaim.Push(claimed);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.provisioned, std::vector<std::string>{"device-token-1"});
    EXPECT_FALSE(f.record().ClaimedAt.IsZero());
    // Past the code's expiry a claimed terminal still polls; no new event.
    f.now = f.now.Add(kHour);
    f.fake.pollClaim.Push(claimed);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.provisioned.size(), 2u);
    EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), 1u);
    EXPECT_EQ(f.states(), (std::vector<std::string>{"1:pending", "2:claimed"}));
}

TEST(EnrollmentClaim, RefusalsAreRecordedAndRetriedWithinThirtySeconds) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    f.fake.pollClaim.PushError(grpc::StatusCode::PERMISSION_DENIED, "terminal retired");
    Error err = f.enrollment->AdvanceEnrollment(f.ctx);
    ASSERT_TRUE(err);
    auto rec = f.record();
    EXPECT_EQ(rec.ClaimState, "decommissioned");
    EXPECT_EQ(rec.PollFailures, 1);
    EXPECT_EQ(rec.LastError, err.Text());
    EXPECT_EQ(f.states(), (std::vector<std::string>{"1:pending", "2:decommissioned"}));
    EXPECT_EQ(f.enrollment->enrollmentRetryInterval(f.ctx, 300 * kSecond), 30 * kSecond);
    EXPECT_EQ(f.enrollment->enrollmentRetryInterval(f.ctx, 20 * kSecond), 20 * kSecond);

    f.fake.pollClaim.PushError(grpc::StatusCode::UNAUTHENTICATED, "who are you");
    ASSERT_TRUE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.record().ClaimState, "rejected");
    f.fake.pollClaim.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    ASSERT_TRUE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.record().ClaimState, "rejected");
    EXPECT_EQ(f.record().PollFailures, 3);
    // A successful poll clears the failures.
    f.fake.pollClaim.Push(poll(device::CLAIM_STATE_PENDING));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.record().PollFailures, 0);
    EXPECT_EQ(f.record().LastError, "");
}

TEST(EnrollmentClaim, NeitherCodesNorTokensReachTheLog) {
    Fixture f;
    std::string logged;
    Log::SetSink([&](std::string_view l) { logged += std::string(l) + "\n"; });
    f.fake.requestJoinCode.Push(code("SECRET-CODE"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    auto claimed = poll(device::CLAIM_STATE_CLAIMED);
    claimed.set_device_jwt("secret-device-token");
    f.fake.pollClaim.Push(claimed);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    Log::SetSink(nullptr);
    EXPECT_NE(logged.find("join code issued"), std::string::npos);
    EXPECT_EQ(logged.find("SECRET-CODE"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("bootstrap-"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("secret-device-token"), std::string::npos) << logged;
}

TEST(EnrollmentTimeline, OnlyChangesAndTheNewestSixtyFour) {
    DataStructures::EnrollmentState st;
    Time at = Time::FromUnix(1765000000);
    EXPECT_TRUE(noteState(st, "pending", at));
    EXPECT_FALSE(noteState(st, "pending", at));
    EXPECT_FALSE(noteState(st, "", at));
    for (int i = 0; i < 70; i++) noteState(st, i % 2 ? "pending" : "claimed", at);
    EXPECT_EQ(st.StateTimeline.size(), 64u);
    EXPECT_EQ(st.StateSeq, 71);
    EXPECT_EQ(st.StateTimeline.back().Seq, 71);
    EXPECT_EQ(st.StateTimeline.front().Seq, 8);
    EXPECT_FALSE(joinCodeExpired(at, st));  // a zero expiry never expires
    st.ExpiresAt = at;
    EXPECT_FALSE(joinCodeExpired(at, st));
    EXPECT_TRUE(joinCodeExpired(at.Add(kSecond), st));
}

TEST(EnrollmentLoop, WaitsFollowTheServerAndTheBase) {
    Fixture f;
    EXPECT_EQ(f.enrollment->pollInterval(f.ctx), 5 * kSecond);
    auto c = code("A");
    c.set_poll_interval_s(12);
    f.fake.requestJoinCode.Push(c);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.enrollment->pollInterval(f.ctx), 12 * kSecond);
}

}  // namespace
}  // namespace Logic
