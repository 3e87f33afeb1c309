// The update policy and the update status over a real state store, an
// injected clock and tools that answer from a table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Store.h"
#include "agent/DataStructures/Update.h"
#include "agent/Logic/Updates/UpdatesTest.h"
#include "agent/pkg/enums/error.h"
#include "base/Exec.h"
#include "base/Fsync.h"
#include "base/Json.h"
#include "proto/command.pb.h"
#include "proto/device.pb.h"
#include "tests/support/FakeEvents.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The exact command line the fake tools answer. Tests also compare recorded lines with it to count
// simulations, so it must match what the apt client runs, character for character.
const char* kSimulation = "apt-get -s -o Debug::NoLocking=1 dist-upgrade";

// The area at a fixed time, on boot "boot-1".
struct Policy : UpdatesFixture {
    // The directories come first because SetBootId writes below one of them, and the clock and
    // boot id are in place before start() brings up the object under test.
    Policy() {
        clock = std::make_shared<Time>(Time::FromUnix(1765000000));
        for (const char* d : {"boot-run", "boot-data", "proc/sys/kernel/random"})
            fs::create_directories(dir.Join(d));
        SetBootId("boot-1");
        start();
    }

    void SetBootId(const std::string& id) {
        // The assertion sits in a void method because ASSERT macros cannot be used in a
        // constructor. An empty id leaves just a newline, which the tests use as a boot id that
        // cannot be read.
        ASSERT_FALSE(File::WriteAtomic(dir.Join("proc/sys/kernel/random/boot_id"), id + "\n"));
    }
    // RunUpdateCycle returns at once on a terminal that is not enrolled, so tests of a whole pass
    // call this first.
    void Enroll() { ASSERT_FALSE(store->SetEnrolled(ctx, true)); }
    DataStructures::UpdateState State() {
        return store->Get(ctx, StateStore::records::kUpdate).value;
    }
    // Counts recorded command lines that begin with this unit name. The prefix "kestova-apt-"
    // would also match the refresh unit "kestova-apt-update.service", so a test that uses it must
    // not start a refresh as well.
    int UnitStarts(const std::string& prefix) {
        int n = 0;
        for (const auto& l : tools.Lines())
            if (l.rfind("systemd-run --unit=" + prefix, 0) == 0) n++;
        return n;
    }
    // The planned times, in Unix seconds, of the reboot-scheduled events sent so far, in the order
    // the fake returns them. The size of the result is the number of announcements.
    std::vector<int64_t> Scheduled() {
        std::vector<int64_t> out;
        for (const auto& p : events.Payloads("reboot_scheduled")) {
            device::UpdateStatus s;
            EXPECT_TRUE(s.ParseFromString(p));
            out.push_back(s.reboot_scheduled_at());
        }
        return out;
    }
};

// The next start of "02:00-04:00" at or after 72 hours, as Python's zoneinfo
// computes it on the calendar of Europe/Berlin.
std::vector<int64_t> independentRebootTimes(const std::vector<int64_t>& since) {
    // The times travel as one comma-separated argument, so a single Python process answers for the
    // whole list.
    std::string list;
    for (auto s : since) list += (list.empty() ? "" : ",") + std::to_string(s);
    // A moment already inside the window is its own answer. Otherwise the script tries 02:00 on
    // that day and the next two and takes the first one later than the moment. The window is
    // written into the script as minutes 120 to 239 of the day, so it must change together with
    // the window the test passes.
    const std::string script =
        "import sys\n"
        "from datetime import datetime, time, timedelta\n"
        "from zoneinfo import ZoneInfo\n"
        "tz = ZoneInfo('Europe/Berlin')\n"
        "for s in [int(x) for x in sys.argv[1].split(',')]:\n"
        "    t = s + 72 * 3600\n"
        "    local = datetime.fromtimestamp(t, tz)\n"
        "    m = local.hour * 60 + local.minute\n"
        "    if 120 <= m < 240:\n"
        "        print(t); continue\n"
        "    for k in range(3):\n"
        "        c = int(datetime.combine(local.date() + timedelta(days=k), time(2, 0), tz)"
        ".timestamp())\n"
        "        if c > t:\n"
        "            print(c); break\n";
    // Needs python3 with zoneinfo and its zone data on the machine. If the run fails, the list
    // comes back short and the caller's size check stops the test.
    auto out = Exec::Run(Context::Background(),
                         {.argv = {"python3", "-c", script, list}, .captureStderr = false});
    EXPECT_FALSE(out.error) << out.out;
    std::vector<int64_t> r;
    std::istringstream in(out.out);
    for (int64_t v; in >> v;) r.push_back(v);
    return r;
}

// Adding 72 hours counts real hours, not calendar days. 26 March 10:00 becomes 29 March 11:00,
// because the clocks went forward in between, and the plan is 30 March 02:00. 22 October 10:00
// becomes 25 October 09:00, and the plan is 26 October 02:00.
TEST(UpdatesPolicy, AnOwedRebootIsPlannedByTheWindowAcrossClockChanges) {
    // Must come before the first FromCivilLocal, which turns the civil times below into instants
    // by the local zone.
    TestSupport::TestZone zone("Europe/Berlin");
    const std::vector<int64_t> since = {
        Time::FromCivilLocal(2026, 3, 26, 10, 0).Unix(),   // 72 h later: past the spring change
        Time::FromCivilLocal(2026, 3, 26, 1, 30).Unix(),   // the skipped hour's start
        Time::FromCivilLocal(2026, 3, 27, 3, 15).Unix(),   // inside the window after it
        Time::FromCivilLocal(2026, 10, 22, 2, 30).Unix(),  // the first 02:30 of the autumn day
        Time::FromCivilLocal(2026, 10, 22, 3, 30).Unix(),  // the repeated hour
        Time::FromCivilLocal(2026, 10, 22, 10, 0).Unix(),  // past the autumn change
        Time::FromCivilLocal(2026, 7, 1, 10, 0).Unix(),
    };
    const auto want = independentRebootTimes(since);
    // Stops here if the script returned too few answers, since the loop indexes both lists with
    // the same i.
    ASSERT_EQ(want.size(), since.size());
    for (size_t i = 0; i < since.size(); i++)
        EXPECT_EQ(rebootAt(Time::FromUnix(since[i]), "02:00-04:00").Unix(), want[i])
            << FormatRFC3339Local(Time::FromUnix(since[i]));
    EXPECT_TRUE(rebootAt(Time(), "02:00-04:00").IsZero());

    // Due: 72 hours passed and inside the window.
    Time owed = Time::FromCivilLocal(2026, 7, 1, 10, 0);
    // Inside the window, but just 64.5 hours after the reboot became owed.
    EXPECT_FALSE(rebootDue(owed, "02:00-04:00", Time::FromCivilLocal(2026, 7, 4, 2, 30)));
    // 88.5 hours have passed and 02:30 lies in the window, so both conditions hold.
    EXPECT_TRUE(rebootDue(owed, "02:00-04:00", Time::FromCivilLocal(2026, 7, 5, 2, 30)));
    // The window's end is exclusive: at 04:00 sharp the reboot has to wait for the next night.
    EXPECT_FALSE(rebootDue(owed, "02:00-04:00", Time::FromCivilLocal(2026, 7, 5, 4, 0)));
    // With nothing owed, a time inside the window is not enough.
    EXPECT_FALSE(rebootDue(Time(), "02:00-04:00", Time::FromCivilLocal(2026, 7, 5, 2, 30)));
}

// Walks one record through several boots. Each step relies on the record the step before left
// behind, so the order matters.
TEST(UpdatesPolicy, OneAnnouncementPerOwedRebootAndANewBootClearsIt) {
    TestSupport::TestZone zone("Europe/Berlin");
    Policy f;
    *f.clock = Time::FromCivilLocal(2026, 10, 22, 10, 0);
    // This file is what the fixture's apt client reports as a required reboot. It stays in place
    // until the last step.
    ASSERT_FALSE(
        File::WriteAtomic(f.dir.Join("reboot-required"), "*** System restart required ***\n"));
    auto [st, err] = f.updates->trackRebootRequired(f.ctx);
    ASSERT_FALSE(err);
    EXPECT_EQ(st.RebootRequiredSince, *f.clock);
    EXPECT_EQ(st.RebootRequiredBootId, "boot-1");
    // 72 hours after 22 October 10:00 is 25 October 09:00, past that day's window, so the plan is
    // 26 October 02:00.
    const int64_t planned = rebootAt(*f.clock, "02:00-04:00").Unix();
    EXPECT_THAT(f.Scheduled(), ElementsAre(planned));
    // The heartbeat's status and the next passes: no second announcement.
    for (int i = 0; i < 3; i++) (void)f.updates->trackRebootRequired(f.ctx);
    auto status = f.updates->UpdateStatusNow(f.ctx);
    EXPECT_TRUE(status.RebootRequired);
    // The heartbeat's status has to name the same time as the event, since it carries the plan
    // when the event is not delivered.
    EXPECT_EQ(status.RebootScheduledAt.Unix(), planned);
    EXPECT_THAT(f.Scheduled(), ElementsAre(planned));

    // A boot id that cannot be read clears nothing; nor does any boot id
    // clear an owed reboot recorded without one.
    const Time owedSince = st.RebootRequiredSince;
    f.SetBootId("");
    // The file still asks for a reboot, but a start is already recorded, so the time stays as it
    // was and does not move to now.
    EXPECT_EQ(f.updates->trackRebootRequired(f.ctx).value.RebootRequiredSince, owedSince);
    // Edits the stored record directly to get an owed reboot without a boot id, a state the calls
    // above do not produce here.
    ASSERT_FALSE(
        f.store->Update(f.ctx, StateStore::records::kUpdate, [](DataStructures::UpdateState& cur) {
            cur.RebootRequiredBootId.clear();
            return true;
        }));
    f.SetBootId("boot-2");
    EXPECT_EQ(f.updates->trackRebootRequired(f.ctx).value.RebootRequiredSince, owedSince);
    EXPECT_THAT(f.Scheduled(), ElementsAre(planned));
    // Puts the id back, so that the move to "boot-2" below counts as a real reboot.
    ASSERT_FALSE(
        f.store->Update(f.ctx, StateStore::records::kUpdate, [](DataStructures::UpdateState& cur) {
            cur.RebootRequiredBootId = "boot-1";
            return true;
        }));

    // After the reboot the file is there again: a new owed reboot.
    f.SetBootId("boot-2");
    *f.clock = Time::FromCivilLocal(2026, 10, 26, 2, 1);
    // Created just before the call under test, to count the message of that one call.
    TestSupport::LogCapture logs;
    // A single call clears the old entry and starts the new one, because the flag file is still
    // there. That is why the start equals the new clock and a second event is sent.
    st = f.updates->trackRebootRequired(f.ctx).value;
    EXPECT_EQ(logs.Count("the terminal rebooted, the owed reboot is cleared"), 1);
    EXPECT_EQ(st.RebootRequiredSince, *f.clock);
    EXPECT_EQ(st.RebootRequiredBootId, "boot-2");
    EXPECT_EQ(f.Scheduled().size(), 2u);

    // No file: cleared and nothing new.
    ASSERT_FALSE(File::Remove(f.dir.Join("reboot-required")));
    // "boot-3" differs from the recorded "boot-2", which clears the entry. With the file gone the
    // second branch has nothing to start.
    f.SetBootId("boot-3");
    st = f.updates->trackRebootRequired(f.ctx).value;
    EXPECT_TRUE(st.RebootRequiredSince.IsZero());
    EXPECT_EQ(f.Scheduled().size(), 2u);
}

// The stamp LastWindowInstallAt in the store is what limits the installs. The test moves through
// three occurrences of a window that crosses midnight and counts transaction units after each
// step.
TEST(UpdatesPolicy, TheWindowInstallRunsOncePerOccurrenceAcrossRestarts) {
    TestSupport::TestZone zone("Europe/Berlin");
    Policy f;
    // The simulation offers kold 2.0, and the archive of the same name and version is what makes
    // it count as downloaded.
    f.tools.On(kSimulation, "Inst kold [1.0] (2.0 Debian-Security:12/stable-security [amd64])\n");
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("archives/kold_2.0_amd64.deb"), "deb"));
    auto pass = [&](Time at) {
        *f.clock = at;
        // Drops the kept set, so that an archive added or removed between passes is seen.
        f.updates->invalidatePending();
        f.updates->installInWindow(f.ctx, "22:00-02:00", at);
        // Let the next occurrence's start find no transaction running.
        auto st = f.State();
        // The fake unit does not finish by itself. Without this the record would still show the
        // first transaction as running and the later starts would be refused for that reason, not
        // because of the stamp.
        st.Running = false;
        ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kUpdate, st));
    };
    pass(Time::FromCivilLocal(2026, 3, 28, 23, 0));
    EXPECT_EQ(f.UnitStarts("kestova-apt-"), 1);
    // Shows that the transaction came from the window install and carries just the downloaded
    // package.
    EXPECT_EQ(f.State().Source, "window");
    EXPECT_THAT(f.State().Packages, ElementsAre("kold"));
    // The occurrence began on 28 March at 22:00 and the stamp says 23:00, which is not before that
    // start, so nothing is installed.
    pass(Time::FromCivilLocal(2026, 3, 29, 1, 0));  // after midnight, the same occurrence
    // Brings up the updates object again over the same store. The stamp has to survive this, or
    // the pass at 01:30 would install a second time.
    f.start();
    pass(Time::FromCivilLocal(2026, 3, 29, 1, 30));
    EXPECT_EQ(f.UnitStarts("kestova-apt-"), 1);
    // This occurrence starts on 29 March at 22:00, later than the stamp of the evening before, so
    // the install is allowed again.
    pass(Time::FromCivilLocal(2026, 3, 29, 22, 5));  // the next one
    EXPECT_EQ(f.UnitStarts("kestova-apt-"), 2);

    // Nothing downloaded: no stamp, a later pass of the occurrence looks again.
    ASSERT_FALSE(File::Remove(f.dir.Join("archives/kold_2.0_amd64.deb")));
    // A new occurrence, but with the archive gone there is no name to install, and the method
    // returns before it writes the stamp.
    pass(Time::FromCivilLocal(2026, 3, 30, 22, 5));
    EXPECT_EQ(f.UnitStarts("kestova-apt-"), 2);
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("archives/kold_2.0_amd64.deb"), "deb"));
    // Still the occurrence of 22:00. The install goes ahead because the pass an hour earlier left
    // the stamp of 29 March in place.
    pass(Time::FromCivilLocal(2026, 3, 30, 23, 5));
    EXPECT_EQ(f.UnitStarts("kestova-apt-"), 3);
}

// The time is handed in as an argument, so the test steps through it without moving the fixture's
// clock.
TEST(UpdatesPolicy, TheDownloadPassEverySixHoursPlusTheTerminalsOffset) {
    Policy f;
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kIdentity, {.Serial = "abc"}));
    // The 32-bit FNV-1a hash of "abc" is 440920331, and the remainder by 60 is 11. A change to the
    // hash would shift the terminals' download times and shows here first.
    EXPECT_EQ(f.updates->downloadJitter(), 11 * kMinute);
    const Time t0 = *f.clock;
    f.updates->downloadIfDue(f.ctx, t0);
    EXPECT_EQ(f.UnitStarts("kestova-apt-update.service"), 1);
    EXPECT_EQ(f.State().LastDownloadStartedAt, t0);
    // One minute short of 6 h 11 min, so the pass is not due.
    f.updates->downloadIfDue(f.ctx, t0.Add(6 * kHour + 10 * kMinute));
    EXPECT_EQ(f.UnitStarts("kestova-apt-update.service"), 1);
    // Exactly at the limit: due is "not before", so equality is enough.
    f.updates->downloadIfDue(f.ctx, t0.Add(6 * kHour + 11 * kMinute));
    EXPECT_EQ(f.UnitStarts("kestova-apt-update.service"), 2);
    f.updates->markDownloadDue(f.ctx);
    EXPECT_TRUE(f.State().LastDownloadStartedAt.IsZero());
    // One minute after the second pass. It starts just because markDownloadDue has cleared the
    // stamp.
    f.updates->downloadIfDue(f.ctx, t0.Add(6 * kHour + 12 * kMinute));
    EXPECT_EQ(f.UnitStarts("kestova-apt-update.service"), 3);
}

// The download pass and the cache of the staged set wait for the refresh
// unit's state: a probe that failed is no "not running".
TEST(UpdatesPolicy, TheDownloadPassAndTheStagedSetFollowTheRefreshUnit) {
    using TestSupport::FakeRunner;
    // The two probes behind the refresh unit's state. A start job that is queued counts as running
    // too, although is-active does not yet say so.
    const std::string isActive = "systemctl is-active kestova-apt-update.service";
    const std::string job = "systemctl show -p Job kestova-apt-update.service";
    // One answer is replaced per case, which ties a wrong result to a single probe.
    struct Case {
        const char* name;
        std::string line;  // the probe and its answer; the other one reads idle
        Exec::Output answer;
        bool wantPass;  // the pass stamped and started, the staged set kept
        bool wantUnread;
    };
    // systemctl is-active exits with 3 for an inactive unit, so 3 is a proper answer here while 1
    // is a failed probe. The killed probes print text that reads as idle. Their cases make sure
    // the printed text alone is not taken as the state.
    for (const auto& tc : std::vector<Case>{
             {"inactive, no job queued", isActive, FakeRunner::Exited(3, "inactive\n"), true,
              false},
             {"running", isActive, FakeRunner::Exited(0, "active\n"), false, false},
             {"its start job queued", job, FakeRunner::Exited(0, "Job=41\n"), false, false},
             {"is-active exits 1", isActive, FakeRunner::Exited(1), false, true},
             {"is-active killed at its limit", isActive, FakeRunner::KilledAtDeadline("inactive\n"),
              false, true},
             {"the job probe exits 1", job, FakeRunner::Exited(1), false, true},
             {"the job probe killed at its limit", job, FakeRunner::KilledAtDeadline("Job=\n"),
              false, true},
         }) {
        // A new fixture per case, because both the stamp and the flag that silences repeated
        // warnings would otherwise carry over.
        Policy f;
        f.tools.Answer(tc.line, tc.answer);
        f.tools.On(kSimulation,
                   "Inst kold [1.0] (2.0 Debian-Security:12/stable-security [amd64])\n");
        // Asks twice to see whether the first answer was kept. It is kept just when the refresh
        // unit is known to be idle, since a running refresh may change the set.
        for (int i = 0; i < 2; i++) ASSERT_TRUE(f.updates->PendingUpdates(f.ctx)) << tc.name;
        int simulations = 0;
        for (const auto& l : f.tools.Lines()) simulations += l == kSimulation;
        // One simulation means the second call used the kept set, two mean it was computed again.
        EXPECT_EQ(simulations, tc.wantPass ? 1 : 2) << tc.name;

        TestSupport::LogCapture logs;
        const Time t0 = *f.clock;
        // Two passes at the same time. With an idle unit the second is not due any more; with an
        // unreadable state the second fails silently, so one warning is expected in total.
        for (int i = 0; i < 2; i++) f.updates->downloadIfDue(f.ctx, t0);
        EXPECT_EQ(f.UnitStarts("kestova-apt-update.service"), tc.wantPass ? 1 : 0) << tc.name;
        // Without a pass the stamp must stay zero, so that the next cycle asks again and does not
        // wait six hours.
        EXPECT_EQ(f.State().LastDownloadStartedAt, tc.wantPass ? t0 : Time()) << tc.name;
        EXPECT_EQ(
            logs.Count("WARN the refresh unit's state could not be read; the download pass waits "
                       "error="),
            tc.wantUnread ? 1 : 0)
            << tc.name << "\n"
            << logs.Text();
    }
}

// A staged agent package: the guard's cache gets the installed version's
// archive, also when last-good already names that version (as it does on
// every terminal whose heartbeats succeed).
TEST(UpdatesPolicy, AStagedAgentCachesTheOutgoingArchive) {
    Policy f;
    TestSupport::TempDir cacheRoot;
    // The directory is set after the constructor already ran start(), so start() is called again
    // to apply it.
    f.debCacheDir = cacheRoot.Join("debs");
    f.start();
    // The staged version is 2.1 and the installed one 2.0. The archive to keep is the outgoing
    // 2.0.
    f.tools.On(kSimulation, "Inst kestova-pos-agent [2.0] (2.1 Kestova:1/stable [all])\n");
    f.tools.On("dpkg-query -W -f=${Version} -- kestova-pos-agent", "2.0");
    // The 2.1 archive makes the agent count as downloaded, the 2.0 archive is the one to copy.
    // Each file contains its own name, so the check below can tell which one ended up in the
    // cache.
    for (const char* name : {"kestova-pos-agent_2.1_all.deb", "kestova-pos-agent_2.0_all.deb"})
        ASSERT_FALSE(File::WriteAtomic(f.dir.Join(std::string("archives/") + name), name));
    // Last-good already equals the installed version, which leaves the missing archive as the sole
    // reason to act. A check of the version alone would return early and fail this test.
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kLastGoodAgentVersion, "2.0"));
    f.updates->armLastGoodForStagedAgent(f.ctx);
    EXPECT_EQ(File::Read(cacheRoot.Join("debs/kestova-pos-agent_2.0_all.deb")).value_or(""),
              "kestova-pos-agent_2.0_all.deb");
    EXPECT_EQ(f.store->Get(f.ctx, StateStore::records::kLastGoodAgentVersion).value, "2.0");

    // Cached already: nothing more is recorded.
    TestSupport::LogCapture logs;
    // Version and archive are both in place now, so the method returns before it records anything.
    f.updates->armLastGoodForStagedAgent(f.ctx);
    EXPECT_EQ(logs.Count("last-good agent version recorded"), 0);
}

// The result and the log are plain files the boot-time installer leaves behind. Reporting renames
// the result, which is what keeps a second call from sending it again.
TEST(UpdatesPolicy, ABootTimeResultIsReportedOnceAndArmsTheHandshake) {
    Policy f;
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("boot-data/result"),
                                   "exit=0\ncount=2\nstarted=1764990000\nfinished=1764990300\n"));
    // The applied list comes from the "Setting up" lines: "kold:amd64 (2.0)" becomes "kold=2.0",
    // without the architecture, and the "Unpacking" line adds no entry.
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("boot-data/log"),
                                   "Unpacking kestova-pos-agent (2.1.0) over (2.0.0) ...\n"
                                   "Setting up kestova-pos-agent (2.1.0) ...\n"
                                   "Setting up kold:amd64 (2.0) ...\n"));
    // The real clock, because the handshake deadline is set with Time::Now() and not with the
    // fixture's fixed time. The deadline is then checked against a lower and an upper bound.
    const Time before = Time::Now();
    TestSupport::LogCapture logs;
    f.updates->reportBootUpdate(f.ctx);
    // The second call finds no result file and has to leave the record, the log and the events as
    // they are.
    f.updates->reportBootUpdate(f.ctx);
    auto st = f.State();
    EXPECT_EQ(st.LastApplySource, "boot");
    EXPECT_EQ(st.LastApplyResult, "ok");
    // The finish time from the result file, not the time of the report.
    EXPECT_EQ(st.LastApplyAt, Time::FromUnix(1764990300));
    EXPECT_THAT(st.LastApplied, ElementsAre("kestova-pos-agent=2.1.0", "kold=2.0"));
    EXPECT_TRUE(st.AwaitingHandshake);
    EXPECT_GE(st.HandshakeDeadlineAt, before.Add(600 * kSecond));
    EXPECT_LE(st.HandshakeDeadlineAt, Time::Now().Add(600 * kSecond));
    EXPECT_FALSE(File::Exists(f.dir.Join("boot-data/result")));
    EXPECT_TRUE(File::Exists(f.dir.Join("boot-data/result.reported")));
    EXPECT_EQ(logs.Count("INFO boot install finished exit_code=0 packages=2 applied=2"), 1);
    auto sent = f.events.Payloads("update_applied");
    ASSERT_EQ(sent.size(), 1u);
    device::UpdateApplyResult r;
    ASSERT_TRUE(r.ParseFromString(sent[0]));
    EXPECT_THAT(r.applied(), ElementsAre("kestova-pos-agent=2.1.0", "kold=2.0"));

    // A failed run, or only the guard package, does not arm it.
    for (const auto& [result, log] : std::vector<std::pair<std::string, std::string>>{
             {"exit=100\nerror=E: broken\n", "Setting up kestova-pos-agent (2.2.0) ...\n"},
             {"exit=0\n", "Setting up kestova-pos-agent-guard (2.2.0) ...\n"},
         }) {
        auto s = f.State();
        // The first report armed it, so it is reset before each case. Otherwise the check below
        // would see the old value.
        s.AwaitingHandshake = false;
        ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kUpdate, s));
        ASSERT_FALSE(File::WriteAtomic(f.dir.Join("boot-data/result"), result));
        ASSERT_FALSE(File::WriteAtomic(f.dir.Join("boot-data/log"), log));
        f.updates->reportBootUpdate(f.ctx);
        EXPECT_FALSE(f.State().AwaitingHandshake) << result << log;
    }
    // The last case exited with 0, so its result has replaced that of the failed run.
    EXPECT_EQ(f.State().LastApplyResult, "ok");
    // One event from the first report and one from each case: a failed run is reported as well, it
    // just does not arm the handshake.
    EXPECT_EQ(f.events.Payloads("update_applied").size(), 3u);
}

// The view is put together from small files in the boot-run directory. Phase and enrolment decide
// whether there is a view at all; the other files fill it in.
TEST(UpdatesPolicy, TheBootInstallView) {
    Policy f;
    // Asked without enrolment, the method returns before it looks at the installer's progress.
    EXPECT_FALSE(f.updates->BootUpdateView(f.ctx, false));
    EXPECT_FALSE(f.updates->BootUpdateView(f.ctx, true)) << "no phase";
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("boot-run/phase"), "install\n"));
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("boot-run/count"), "40\n"));
    // Ninety seconds before the fixture's clock. The clock stands still, so the elapsed time can
    // be compared exactly.
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("boot-run/started"),
                                   std::to_string(f.clock->Unix() - 90) + "\n"));
    // A status line in apt's progress format: package, percentage, then the text that becomes the
    // detail.
    ASSERT_FALSE(
        File::WriteAtomic(f.dir.Join("boot-run/status"), "pmstatus:kold:50:Installing kold\n"));
    auto v = f.updates->BootUpdateView(f.ctx, true);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Kind, "boot");
    EXPECT_EQ(v->Phase, "upgrade");
    EXPECT_EQ(v->Total, 40);
    EXPECT_EQ(v->Percent, 50);
    // 40 packages * 50 / 100 = 20.
    EXPECT_EQ(v->Done, 20);
    EXPECT_EQ(v->ElapsedSeconds, 90);
    EXPECT_EQ(v->Detail, "Installing kold");
}

// A push of new sources: only the two lines change, the file keeps its mode,
// and the refresh starts; the heartbeat's reconcile with the same values
// leaves the file alone.
TEST(UpdatesStatus, NewSourcesRewriteTwoLinesAndRefreshOnce) {
    Policy f;
    const std::string path = f.dir.Join("kestova.sources");
    // The comment line and the other fields are there to show that a rewrite carries them over
    // unchanged.
    const std::string before =
        "# managed by kestova\nTypes: deb\nURIs: https://apt.example/debian\n"
        "Suites: stable\nComponents: main\nSigned-By: /usr/share/keyrings/kestova.gpg\n";
    ASSERT_FALSE(File::WriteAtomic(path, before, {.mode = 0644}));
    // A copy to compare with, since the original is rewritten in place of the old content.
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("before.sources"), before));
    auto r = f.updates->ApplyAptSources(f.ctx, "https://mirror.example/kestova", "canary");
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_TRUE(r.changed);
    auto diff = Exec::Run(f.ctx, {.argv = {"diff", f.dir.Join("before.sources"), path}});
    EXPECT_EQ(diff.out,
              "3,4c3,4\n< URIs: https://apt.example/debian\n< Suites: stable\n---\n"
              "> URIs: https://mirror.example/kestova\n> Suites: canary\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(f.UnitStarts("kestova-apt-update.service"), 1);

    // Saved before st is filled again below.
    const auto mtime = st.st_mtim;
    r = f.updates->ApplyAptSources(f.ctx, "https://mirror.example/kestova", "canary");
    EXPECT_FALSE(r.changed);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
    // The seconds alone would miss a rewrite within the same second, so the nanoseconds are
    // compared as well.
    EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
    // Still one start: unchanged values must not trigger another refresh, or each heartbeat would
    // cause one.
    EXPECT_EQ(f.UnitStarts("kestova-apt-update.service"), 1);

    // Without a Suites line nothing is written.
    const std::string noSuites = "Types: deb\nURIs: https://apt.example/debian\n";
    ASSERT_FALSE(File::WriteAtomic(path, noSuites, {.mode = 0644}));
    // The new address alone could have been written, but the call fails as a whole and the file
    // stays byte for byte the same.
    r = f.updates->ApplyAptSources(f.ctx, "https://other.example/k", "stable");
    EXPECT_TRUE(r.error);
    EXPECT_EQ(File::Read(path).value_or(""), noSuites);
    EXPECT_EQ(f.UnitStarts("kestova-apt-update.service"), 1);

    // While the boot-time installer runs, the next pass downloads instead.
    ASSERT_FALSE(File::WriteAtomic(path, before, {.mode = 0644}));
    // A stamp that is not zero is needed here, so that the check at the end can see it being
    // cleared.
    auto s = f.State();
    s.LastDownloadStartedAt = *f.clock;
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kUpdate, s));
    f.tools.On("systemctl is-active kestova-boot-update.service", "active\n");
    // An empty first argument with a new suite is accepted and still counts as a change.
    r = f.updates->ApplyAptSources(f.ctx, "", "canary");
    EXPECT_TRUE(r.changed);
    // No unit is started beside the boot-time installer. The request survives as a cleared stamp,
    // which makes the next download pass due.
    EXPECT_EQ(f.UnitStarts("kestova-apt-update.service"), 1);
    EXPECT_TRUE(f.State().LastDownloadStartedAt.IsZero());
}

// The overview as the update page reads it.
TEST(UpdatesStatus, TheOverviewsShape) {
    Policy f;
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("kestova.sources"),
                                   "Types: deb\nURIs: https://a.example/d\nSuites: wave-2\n"));
    auto o = f.updates->UpdateOverview(f.ctx);
    ASSERT_TRUE(o) << o.error().Text();
    auto json = Json::Parse(Json::Encode(*o));
    ASSERT_TRUE(json);
    std::vector<std::string> keys;
    for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
    // ElementsAre compares the order too, so moving a field fails the test just as renaming one
    // does.
    EXPECT_THAT(keys, ElementsAre("items", "status", "gates", "maintenance_window",
                                  "reboot_packages", "running", "transaction", "last_apply",
                                  "last_apply_at", "wave", "agent_version"));
    // With nothing pending these lists still have to be encoded as arrays and not as null.
    EXPECT_TRUE((*json)["items"].is_array());
    EXPECT_TRUE((*json)["reboot_packages"].is_array());
    EXPECT_TRUE((*json)["status"]["pending"].is_array());
    EXPECT_TRUE((*json)["transaction"]["packages"].is_array());
    EXPECT_TRUE((*json)["last_apply"]["applied"].is_array());
    // No window is configured in this test, so this is the default that
    // MaintenanceWindow::Effective fills in.
    EXPECT_EQ((*json)["maintenance_window"], "02:00-04:00");
    EXPECT_EQ((*json)["gates"]["maintenance_window"], "02:00-04:00");
    // The wave is the value of the Suites line in the sources file.
    EXPECT_EQ((*json)["wave"], "wave-2");
    EXPECT_EQ((*json)["agent_version"], "2.0.0");
    EXPECT_EQ((*json)["running"], false);
    // A zero time is encoded as the first instant of year 1, so a reader of the page's data has to
    // take that value as "not yet".
    EXPECT_EQ((*json)["last_apply_at"], "0001-01-01T00:00:00Z");

    // While a transaction runs.
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kUpdate,
                               {.Unit = "kestova-apt-x",
                                .StartedAt = Time::Now(),
                                .Packages = {"kold"},
                                .Running = true}));
    o = f.updates->UpdateOverview(f.ctx);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->Running);
    EXPECT_TRUE(o->Transaction.Running);
    EXPECT_TRUE(o->Status.Installing);
    // The running transaction is named as the reason before any lock holder is.
    EXPECT_EQ(o->Gates.Blocked, "an apt transaction is already running");
    EXPECT_THAT(o->Transaction.Packages, ElementsAre("kold"));

    // The technician's reboot waits for it.
    Error err = f.updates->RebootForUpdates(f.ctx);
    EXPECT_TRUE(Is(err, error::kUpdateDeferred));
    EXPECT_EQ(err.Text(), "update deferred: the apt transaction kestova-apt-x is running");
    EXPECT_EQ(f.reboots, 0);
    // The result file marks the transaction as finished. The reboot is then allowed, although the
    // test has not touched the record that says it is running.
    ASSERT_FALSE(File::WriteAtomic(f.store->AptResultPath(), "0\n"));
    EXPECT_FALSE(f.updates->RebootForUpdates(f.ctx));
    EXPECT_EQ(f.reboots, 1);
}

// The technician's reboot, the gates and the release of old holds act only
// on the apt units' states as read: a probe that failed leaves the lock unknown.
TEST(UpdatesStatus, TheRebootTheGatesAndTheHoldsWaitForTheAptUnitsStates) {
    using TestSupport::FakeRunner;
    // Two of the units whose state decides whether the apt lock counts as free. The cases use one
    // periodic unit of the system and the boot-time installer.
    const std::string daily = "systemctl is-active apt-daily.service";
    const std::string boot = "systemctl is-active kestova-boot-update.service";
    struct Case {
        const char* name;
        std::string line;  // one probe's answer; the others read idle
        Exec::Output answer;
        // Makes the lock file a symbolic link to itself. Opening it fails with a loop error even
        // for root, whom file permissions would not stop.
        bool lockUnreadable = false;
        std::string blocked;  // "" when the lock is free
        std::string holder;
    };
    // Three outcomes are kept apart: free, held by a named unit, and unknown. Unknown blocks just
    // as held does, but leaves the holder empty because no unit is known to have the lock.
    for (const auto& c : std::vector<Case>{
             {"all inactive", daily, FakeRunner::Exited(3, "inactive\n")},
             {"apt-daily running", daily, FakeRunner::Exited(0, "active\n"), false,
              "the dpkg lock is held by apt-daily.service", "apt-daily.service"},
             {"apt-daily's probe exits 1", daily, FakeRunner::Exited(1), false,
              "the state of apt-daily.service could not be read", ""},
             {"the boot installer's probe killed at its limit", boot,
              FakeRunner::KilledAtDeadline("inactive\n"), false,
              "the state of kestova-boot-update.service could not be read", ""},
             {"the dpkg lock cannot be probed", daily, FakeRunner::Exited(3, "inactive\n"), true,
              "the dpkg lock could not be probed", ""},
         }) {
        Policy f;
        f.tools.Answer(c.line, c.answer);
        // A lock file that cannot be opened.
        if (c.lockUnreadable) fs::create_symlink("lock-frontend", f.dir.Join("lock-frontend"));

        auto gates = f.updates->EvaluateGates(f.ctx);
        ASSERT_TRUE(gates) << c.name;
        // The lock is reported free exactly when there is no reason to block, so the expected text
        // also decides the expected flag.
        EXPECT_EQ(gates->AptLockFree, c.blocked.empty()) << c.name;
        EXPECT_EQ(gates->Blocked, c.blocked) << c.name;
        EXPECT_EQ(gates->LockHolder, c.holder) << c.name;

        Error err = f.updates->RebootForUpdates(f.ctx);
        // The fixture counts reboots instead of performing them. A blocked case must leave the
        // count at zero and return the gate's reason in the error.
        EXPECT_EQ(f.reboots, c.blocked.empty() ? 1 : 0) << c.name;
        if (c.blocked.empty()) {
            EXPECT_FALSE(err) << c.name << ": " << err.Text();
        } else {
            EXPECT_TRUE(Is(err, error::kUpdateDeferred)) << c.name;
            EXPECT_EQ(err.Text(), "update deferred: " + c.blocked) << c.name;
        }

        // Saved after the reboot check, so the holds play no part in the steps above.
        ASSERT_FALSE(
            f.store->Save(f.ctx, StateStore::records::kLegacyHolds, {.Packages = {"kold"}}));
        f.updates->ReleaseLegacyHolds(f.ctx);
        int marks = 0;
        // Adds 1 for each recorded line that begins with apt-mark.
        for (const auto& l : f.tools.Lines()) marks += l.rfind("apt-mark", 0) == 0;
        EXPECT_EQ(marks > 0, c.blocked.empty()) << c.name;
        // The record is emptied together with the release. While the lock is blocked or unknown it
        // has to stay, so that a later pass can still release the holds.
        EXPECT_EQ(f.store->Get(f.ctx, StateStore::records::kLegacyHolds).value.Packages.empty(),
                  c.blocked.empty())
            << c.name;
    }
}

// One pass of the loop: an enrolled terminal, a due owed reboot inside the
// window, handed to the grace.
TEST(UpdatesPolicy, APassRebootsForADueOwedReboot) {
    TestSupport::TestZone zone("Europe/Berlin");
    Policy f;
    f.Enroll();
    ASSERT_FALSE(File::WriteAtomic(f.dir.Join("reboot-required"), "*** restart ***\n"));
    // The recorded boot id equals the current one, so trackRebootRequired keeps the entry. The
    // download stamp lies ahead of the first pass, which keeps that pass from starting a refresh.
    ASSERT_FALSE(f.store->Save(f.ctx, StateStore::records::kUpdate,
                               {.RebootRequiredSince = Time::FromCivilLocal(2026, 7, 1, 10, 0),
                                .RebootRequiredBootId = "boot-1",
                                .LastDownloadStartedAt = Time::FromCivilLocal(2026, 7, 5, 1, 0)}));
    *f.clock = Time::FromCivilLocal(2026, 7, 4, 10, 0);
    // Exactly 72 hours after the reboot became owed. The delay has passed, so the hour of day,
    // 10:00, is all that holds the reboot back.
    f.updates->RunUpdateCycle(f.ctx);
    EXPECT_TRUE(f.graced.empty()) << "outside the window";
    *f.clock = Time::FromCivilLocal(2026, 7, 5, 2, 30);
    TestSupport::LogCapture logs;
    f.updates->RunUpdateCycle(f.ctx);
    // The fixture collects the callbacks given to the grace period and does not run them, so at
    // this point the reboot is planned but not carried out.
    ASSERT_EQ(f.graced.size(), 1u);
    EXPECT_EQ(logs.Count("WARN rebooting inside the maintenance window, a reboot has been owed "
                         "for three days window=02:00-04:00"),
              1);
    // Runs the collected callback by hand, as the end of the grace period would, and the reboot
    // command appears among the recorded lines.
    f.graced[0](f.ctx);
    int reboots = 0;
    for (const auto& l : f.tools.Lines())
        if (l == "systemctl reboot") reboots++;
    EXPECT_EQ(reboots, 1);
}

}  // namespace
}  // namespace Logic

namespace Logic {
namespace {

// The update page reads once a second while a transaction runs: a read
// within the second starts no process, a later one only the unit probes.
TEST(UpdatesStatus, APolledOverviewReusesItsProbes) {
    Policy f;
    // Starts from the fixture's own client options and changes two of them: the clock, so the test
    // can let time pass, and how long a unit's state may be reused.
    Apt::Client::Options o = f.apt->options();
    o.now = [c = f.clock] { return *c; };
    o.unitStateFor = kSecond;
    auto apt = std::make_shared<Apt::Client>(o);
    // One stub serves as both areas. It is declared before the peer and so outlives it.
    TestSupport::StubAreas others;
    UpdatesTestPeer updates(
        *f.runtime, {.link = others, .supervision = others},
        {.stateStore = f.store, .systemd = f.systemd, .apt = apt, .hardware = f.hardware});
    // An empty simulation means no pending updates, which keeps the number of commands small and
    // steady.
    f.tools.On(kSimulation, "");
    ASSERT_TRUE(updates.UpdateOverview(f.ctx));
    // The number of commands after the first read is the baseline for both checks below.
    const size_t first = f.tools.Lines().size();
    ASSERT_TRUE(updates.UpdateOverview(f.ctx));
    auto lines = f.tools.Lines();
    // The clock has not moved, so each unit state is still within its second and no further
    // command may appear. On failure the last command is printed.
    EXPECT_EQ(lines.size(), first) << lines.back();
    *f.clock = f.clock->Add(1100 * kMillisecond);
    ASSERT_TRUE(updates.UpdateOverview(f.ctx));
    // 1.1 seconds is just past the one-second limit, so the unit states are read again. Four is an
    // upper bound on the new commands, not an exact count.
    EXPECT_LE(f.tools.Lines().size() - first, 4u);
}

}  // namespace
}  // namespace Logic
