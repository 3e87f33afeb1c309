#include "agent/DataStructures/Enrollment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "agent/Logic/Enrollment/EnrollmentTest.h"
#include "agent/Logic/Enrollment/Identity.h"
#include "agent/pkg/enums/error.h"
#include "base/Log.h"
#include "tests/support/LogCapture.h"

namespace Logic {
namespace {

namespace fs = std::filesystem;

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

// The public half read last is kept, and each key still gets its own: one
// key after another, back again, and a damaged one right after a good one.
TEST(EnrollmentIdentity, EachKeyGetsItsOwnPublicHalf) {
    auto a = generateDeviceKey(), b = generateDeviceKey();
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->publicPEM, b->publicPEM);
    const std::pair<std::string, std::optional<std::string>> reads[] = {
        {a->privatePEM, a->publicPEM},
        {a->privatePEM, a->publicPEM},
        {b->privatePEM, b->publicPEM},
        {a->privatePEM, a->publicPEM},
        {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", std::nullopt},
        {a->privatePEM, a->publicPEM},
    };
    for (const auto& [key, want] : reads) {
        auto got = publicKeyOf(key);
        if (want) {
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(*got, *want);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

TEST(EnrollmentIdentity, AKeyWithoutItsPublicHalfInTheIdentityIsDerivedAgain) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    auto id = f.store->GetIdentity(f.ctx).value;
    std::string pub = id.DevicePublicKey;
    id.DevicePublicKey.clear();
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kIdentity, id));
    auto [again, err] = f.enrollment->EnsureIdentity(f.ctx);
    ASSERT_FALSE(err);
    EXPECT_EQ(again.DevicePublicKey, pub);
}

// A token stored while a pass makes the identity (a claim's, a renewal's)
// stays: the identity goes in as one change of the record as it is then.
TEST(EnrollmentIdentity, ATokenStoredWhileTheIdentityIsMadeStays) {
    Fixture f;
    bool renewed = false;
    f.files.onRead = [&](const std::string& path) {
        // The key is read after the identity and before the identity's write.
        if (!path.ends_with("/device.key") || std::exchange(renewed, true)) return;
        EXPECT_TRUE(f.credentials->Replace(f.ctx, "renewed"));
    };
    auto [id, err] = f.enrollment->EnsureIdentity(f.ctx);
    ASSERT_FALSE(err);
    ASSERT_TRUE(renewed);
    auto stored = f.store->GetIdentity(f.ctx).value;
    EXPECT_EQ(stored.DeviceJWT, "renewed");
    EXPECT_EQ(stored.Serial, "SN-4711");
    EXPECT_FALSE(id.DevicePublicKey.empty());
    EXPECT_EQ(stored.DevicePublicKey, id.DevicePublicKey);
}

// A file that cannot be parsed never heals: it goes aside, logged once by
// name, the view still answers, and the next pass goes on as without it: a
// new join code where the code went or no longer belongs to the key.
TEST(EnrollmentIdentity, DamagedFilesGoAsideAndTheTerminalGoesOnWithoutThem) {
    struct Case {
        const char* file;
        const char* damage;
        bool newKey;
        const char* code;
    } cases[] = {
        {"identity.json", "{\"serial\": ", false, "A"},
        {"device.key", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n", true,
         "B"},
        {"enrollment.json", "{\"join_code\": ", false, "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Fixture f;
        f.fake.requestJoinCode.Push(code("A"));
        ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
        std::string pub = f.store->GetIdentity(f.ctx).value.DevicePublicKey;
        std::ofstream(f.dir.Join("state/") + c.file, std::ios::trunc) << c.damage;

        TestSupport::LogCapture logs;
        EXPECT_TRUE(f.enrollment->GetEnrollmentView(f.ctx).has_value());
        f.fake.requestJoinCode.Push(code("B"));
        ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
        EXPECT_EQ(f.record().JoinCode, c.code);
        EXPECT_EQ(logs.Count(std::string(c.file) + " is damaged, moved aside as "), 1)
            << logs.Text();
        int aside = 0;
        for (const auto& e : fs::directory_iterator(f.dir.Join("state")))
            if (e.path().filename().string().starts_with(std::string(c.file) + ".corrupt-"))
                aside++;
        EXPECT_EQ(aside, 1);
        auto id = f.store->GetIdentity(f.ctx);
        ASSERT_FALSE(id.err);
        EXPECT_EQ(id.value.Serial, "SN-4711");
        EXPECT_EQ(id.value.DevicePublicKey != pub, c.newKey);
        EXPECT_TRUE(f.enrollment->GetEnrollmentView(f.ctx).has_value());
    }
}

// A key that cannot be read just now is read again later, never replaced.
TEST(EnrollmentIdentity, AKeyThatCannotBeReadIsNotReplaced) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    std::string pub = f.store->GetIdentity(f.ctx).value.DevicePublicKey;
    auto key = f.store->GetDeviceKey(f.ctx);
    ASSERT_TRUE(key.has_value());
    f.files.failing = "device.key";
    EXPECT_TRUE(f.enrollment->AdvanceEnrollment(f.ctx));
    f.files.failing.clear();
    auto after = f.store->GetDeviceKey(f.ctx);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, *key);
    EXPECT_EQ(f.store->GetIdentity(f.ctx).value.DevicePublicKey, pub);
    EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), 1u);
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

// The link's one reading of the server's reachability hears of every
// join-code request and claim poll: a refusal is an answer too.
TEST(EnrollmentClaim, EachExchangeWithTheServerIsToldToTheLink) {
    Fixture f;
    f.fake.requestJoinCode.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    ASSERT_TRUE(f.enrollment->AdvanceEnrollment(f.ctx));
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    f.fake.pollClaim.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    ASSERT_TRUE(f.enrollment->AdvanceEnrollment(f.ctx));
    f.fake.pollClaim.Push(poll(device::CLAIM_STATE_PENDING));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    f.fake.pollClaim.PushError(grpc::StatusCode::PERMISSION_DENIED, "terminal retired");
    ASSERT_TRUE(f.enrollment->AdvanceEnrollment(f.ctx));
    EXPECT_EQ(f.sources.exchanges, (std::vector<bool>{false, true, false, true, true}));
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

    // The server's interval within 1 s and an hour; below 1 the base.
    struct Case {
        int64_t given;
        Duration want;
    } cases[] = {
        {0, 5 * kSecond}, {-7, 5 * kSecond},   {INT64_MIN, 5 * kSecond}, {1, kSecond},
        {3600, kHour},    {9223372036, kHour}, {10000000000, kHour},     {INT64_MAX, kHour},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto reply = code("B");
        reply.set_poll_interval_s(c.given);
        f.fake.requestJoinCode.Push(reply);
        ASSERT_FALSE(f.enrollment->RequestReadopt(f.ctx));
        EXPECT_EQ(f.enrollment->pollInterval(f.ctx), c.want);
    }
}

// A failing pass doubles the wait up to five minutes, a refusal waits 30 s at
// most, and a pass that succeeds brings the base back.
TEST(EnrollmentLoop, FailuresBackOffAndASuccessResetsTheWait) {
    std::vector<Duration> waits;
    Fixture f(false, [&](Duration d) {
        waits.push_back(d);
        return waits.size() >= 12 ? WakeUp::Reason::Stopped : WakeUp::Reason::Timer;
    });
    for (int i = 0; i < 7; i++)
        f.fake.requestJoinCode.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    f.fake.requestJoinCode.Push(code("A"));
    for (int i = 0; i < 3; i++) f.fake.pollClaim.PushError(grpc::StatusCode::UNAVAILABLE, "down");
    f.fake.pollClaim.PushError(grpc::StatusCode::PERMISSION_DENIED, "gone");
    TestSupport::LogCapture logs;
    f.enrollment->runEnrollmentLoop();
    std::vector<Duration> want;
    for (int s : {10, 20, 40, 80, 160, 300, 300, 5, 10, 20, 40, 30}) want.push_back(s * kSecond);
    EXPECT_EQ(waits, want);
    EXPECT_EQ(logs.Count("enrolment step failed, retrying"), 11);
    // The line names the wait before it grows.
    for (const char* r :
         {"retry_in=5s", "retry_in=10s", "retry_in=2m40s", "retry_in=5m0s", "retry_in=40s"})
        EXPECT_GE(logs.Count(r), 1) << r;
    EXPECT_EQ(logs.Count("retry_in=5m0s"), 1);
    EXPECT_EQ(f.record().ClaimState, "decommissioned");
}

TEST(EnrollmentLoop, AWakeUpEndsTheWait) {
    Fixture f;
    auto c = code("A");
    c.set_poll_interval_s(3600);
    f.fake.requestJoinCode.Push(c);
    f.fake.pollClaim.SetDefault(
        TestSupport::RPCReply<device::PollClaimResponse>::Ok(poll(device::CLAIM_STATE_PENDING)));
    std::thread loop([&] { f.enrollment->runEnrollmentLoop(); });
    ASSERT_TRUE(f.fake.WaitForCalls("RequestJoinCode", 1));
    f.enrollment->WakeEnrollment();
    EXPECT_TRUE(f.fake.WaitForCalls("PollClaim", 1));
    f.runtime.Stop();
    loop.join();
}

TEST(EnrollmentLoop, AnEnrolledTerminalRepairsItsMarkerStepAndIdles) {
    Fixture f;
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kIdentity, {.Serial = "SN-4711"}));
    ASSERT_FALSE(f.store->SetEnrolled(f.ctx, true));
    std::promise<void> repaired;
    std::atomic<int> repairs{0};
    f.assertMarker = [&] {
        if (repairs++ == 0) repaired.set_value();
    };
    std::thread loop([&] { f.enrollment->runEnrollmentLoop(); });
    EXPECT_EQ(repaired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    f.runtime.Stop();
    loop.join();
    EXPECT_EQ(repairs.load(), 1);
    EXPECT_TRUE(f.fake.Calls("RequestJoinCode").empty());
    EXPECT_TRUE(f.fake.Calls("PollClaim").empty());
}

TEST(EnrollmentReadopt, AnEnrolledTerminalKeepsItsRecord) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    ASSERT_FALSE(f.store->SetEnrolled(f.ctx, true));
    EXPECT_TRUE(Is(f.enrollment->RequestReadopt(f.ctx), error::kTerminalAlreadyEnrolled));
    EXPECT_EQ(f.record().JoinCode, "A");
    EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), 1u);
}

TEST(EnrollmentReadopt, AStaleCodeIsReplacedByAFreshOne) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    f.fake.pollClaim.Push(poll(device::CLAIM_STATE_REJECTED));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    std::string pub = f.store->GetIdentity(f.ctx).value.DevicePublicKey;
    f.fake.requestJoinCode.Push(code("B"));
    ASSERT_FALSE(f.enrollment->RequestReadopt(f.ctx));
    auto rec = f.record();
    EXPECT_EQ(rec.JoinCode, "B");
    EXPECT_EQ(rec.ClaimState, "pending");
    // The stored enrollment was cleared first, its timeline with it.
    EXPECT_EQ(f.states(), std::vector<std::string>{"1:pending"});
    EXPECT_EQ(f.store->GetIdentity(f.ctx).value.DevicePublicKey, pub);
    auto sent = f.fake.Requests<device::RequestJoinCodeRequest>("RequestJoinCode");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].device_public_key(), pub);
}

// A pass that provisions holds the enrollment lock for as long as that
// takes; a re-adoption waits within its deadline and is then answered busy,
// and nothing of the pass's records is touched.
TEST(EnrollmentReadopt, APassInProgressAnswersBusyWithinTheDeadline) {
    Fixture f;
    auto held = f.PassHeldInProvisioning("t");

    auto t0 = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300 * kMillisecond);
    Error err = f.enrollment->RequestReadopt(ctx);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(Is(err, kEnrollmentBusy)) << err.Text();
    EXPECT_TRUE(Is(err, error::kIncorrectStatus));
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(60));
    // A cancelled request gives up at once.
    auto [gone, cancelGone] = WithCancel(Context::Background());
    cancelGone();
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Is(f.enrollment->RequestReadopt(gone), kEnrollmentBusy));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(f.record().ClaimState, "claimed");
    EXPECT_EQ(f.fake.Calls("RequestJoinCode").size(), 1u);

    held->Release();
    ASSERT_FALSE(held->pass.get());
    f.fake.requestJoinCode.Push(code("B"));
    ASSERT_FALSE(f.enrollment->RequestReadopt(f.ctx));
    EXPECT_EQ(f.record().JoinCode, "B");
}

}  // namespace
}  // namespace Logic
