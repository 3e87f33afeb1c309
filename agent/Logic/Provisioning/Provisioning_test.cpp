#include "agent/DataStructures/Provisioning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Store.h"
#include "agent/Logic/Enrollment/Enrollment.h"
#include "agent/Logic/Enrollment/EnrollmentTest.h"
#include "agent/Logic/Link/ServerLink.h"
#include "agent/Logic/Provisioning/ProvisioningTest.h"
#include "agent/pkg/ManagementServer/Converters.h"
#include "agent/pkg/enums/error.h"
#include "proto/device.pb.h"
#include "tests/support/FakeAreas.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/FaultEnv.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

// Nine steps run but only five leave a work note, after the note of the enrollment state:
// "jwt_persisted", "totp", "pos" and "rustdesk_assigned" show in their rows and events alone.
TEST_F(Runner, AFullPassRunsTheNineStepsInOrderAndASecondRepeatsNothing) {
    ProvisioningTestPeer& p = make();
    Payload pl = payload();
    ASSERT_FALSE(p.ApplyProvisioning(ctx, kJWT, pl));
    EXPECT_EQ(work, (std::vector<std::string>{"state provisioning",
                                              "apt https://apt.example.com/kestova stable", "ssh 1",
                                              "teleport", "rustdesk", "complete"}));
    // Each text is step, state, detail, attempt and RustDesk id. An empty detail leaves two blanks
    // and a missing id a blank at the end, so the white space counts. Nine steps with a running
    // and a final event each make eighteen texts.
    EXPECT_EQ(events.sent,
              (std::vector<std::string>{
                  "jwt_persisted running  1 ", "jwt_persisted done  1 ", "apt_sources running  1 ",
                  "apt_sources done  1 ", "ssh_keys running  1 ", "ssh_keys done  1 ",
                  "totp running  1 ", "totp done  1 ", "pos running  1 ", "pos skipped  1 ",
                  "teleport running  1 ", "teleport done  1 ", "rustdesk running  1 ",
                  "rustdesk done  1 123456789", "rustdesk_assigned running  1 ",
                  "rustdesk_assigned done  1 123456789", "marker running  1 ", "marker done  1 "}));
    // A skipped step is a completed one: its row has a completion time like the others and only
    // the Skipped flag tells it apart, so a later pass leaves it alone too.
    for (const auto& [name, row] : rows()) {
        EXPECT_FALSE(row.CompletedAt.IsZero()) << name;
        EXPECT_EQ(row.Skipped, name == "pos") << name;
    }
    // The rows belong to the payload with this hash. The second pass below brings the same hash,
    // which is why it finds them still there.
    auto st = store->Get(ctx, StateStore::records::kProvisioning);
    EXPECT_EQ(st.value.PayloadHash, provisioningPayloadHash(pl));

    auto [id, err] = store->GetIdentity(ctx);
    ASSERT_FALSE(err);
    EXPECT_EQ(id.DeviceJWT, kJWT);
    // Nobody passes an expiry in: it is taken from the token itself. A text that cannot be read as
    // a token is stored with a zero time, as the token case further down shows.
    EXPECT_EQ(id.JWTExpiresAt, Time::FromUnix(2000000000));
    auto [cfg, cerr] = store->Get(ctx, StateStore::records::kConfig);
    ASSERT_FALSE(cerr);
    EXPECT_EQ(cfg.TOTPSecret, "JBFHX9CSUMMI2IFV");

    // Everything recorded: only "provisioning.json" is read.
    work.clear();
    events.sent.clear();
    // The state note belongs to the pass and not to a step, so it comes again even when no step
    // has anything left to do.
    ASSERT_FALSE(p.ApplyProvisioning(ctx, kJWT, pl));
    EXPECT_EQ(work, std::vector<std::string>{"state provisioning"});
    EXPECT_TRUE(events.sent.empty());
}

// A verify that answers true takes the place of run: no work is noted and no running event goes
// out, just one done event with the detail "already satisfied".
TEST_F(Runner, AVerifiedStepIsRecordedWithoutItsWork) {
    ProvisioningTestPeer& p = make();
    StepDefinition st = step("probe", StepOutcome::Done);
    st.verify = [](const Context&, const Payload&) { return true; };
    ASSERT_FALSE(p.runProvisioningStep(ctx, st, payload()));
    EXPECT_TRUE(work.empty());
    EXPECT_EQ(state("probe"), "done");
    EXPECT_EQ(events.sent, std::vector<std::string>{"probe done already satisfied 1 "});

    // A record that fails sends nothing.
    events.sent.clear();
    // A fresh name, because "probe" already has a completed row in the store.
    st.name = "probe2";
    // The store puts a record in place with a rename, so making that call fail keeps the row from
    // being written. The step returns the error, and as the event goes out after the record, the
    // server never hears of a completion that is not on disk.
    env.fail = FaultEnv::Call::Rename;
    EXPECT_TRUE(p.runProvisioningStep(ctx, st, payload()));
    env.fail = FaultEnv::Call::None;
    EXPECT_TRUE(events.sent.empty());
    EXPECT_EQ(state("probe2"), "pending");
}

// The error of a step comes back from the pass unchanged and is also kept in the row and sent as
// the detail of the failed event. Steps behind the failing one get no row at all, hence "pending"
// and not "failed".
TEST_F(Runner, AFailingStepEndsThePassAndRunsAgainOnTheNext) {
    ops.applySSHKeys = [this](const Context&, const std::vector<std::string>&) {
        work.push_back("ssh");
        return Error::New("the keys would not go in");
    };
    ProvisioningTestPeer& p = make();
    Error err = p.ApplyProvisioning(ctx, kJWT, payload());
    EXPECT_EQ(err.Text(), "the keys would not go in");
    auto r = rows();
    EXPECT_EQ(state("jwt_persisted"), "done");
    EXPECT_EQ(state("apt_sources"), "done");
    EXPECT_EQ(state("ssh_keys"), "failed");
    EXPECT_EQ(r["ssh_keys"].LastError, "the keys would not go in");
    for (const char* later : {"totp", "pos", "teleport", "rustdesk", "rustdesk_assigned", "marker"})
        EXPECT_EQ(state(later), "pending") << later;
    EXPECT_EQ(events.sent.back(), "ssh_keys failed the keys would not go in 1 ");

    work.clear();
    // The second pass goes past the two completed steps without their work, so "apt" is missing
    // from the list, and takes up again at the failed one.
    EXPECT_TRUE(p.ApplyProvisioning(ctx, kJWT, payload()));
    EXPECT_EQ(work, (std::vector<std::string>{"state provisioning", "ssh"}));
    // The row is kept between passes and counts on: one attempt per pass makes 2. The refresh of
    // stale payloads depends on this count.
    EXPECT_EQ(rows()["ssh_keys"].Attempts, 2);
}

TEST_F(Runner, APayloadWithoutSourcesSkipsTheSourcesStep) {
    ProvisioningTestPeer& p = make();
    Payload pl = payload();
    pl.Wave.clear();
    pl.AptURI.clear();
    ASSERT_FALSE(p.ApplyProvisioning(ctx, kJWT, pl));
    EXPECT_EQ(state("apt_sources"), "skipped");
    EXPECT_EQ(state("ssh_keys"), "done");
    for (const auto& w : work) EXPECT_FALSE(w.starts_with("apt")) << w;
}

// kSourcesFileMissing is an error value that does not fail the step: the runner turns it into a
// skip and says so once in the log. Any other error from the same call would have to end the pass.
TEST_F(Runner, NoSourcesFileSkipsTheSourcesStep) {
    ops.applyAptSources = [](const Context&, const std::string&, const std::string&) {
        return Apt::kSourcesFileMissing;
    };
    TestSupport::LogCapture logs;
    ProvisioningTestPeer& p = make();
    // Entry 1 of the table is "apt_sources", right behind "jwt_persisted". It is run by itself, so
    // the log count cannot include lines from other steps.
    ASSERT_FALSE(p.runProvisioningStep(ctx, p.provisioningSteps(kJWT)[1], payload()));
    EXPECT_EQ(state("apt_sources"), "skipped");
    EXPECT_EQ(logs.Count("no Kestova apt sources file, sources not applied"), 1) << logs.Text();
}

// Effects are flushed after run and before the completion is recorded. A step whose files may not
// have reached the disk therefore counts as failed, although its own work went well.
TEST_F(Runner, EffectsThatCannotBeFlushedFailTheStep) {
    std::ofstream(dir.Join("plain")) << "x";
    ProvisioningTestPeer& p = make();
    StepDefinition st = step("wrote", StepOutcome::Skipped);
    st.effects = [this](const Payload&) {
        // The path "missing" is let through, as the second list shows. What fails is
        // "plain/below": "plain" is a regular file, so the path cannot be opened below it, which
        // is a different error from a file that is not there.
        return std::vector<std::string>{dir.Join("missing"), dir.Join("plain/below")};
    };
    Error err = p.runProvisioningStep(ctx, st, payload());
    ASSERT_TRUE(err);
    EXPECT_EQ(state("wrote"), "failed");
    EXPECT_EQ(rows()["wrote"].LastError, err.Text());
    EXPECT_EQ(events.sent.back(), "wrote failed " + err.Text() + " 1 ");

    // The same step with what it wrote on disk.
    st.effects = [this](const Payload&) {
        return std::vector<std::string>{dir.Join("missing"), dir.Join("plain"), dir.Path()};
    };
    EXPECT_FALSE(p.runProvisioningStep(ctx, st, payload()));
    EXPECT_EQ(state("wrote"), "skipped");
    // The row of the failed run is taken up again, so the attempt is 2. The outcome that run
    // returned, Skipped, now counts, and the earlier error no longer shows in the state.
    EXPECT_EQ(events.sent.back(), "wrote skipped  2 ");
}

TEST_F(Runner, TheRustDeskIdGoesWithCompletions) {
    ops.configureRustDesk = [this](const Context&, const Payload&) -> StepResult {
        work.push_back("rustdesk");
        return StepOutcome::Skipped;
    };
    ProvisioningTestPeer& p = make();
    auto steps = p.provisioningSteps(kJWT);
    // The steps are picked by index below. Checking the names first makes a change of the table
    // stop here and not run some other step unnoticed.
    ASSERT_EQ(steps[6].name, "rustdesk");
    ASSERT_EQ(steps[7].name, "rustdesk_assigned");
    ASSERT_FALSE(p.runProvisioningStep(ctx, steps[6], payload()));
    ASSERT_FALSE(p.runProvisioningStep(ctx, steps[7], payload()));
    EXPECT_EQ(state("rustdesk"), "skipped");
    EXPECT_EQ(state("rustdesk_assigned"), "skipped");

    // Both run on every pass until recorded: no verify.
    ASSERT_FALSE(store->StartProvisioning(ctx, "another"));
    // The hash "another" has just dropped the rows, so "rustdesk_assigned" is open again and its
    // attempts start over at 1.
    rustDeskId = "987";
    events.sent.clear();
    ASSERT_FALSE(p.runProvisioningStep(ctx, steps[7], payload()));
    EXPECT_EQ(events.sent, (std::vector<std::string>{"rustdesk_assigned running  1 ",
                                                     "rustdesk_assigned done  1 987"}));
}

// The run of the marker step ends in completeEnrollment, which records the step on its own. The
// runner must notice that and not record it again, or a second done event would follow the first.
TEST_F(Runner, AStepThatRecordsItsOwnCompletionIsRecordedOnce) {
    ProvisioningTestPeer& p = make();
    auto marker = p.provisioningSteps(kJWT)[8];
    ASSERT_TRUE(marker.recordsOwnCompletion);
    ASSERT_FALSE(p.runProvisioningStep(ctx, marker, payload()));
    EXPECT_EQ(events.sent, (std::vector<std::string>{"marker running  1 ", "marker done  1 "}));

    // A completion that did not record itself is recorded by the runner.
    ops.completeEnrollment = [](const Context&) { return Error(); };
    ProvisioningTestPeer& q = make();
    ASSERT_FALSE(store->StartProvisioning(ctx, "another"));
    events.sent.clear();
    TestSupport::LogCapture logs;
    ASSERT_FALSE(q.runProvisioningStep(ctx, q.provisioningSteps(kJWT)[8], payload()));
    // The log line is the one trace of the fallback: row and events look just as they do when the
    // completion records itself.
    EXPECT_EQ(logs.Count("a step that records its own completion did not, recording it here"), 1);
    EXPECT_EQ(state("marker"), "done");
    EXPECT_EQ(events.sent, (std::vector<std::string>{"marker running  1 ", "marker done  1 "}));
}

// Events only report progress. The stored rows decide what has been done, so a server that cannot
// be reached costs the reports but not the provisioning.
TEST_F(Runner, EventsThatCannotBeSentNeverFailAStep) {
    events.answer = Error::New("unavailable");
    ProvisioningTestPeer& p = make();
    EXPECT_FALSE(p.ApplyProvisioning(ctx, kJWT, payload()));
    EXPECT_EQ(state("marker"), "done");
}

// A stored row of the step "pos" failed `attempts` times with `text`.
void seed(StateStore::FileStore& store, const Context& ctx, const std::string& name, int attempts,
          const std::string& text) {
    // Begin raises the attempt count and Fail writes the last error, so the pair has to be
    // repeated to reach a count: three rounds leave one row with 3 attempts and the text of the
    // last.
    for (int i = 0; i < attempts; i++) {
        ASSERT_FALSE(store.BeginProvisioningStep(ctx, name));
        ASSERT_FALSE(store.FailProvisioningStep(ctx, name, text));
    }
}

// Two conditions must hold before the server is asked: at least three attempts, and a last error
// that contains one of the stale texts. A 404 after 2 attempts is not enough, and a checksum
// mismatch is not a stale text, not even after 5.
TEST_F(Runner, AStalePayloadIsAskedForAgainAfterTheThirdAttempt) {
    struct Case {
        int attempts;
        std::string text;
        bool refresh;
    } cases[] = {
        {3, "artifact https://dl/pos.tar.gz: HTTP 404", true},
        {4, "artifact https://dl/pos.tar.gz: HTTP 410", true},
        {3, "unexpected artifact content from https://dl: text/html, body begins \"<\"", true},
        {3, "GET https://dl/pos.tar.gz: no such host (dl)", true},
        {2, "artifact https://dl/pos.tar.gz: HTTP 404", false},
        {5, "artifact checksum mismatch", false},
    };
    for (const auto& c : cases) {
        ProvisioningTestPeer& p = make();
        // A hash of its own for each case drops the rows of the case before. The attempts are part
        // of it because the 404 text occurs twice, with 3 and with 2 attempts; the text alone
        // would give both the same hash.
        ASSERT_FALSE(store->StartProvisioning(ctx, "h-" + c.text + std::to_string(c.attempts)));
        seed(*store, ctx, "pos", c.attempts, c.text);
        // The count of calls below must cover this case only.
        fake.ClearRecords();
        Payload pl = payload();
        Payload out = p.refreshStalePayload(ctx, pl);
        EXPECT_EQ(fake.Calls("RefreshProvisioning").size(), c.refresh ? 1u : 0u)
            << c.attempts << " " << c.text;
        // This test queues no answer with a new payload, so the one in hand comes back whether or
        // not the server was asked.
        EXPECT_EQ(provisioningPayloadHash(out), provisioningPayloadHash(pl));
    }
}

// An answer is taken over only when its hash differs from that of the payload in hand. An error,
// an answer without a payload and an equal payload all leave things as they are, and each is told
// in the log.
TEST_F(Runner, TheRefreshedPayloadReplacesTheOneInHandOnlyWhenItDiffers) {
    Payload pl = payload();
    // Writes a payload back into its protocol message. Just the fields that the payload of these
    // tests uses are carried over, and any wave but "stable" becomes canary.
    auto reply = [](const Payload& from) {
        device::RefreshProvisioningResponse r;
        auto* p = r.mutable_provisioning();
        p->set_hostname(from.Hostname);
        p->set_wave(from.Wave == "stable" ? device::WAVE_STABLE : device::WAVE_CANARY);
        p->set_apt_uri(from.AptURI);
        for (const auto& k : from.SSHAuthorizedKeys) p->add_ssh_authorized_keys(k);
        p->set_maintenance_ui_totp_secret(from.MaintenanceUITOTPSecret);
        p->mutable_rustdesk()->set_permanent_password(from.RustDeskPassword);
        p->mutable_pos()->set_download_url(from.PoSDownloadURL);
        return r;
    };
    // Guards the helper: if a hashed field were lost on the way out and back, "unchanged" would
    // count as a rebuilt payload and the case would test the wrong thing.
    ASSERT_EQ(provisioningPayloadHash(ManagementServer::FromGRPC(reply(pl).provisioning())),
              provisioningPayloadHash(pl));
    Payload moved = pl;
    moved.PoSDownloadURL = "https://dl.example.com/pos-2.tar.gz";

    struct Case {
        const char* what;
        std::optional<device::RefreshProvisioningResponse> answer;  // none: an error
        const char* line;
        std::string wantURL;
    } cases[] = {
        {"unreachable", std::nullopt,
         "a provisioning payload could not be refreshed, retrying against the one in hand", ""},
        {"no payload", device::RefreshProvisioningResponse{},
         "a provisioning payload could not be refreshed, retrying against the one in hand", ""},
        {"unchanged", reply(pl), "the server rebuilt the provisioning payload and it is unchanged",
         ""},
        {"rebuilt", reply(moved), "the provisioning payload was stale and has been rebuilt",
         moved.PoSDownloadURL},
    };
    for (const auto& c : cases) {
        ProvisioningTestPeer& p = make();
        // The store now holds the hash of the payload in hand, with one completed and one failing
        // step. Three failures with a 404 are what makes the refresh below ask the server.
        ASSERT_FALSE(store->StartProvisioning(ctx, provisioningPayloadHash(pl)));
        ASSERT_FALSE(store->BeginProvisioningStep(ctx, "jwt_persisted"));
        ASSERT_FALSE(store->MarkProvisioningStep(ctx, "jwt_persisted"));
        seed(*store, ctx, "pos", 3, "artifact https://dl/pos.tar.gz: HTTP 404");
        if (c.answer)
            fake.refreshProvisioning.Push(*c.answer);
        else
            fake.refreshProvisioning.PushError(grpc::StatusCode::UNAVAILABLE, "down");
        TestSupport::LogCapture logs;
        Payload out = p.refreshStalePayload(ctx, pl);
        // An error and an answer without a payload share one log line; to the runner they are the
        // same, no payload to go on with.
        EXPECT_EQ(logs.Count(c.line), 1) << c.what << "\n" << logs.Text();
        EXPECT_EQ(out.PoSDownloadURL, c.wantURL) << c.what;

        // Only a new payload's hash resets the rows.
        ASSERT_FALSE(store->StartProvisioning(ctx, provisioningPayloadHash(out)));
        // The two rows are "jwt_persisted" and "pos". An empty URL in the table stands for the
        // payload in hand, whose unchanged hash keeps them; the rebuilt one starts with none.
        EXPECT_EQ(rows().size(), c.wantURL.empty() ? 2u : 0u) << c.what;
        // No secret of the payload reaches the log.
        EXPECT_EQ(logs.Text().find("JBFHX9CSUMMI2IFV"), std::string::npos);
    }
}

// A poll that still answers with the old payload does not undo the rebuilt
// one: no alternation of old and new, no rows reset, nothing run again,
// until the poll's own payload changes.
TEST_F(Runner, TheRebuiltPayloadHoldsUntilThePollsOwnChanges) {
    ProvisioningTestPeer& p = make();
    const Payload polled = payload();
    Payload rebuilt = polled;
    // The host name is part of the hash, so this one change makes it another payload.
    rebuilt.Hostname = "till-7b";
    device::RefreshProvisioningResponse r;
    r.mutable_provisioning()->set_hostname(rebuilt.Hostname);
    r.mutable_provisioning()->set_wave(device::WAVE_STABLE);
    r.mutable_provisioning()->set_apt_uri(rebuilt.AptURI);
    r.mutable_provisioning()->add_ssh_authorized_keys(rebuilt.SSHAuthorizedKeys[0]);
    r.mutable_provisioning()->set_maintenance_ui_totp_secret(rebuilt.MaintenanceUITOTPSecret);
    r.mutable_provisioning()->mutable_rustdesk()->set_permanent_password(rebuilt.RustDeskPassword);
    ASSERT_EQ(provisioningPayloadHash(ManagementServer::FromGRPC(r.provisioning())),
              provisioningPayloadHash(rebuilt));
    fake.refreshProvisioning.Push(r);
    // Sets up a stale payload: its hash is stored and "pos" has failed three times with a 404, so
    // the first pass asks for a new one.
    ASSERT_FALSE(store->StartProvisioning(ctx, provisioningPayloadHash(polled)));
    seed(*store, ctx, "pos", 3, "artifact https://dl/pos.tar.gz: HTTP 404");
    auto storedHash = [&] {
        return store->Get(ctx, StateStore::records::kProvisioning).value.PayloadHash;
    };

    // The pass is given the polled payload but swaps it for the rebuilt one. The new hash drops
    // the failed row, and the steps run from the start.
    ASSERT_FALSE(p.ApplyProvisioning(ctx, kJWT, polled));
    EXPECT_EQ(storedHash(), provisioningPayloadHash(rebuilt));
    const size_t ran = work.size();
    ASSERT_GT(ran, 0u);
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_FALSE(p.ApplyProvisioning(ctx, kJWT, polled));
        EXPECT_EQ(storedHash(), provisioningPayloadHash(rebuilt)) << pass;
        // Each quiet pass adds a single entry, so the size is ran + 1 after the first and ran + 2
        // after the second. More would mean that the old payload had reset the rows.
        EXPECT_EQ(work.size(), ran + size_t(pass + 1)) << "only the state note";
    }
    // One refresh for three passes: with the rebuilt payload in use and no failing row left, there
    // is no reason to ask again.
    EXPECT_EQ(fake.Calls("RefreshProvisioning").size(), 1u);

    // The poll's payload changes: it is the payload again.
    Payload next = polled;
    next.Hostname = "till-8";
    ASSERT_FALSE(p.ApplyProvisioning(ctx, kJWT, next));
    EXPECT_EQ(storedHash(), provisioningPayloadHash(next));
    // The two quiet passes and the state note of this one make ran + 3. Anything beyond that is
    // work of the steps, which shows that they started afresh.
    EXPECT_GT(work.size(), ran + 3);
}

// Running means a row that was begun and has neither a completion time nor an error. Only a marker
// in that state is recorded after the fact; a completed one needs nothing, a failed one stays open
// for the next pass, and a missing one was never begun.
TEST_F(Runner, TheMarkerRepairRecordsOnlyARunningMarker) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool repaired;
    } cases[] = {
        {"running", [&] { ASSERT_FALSE(store->BeginProvisioningStep(ctx, "marker")); }, true},
        {"done",
         [&] {
             ASSERT_FALSE(store->BeginProvisioningStep(ctx, "marker"));
             ASSERT_FALSE(store->MarkProvisioningStep(ctx, "marker"));
         },
         false},
        {"failed", [&] { seed(*store, ctx, "marker", 1, "boom"); }, false},
        {"absent, another running", [&] { ASSERT_FALSE(store->BeginProvisioningStep(ctx, "pos")); },
         false},
    };
    for (const auto& c : cases) {
        ProvisioningTestPeer& p = make();
        ASSERT_FALSE(store->StartProvisioning(ctx, std::string("h-") + c.what));
        c.prepare();
        events.sent.clear();
        // The call returns nothing, so it is judged by its traces: one done event and a completed
        // row, or no event at all.
        p.AssertMarkerStepRecorded(ctx);
        EXPECT_EQ(events.sent.size(), c.repaired ? 1u : 0u) << c.what;
        if (c.repaired) {
            EXPECT_EQ(events.sent[0], "marker done  1 ");
            EXPECT_EQ(state("marker"), "done");
        }
    }
}

// Replace writes the token to the store first and gives it to the client only when that worked. In
// the other order a failed write would leave calls going out with a token that is gone after a
// restart.
TEST_F(Runner, TheDeviceTokenIsStoredBeforeTheServerCallsCarryIt) {
    EXPECT_EQ(credentials->Replace(ctx, "").error().Text(), "the claim carried no device JWT");
    EXPECT_TRUE(store->GetIdentity(ctx).value.DeviceJWT.empty());

    // A text that does not parse as a token is accepted all the same. Only its expiry stays
    // unknown, which is stored as the zero time.
    ASSERT_TRUE(credentials->Replace(ctx, "not-a-jwt"));
    auto id = store->GetIdentity(ctx).value;
    EXPECT_EQ(id.DeviceJWT, "not-a-jwt");
    EXPECT_TRUE(id.JWTExpiresAt.IsZero());

    // Nothing stored, nothing handed on.
    env.fail = FaultEnv::Call::Rename;
    EXPECT_FALSE(credentials->Replace(ctx, kJWT));
    env.fail = FaultEnv::Call::None;
    device::RefreshProvisioningRequest req;
    (void)client->RefreshProvisioning(ctx, req);
    ASSERT_EQ(fake.Calls("RefreshProvisioning").size(), 1u);
    // The token whose write failed must not show here: the call still carries the one that was
    // stored before.
    EXPECT_EQ(fake.Calls("RefreshProvisioning")[0].authorization.value_or(""), "not-a-jwt");

    ASSERT_TRUE(credentials->Replace(ctx, kJWT));
    (void)client->RefreshProvisioning(ctx, req);
    // The records were not cleared, so this is the second call, at index 1.
    EXPECT_EQ(fake.Calls("RefreshProvisioning")[1].authorization.value_or(""), kJWT);
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join("state/identity.json").c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the token, so only its owner may read or
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A claim as the server hands it over, through the enrollment loop's poll,
// the provisioning runner and the server link's events, all against the fake
// management server; the other areas' steps are stand-ins.
TEST(Claim, ProvisionsInOrderAndASecondPassRepeatsNothing) {
    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir dir;
    TestSupport::FakeRoot root;
    root.File("sys/class/dmi/id/product_serial", "SN-4711\n").File("etc/hostname", "till-7\n");
    auto store = std::make_shared<StateStore::FileStore>(dir.Join("state"));
    std::shared_ptr<ManagementServer::Client> client =
        ManagementServer::Client::New(fake.Address(), true);
    auto hardware =
        std::make_shared<Hardware::Reader>(Hardware::Reader::Options{.root = root.Path()});
    Context ctx = Context::Background();
    ASSERT_FALSE(store->Init(ctx));
    ASSERT_FALSE(client->Connect(ctx));
    Runtime runtime{{}, {}};
    TestSupport::FakeAreas areas;
    auto credentials = std::make_shared<DeviceCredentials>(store, client);
    TelemetryCache telemetry;
    ServerLink link(runtime, {.telemetry = telemetry, .areas = areas.areas},
                    {.stateStore = store,
                     .managementServer = client,
                     .credentials = credentials,
                     .hardware = hardware,
                     .apt = TestSupport::IdleApt(dir.Path())});
    // `ops` below captures these pointers by reference while they are still empty. That works
    // because its functions are first called from AdvanceEnrollment, when both are set.
    // `enrollment` refers to `*prov` and is declared after it, so it is destroyed first.
    std::vector<std::string> work;
    std::unique_ptr<Provisioning> prov;
    std::unique_ptr<EnrollmentTestPeer> enrollment;
    StepWork ops{
        .applyAptSources =
            [&](const Context&, const std::string& uri, const std::string& suite) {
                work.push_back("apt " + uri + " " + suite);
                return Error();
            },
        .applySSHKeys =
            [&](const Context&, const std::vector<std::string>& keys) {
                work.push_back("ssh " + keys.at(0));
                return Error();
            },
        .storeTOTPSecret = storesSecretIn(store),
        .installTeleport = [&](const Context&, const Payload&) -> StepResult {
            work.push_back("teleport");
            return StepOutcome::Skipped;
        },
        .configureRustDesk = [&](const Context&, const Payload&) -> StepResult {
            work.push_back("rustdesk");
            return StepOutcome::Skipped;
        },
        .completeEnrollment =
            [&](const Context& c) {
                work.push_back("complete");
                // Does its part for a step that records its own completion: without this call the
                // runner would fall back to recording the marker itself.
                prov->RecordMarkerStep(c);
                return store->SetEnrolled(c, true);
            },
        .noteEnrollmentState =
            [&](const Context& c, const std::string& st) {
                // Here the note goes to the enrollment loop and not into `work`. It ends up in the
                // stored timeline that is read near the end.
                enrollment->NoteEnrollmentState(c, st);
            },
    };
    // One object takes the place of all the areas whose steps the runner calls.
    StepAreas others{ops};
    prov = std::make_unique<Provisioning>(
        runtime,
        ProvisioningAreas{.link = link,
                          .updates = others,
                          .remoteAccess = others,
                          .configuration = others,
                          .remoteDesktop = others,
                          .areas = others.areas},
        ProvisioningOptions{.stateStore = store,
                            .managementServer = client,
                            .credentials = credentials,
                            .systemd = TestSupport::IdleSystemd(),
                            .apt = TestSupport::IdleApt(dir.Path()),
                            .artifacts = std::make_shared<const Artifact::Client>(),
                            .runner = Exec::DefaultRunner(),
                            .posInstallDir = dir.Join("opt/kestova/pos"),
                            .aptSourcesPath = dir.Join("kestova.sources"),
                            .authorizedKeysPath = dir.Join("authorized_keys"),
                            .teleportConfigPath = dir.Join("teleport.yaml")});
    // Stands in for the areas around the enrollment loop; provisioning is the one real area it
    // gets.
    FakeSources sources;
    TestSupport::FakeRunner tools;
    auto systemd =
        std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = tools.Runner()});
    enrollment = std::make_unique<EnrollmentTestPeer>(
        runtime,
        EnrollmentAreas{.link = sources,
                        .provisioning = *prov,
                        .supervision = sources,
                        .printing = sources,
                        .remoteAccess = sources,
                        .network = sources,
                        .updates = sources},
        EnrollmentOptions{.stateStore = store,
                          .managementServer = client,
                          .credentials = credentials,
                          .hardware = hardware,
                          .apt = TestSupport::IdleApt(dir.Path()),
                          .claimPollSeconds = 5,
                          .agentVersion = "1.2.3",
                          .systemd = systemd,
                          .runner = Exec::DefaultRunner()});

    fake.requestJoinCode.Push(code("ABC-123"));
    device::PollClaimResponse claimed;
    claimed.set_state(device::CLAIM_STATE_CLAIMED);
    claimed.set_claimed(true);
    claimed.set_device_jwt(kJWT);
    auto* pl = claimed.mutable_provisioning();
    pl->set_hostname("till-7");
    pl->set_wave(device::WAVE_CANARY);
    pl->set_apt_uri("https://apt.example.com/kestova");
    pl->add_ssh_authorized_keys("ssh-ed25519 AAAAC3Nza ops@kestova");
    pl->set_maintenance_ui_totp_secret("JBFHX9CSUMMI2IFV");
    pl->set_client_name("Caf\xc3\xa9");
    pl->mutable_teleport()->mutable_labels()->insert({"site", "graz"});
    // Set as the default and not queued once, so that each poll is answered with this same claim,
    // including the repeated one at the end.
    fake.pollClaim.SetDefault(TestSupport::RPCReply<device::PollClaimResponse>::Ok(claimed));

    TestSupport::LogCapture logs;
    ASSERT_FALSE(enrollment->AdvanceEnrollment(ctx));  // the join code
    ASSERT_FALSE(enrollment->AdvanceEnrollment(ctx));  // the claim and its provisioning
    EXPECT_EQ(work, (std::vector<std::string>{"apt https://apt.example.com/kestova canary",
                                              "ssh ssh-ed25519 AAAAC3Nza ops@kestova", "teleport",
                                              "rustdesk", "complete"}));

    std::vector<std::string> sent;
    for (const auto& req : fake.Requests<device::ReportEventRequest>("ReportEvent")) {
        EXPECT_EQ(req.event_type(), "provisioning_step");
        EXPECT_EQ(req.event_type_enum(), 8);
        EXPECT_EQ(req.schema_version(), device::SCHEMA_VERSION_V1);
        // The payload of an event is a serialized message of its own and has to be parsed before
        // name and state can be compared.
        device::ProvisioningStepEvent ev;
        ASSERT_TRUE(ev.ParseFromString(req.payload()));
        sent.push_back(ev.name() + " " + ev.state());
    }
    std::vector<std::string> want;
    for (const char* name : {"jwt_persisted", "apt_sources", "ssh_keys", "totp", "pos", "teleport",
                             "rustdesk", "rustdesk_assigned", "marker"}) {
        std::string n = name;
        bool skipped = n == "pos" || n == "teleport" || n == "rustdesk" || n == "rustdesk_assigned";
        want.push_back(n + " running");
        want.push_back(n + (skipped ? " skipped" : " done"));
    }
    EXPECT_EQ(sent, want);
    // Every event after the token was stored carries it.
    auto calls = fake.Calls("ReportEvent");
    ASSERT_FALSE(calls.empty());
    // The first event is "jwt_persisted running", sent before that step has stored the token, so
    // it cannot carry one. From the second on, "jwt_persisted done", the token is there.
    EXPECT_FALSE(calls[0].authorization);
    for (size_t i = 1; i < calls.size(); i++)
        EXPECT_EQ(calls[i].authorization.value_or(""), kJWT) << i;

    // The stored hash is the one python computes over the same items.
    std::string py =
        "python3 -c 'import hashlib\n"
        "t=[\"till-7\",\"canary\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"JBFHX9CSUMMI2IFV\","
        "\"Caf\\u00e9\",\"\",\"ssh-ed25519 AAAAC3Nza ops@kestova\",\"site=graz\"]\n"
        "print(hashlib.sha256(b\"\".join(x.encode()+b\"\\0\" for x in t)).hexdigest())'";
    // The list spells out the thirteen texts, eight of them empty between "canary" and the TOTP
    // secret, then the key and the label. Python prints a line end after the digest, which is why
    // one is added to the stored hash. If python3 cannot be run, the text stays empty and the
    // comparison fails.
    std::string out;
    FILE* f = ::popen(py.c_str(), "r");
    char buf[128];
    while (f && std::fgets(buf, sizeof buf, f)) out += buf;
    if (f) ::pclose(f);
    EXPECT_EQ(store->Get(ctx, StateStore::records::kProvisioning).value.PayloadHash + "\n", out);

    // The first file holds the device token and the second the TOTP secret, so both must be closed
    // to other users.
    for (const char* file : {"state/identity.json", "state/config.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.Join(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    EXPECT_EQ(store->GetIdentity(ctx).value.DeviceJWT, kJWT);
    EXPECT_EQ(store->Get(ctx, StateStore::records::kConfig).value.TOTPSecret, "JBFHX9CSUMMI2IFV");
    auto timeline = store->Get(ctx, StateStore::records::kEnrollment).value.StateTimeline;
    ASSERT_FALSE(timeline.empty());
    EXPECT_EQ(timeline.back().State, "provisioning");
    // Neither secret nor token reaches the log.
    for (const char* secret : {"JBFHX9CSUMMI2IFV", "bootstrap-ABC-123", "c2ln"})
        EXPECT_EQ(logs.Text().find(secret), std::string::npos) << secret;

    // The same payload again: nothing runs and nothing is sent.
    work.clear();
    fake.ClearRecords();
    // The poll still happens, but its claim has the stored hash and the rows are complete. `work`
    // stays quite empty here, unlike in the Runner cases, because the state note does not go into
    // it.
    ASSERT_FALSE(enrollment->AdvanceEnrollment(ctx));
    EXPECT_EQ(fake.Calls("PollClaim").size(), 1u);
    EXPECT_TRUE(work.empty());
    EXPECT_TRUE(fake.Calls("ReportEvent").empty());
}

}  // namespace
}  // namespace Logic
