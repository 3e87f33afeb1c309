/*
 * Checks the enrollment view and the page's reports about what it shows, over a fixture whose
 * store, clock, server answers and network state the tests set by hand. The rules that pick a
 * state and build the step rows are tried on plain values, and then again through
 * GetEnrollmentView over saved records, where the link and the boot update also count. The reuse
 * tests move the clock by hand and hook the store's file reads to tell a kept view from a new
 * build. The last tests feed page reports to NoteEnrollmentShown and run waitForEnrollmentShown,
 * which uses them to decide how long the panel is held. Server answers are pushed before the call
 * that takes them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Enrollment/EnrollmentTest.h"
#include "agent/pkg/EnrollmentMessage/EnrollmentMessage.h"
#include "base/Fsync.h"
#include "base/Json.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

using Step = DataStructures::ProvisioningStep;

// A row with an attempt but neither a completion time nor an error reads as running.
Step running(const std::string& name) { return {.Name = name, .Attempts = 1}; }
Step done(const std::string& name) {
    return {.Name = name, .CompletedAt = Time::FromUnix(1765000100), .Attempts = 1};
}
// An error with no completion time is what makes a row failed; the second attempt has no part in
// it.
Step failed(const std::string& name, const std::string& err) {
    return {.Name = name, .Attempts = 2, .LastError = err};
}

TEST(EnrollmentView, AnEmptyStateDirectoryIsRequestingWithNinePendingRows) {
    Fixture f;
    // With the link up and no stored error no message applies, so both message fields below stay
    // empty.
    f.sources.network = DataStructures::NetworkState{.LinkUp = true};
    auto v = f.enrollment->GetEnrollmentView(f.ctx);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->State, "requesting");
    EXPECT_EQ(v->Code, "");
    EXPECT_EQ(v->AgentVersion, "1.2.3");
    std::vector<std::string> names;
    for (const auto& row : v->Steps) {
        names.push_back(row.Name);
        EXPECT_EQ(row.State, "pending") << row.Name;
        EXPECT_FALSE(row.Progress.has_value()) << row.Name;
    }
    // The order is part of the contract: other tests here find a row by its index, such as 4 for
    // "pos" and 5 for "teleport".
    EXPECT_EQ(names,
              (std::vector<std::string>{"jwt_persisted", "apt_sources", "ssh_keys", "totp", "pos",
                                        "teleport", "rustdesk", "rustdesk_assigned", "marker"}));
    // As the local API writes it: no timeline and no box are null.
    auto json = nlohmann::json::parse(Json::Encode(*v));
    EXPECT_TRUE(json["state_timeline"].is_null());
    EXPECT_TRUE(json["upgrade"].is_null());
    // Unlike the two fields above, a row's missing progress leaves its key out of the JSON
    // altogether instead of writing null.
    EXPECT_FALSE(json["steps"][0].contains("progress"));
    EXPECT_EQ(json["message"], "");
    EXPECT_EQ(json["message_code"], "");
}

// The inputs overlap on purpose, so the table fixes the precedence as well as the results. A
// running row turns an enrolled terminal to "provisioning" while a failed one leaves it
// "enrolled". An expired code wins over a pending upgrade, but a pending upgrade wins over a code
// that is still waiting, giving "updating".
TEST(EnrollmentView, ViewStateTakesTheFirstRuleThatApplies) {
    DataStructures::Identity enrolled{.Enrolled = true};
    DataStructures::Identity withToken{.DeviceJWT = "t"};
    auto rec = [](std::string claim, std::string code = "", std::string lastError = "") {
        return DataStructures::EnrollmentState{
            .JoinCode = code, .ClaimState = claim, .LastError = lastError};
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // Whether an upgrade is still pending. It matters only once the enrolled, decommissioned,
        // rejected, claimed and expired rules have not applied.
        bool pending;
        DataStructures::Identity id;
        DataStructures::EnrollmentState st;
        const char* state;
    } cases[] = {
        {"enrolled, marker running",
         {done("pos"), running("marker")},
         false,
         enrolled,
         rec("claimed"),
         "provisioning"},
        {"enrolled, failed row", {failed("pos", "x")}, true, enrolled, rec("claimed"), "enrolled"},
        {"decommissioned", {}, true, {}, rec("decommissioned", "C"), "decommissioned"},
        {"rejected", {}, true, {}, rec("rejected", "C"), "rejected"},
        {"claimed, no token yet", {}, true, {}, rec("claimed", "C"), "claimed"},
        {"claimed with a token", {}, false, withToken, rec("claimed", "C"), "provisioning"},
        {"expired while the upgrade is pending", {}, true, {}, rec("expired", "C"), "expired"},
        {"upgrade pending with a stale code", {}, true, {}, rec("pending", "C"), "updating"},
        {"a code", {}, false, {}, rec("pending", "C"), "pending"},
        {"no code, an error", {}, false, {}, rec("", "", "unavailable"), "waiting_network"},
        {"nothing", {}, false, {}, rec(""), "requesting"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(viewState(c.steps, c.pending, c.id, c.st), c.state) << c.what;
}

// The result is built from the fixed list of names and not from the stored rows, so the stored
// order does not matter. Five rows go in here, two of them for "pos" and one with a name outside
// the list, and nine still come out.
TEST(EnrollmentView, StepRowsComeFromTheStoredRowsByName) {
    std::vector<Step> steps = {
        failed("pos", "download: HTTP 404"),
        {.Name = "teleport", .CompletedAt = Time::FromUnix(5), .Attempts = 1, .Skipped = true},
        {.Name = "unknown"},
        done("jwt_persisted"),
        running("pos"),  // a later row of the same name wins
    };
    auto rows = viewSteps(steps);
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0].State, "done");
    EXPECT_EQ(rows[0].CompletedAt, Time::FromUnix(1765000100));
    EXPECT_EQ(rows[4].Name, "pos");
    EXPECT_EQ(rows[4].State, "running");
    // The later "pos" row replaces the earlier one as a whole. Merging the two would leave the
    // HTTP 404 text on a row that is running again.
    EXPECT_EQ(rows[4].LastError, "");
    // The row has a completion time as well as the skipped flag, so the flag has to be looked at
    // before the time or it would read "done".
    EXPECT_EQ(rows[5].State, "skipped");
    // "apt_sources" has no stored row, and a missing row reads as pending with zero attempts, not
    // as an error.
    EXPECT_EQ(rows[1].State, "pending");
    EXPECT_EQ(rows[1].Attempts, 0);
}

// The view over stored records and the other areas' answers.
TEST(EnrollmentView, ReachabilityAndTheMessage) {
    // The expected codes show an order: a decommissioned claim comes before a failed row, a failed
    // row before a down link, and a refusal text before plain unreachability.
    struct Case {
        const char* what;
        std::string claim, lastError;
        int64_t pollFailures;
        // Saves the current time as the last good poll. In several cases it is as fresh as can be
        // while the server still counts as unreachable, so this record must not feed the
        // reachability.
        bool lastPollOK;
        // An empty value stands for a network state that could not be had. The view must still be
        // built then, with an empty address and the code "no_network".
        std::optional<DataStructures::NetworkState> net;
        // The one input that decides BackendReachable: the expected value equals it in every case.
        // Where it is true, the stored "connection refused" and its two failures raise no message
        // either.
        bool linkReachable;
        std::vector<std::string> failedSteps;
        bool reachable;
        const char* code;
    };
    DataStructures::NetworkState up{.LinkUp = true, .IPv4 = "10.0.0.7"};
    DataStructures::NetworkState down{.LinkUp = false};
    Case cases[] = {
        {"rejected long ago",
         "rejected",
         "rpc error: code = Unauthenticated",
         7,
         true,
         up,
         false,
         {},
         false,
         "refused"},
        {"decommissioned beats a failed row",
         "decommissioned",
         "",
         0,
         false,
         up,
         false,
         {"pos"},
         false,
         "decommissioned"},
        {"a failed row beats a down link",
         "claimed",
         "",
         0,
         true,
         down,
         false,
         {"pos"},
         false,
         "step_failed"},
        {"a refusal text",
         "pending",
         "rpc error: code = Unauthenticated desc = x",
         3,
         true,
         up,
         false,
         {},
         false,
         "refused"},
        {"unreachable",
         "pending",
         "connection refused",
         2,
         true,
         up,
         false,
         {},
         false,
         "unreachable"},
        {"reachable through the link",
         "pending",
         "connection refused",
         2,
         true,
         up,
         true,
         {},
         true,
         ""},
        {"a poll that went well is no reading of its own",
         "pending",
         "connection refused",
         1,
         true,
         up,
         false,
         {},
         false,
         "unreachable"},
        {"no network state",
         "",
         "dial failed",
         5,
         false,
         std::nullopt,
         false,
         {},
         false,
         "no_network"},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kEnrollment,
                                   {.JoinCode = "C",
                                    .ClaimState = c.claim,
                                    .LastError = c.lastError,
                                    .LastPollOKAt = c.lastPollOK ? f.now : Time(),
                                    .PollFailures = c.pollFailures}));
        // The failed row is made through the store's own calls in their order: the run is started,
        // the step begun, then failed with a text. Cases without failed steps start no run at all.
        if (!c.failedSteps.empty()) {
            ASSERT_FALSE(f.store->StartProvisioning(f.ctx, "hash"));
            for (const auto& s : c.failedSteps) {
                ASSERT_FALSE(f.store->BeginProvisioningStep(f.ctx, s));
                ASSERT_FALSE(f.store->FailProvisioningStep(f.ctx, s, "boom"));
            }
        }
        f.sources.network = c.net;
        f.sources.reachable = c.linkReachable;
        f.sources.known = true;
        auto v = f.enrollment->GetEnrollmentView(f.ctx);
        ASSERT_TRUE(v.has_value()) << c.what;
        EXPECT_EQ(v->BackendReachable, c.reachable) << c.what;
        EXPECT_TRUE(v->BackendKnown) << c.what;
        EXPECT_EQ(v->MessageCode, c.code) << c.what;
        // The text has to be the one that belongs to the code, so the two can't drift apart. For
        // an empty code it is compared as well.
        EXPECT_EQ(v->Message, EnrollmentMessage::Text(c.code)) << c.what;
        EXPECT_EQ(v->IPv4, c.net ? c.net->IPv4 : "") << c.what;
    }
}

// An unclaimed terminal whose join-code request failed: with the link up it
// is the server that is out of reach, and the view says what the link's one
// reading says, "not known" before any exchange ended.
TEST(EnrollmentView, AFailedJoinCodeRequestWithTheLinkUpNamesTheServer) {
    // viewState alone answers "waiting_network" for an error without a code. The view narrows that
    // by the link: with the link up it becomes "requesting" with "unreachable", and only a down
    // link keeps "waiting_network" with "no_network".
    struct Case {
        const char* what;
        bool linkUp, known;
        const char* state;
        const char* code;
    } cases[] = {
        {"link up", true, true, "requesting", "unreachable"},
        {"link up, nothing known yet", true, false, "requesting", "unreachable"},
        {"link down", false, true, "waiting_network", "no_network"},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kEnrollment,
                                   {.LastError = "connection refused", .PollFailures = 1}));
        f.sources.network = DataStructures::NetworkState{.LinkUp = c.linkUp};
        f.sources.known = c.known;
        auto v = f.enrollment->GetEnrollmentView(f.ctx);
        ASSERT_TRUE(v.has_value()) << c.what;
        EXPECT_EQ(v->State, c.state) << c.what;
        EXPECT_EQ(v->MessageCode, c.code) << c.what;
        EXPECT_FALSE(v->BackendReachable) << c.what;
        // Known and reachable are separate answers. Both are false before an exchange has ended,
        // while known and not reachable means that the server was tried.
        EXPECT_EQ(v->BackendKnown, c.known) << c.what;
    }
}

TEST(EnrollmentView, TheBootBoxThePosProgressAndAFailedRead) {
    Fixture f;
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kIdentity, {.Serial = "SN-4711"}));
    ASSERT_FALSE(f.store->SetEnrolled(f.ctx, true));
    ASSERT_FALSE(f.store->StartProvisioning(f.ctx, "hash"));
    // A begun step is a running row, and that is why the state below is "provisioning" although
    // the identity is already enrolled.
    ASSERT_FALSE(f.store->BeginProvisioningStep(f.ctx, "pos"));
    f.sources.pos = DataStructures::StepProgress{
        .Phase = "downloading", .DoneBytes = 10, .TotalBytes = 100, .BytesPerSecond = 5};
    auto v = f.enrollment->GetEnrollmentView(f.ctx);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->State, "provisioning");
    // The download's progress is put on the "pos" row alone; its neighbour at index 3 stays
    // without.
    ASSERT_TRUE(v->Steps[4].Progress.has_value());
    EXPECT_EQ(v->Steps[4].Progress->DoneBytes, 10);
    EXPECT_FALSE(v->Steps[3].Progress.has_value());

    f.sources.boot =
        DataStructures::UpgradeView{.Active = true, .Phase = "upgrade", .Kind = "boot"};
    // Completing the step leaves no row running, so the boot box can decide the state. The
    // progress source stays set, which lets the check below prove that the row's state, and not
    // the source, takes the progress away.
    ASSERT_FALSE(f.store->MarkProvisioningStep(f.ctx, "pos"));
    // The clock is not moved between the views of this test, and the changes go straight to the
    // store. They show only because this fixture is made without a reuse age.
    v = f.enrollment->GetEnrollmentView(f.ctx);
    ASSERT_TRUE(v.has_value());
    // The identity is still enrolled, so the box of the boot-time update takes precedence over
    // "enrolled" here.
    EXPECT_EQ(v->State, "updating");
    ASSERT_TRUE(v->Upgrade.has_value());
    EXPECT_EQ(v->Upgrade->Kind, "boot");
    EXPECT_FALSE(v->Steps[4].Progress.has_value()) << "only a running row has progress";

    // A read that fails fails the view; a damaged file reads as empty, which
    // the next enrolment pass replaces.
    f.files.failing = "identity.json";
    EXPECT_FALSE(f.enrollment->GetEnrollmentView(f.ctx).has_value());
    // Cleared before the damaged file is tried, otherwise the next view would fail on the injected
    // error and never reach the parsing.
    f.files.failing.clear();
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("state/identity.json"), "{\"serial\": 4", {}));
    EXPECT_TRUE(f.enrollment->GetEnrollmentView(f.ctx).has_value());
}

// Polls within the reuse age take the view built first, with no read of
// the store; an older view, or one from before a change the area made, is
// built again.
TEST(EnrollmentView, AViewAnswersItsReuseAgeUnlessTheAreaChangedTheState) {
    constexpr Duration kReuse = 300 * kMillisecond;
    struct Case {
        const char* what;
        // Returns nothing because the changes use ASSERT_FALSE, which needs a void function. A
        // failed assertion leaves only the lambda; the test itself goes on to its own checks.
        std::function<void(Fixture&)> change;
        const char* state;
        const char* code;
    } cases[] = {
        {"a new code",
         [](Fixture& f) {
             // The answer is queued first, since RequestReadopt asks for the new code during the
             // call.
             f.fake.requestJoinCode.Push(code("B"));
             ASSERT_FALSE(f.enrollment->RequestReadopt(f.ctx));
         },
         "pending", "B"},
        {"a claim",
         [](Fixture& f) {
             f.fake.pollClaim.Push(poll(device::CLAIM_STATE_CLAIMED));
             ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
         },
         "claimed", "A"},
        {"an expired code",
         [](Fixture& f) {
             f.fake.pollClaim.Push(poll(device::CLAIM_STATE_EXPIRED));
             ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
         },
         "expired", "A"},
        {"a de-enrolment", [](Fixture& f) { ASSERT_FALSE(f.enrollment->DeEnroll(f.ctx)); },
         "requesting", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(false, {}, kReuse);
        f.sources.network = DataStructures::NetworkState{.LinkUp = true};
        f.fake.requestJoinCode.Push(code("A"));
        ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
        // Builds the view that is kept from here on. Without it the check after the change would
        // pass even if the change dropped nothing, as there would be nothing recent in the first
        // place.
        auto before = f.enrollment->GetEnrollmentView(f.ctx);
        ASSERT_TRUE(before.has_value());
        EXPECT_EQ(before->State, "pending");

        c.change(f);
        EXPECT_EQ(f.enrollment->RecentEnrollmentViewJSON(), nullptr)
            << "nothing recent after the area's own change";
        // Builds anew although the clock has not moved, and this view is then the kept one. Its
        // age of zero is what the steps of the clock below count from.
        auto v = f.enrollment->GetEnrollmentView(f.ctx);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->State, c.state) << "a change of the area shows at once";
        EXPECT_EQ(v->Code, c.code);
        // As the local API sends it.
        std::string json = Json::Encode(*v);
        // Both calls must give the same view: the JSON one hands out the kept text, which has to
        // match an encoding of the kept struct byte for byte.
        EXPECT_EQ(*f.enrollment->GetEnrollmentViewJSON(f.ctx).value(), json);

        std::atomic<int> reads = 0;
        // Set only after the view was built, so the counter starts at zero and a read seen later
        // belongs to another build.
        f.files.onRead = [&](const std::string&) { reads++; };
        // A change the area did not make waits for the age.
        ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kEnrollment,
                                   {.JoinCode = "Z", .ClaimState = "pending"}));
        // One millisecond short of the age: at 299 ms of 300 the code "Z" just saved must not show
        // yet.
        f.now = f.now.Add(kReuse - kMillisecond);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(f.enrollment->GetEnrollmentView(f.ctx)->Code, c.code);
            EXPECT_EQ(*f.enrollment->GetEnrollmentViewJSON(f.ctx).value(), json);
            auto recent = f.enrollment->RecentEnrollmentViewJSON();
            ASSERT_NE(recent, nullptr);
            EXPECT_EQ(*recent, json);
        }
        EXPECT_EQ(reads, 0) << "no build within the age";
        // The age is now exactly 300 ms, and that already counts as past. The bound is exclusive,
        // so a view is reused only while it is younger than the age.
        f.now = f.now.Add(kMillisecond);
        EXPECT_EQ(f.enrollment->RecentEnrollmentViewJSON(), nullptr) << "past the age";
        EXPECT_EQ(reads, 0) << "a recent view is never built";
        // No keep age was given to this fixture, so this poll waits for the build itself and
        // returns the new view instead of the old one.
        auto after = f.enrollment->GetEnrollmentViewJSON(f.ctx);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(**after, Json::Encode(f.enrollment->GetEnrollmentView(f.ctx).value()));
        EXPECT_EQ(f.enrollment->GetEnrollmentView(f.ctx)->Code, "Z");
        EXPECT_GT(reads, 0);
    }
}

// Past the reuse age the kept view answers at once while the next is built
// beside it, on the loop's path and on the workers', one build however many
// polls; the next polls take the new view. Past the keep age a poll waits
// for a build again. The build is held at its first read of the store, so a
// poll that waited for it would not come back until it is let go.
TEST(EnrollmentView, AKeptViewAnswersWhileTheNextIsBuilt) {
    // The clock steps are chosen around these two ages. The view is 250 ms, 1.25 s and 2.25 s old
    // at the three rounds of polls, so past reuse but within keep. After the loop it is 3.25 s
    // old, and the last step of 5 s makes that 8.25 s, past both.
    constexpr Duration kReuse = 250 * kMillisecond, kKeep = 5 * kSecond;
    Fixture f(false, {}, kReuse, kKeep);
    f.sources.network = DataStructures::NetworkState{.LinkUp = true};
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    auto first = f.enrollment->GetEnrollmentViewJSON(f.ctx);
    ASSERT_TRUE(first.has_value());
    // A copy of the text, to compare with later answers after the kept view has been replaced.
    const std::string kept = **first;
    ASSERT_NE(kept.find("\"code\":\"A\""), std::string::npos) << kept;

    // A change the area did not make, and a build held at its first read.
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kEnrollment,
                               {.JoinCode = "Z", .ClaimState = "pending"}));
    std::mutex mu;
    std::condition_variable cv;
    int builds = 0;
    bool released = false;
    // Runs on the thread that builds. Each build stops at its first read, so the counter counts
    // builds and not reads. The wait gives up the mutex, which lets the test look at the counter
    // and release it. The 60 s bound keeps a failed test from hanging.
    f.files.onRead = [&](const std::string&) {
        std::unique_lock l(mu);
        // After the release, reads neither wait nor count, so the rest of the held build and later
        // builds run through.
        if (released) return;
        builds++;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(60), [&] { return released; });
    };
    // The flag is set under the mutex. Otherwise a build could check it, miss the change and the
    // wake-up, and sleep out its full 60 s.
    auto release = [&] {
        std::lock_guard l(mu);
        released = true;
        cv.notify_all();
    };
    f.now = f.now.Add(kReuse);
    // Each poll on a thread of its own, so one that waited shows as late.
    auto answered = [&](auto poll) {
        // A poll not back within 10 s of real time gives an empty text, which never equals the
        // kept one. The future of std::async also waits for its thread when it is destroyed, so a
        // late poll is over before the next begins.
        auto r = std::async(std::launch::async, poll);
        return r.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? r.get() : "";
    };
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answered([&]() -> std::string {
                      auto v = f.enrollment->RecentEnrollmentViewJSON();
                      return v ? *v : "none";
                  }),
                  kept)
            << "the loop's poll";
        EXPECT_EQ(answered([&]() -> std::string {
                      auto v = f.enrollment->GetEnrollmentViewJSON(f.ctx);
                      return v ? **v : v.error().Text();
                  }),
                  kept)
            << "a worker's poll";
        f.now = f.now.Add(kSecond);
    }
    {
        // The polls can return before the build beside them has reached its first read, so the
        // count is waited for. The block ends before release() is called, because that takes the
        // same mutex.
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return builds > 0; }));
        EXPECT_EQ(builds, 1) << "one build at a time";
    }
    // Past the keep age nothing is kept: the poll takes the build under way.
    // (The clock moves only while the build is held: it reads it when done.)
    f.now = f.now.Add(kKeep);
    EXPECT_EQ(f.enrollment->RecentEnrollmentViewJSON(), nullptr);
    // Has to come before the next poll. With nothing kept, that poll waits for the held build and
    // would stand still until the hook's own time ran out.
    release();
    auto fresh = f.enrollment->GetEnrollmentViewJSON(f.ctx);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE((*fresh)->find("\"code\":\"Z\""), std::string::npos) << **fresh;
    // The clock has not moved since the build ended, so its view is fresh and is found without
    // another build.
    auto recent = f.enrollment->RecentEnrollmentViewJSON();
    ASSERT_NE(recent, nullptr);
    EXPECT_EQ(*recent, **fresh);
}

TEST(EnrollmentKioskReports, OnlyAPanelPollFromThisMachineCounts) {
    Fixture f;
    TestSupport::LogCapture logs;
    // The first and the last argument must both be true for a report to count. Each of these two
    // calls has one of them false, and neither leaves even a poll time behind.
    f.enrollment->NoteEnrollmentShown(false, "pending", "pending", true);
    f.enrollment->NoteEnrollmentShown(true, "pending", "pending", false);
    auto r = f.enrollment->ShownEnrollmentState();
    EXPECT_TRUE(r.polledAt.IsZero());
    EXPECT_EQ(r.shown, "");
    EXPECT_EQ(r.held, "");

    // An empty held state still counts as a poll and sets the shown state; the held one follows
    // with the next report, a second later.
    f.enrollment->NoteEnrollmentShown(true, "pending", "", true);
    Time first = f.now;
    f.now = f.now.Add(kSecond);
    f.enrollment->NoteEnrollmentShown(true, "pending", "pending", true);
    r = f.enrollment->ShownEnrollmentState();
    EXPECT_EQ(r.shown, "pending");
    EXPECT_EQ(r.shownAt, first) << "the same state again keeps its time";
    EXPECT_EQ(r.held, "pending");
    EXPECT_EQ(r.polledAt, f.now);
    // The line is written when the shown state changes, so the second report of "pending" adds
    // none.
    EXPECT_EQ(logs.Count("the enrolment page is showing a state"), 1);
    // An empty held report keeps the last one; texts longer than any state
    // word are no report.
    f.enrollment->NoteEnrollmentShown(true, std::string(65, 'x'), "", true);
    r = f.enrollment->ShownEnrollmentState();
    EXPECT_EQ(r.shown, "pending");
    EXPECT_EQ(r.held, "pending");

    // Clears the shown state, the held state and the shown time but leaves the poll time, so a
    // page that is still polling remains known. forgetEnrollmentPanel below clears the poll time
    // too.
    f.enrollment->forgetEnrollmentShownState();
    r = f.enrollment->ShownEnrollmentState();
    EXPECT_EQ(r.shown, "");
    EXPECT_EQ(r.held, "");
    EXPECT_TRUE(r.shownAt.IsZero());
    EXPECT_EQ(r.polledAt, f.now);
    f.enrollment->forgetEnrollmentPanel();
    EXPECT_TRUE(f.enrollment->ShownEnrollmentState().polledAt.IsZero());
}

// A page that reports another state with every poll writes the first lines
// of each 10 s window; the next line after it counts the rest. What it
// reported counts all the same.
TEST(EnrollmentKioskReports, ANewStateWithEveryPollWritesABoundedLog) {
    Fixture f;
    TestSupport::LogCapture logs;
    // 100 reports 10 ms apart span under 1 s, so all fall into one window. Each names another
    // state than the one before: 5 lines are written and 95 changes only counted.
    for (int i = 0; i < 100; i++) {
        f.enrollment->NoteEnrollmentShown(true, i % 2 ? "pending" : "claimed", "", true);
        f.now = f.now.Add(10 * kMillisecond);
    }
    EXPECT_EQ(logs.Count("the enrolment page is showing a state"), 5) << logs.Text();
    // The last report has i = 99, which is odd and so "pending". It was not logged, yet it is the
    // stored state.
    EXPECT_EQ(f.enrollment->ShownEnrollmentState().shown, "pending");
    // Moves past the window, so the next change is logged again and carries the count of the 95
    // left out.
    f.now = f.now.Add(10 * kSecond);
    f.enrollment->NoteEnrollmentShown(true, "enrolled", "", true);
    EXPECT_EQ(logs.Count("the enrolment page is showing a state"), 6);
    EXPECT_EQ(logs.Count("state=enrolled"), 1);
    EXPECT_EQ(logs.Count("changes_not_logged=95"), 1) << logs.Text();
}

TEST(EnrollmentKioskReports, TheFirstClaimForgetsWhatThePageShowed) {
    Fixture f;
    f.fake.requestJoinCode.Push(code("A"));
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    // Stands for a page still showing the end of an earlier enrollment. If that stayed on record
    // past the claim, it could pass for a report about the new one.
    f.enrollment->NoteEnrollmentShown(true, "enrolled", "enrolled", true);
    auto claimed = poll(device::CLAIM_STATE_CLAIMED);
    claimed.set_device_jwt("t");
    f.fake.pollClaim.Push(claimed);
    ASSERT_FALSE(f.enrollment->AdvanceEnrollment(f.ctx));
    auto r = f.enrollment->ShownEnrollmentState();
    EXPECT_EQ(r.shown, "");
    EXPECT_EQ(r.held, "");
    // Only the states are forgotten. The poll time stays, because the page is still there and a
    // later hold must not take it for gone.
    EXPECT_FALSE(r.polledAt.IsZero());
}

// The panel hold on the fixture's clock: each sleep of 100 ms moves it on,
// and the page's reports arrive at set times after the wait began.
struct HoldRun {
    Fixture f;
    Time start;
    // Kept in rising order of time, since Run looks only at the first entry and stops at one that
    // is not yet due.
    std::vector<std::pair<Duration, std::pair<std::string, std::string>>> reports;
    TestSupport::LogCapture logs;
    bool released = false;
    Duration took;

    // Steps the clock back, reports once and steps forward again. The wait thus begins with a page
    // whose last poll is exactly this old and whose held state is "provisioning".
    explicit HoldRun(Duration lastPoll = 2 * kSecond) {
        f.now = f.now.Add(-lastPoll);
        f.enrollment->NoteEnrollmentShown(true, "provisioning", "provisioning", true);
        f.now = f.now.Add(lastPoll);
        start = f.now;
    }
    void Run(Time since) {
        // Called at each sleep of the wait; it hands in all the reports that are due by then.
        // Entries are removed once given, so none is reported twice.
        f.onSleep = [this] {
            Duration at = f.now.Sub(start);
            while (!reports.empty() && reports.front().first <= at) {
                auto [shown, held] = reports.front().second;
                f.enrollment->NoteEnrollmentShown(true, shown, held, true);
                reports.erase(reports.begin());
            }
        };
        released = f.enrollment->waitForEnrollmentShown(f.ctx, "enrolled", since);
        took = f.now.Sub(start);
    }
};

TEST(EnrollmentPanelHold, AShownStateIsHeldForItsMinimum) {
    HoldRun h;
    h.reports = {{400 * kMillisecond, {"enrolled", "provisioning"}},
                 {1200 * kMillisecond, {"enrolled", "enrolled"}}};
    h.Run(h.start);
    EXPECT_TRUE(h.released);
    EXPECT_EQ(h.took, 1900 * kMillisecond);
    EXPECT_EQ(h.logs.Count("the enrolment page has held the state for its minimum, releasing the "
                           "panel state=enrolled hold=1.5s on_glass=1.5s waited=1.9s "
                           "page_acknowledged=true page_shown=true"),
              1)
        << h.logs.Text();
}

TEST(EnrollmentPanelHold, TheWaitsBoundsAndItsWaysOut) {
    // Two limits work together when the state is not shown: 3 s without a change of the held
    // state, and 6 s in all. In the moving case the changes at 2 s and 4 s each restart the 3 s,
    // so without the total the wait would run on past 6 s.
    struct Case {
        const char* what;
        Duration lastPoll;
        std::vector<std::pair<Duration, std::pair<std::string, std::string>>> reports;
        bool beforeSince;
        bool released;
        // The upper bounds leave room for two sleeps of 100 ms beyond the limit. With no page
        // polling both are zero, so the wait has to return without sleeping once.
        Duration minTook, maxTook;
        const char* line;
    } cases[] = {
        {"no page polled within 10 s",
         11 * kSecond,
         {},
         false,
         false,
         Duration(),
         Duration(),
         "no enrolment page is polling, not holding the panel"},
        {"a held state that stops moving gives up after 3 s",
         2 * kSecond,
         {},
         false,
         false,
         3 * kSecond,
         3200 * kMillisecond,
         "the enrolment page did not report the state in time, releasing the panel anyway"},
        {"a held state moving every 2 s lasts until 6 s",
         2 * kSecond,
         {{2 * kSecond, {"provisioning", "a"}},
          {4 * kSecond, {"provisioning", "b"}},
          {6 * kSecond, {"provisioning", "c"}}},
         false,
         false,
         6 * kSecond,
         6200 * kMillisecond,
         "the enrolment page did not report the state in time"},
        {"a report from before the completion began does not release it",
         2 * kSecond,
         {{500 * kMillisecond, {"enrolled", "provisioning"}}},
         true,
         false,
         3 * kSecond,
         3200 * kMillisecond,
         "page_shown=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HoldRun h(c.lastPoll);
        h.reports = c.reports;
        // "since" after the report's time: as if the page showed it before
        // the completion began.
        h.Run(c.beforeSince ? h.start.Add(kSecond) : h.start);
        EXPECT_EQ(h.released, c.released);
        EXPECT_GE(h.took, c.minTook);
        EXPECT_LE(h.took, c.maxTook);
        EXPECT_EQ(h.logs.Count(c.line), 1) << h.logs.Text();
    }
}

// The result tells whether the state was on the page. A stop before it was shown gives false, and
// a stop during the hold cuts the hold short but still gives true.
TEST(EnrollmentPanelHold, TheStopEndsTheWaitFalseAndTheHoldTrue) {
    for (bool duringHold : {false, true}) {
        HoldRun h;
        int ticks = 0;
        // Sets its own hook and calls the wait directly, because Run would replace the hook. The
        // state is reported at the second sleep and the stop comes at the fourth, long before the
        // 1.5 s hold could end by itself.
        h.f.onSleep = [&] {
            if (duringHold && ticks == 1)
                h.f.enrollment->NoteEnrollmentShown(true, "enrolled", "", true);
            if (++ticks == 4) h.f.runtime.Stop();
        };
        bool released = h.f.enrollment->waitForEnrollmentShown(h.f.ctx, "enrolled", h.start);
        EXPECT_EQ(released, duringHold);
        // At most one more sleep may follow the stop, so the wait notices it promptly.
        EXPECT_LE(ticks, 5);
    }
}

}  // namespace
}  // namespace Logic
