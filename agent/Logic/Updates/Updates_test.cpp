/*
 * Checks the update area from outside: which versions it records, which files it writes or leaves
 * alone, what it logs, and which tool commands it runs. The table-driven tests build a fresh
 * temporary directory and area for each row, so no record, file or logged call passes from one row
 * to the next. Tests that use the fixture set tool answers and place files first, then call one
 * step and read the state store, the captured log and the sent events. The kiosk and package
 * source tests build the area by hand, because they need a fake systemctl binary or a sources path
 * of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Update.h"
#include "agent/Logic/Updates/UpdatesTest.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/Systemd/Parse.h"
#include "agent/pkg/config/config.h"
#include "base/Fsync.h"
#include "proto/command.pb.h"
#include "proto/device.pb.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeEvents.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/IdleClients.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

namespace fs = std::filesystem;

// The area with the system's clock, built in as version 2.0.0.
struct Fixture : UpdatesFixture {
    // The cache directory and the built-in version must be set before start(), which reads them
    // when it builds the area; a later change takes effect only after another start(). The clock
    // stays null, so start() passes an empty Clock.
    explicit Fixture(std::string cache = "") {
        debCacheDir = std::move(cache);
        builtInVersion = "2.0.0";
        start();
    }
};

// Runs the start-up step once per row and counts the restarts it asks systemctl for. A restart is
// wanted only when an older version is on record and the kiosk is active: the first row has an
// active kiosk too, but no recorded version to differ from, so it expects none.
TEST(UpdatesStart, EnrollmentKioskFollowsAnAgentUpgrade) {
    struct Case {
        const char* name;
        std::string stored;  // last-run version; "-" for the running one
        const char* isActive;
        int wantRestarts;
        const char* wantLog;
    };
    // The areas below get no builtInVersion, and the version they are expected to record is this
    // one.
    const std::string running = config::AgentVersion();
    for (const auto& tc : std::vector<Case>{
             {"first start", "", "active\n", 0, "first recorded start of the agent"},
             {"same version", "-", "active\n", 0, nullptr},
             {"upgraded, kiosk up", "0.0.1", "active\n", 1,
              "enrolment kiosk restarted onto the new agent's bundle"},
             {"upgraded, kiosk down", "0.0.1", "inactive\n", 0,
              "the enrolment kiosk is not running, nothing to reload"},
         }) {
        // The step writes its record into this directory, so a shared one would turn the next
        // row's first start into an ordinary one.
        TestSupport::TempDir dir;
        TestSupport::FakeBin bin;
        auto store = std::make_shared<StateStore::FileStore>(dir.Join("state"));
        auto ctx = Context::Background();
        ASSERT_FALSE(store->Init(ctx));
        Runtime runtime{{}, {}};
        TestSupport::StubAreas others;
        // One stub stands in for both the link and the supervision, since this step is judged only
        // by its systemctl calls, its log and its record.
        UpdatesTestPeer updates(runtime, {.link = others, .supervision = others},
                                {.stateStore = store,
                                 .systemd = std::make_shared<Systemd::Client>(
                                     Systemd::Client::Options{.runner = bin.Runner()}),
                                 .apt = TestSupport::IdleApt(dir.Path()),
                                 .hardware = TestSupport::IdleHardware(dir.Path())});
        // An empty value leaves the record unwritten, which is how a first start looks. The dash
        // is swapped for the running version here, because the table cannot know it as a literal.
        if (!tc.stored.empty()) {
            ASSERT_FALSE(store->Save(ctx, StateStore::records::kRanAgentVersion,
                                     tc.stored == "-" ? running : tc.stored));
        }
        // systemctl is-active answers with both a word and an exit status, 0 for active and 3 for
        // inactive, so the fake gives a matching pair.
        bin.On("systemctl", {"is-active", "kestova-enrollment.service"},
               {.out = tc.isActive, .exit = std::string(tc.isActive) == "active\n" ? 0 : 3});
        TestSupport::LogCapture logs;
        updates.restartEnrollmentKioskAfterUpgrade(ctx);
        int restarts = 0;
        // Only calls whose first argument is restart count; the is-active query goes through the
        // same binary and would otherwise be counted too.
        for (const auto& call : bin.Calls("systemctl"))
            if (!call.args.empty() && call.args[0] == "restart") restarts++;
        EXPECT_EQ(restarts, tc.wantRestarts) << tc.name;
        if (tc.wantLog) {
            EXPECT_EQ(logs.Count(tc.wantLog), 1) << tc.name;
        }
        // The running version is recorded in each row, also when the kiosk was down. The next
        // start then finds the same version and has nothing to restart.
        auto [ran, err] = store->Get(ctx, StateStore::records::kRanAgentVersion);
        EXPECT_FALSE(err) << tc.name;
        EXPECT_EQ(ran, running) << tc.name;
    }
}

// An id kept whole names its unit; one that was changed or cut carries the
// first 32 hex digits of its SHA-256 (as sha256sum prints them), so ids
// that agree in their first 48 characters never share a unit.
TEST(UpdatesHelpers, UnitNamesFromRequestIds) {
    // Sixty characters are over the 48 that a unit name keeps, so this id is cut and gets a hash
    // although each of its characters is allowed.
    const std::string longId(60, 'a');
    // With 36 characters, all of them allowed, a UUID passes whole and without a hash.
    const std::string uuid = "0b7e4c1a-3f2d-4e8b-9a6c-5d1f2e3a4b5c";
    // In "a b/c;d.e" the space, slash, semicolon and dot each become a hyphen, giving a-b-c-d-e,
    // and the hash follows because the text changed. The two bytes of the accented letter give one
    // hyphen, while fifty stray lead bytes give one each and are then cut to 48. The last two ids
    // differ only after their 48th character, so the hash alone tells their units apart.
    for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
             {"", "kestova-apt-anonymous_e3b0c44298fc1c149afbf4c8996fb924"},
             {"9f1c-AB", "kestova-apt-9f1c-AB"},
             {uuid, "kestova-apt-" + uuid},
             {"a b/c;d.e", "kestova-apt-a-b-c-d-e_acaf2844338b03c6bca354e779ccba47"},
             // One code point, one hyphen.
             {"x\xc3\xa9y", "kestova-apt-x-y_905e1159873473f955e2306776af76e5"},
             {longId, "kestova-apt-" + std::string(48, 'a') + "_11ee391211c6256460b6ed375957fadd"},
             {std::string(50, '\xe2'),
              "kestova-apt-" + std::string(48, '-') + "_eedb0fc26e84045ee23b057c5973cd5b"},
             {std::string(48, 'a') + "-1",
              "kestova-apt-" + std::string(48, 'a') + "_5bf569322c840d8a3eb498b18e5d869c"},
             {std::string(48, 'a') + "-2",
              "kestova-apt-" + std::string(48, 'a') + "_ca7717e88d1dd0aedd18719d92a52745"},
         }) {
        EXPECT_EQ(transactionUnitName(id), want) << id;
        // ValidateUnit returns an error, so false means the name was accepted. Each name has to
        // pass it, whatever bytes the id held.
        EXPECT_FALSE(Systemd::ValidateUnit(want + ".service")) << want;
    }
}

// The result text is built from the exit code alone; the error line is picked from apt's output
// and falls back to that text when no line fits.
TEST(UpdatesHelpers, ResultTextAndErrorLine) {
    EXPECT_EQ(applyResultText(0), "ok");
    EXPECT_EQ(applyResultText(100), "failed (apt exit 100)");
    EXPECT_EQ(applyResultText(-1), "failed (apt exit -1)");
    struct Case {
        int64_t exit;
        std::string log, want;
    };
    // Exit 0 gives an empty line even if the log holds an error. Among several E: lines the last
    // one wins, but a dpkg error line goes before them, as in the kfail row, where "E:
    // Sub-process" is passed over. An indented line after the dpkg line is joined to it with one
    // space; if none follows, the trailing colon is dropped.
    for (const auto& tc : std::vector<Case>{
             {0, "E: anything\n", ""},
             {100, "Reading package lists...\nE: first\nW: warn\nE: Unable to locate package x\n",
              "E: Unable to locate package x"},
             {1,
              "dpkg: error processing package kfail (--configure):\n installed kfail package "
              "post-installation script subprocess returned error exit status 1\nE: Sub-process\n",
              "dpkg: error processing package kfail (--configure): installed kfail package "
              "post-installation script subprocess returned error exit status 1"},
             {1, "dpkg: error processing archive x.deb (--unpack):\ndpkg: too many errors\n",
              "dpkg: error processing archive x.deb (--unpack)"},
             {1, "dpkg: error processing package y (--configure):\n\nE: z\n",
              "dpkg: error processing package y (--configure)"},
             {2, "dpkg: error while cleaning up\nnothing else\n", "dpkg: error while cleaning up"},
             {100, "no error here\n", "failed (apt exit 100)"},
         })
        EXPECT_EQ(applyErrorLine(tc.exit, tc.log), tc.want) << tc.log;
}

// Checks the shape of a version 4 UUID: hyphens at 8, 13, 18 and 23, the version digit 4 at index
// 14, and one of 8, 9, a or b at index 19.
TEST(UpdatesHelpers, LocalRequestIdsAreRandomUUIDs) {
    std::string a = newLocalRequestId(), b = newLocalRequestId();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
    // The cast-free checks allow lower-case hex digits and hyphens only, so an upper-case digit
    // fails the test.
    for (char c : a) EXPECT_TRUE(c == '-' || (std::isxdigit(c) && !std::isupper(c))) << a;
}

// The hand-shake after each good heartbeat.
// Only the new agent itself confirms an awaited hand-shake: this program's
// built-in version (2.0.0) must be the installed one and not the outgoing one.
TEST(UpdatesSelfUpdate, AGoodHeartbeatConfirmsTheRunningVersion) {
    // The running flag defaults to false, so only the last row sets it. It marks a transaction
    // still under way, and it alone makes that row keep waiting where the row before it stops.
    struct Case {
        const char* name;
        std::string lastGood;
        bool awaiting;
        std::string installed;
        std::string previous;
        std::string wantLastGood;
        bool wantAwaiting;
        bool wantStateWritten;
        int wantConfirmedLog;
        bool running = false;
    };
    // In the plain awaited row the installed 2.0.0 equals the built-in version and differs from
    // the outgoing 1.9.0, so last-good moves to 2.0.0 and the wait ends. With 2.1.0 installed the
    // built-in 2.0.0 does not match, so last-good stays at 1.9.0 and the wait goes on.
    for (const auto& tc : std::vector<Case>{
             {"nothing to do", "2.0.0", false, "2.0.0", "1.9.0", "2.0.0", false, false, 0},
             {"a new version without a hand-shake", "1.9.0", false, "2.0.0", "1.9.0", "2.0.0",
              false, false, 0},
             {"the awaited confirmation", "1.9.0", true, "2.0.0", "1.9.0", "2.0.0", false, true, 1},
             {"awaited, last-good already moved", "2.0.0", true, "2.0.0", "1.9.0", "2.0.0", false,
              true, 1},
             // The old program runs on beside a new installed package.
             {"awaited, another version installed", "1.9.0", true, "2.1.0", "1.9.0", "1.9.0", true,
              true, 0},
             // Rolled back to this very version: it proves nothing new, and
             // once the transaction has ended no new agent is left to wait for.
             {"awaited, this is the outgoing version", "2.0.0", true, "2.0.0", "2.0.0", "2.0.0",
              false, true, 0},
             {"awaited, the outgoing version while the transaction runs", "2.0.0", true, "2.0.0",
              "2.0.0", "2.0.0", true, true, 0, true},
         }) {
        Fixture f;
        // Both sources of a version agree here: what dpkg-query prints as installed and what the
        // link reports as running.
        f.tools.On("dpkg-query -W -f=${Version} -- kestova-pos-agent", tc.installed);
        f.running = tc.installed;
        ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kLastGoodAgentVersion, tc.lastGood));
        // Rows that await nothing never save an update record, so this file appearing there would
        // mean that the step wrote state without need. In the awaiting rows the test itself
        // creates it.
        const std::string statePath = f.dir.Join("state/update.json");
        if (tc.awaiting) {
            ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kUpdate,
                                       {.Running = tc.running,
                                        .PreviousAgentVersion = tc.previous,
                                        .AwaitingHandshake = true,
                                        .HandshakeDeadlineAt = Time::FromUnix(1765000600),
                                        .LastApplyResult = "ok"}));
        }
        TestSupport::LogCapture logs;
        EXPECT_FALSE(f.updates->ConfirmSelfUpdate(f.ctx)) << tc.name;
        EXPECT_EQ(f.store->Get(f.ctx, StateStore::records::kLastGoodAgentVersion).value,
                  tc.wantLastGood)
            << tc.name;
        auto [st, err] = f.store->Get(f.ctx, StateStore::records::kUpdate);
        EXPECT_EQ(st.AwaitingHandshake, tc.wantAwaiting) << tc.name;
        // The result of the last apply has to outlive the confirmation: clearing the wait must not
        // wipe the rest of the record.
        EXPECT_EQ(st.LastApplyResult, tc.awaiting ? "ok" : "") << tc.name;
        EXPECT_EQ(File::Exists(statePath), tc.wantStateWritten) << tc.name;
        // The count covers both directions: a confirmed row logs the line exactly once, and a row
        // that confirms nothing must not log it at all.
        EXPECT_EQ(
            logs.Count("self-update confirmed by the server from=" + tc.previous + " to=2.0.0"),
            tc.wantConfirmedLog)
            << tc.name;
    }
}

// Follows one breadcrumb file through a failed report, a delivered one and a repeat, then does the
// same with content that cannot be parsed. The file is the only memory of the activation, so it
// may go only after the event was delivered.
TEST(UpdatesSelfUpdate, AGuardActivationIsReportedUntilDelivered) {
    Fixture f;
    const std::string crumb = f.dir.Join("state/guard-activated");
    ASSERT_FALSE(
        File::WriteAtomic(crumb, R"({"occurred_at":"2026-12-01T03:00:00Z","from_version":"1.4.0",)"
                                 R"("to_version":"1.3.2","reason":"health"})"));
    // With the link down the call returns an error and the file stays, which is what lets a later
    // call try again.
    f.events.SetDown(true);
    EXPECT_TRUE(f.updates->ReportGuardActivation(f.ctx));
    EXPECT_TRUE(File::Exists(crumb)) << "kept for the next heartbeat";

    f.events.SetDown(false);
    TestSupport::LogCapture logs;
    EXPECT_FALSE(f.updates->ReportGuardActivation(f.ctx));
    // The log line is counted from the second call on, as the capture starts after the failed
    // attempt.
    EXPECT_EQ(logs.Count("WARN reporting a guard activation from=1.4.0 to=1.3.2 reason=health"), 1);
    EXPECT_FALSE(File::Exists(crumb));
    auto sent = f.events.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "guard_activated");
    // The event's payload is a serialized VersionReport: the agent field carries the version that
    // was restored, and the result text names both versions and the reason.
    device::VersionReport v;
    ASSERT_TRUE(v.ParseFromString(sent[0].second));
    EXPECT_EQ(v.agent(), "1.3.2");
    EXPECT_EQ(v.last_apply_result(), "guard restored 1.4.0 -> 1.3.2: health");
    // A second message with just these two fields must serialize to the same bytes. That catches
    // any further field being set without naming each one.
    device::VersionReport only;
    only.set_agent(v.agent());
    only.set_last_apply_result(v.last_apply_result());
    EXPECT_EQ(v.SerializeAsString(), only.SerializeAsString()) << "no other field set";

    // Nothing left: nothing sent.
    EXPECT_FALSE(f.updates->ReportGuardActivation(f.ctx));
    EXPECT_EQ(f.events.Sent().size(), 1u);

    // A breadcrumb that is not JSON is still reported, once.
    ASSERT_FALSE(File::WriteAtomic(crumb, "garbage"));
    EXPECT_FALSE(f.updates->ReportGuardActivation(f.ctx));
    sent = f.events.Sent();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(v.ParseFromString(sent[1].second));
    // No version could be read, so both sides of the arrow are empty, which explains the two
    // spaces before it. The file is removed after this report too, or the same garbage would be
    // sent again with each call.
    EXPECT_EQ(v.last_apply_result(), "guard restored  -> : unreadable guard breadcrumb");
    EXPECT_FALSE(File::Exists(crumb));
}

// The outgoing archive for the guard, against real directories.
TEST(UpdatesSelfUpdate, TheOutgoingArchiveIsCachedAlone) {
    // The cache directory lies outside the fixture's own directory, and its path must be known
    // before the fixture is built.
    TestSupport::TempDir cacheRoot;
    const std::string cache = cacheRoot.Join("debs");
    Fixture f(cache);
    // The version has an epoch. apt writes its colon as %3a in archive file names, so the text
    // from dpkg-query does not appear literally in the name to be found.
    f.tools.On("dpkg-query -W -f=${Version} -- kestova-pos-agent", "1:2.0");
    // Three of the four are near misses: another architecture, a longer version that starts with
    // the same text, and another package whose name starts with the agent's. Each file holds its
    // own name, so the content later shows which one was copied.
    for (const char* name :
         {"kestova-pos-agent_1%3a2.0_amd64.deb", "kestova-pos-agent_1%3a2.0_arm64.deb",
          "kestova-pos-agent_1%3a2.0.1_amd64.deb", "kestova-pos-agent-guard_1%3a2.0_amd64.deb"})
        ASSERT_FALSE(File::WriteAtomic(f.dir.Join(std::string("archives/") + name), name));
    fs::create_directories(cache);
    // The old agent archive and the unrelated .deb must both go, while the text file stays: the
    // clean-up concerns .deb files only.
    for (const char* name : {"kestova-pos-agent_1.0_amd64.deb", "other.deb", "notes.txt"})
        ASSERT_FALSE(File::WriteAtomic(cache + "/" + name, "old"));

    auto v = f.updates->recordLastGoodBeforeSelfUpdate(f.ctx);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, "1:2.0");
    EXPECT_EQ(f.store->Get(f.ctx, StateStore::records::kLastGoodAgentVersion).value, "1:2.0");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kestova-pos-agent_1%3a2.0_amd64.deb", "notes.txt"}));
    EXPECT_EQ(File::Read(cache + "/kestova-pos-agent_1%3a2.0_amd64.deb").value_or(""),
              "kestova-pos-agent_1%3a2.0_amd64.deb");
    // The copy must be readable for everyone and writable for its owner alone, whatever the umask
    // of the process.
    struct stat st {};
    ASSERT_EQ(::stat((cache + "/kestova-pos-agent_1%3a2.0_amd64.deb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The guard installs what the cache holds as root: a cache that others may
// write into, or that another user owns, is not used.
TEST(UpdatesSelfUpdate, AnUnsafeCacheDirectoryIsRefused) {
    // Each row breaks one condition only: the first two keep the owner and change the mode, the
    // last keeps mode 0755 and changes the owner.
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
    };
    for (const auto& tc : std::vector<Case>{
             {"world-writable", 0777, false},
             {"group-writable", 0775, false},
             {"another owner", 0755, true},
         }) {
        // Giving a directory to another user takes root, so this row is skipped when the tests run
        // as anyone else.
        if (tc.otherOwner && ::geteuid() != 0) continue;
        TestSupport::TempDir cacheRoot;
        const std::string cache = cacheRoot.Join("debs");
        Fixture f(cache);
        f.tools.On("dpkg-query -W -f=${Version} -- kestova-pos-agent", "2.0");
        ASSERT_FALSE(File::WriteAtomic(f.dir.Join("archives/kestova-pos-agent_2.0_all.deb"), "x"));
        fs::create_directories(cache);
        ASSERT_FALSE(File::WriteAtomic(cache + "/kestova-pos-agent_1.0_all.deb", "old"));
        // The mode is set with chmod because the umask would strip write bits from a directory at
        // its creation.
        ASSERT_EQ(::chmod(cache.c_str(), tc.mode), 0);
        if (tc.otherOwner) {
            ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
        }
        TestSupport::LogCapture logs;
        auto v = f.updates->recordLastGoodBeforeSelfUpdate(f.ctx);
        // A refused cache does not fail the step: the version is still returned and the refusal
        // shows only in the log.
        ASSERT_TRUE(v) << tc.name;
        EXPECT_EQ(logs.Count("the guard's deb cache could not be created"), 1) << tc.name;
        // The directory is left exactly as found: the new archive is not copied in and the old one
        // is not cleared out.
        EXPECT_FALSE(File::Exists(cache + "/kestova-pos-agent_2.0_all.deb")) << tc.name;
        EXPECT_TRUE(File::Exists(cache + "/kestova-pos-agent_1.0_all.deb")) << tc.name;
    }
}

TEST(UpdatesSelfUpdate, AnAgentNotInstalledAsAPackageRecordsNothing) {
    TestSupport::TempDir cacheRoot;
    Fixture f(cacheRoot.Join("debs"));
    // Exit 1 together with this message is how dpkg-query reports an unknown package. The step has
    // to tell it from a query that failed, which the next test covers.
    Exec::Output absent = TestSupport::FakeRunner::Exited(1);
    absent.err = "dpkg-query: no packages found matching kestova-pos-agent\n";
    f.tools.Answer("dpkg-query -W -f=${Version} -- kestova-pos-agent", absent);
    TestSupport::LogCapture logs;
    auto v = f.updates->recordLastGoodBeforeSelfUpdate(f.ctx);
    // A missing package is a success with an empty version, not an error, and it leaves neither a
    // record nor a cache directory behind.
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "");
    EXPECT_EQ(
        logs.Count("WARN the agent is not installed as a package, the guard has nothing to pin"),
        1);
    EXPECT_FALSE(File::Exists(f.dir.Join("state/last-good-agent-version")));
    EXPECT_FALSE(File::Exists(cacheRoot.Join("debs")));
}

// A version that dpkg-query did not give is no "not installed": the guard
// would have nothing to restore, so the self-update does not start.
TEST(UpdatesSelfUpdate, AnAgentVersionThatCouldNotBeReadStopsTheSelfUpdate) {
    TestSupport::TempDir cacheRoot;
    Fixture f(cacheRoot.Join("debs"));
    f.tools.Answer("dpkg-query -W -f=${Version} -- kestova-pos-agent",
                   TestSupport::FakeRunner::KilledAtDeadline());
    auto v = f.updates->recordLastGoodBeforeSelfUpdate(f.ctx);
    // Here the result is an error instead of an empty version, so a caller can tell an unknown
    // version from an absent package.
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().Text().find("could not be read"), std::string::npos) << v.error().Text();
    EXPECT_FALSE(File::Exists(f.dir.Join("state/last-good-agent-version")));
}

// New package sources against a real sources file; the service manager is a
// fake runner that says whether the boot-time installer runs.
TEST(UpdatesSources, ARewriteStartsTheRefreshUnlessTheBootInstallerRuns) {
    const std::string file =
        "Types: deb\nURIs: https://apt.example/debian\nSuites: stable\nComponents: main\n";
    // An empty uri or suite passed to the call stands for no new value; the rows that change only
    // the suite leave the uri empty.
    struct Case {
        const char* name;
        std::string uri, suite;
        const char* bootInstaller;  // what is-active prints for it
        bool wantChanged;
        bool wantRefresh;
        std::string wantSuites;
    };
    for (const auto& tc : std::vector<Case>{
             {"the same values", "https://apt.example/debian", "stable", "inactive", false, false,
              "Suites: stable"},
             {"a new suite", "", "canary", "inactive", true, true, "Suites: canary"},
             {"several suites", "", "stable stable-security", "inactive", true, true,
              "Suites: stable stable-security"},
             {"while the boot installer runs", "", "canary", "active", true, false,
              "Suites: canary"},
         }) {
        TestSupport::TempDir dir;
        const std::string path = dir.Join("kestova.sources");
        ASSERT_FALSE(File::WriteAtomic(path, file, {.mode = 0644}));
        TestSupport::FakeRunner tools;
        tools
            .On("systemctl is-active kestova-boot-update.service",
                std::string(tc.bootInstaller) + "\n")
            .Otherwise(TestSupport::FakeRunner::Exited(0));
        // The service manager and apt share one runner, so its list of lines holds the commands of
        // both in one place.
        auto systemd =
            std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = tools.Runner()});
        auto apt = std::make_shared<Apt::Client>(Apt::Client::Options{
            .runner = tools.Runner(), .systemd = systemd, .sourcesPath = path});
        auto store = std::make_shared<StateStore::FileStore>(dir.Join("state"));
        ASSERT_FALSE(store->Init(Context::Background()));
        Runtime runtime{{}, {}};
        TestSupport::StubAreas others;
        UpdatesTestPeer updates(runtime, {.link = others, .supervision = others},
                                {.stateStore = store,
                                 .systemd = systemd,
                                 .apt = apt,
                                 .hardware = TestSupport::IdleHardware(dir.Path())});
        // The change is reported even when the refresh is held back: in the boot installer row the
        // file is rewritten, but no refresh unit is started.
        ApplyAptSourcesResult r = updates.ApplyAptSources(Context::Background(), tc.uri, tc.suite);
        EXPECT_FALSE(r.error) << tc.name << ": " << r.error.Text();
        EXPECT_EQ(r.changed, tc.wantChanged) << tc.name;
        // A refresh is recognised by the unit name in the command line that starts it; the
        // is-active queries do not contain this text.
        int refreshes = 0;
        for (const auto& line : tools.Lines())
            if (line.find("--unit=kestova-apt-update.service") != std::string::npos) refreshes++;
        EXPECT_EQ(refreshes, tc.wantRefresh ? 1 : 0) << tc.name;
        // The line end is part of the search: without it, "Suites: stable" would also match a file
        // that says "Suites: stable stable-security".
        EXPECT_NE(File::Read(path).value_or("").find(tc.wantSuites + "\n"), std::string::npos)
            << tc.name;
    }
}

// The sources path points to a file that was never created. The caller must be able to recognise
// this case by its sentinel, and the call must end before it runs any tool, even the query for the
// boot installer.
TEST(UpdatesSources, AMissingFileIsAnsweredWithItsSentinel) {
    TestSupport::TempDir dir;
    TestSupport::FakeRunner tools;
    auto systemd =
        std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = tools.Runner()});
    auto apt = std::make_shared<Apt::Client>(Apt::Client::Options{
        .runner = tools.Runner(), .systemd = systemd, .sourcesPath = dir.Join("none.sources")});
    Runtime runtime{{}, {}};
    TestSupport::StubAreas others;
    UpdatesTestPeer updates(
        runtime, {.link = others, .supervision = others},
        {.stateStore = std::make_shared<StateStore::FileStore>(dir.Join("state")),
         .systemd = systemd,
         .apt = apt,
         .hardware = TestSupport::IdleHardware(dir.Path())});
    ApplyAptSourcesResult r = updates.ApplyAptSources(Context::Background(), "", "canary");
    EXPECT_TRUE(Is(r.error, Apt::kSourcesFileMissing)) << r.error.Text();
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(tools.Lines().empty());
}

}  // namespace
}  // namespace Logic
