/*
 * Runs de-enrolment, decommissioning, the state directory check and the retiring of the old PoS
 * unit against the fixture's fake server, fake command runner and temporary directories. Most of
 * the evidence is the list of commands the runner recorded, compared in order, together with what
 * is left in the store and on disk. The work due after the grace does not run by itself: the
 * fixture collects it in graced, and a test calls it by hand, which lets it look at the state
 * before and after.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Enrollment/EnrollmentTest.h"
#include "agent/pkg/enums/error.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

namespace fs = std::filesystem;
using TestSupport::FakeRunner;

// The systemctl lines run, "show" queries left out.
std::vector<std::string> actions(const FakeRunner& r) {
    std::vector<std::string> out;
    for (const auto& c : r.Calls()) {
        // A show query only reads a unit's state, so the lists compared hold just the commands
        // that change something.
        if (c.argv.size() > 1 && c.argv[1] == "show") continue;
        std::string line;
        for (size_t i = 1; i < c.argv.size(); ++i) line += (i > 1 ? " " : "") + c.argv[i];
        // The systemctl name is dropped: {"systemctl", "stop", "gdm.service"} becomes "stop
        // gdm.service". Another program, such as the PoS binary, keeps its full line and so stands
        // out in the list.
        out.push_back(c.argv[0] == "systemctl" ? line : FakeRunner::Line(c.argv));
    }
    return out;
}

// Stores an enrolled terminal: identity, device key, claim record and flag. An ASSERT that fails
// in here ends only this helper, not the test that called it.
void enrol(Fixture& f) {
    DataStructures::Identity id;
    id.Serial = "SN-4711";
    id.Hostname = "till-7";
    id.DeviceJWT = "jwt-1";
    id.Enrolled = true;
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kIdentity, id));
    // One byte is enough, as the tests look only at whether a key is still stored.
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kDeviceKey, {'k'}));
    DataStructures::EnrollmentState st;
    st.ClaimState = "claimed";
    st.JoinCode = "ABCD";
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kEnrollment, st));
    ASSERT_FALSE(f.store->SetEnrolled(f.ctx, true));
    // The client holds its token apart from the stored identity, so clearing one does not show
    // what became of the other. The tests look at both.
    f.client->SetDeviceJWT("jwt-1");
    f.tools.Otherwise(FakeRunner::Exited(0));
}

TEST(DeEnroll, ClearsTheIdentityAndBringsTheKioskBack) {
    Fixture f;
    enrol(f);
    f.fake.reportEvent.SetDefault({});
    // The caller's cancellation does not stop the report.
    auto [ctx, cancel] = WithCancel(f.ctx);
    // Cancelled before the call, so the whole de-enrolment runs for a caller that is already gone.
    cancel();
    ASSERT_FALSE(f.enrollment->DeEnroll(ctx));

    auto events = f.fake.Calls("ReportEvent");
    ASSERT_EQ(events.size(), 1u);
    const auto& ev = events[0].As<device::ReportEventRequest>();
    EXPECT_EQ(ev.event_type(), "de_enrolled");
    // The number is written out, so a mapping that drifts from the one the server is sent today
    // fails here.
    EXPECT_EQ(static_cast<int>(ev.event_type_enum()), 9);
    EXPECT_EQ(ev.occurred_at(), f.now.Unix());
    EXPECT_TRUE(ev.payload().empty());
    EXPECT_EQ(events[0].authorization, "jwt-1") << "sent while the token is still held";

    EXPECT_FALSE(*f.store->IsEnrolled(f.ctx));
    EXPECT_TRUE(f.store->GetIdentity(f.ctx).value.Hostname.empty());
    // The claim record is cleared in a step of its own, after the credentials, so it needs its own
    // check.
    EXPECT_TRUE(f.record().JoinCode.empty());
    EXPECT_FALSE(f.store->GetDeviceKey(f.ctx));
    // The server client keeps its token until a restart or a new claim.
    f.client->Heartbeat(f.ctx, device::HeartbeatRequest{});
    auto beats = f.fake.Calls("Heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].authorization, "jwt-1");
    // The order counts: the display manager gives up the screen first, and the kiosk's failure
    // state is reset before its start, since systemd can refuse to start a unit that has failed
    // too often.
    EXPECT_EQ(actions(f.tools), (std::vector<std::string>{"stop gdm.service",
                                                          "reset-failed kestova-enrollment.service",
                                                          "start kestova-enrollment.service"}));
    EXPECT_EQ(f.handovers, 1);
    EXPECT_EQ(f.printersForgotten, 1);
}

TEST(DeEnroll, AnUnansweringServerDelaysItByTheBoundOnly) {
    Fixture f;
    enrol(f);
    TestSupport::RPCReply<common::Empty> hang;
    // Far beyond the 5 seconds the report is given, so only that limit can end the call early.
    hang.delay = 600 * kSecond;
    f.fake.reportEvent.SetDefault(hang);
    // Failing units are only logged.
    f.tools.Otherwise(FakeRunner::Exited(1, "Failed to connect to bus\n"));
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(f.enrollment->DeEnroll(f.ctx));
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the report was really waited for, with half a second of slack
    // under the 5 second limit. The upper one is wide for a slow machine, yet well short of the
    // 600 second reply.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::seconds(120));
    EXPECT_FALSE(*f.store->IsEnrolled(f.ctx));
    // With systemctl failing throughout, the start is still reached, so neither the failed stop
    // nor the failed reset ended the sequence.
    EXPECT_EQ(actions(f.tools).back(), "start kestova-enrollment.service");
}

TEST(DeEnroll, AServerThatIsDownStillClears) {
    Fixture f;
    enrol(f);
    // The report now fails instead of hanging. That is logged, and the clearing goes on.
    f.fake.Stop();
    ASSERT_FALSE(f.enrollment->DeEnroll(f.ctx));
    EXPECT_FALSE(*f.store->IsEnrolled(f.ctx));
    EXPECT_TRUE(f.store->GetIdentity(f.ctx).value.DeviceJWT.empty());
    EXPECT_EQ(actions(f.tools).back(), "start kestova-enrollment.service");
}

// A local request waits on the lock while a pass provisions; its deadline
// runs out before the lock is free. Once begun, the de-enrolment still takes
// the display manager away and brings the kiosk back.
TEST(DeEnroll, ACallerThatGaveUpDuringAPassStillGetsTheKioskBack) {
    Fixture f;
    auto held = f.PassHeldInProvisioning("jwt-1");
    f.fake.reportEvent.SetDefault({});
    f.tools.Otherwise(FakeRunner::Exited(0));

    auto [ctx, cancel] = WithTimeout(f.ctx, 200 * kMillisecond);
    // The async policy gives the call a thread of its own. A deferred one would not begin until
    // get(), after the lock had been released.
    auto deEnrol = std::async(std::launch::async, [&] { return f.enrollment->DeEnroll(ctx); });
    // Waits for the 200 ms deadline to pass, with 30 seconds as the cap. The lock is released only
    // after that, so the de-enrolment gets it with its caller's context already over.
    ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(ctx.Done());
    held->Release();
    // The pass must end without an error too, so the de-enrolment that follows has not broken it.
    ASSERT_FALSE(held->pass.get());
    ASSERT_FALSE(deEnrol.get());

    EXPECT_FALSE(*f.store->IsEnrolled(f.ctx));
    EXPECT_TRUE(f.store->GetIdentity(f.ctx).value.DeviceJWT.empty());
    EXPECT_EQ(actions(f.tools), (std::vector<std::string>{"stop gdm.service",
                                                          "reset-failed kestova-enrollment.service",
                                                          "start kestova-enrollment.service"}));
    EXPECT_EQ(f.handovers, 1);
}

// The terminal image under the fake root, and a file the decommission must
// leave alone.
void plantImage(Fixture& f) {
    // Gives each path that a decommission removes something to lose. The 10-other rule lies beside
    // the calibration rule and shows that the file goes, not its directory.
    f.root.File("opt/kestova/pos/KestovaPoS", "#!/bin/sh\n", 0755)
        .File("opt/kestova/pos/data/till.db", "rows")
        .File("var/lib/teleport/host_uuid", "u")
        .File("etc/teleport.yaml", "x")
        .File("etc/udev/rules.d/99-kestova-calibration.rules", "r")
        .File("etc/udev/rules.d/10-other.rules", "keep")
        .File("root/.config/kestova-rustdesk/RustDesk2.toml", "x")
        .File("home/pos/.profile", "x");
    // Answers the show queries only; nullopt leaves the other commands to the runner's default
    // answer.
    f.tools.Handle([](const Exec::Command& c) -> std::optional<Exec::Output> {
        if (c.argv.size() < 2 || c.argv[1] != "show") return std::nullopt;
        const std::string& unit = c.argv.back();
        // The three answers cover the branches of the unit loop: a unit that is not found is
        // skipped, one whose query fails is still stopped, as its absence is not known, and a
        // loaded one is stopped.
        if (unit == "kestova-pos.service")
            return FakeRunner::Exited(0, "LoadState=not-found\nActiveState=inactive\n");
        if (unit == "teleport.service") return FakeRunner::Exited(1, "Failed to connect to bus\n");
        return FakeRunner::Exited(0, "LoadState=loaded\nActiveState=active\n");
    });
}

TEST(Decommission, AConfirmationThatIsNotTheStoredHostnameChangesNothing) {
    // An empty name, another case, a trailing space and another terminal's name: the comparison is
    // exact and trims nothing.
    for (std::string confirm : {"", "TILL-7", "till-7 ", "till-8"}) {
        SCOPED_TRACE(confirm);
        Fixture f;
        enrol(f);
        plantImage(f);
        EXPECT_TRUE(
            Is(f.enrollment->Decommission(f.ctx, confirm), error::kHostnameConfirmationMismatch));
        EXPECT_TRUE(*f.store->IsEnrolled(f.ctx));
        EXPECT_TRUE(fs::exists(f.root.Path() + "/opt/kestova/pos/KestovaPoS"));
        // The raw calls are checked, not actions(), so even a show query before the refusal would
        // fail the test.
        EXPECT_TRUE(f.tools.Calls().empty());
        EXPECT_TRUE(f.graced.empty());
    }
}

TEST(Decommission, RemovesWhatProvisioningInstalledThenWipesAfterTheGrace) {
    Fixture f;
    enrol(f);
    plantImage(f);
    f.fake.heartbeat.SetDefault({});
    std::string state = f.dir.Join("state");
    // A link inside the state directory to a file outside it.
    std::string outside = f.dir.Join("outside.txt");
    std::ofstream(outside) << "precious";
    // Removing the state directory must take the links away and leave what they point to.
    ASSERT_EQ(::symlink(outside.c_str(), (state + "/link").c_str()), 0);
    // This link leads to the parent of the state directory, so a wipe that followed it would take
    // outside.txt as well.
    ASSERT_EQ(::symlink(f.dir.Path().c_str(), (state + "/dirlink").c_str()), 0);
    bool keysCleared = false;
    f.clearSSHKeys = [&] {
        keysCleared = true;
        return Error();
    };

    ASSERT_FALSE(f.enrollment->Decommission(f.ctx, "till-7"));
    EXPECT_FALSE(*f.store->IsEnrolled(f.ctx));
    EXPECT_TRUE(keysCleared);
    std::string pos = f.root.Path() + "/opt/kestova/pos";
    std::string program = pos + "/KestovaPoS";
    // The PoS binary is run first, while its directory still exists. The display manager is
    // stopped and disabled but not masked, as only the two remote access units have the mask flag.
    // The teleport unit is here although its show query failed.
    EXPECT_EQ(actions(f.tools), (std::vector<std::string>{
                                    program + " -service=stop",
                                    program + " uninstall",
                                    "stop gdm.service",
                                    "disable --now gdm.service",
                                    // kestova-pos.service is not loaded: skipped
                                    "stop teleport.service",
                                    "disable --now teleport.service",
                                    "mask --now teleport.service",
                                    "stop kestova-rustdesk.service",
                                    "disable --now kestova-rustdesk.service",
                                    "mask --now kestova-rustdesk.service",
                                }));
    EXPECT_EQ(f.tools.Calls()[0].dir, pos);
    // The wipe runs to its end whatever the caller does: the PoS's own
    // binary cannot hold it.
    for (size_t i : {0, 1}) {
        // The first two calls are the PoS binary's stop and uninstall, made before the first show
        // query.
        EXPECT_EQ(f.tools.Calls()[i].timeout, 2 * kMinute) << i;
        EXPECT_EQ(f.tools.Calls()[i].maxOutput, 64u << 10) << i;
    }
    for (const char* p : {"opt/kestova/pos", "var/lib/teleport", "etc/teleport.yaml",
                          "etc/udev/rules.d/99-kestova-calibration.rules",
                          "root/.config/kestova-rustdesk", "home/pos"})
        EXPECT_FALSE(fs::exists(f.root.Path() + "/" + p)) << p;
    // Only the named calibration file is removed from the rules directory.
    EXPECT_TRUE(fs::exists(f.root.Path() + "/etc/udev/rules.d/10-other.rules"));

    // Later calls carry no token.
    f.client->Heartbeat(f.ctx, device::HeartbeatRequest{});
    auto beats = f.fake.Calls("Heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    // Unlike a de-enrolment, which leaves the client its token, a decommission takes it away at
    // once, before the grace.
    EXPECT_FALSE(beats[0].authorization);

    // The state directory stays until the grace has run out.
    EXPECT_TRUE(fs::is_symlink(state + "/link"));
    ASSERT_EQ(f.graced.size(), 1u);
    // The count splits the list, so that what the work after the grace adds can be compared by
    // itself.
    size_t before = actions(f.tools).size();
    // Stands in for the end of the grace: wipes the state directory, makes it anew and starts the
    // kiosk.
    f.graced[0](Context::Background());
    EXPECT_TRUE(fs::is_directory(state));
    EXPECT_TRUE(fs::is_empty(state));
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so the recreated directory must
    // have exactly owner access and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(TestSupport::ReadFile(outside), "precious");
    EXPECT_TRUE(fs::exists(f.dir.Join("outside.txt")));
    auto after = actions(f.tools);
    EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()),
              (std::vector<std::string>{"reset-failed kestova-enrollment.service",
                                        "start kestova-enrollment.service"}));
    // One handover in total: the return to the kiosk belongs to the work after the grace, not to
    // the decommission call itself.
    EXPECT_EQ(f.handovers, 1);
    EXPECT_EQ(f.printersForgotten, 1);
}

// Once confirmed it runs to its end, though the caller gives up half-way.
TEST(Decommission, ACallerThatEndsHalfWayStillGetsTheWholeWipe) {
    Fixture f;
    enrol(f);
    plantImage(f);
    auto [ctx, cancel] = WithCancel(f.ctx);
    f.tools.Handle([&](const Exec::Command& c) -> std::optional<Exec::Output> {
        // Cancels from inside the first command of the decommission, after the hostname has been
        // confirmed and the credentials cleared.
        if (c.argv.size() == 2 && c.argv[1] == "-service=stop") cancel();
        if (c.argv.size() > 1 && c.argv[1] == "show")
            return FakeRunner::Exited(0, "LoadState=loaded\nActiveState=active\n");
        // The cancelling command still gets the default answer, so a step lost later would be due
        // to the cancellation and not to a failed command.
        return std::nullopt;
    });
    ASSERT_FALSE(f.enrollment->Decommission(ctx, "till-7"));
    // Proves that the cancellation really came during the run; without it the checks below would
    // show nothing.
    ASSERT_TRUE(ctx.Done());
    auto done = actions(f.tools);
    std::string program = f.root.Path() + "/opt/kestova/pos/KestovaPoS";
    // These come after the cancelled command, from the uninstall to the last unit's mask. They are
    // looked up one by one, so the order is not checked here.
    for (const std::string& a : {program + " uninstall", std::string("stop gdm.service"),
                                 std::string("mask --now teleport.service"),
                                 std::string("mask --now kestova-rustdesk.service")})
        EXPECT_NE(std::find(done.begin(), done.end(), a), done.end()) << a;
    // The till's home is the last path removed, so its absence shows that the loop got to its end.
    EXPECT_FALSE(fs::exists(f.root.Path() + "/home/pos"));
    EXPECT_EQ(f.graced.size(), 1u);
}

TEST(Decommission, AStopDuringTheGraceKeepsTheStateDirectory) {
    Fixture f;
    enrol(f);
    plantImage(f);
    ASSERT_FALSE(f.enrollment->Decommission(f.ctx, "till-7"));
    ASSERT_EQ(f.graced.size(), 1u);
    // The decommission has already cleared the flag, so it is set again as a marker that reads
    // true later only if the store was left alone.
    ASSERT_FALSE(f.store->SetEnrolled(f.ctx, true));
    // The stop comes before the work is called, so it returns at its first look at the runtime,
    // before it takes the lock.
    f.runtime.Stop();
    f.graced[0](Context::Background());
    EXPECT_TRUE(*f.store->IsEnrolled(f.ctx));
    // No handover either: a stopping agent does not bring the kiosk back.
    EXPECT_EQ(f.handovers, 0);
}

TEST(Decommission, NoPoSProgramIsNoFailure) {
    Fixture f;
    enrol(f);
    // No image is planted, so there is no PoS binary to run. The show queries fail as well, and
    // the units are still tried, with their errors only logged.
    f.tools.Otherwise(FakeRunner::Exited(1, "Failed to connect to bus\n"));
    ASSERT_FALSE(f.enrollment->Decommission(f.ctx, "till-7"));
    for (const auto& c : f.tools.Calls()) EXPECT_EQ(c.argv.at(0), "systemctl");
    // The work after the grace is scheduled although each systemctl call failed.
    EXPECT_EQ(f.graced.size(), 1u);
}

TEST(StateDirectory, OnlyAnAbsoluteRealDirectoryOtherThanTheRootMayBeWiped) {
    TestSupport::TempDir dir;
    std::string real = dir.Join("real");
    fs::create_directories(real);
    std::string link = dir.Join("link");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    struct Case {
        std::string dir;
        bool ok;
    };
    // Trailing slashes are cut first, so "//" counts as the root and "/etc/" as "/etc". Empty, "."
    // and ".." components are refused by their text, before the disk is looked at. A link is
    // refused as the last component and also on the way, as in link + "/state". For real +
    // "/not-yet/state" the walk ends at the first missing component, and the path is accepted.
    for (const auto& c : std::vector<Case>{{"", false},
                                           {"var/lib/kestova-agent", false},
                                           {"/", false},
                                           {"//", false},
                                           {"/./", false},
                                           {link, false},
                                           {link + "/", false},
                                           {link + "/.", false},
                                           {link + "/state", false},
                                           {real + "/./state", false},
                                           {real + "/../real", false},
                                           {real + "//state", false},
                                           {"/var/lib/..", false},
                                           {"/var/lib/kestova-agent/..", false},
                                           {"/etc", false},
                                           {"/etc/", false},
                                           {"/usr", false},
                                           {"/var", false},
                                           {"/var/lib", false},
                                           {"/home", false},
                                           {"/opt", false},
                                           {"/boot", false},
                                           {"/root", false},
                                           {"/srv", false},
                                           {"/run", false},
                                           {"/tmp", false},
                                           {real, true},
                                           {real + "/", true},
                                           {real + "/not-yet/state", true},
                                           {"/var/lib/kestova-agent", true}}) {
        SCOPED_TRACE(c.dir);
        // Only whether there is a problem is compared, not which one, so a path may be refused by
        // another rule than the one its row suggests.
        EXPECT_EQ(stateDirectoryProblem(c.dir).empty(), c.ok);
    }
}

TEST(RetireLegacyPoSUnit, TheOldUnitGoesOnlyOnceTheCurrentOneIsThere) {
    struct Case {
        const char* name;
        bool legacy, current, toolsFail;
        std::vector<std::string> actions;
        const char* logged;  // "" for nothing
    };
    // Disabling comes while the old unit file still exists, the reload after its removal, and the
    // current unit is enabled last.
    const std::vector<std::string> retired = {"disable --now KestovaTillora.service",
                                              "daemon-reload", "enable --now kestova-pos.service"};
    for (const auto& c : std::vector<Case>{
             {"neither", false, false, false, {}, ""},
             {"only the current", false, true, false, {}, ""},
             {"only the old",
              true,
              false,
              false,
              {},
              "INFO this terminal's PoS still registers the pre-rename unit, leaving it alone "
              "unit=KestovaTillora.service"},
             {"both", true, true, false, retired,
              "WARN retiring the pre-rename PoS unit legacy_unit=KestovaTillora.service "
              "unit=kestova-pos.service"},
             // Each step runs whatever the one before did.
             {"both, systemctl failing", true, true, true, retired,
              "ERROR starting the PoS under its current unit name failed "
              "unit=kestova-pos.service"},
         }) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Set up before the call, so that it catches the messages the call logs.
        TestSupport::LogCapture logs;
        f.tools.Otherwise(c.toolsFail ? FakeRunner::Exited(1, "Failed to connect to bus\n")
                                      : FakeRunner::Exited(0));
        std::string units = f.dir.Join("units");
        fs::create_directories(units);
        if (c.legacy) std::ofstream(units + "/KestovaTillora.service") << "[Unit]\n";
        if (c.current) std::ofstream(units + "/kestova-pos.service") << "[Unit]\n";

        f.enrollment->retireLegacyPoSUnit(f.ctx);
        EXPECT_EQ(actions(f.tools), c.actions);
        // The old file stays only where the current unit is missing, since removing it there would
        // leave the PoS without a unit. With both present it goes, even when systemctl fails.
        EXPECT_EQ(fs::exists(units + "/KestovaTillora.service"), c.legacy && !c.current);
        EXPECT_EQ(fs::exists(units + "/kestova-pos.service"), c.current);
        // An empty expected text means silence. The word "pre-rename" is in the first message of
        // both the branch that leaves the unit alone and the one that retires it, so a count of 0
        // shows that neither was entered.
        if (*c.logged)
            EXPECT_EQ(logs.Count(c.logged), 1) << logs.Text();
        else
            EXPECT_EQ(logs.Count("pre-rename"), 0) << logs.Text();
    }
}

}  // namespace
}  // namespace Logic
