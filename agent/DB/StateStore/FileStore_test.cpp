/*
 * Runs the file-backed store against a real temporary directory and checks both its answers and
 * what lies on disk afterwards. The fixture supplies the store, its context, a settable clock, an
 * environment that can make one kind of call fail, and the list of reported errors. Tests plant
 * files with Put and inspect them with Read, Mode, Names and TempFiles, so damage and leftovers
 * can be staged without the store's help. An Error is true when something failed, so EXPECT_FALSE
 * around a store call means it succeeded. Reports are checked apart from returned errors, because
 * a read can succeed and still report a damaged file.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "agent/DB/StateStore/StoreTest.h"
#include "agent/DataStructures/Calibration.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Printing.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Store.h"
#include "agent/DataStructures/Update.h"

namespace StateStoreTest {
namespace {

using namespace DataStructures;
using Store = StateStore::FileStore;

TEST_F(StoreTest, InitCreatesTheDirectoryPrivate) {
    // Three levels are missing here, so Init has to create the parents as well as the last
    // directory.
    Store nested(tmp.Join("a/b/state"));
    EXPECT_FALSE(nested.Init(ctx));
    struct stat st {};
    ASSERT_EQ(::stat(tmp.Join("a/b/state").c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0700 must
    // match exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // An older install left it readable by all: narrowed.
    ASSERT_EQ(::chmod(store.Dir().c_str(), 0755), 0);
    EXPECT_FALSE(store.Init(ctx));
    ASSERT_EQ(::stat(store.Dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(Reported().empty());

    // A regular file stands where the directory should be. Init has to fail rather than replace
    // it, and the error it returns is the same one it reports.
    Put("plain", "x");
    Store onFile(Path("plain"));
    Error err = onFile.Init(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Errno(), ENOTDIR);
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_TRUE(Reported()[0].SameAs(err));
}

// Every file the store writes, with its mode and its form, whatever the umask.
TEST_F(StoreTest, FilesHaveTheirModes) {
    // One row for each file: write produces it through the store's public call, and mode is what
    // must be on disk afterwards.
    struct Case {
        const char* file;
        mode_t mode;
        std::function<Error()> write;
    };
    const std::vector<Case> cases = {
        {"identity.json", 0600,
         [&] { return store.Save(ctx, records::kIdentity, {.Serial = "S1"}); }},
        {"enrolled", 0600, [&] { return store.SetEnrolled(ctx, true); }},
        {"device.key", 0600, [&] { return store.Save(ctx, records::kDeviceKey, {'k'}); }},
        {"enrollment.json", 0600,
         [&] { return store.Save(ctx, records::kEnrollment, {.JoinCode = "J"}); }},
        {"config.json", 0600, [&] { return store.SaveConfig(ctx, {}); }},
        {"provisioning.json", 0600, [&] { return store.StartProvisioning(ctx, "h"); }},
        {"pre-enroll-upgrade.json", 0600,
         [&] { return store.Save(ctx, records::kPreEnrollUpgrade, {}); }},
        {"pre-enroll-upgrade-done", 0600, [&] { return store.MarkPreEnrollUpgradeDone(ctx); }},
        {"calibration.json", 0600, [&] { return store.Save(ctx, records::kCalibration, {}); }},
        {"printers.json", 0600, [&] { return store.Save(ctx, records::kPrinters, {}); }},
        {"rustdesk.json", 0600, [&] { return store.Save(ctx, records::kRustDesk, {}); }},
        {"update.json", 0600, [&] { return store.Save(ctx, records::kUpdate, {}); }},
        {"legacy-holds.json", 0600, [&] { return store.Save(ctx, records::kLegacyHolds, {}); }},
        {"queue.json", 0600, [&] { return store.EnqueueResult(ctx, {.RequestId = "r"}); }},
        {"seen-requests.json", 0600,
         [&] { return store.MarkRequestSeen(ctx, {.RequestId = "r"}); }},
        {"boot-id", 0644, [&] { return store.Save(ctx, records::kBootId, "b"); }},
        {"heartbeat-ok", 0644, [&] { return store.MarkHeartbeatOK(ctx); }},
        {"last-good-agent-version", 0644,
         [&] { return store.Save(ctx, records::kLastGoodAgentVersion, "1"); }},
        {"ran-agent-version", 0644,
         [&] { return store.Save(ctx, records::kRanAgentVersion, "1"); }},
    };
    // Under 022 a plain create could give 0644 by luck; under 077 it would come out as 0600. The
    // second pass therefore shows that the mode does not depend on the umask. StartProvisioning
    // writes nothing in that pass, since the hash "h" is already stored, so its file is still the
    // one from the first.
    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        // The umask belongs to the whole process and must be put back. The checks in the loop are
        // EXPECT and not ASSERT, because an ASSERT would return before the restore.
        mode_t old = ::umask(mask);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file);
            EXPECT_FALSE(c.write());
            EXPECT_EQ(Mode(c.file), c.mode);
        }
        ::umask(old);
    }
    // The empty name stands for the store's directory itself.
    EXPECT_EQ(Mode(""), 0700u);
    EXPECT_TRUE(TempFiles().empty());
    // The store is asked just for the paths of these two; no row above writes them.
    EXPECT_EQ(store.AptLogPath(), Path("apt.log"));
    EXPECT_EQ(store.AptResultPath(), Path("apt-result"));
}

TEST_F(StoreTest, FileForms) {
    ASSERT_FALSE(store.SetEnrolled(ctx, true));
    EXPECT_EQ(Read("enrolled"), "1\n");
    ASSERT_FALSE(store.Save(ctx, records::kBootId, "b00t id"));
    EXPECT_EQ(Read("boot-id"), "b00t id\n");
    // The clock stands half a second past 12:30:15, and the text written below drops the fraction.
    SetClock(Time::FromCivilUTC(2026, 3, 1, 12, 30, 15, 500000000));
    ASSERT_FALSE(store.MarkHeartbeatOK(ctx));
    EXPECT_EQ(Read("heartbeat-ok"), "2026-03-01T12:30:15Z\n");
    ASSERT_FALSE(store.MarkPreEnrollUpgradeDone(ctx));
    EXPECT_EQ(Read("pre-enroll-upgrade-done"), "2026-03-01T12:30:15Z\n");

    // Two-space indent, record order, HTML characters escaped, a final line feed.
    ASSERT_FALSE(store.Save(ctx, records::kRustDesk, {.Salt = "a<b>&c", .Id = "123"}));
    EXPECT_EQ(Read("rustdesk.json"),
              "{\n  \"salt\": \"a\\u003cb\\u003e\\u0026c\",\n  \"id\": \"123\"\n}\n");
    // Lists the store builds itself are [] when empty; a caller's null list stays null.
    ASSERT_FALSE(store.Save(ctx, records::kPrinters, {}));
    EXPECT_EQ(Read("printers.json"), "[]\n");
    ASSERT_FALSE(store.StartProvisioning(ctx, "h1"));
    EXPECT_EQ(Read("provisioning.json"), "{\n  \"payload_hash\": \"h1\",\n  \"steps\": []\n}\n");
    ASSERT_FALSE(store.Save(ctx, records::kLegacyHolds, {}));
    EXPECT_EQ(Read("legacy-holds.json"), "{\n  \"packages\": null\n}\n");

    // The device key goes byte for byte.
    std::vector<uint8_t> key = {'-', '-', 0, 0xff, '\n'};
    // The zero byte, the 0xff and the closing line feed would each be lost or changed if the key
    // were handled as text, by trimming the end or adding a line feed.
    ASSERT_FALSE(store.Save(ctx, records::kDeviceKey, key));
    EXPECT_EQ(Ok(store.GetDeviceKey(ctx)), key);
}

// On an empty directory each getter gives an empty value without an error, so a caller needs no
// special case for a first start. The device key, at the end, is the exception.
TEST_F(StoreTest, MissingFilesReadEmpty) {
    EXPECT_FALSE(store.GetIdentity(ctx).err);
    EXPECT_FALSE(store.Get(ctx, records::kEnrollment).err);
    EXPECT_FALSE(store.Get(ctx, records::kConfig).err);
    EXPECT_FALSE(store.Get(ctx, records::kCalibration).err);
    EXPECT_FALSE(store.Get(ctx, records::kPreEnrollUpgrade).err);
    EXPECT_FALSE(store.Get(ctx, records::kRustDesk).err);
    EXPECT_FALSE(store.Get(ctx, records::kUpdate).err);
    EXPECT_FALSE(store.Get(ctx, records::kProvisioning).err);
    EXPECT_TRUE(Ok(store.Get(ctx, records::kPrinters)).empty());
    EXPECT_TRUE(store.Get(ctx, records::kLegacyHolds).value.Packages.empty());
    EXPECT_TRUE(Ok(store.ListQueuedResults(ctx)).empty());
    EXPECT_FALSE(Ok(store.GetSeenRequest(ctx, "r")).has_value());
    EXPECT_EQ(Ok(store.Get(ctx, records::kBootId)), "");
    EXPECT_TRUE(Ok(store.GetLastHeartbeatOK(ctx)).IsZero());
    EXPECT_FALSE(Ok(store.IsEnrolled(ctx)));
    EXPECT_FALSE(Ok(store.IsPreEnrollUpgradeDone(ctx)));
    EXPECT_TRUE(Ok(store.PreEnrollUpgradeStartedAt(ctx)).IsZero());
    EXPECT_FALSE(Ok(store.GetGuardActivation(ctx)).has_value());

    // The one file whose absence is an error, and still not reported.
    auto key = store.GetDeviceKey(ctx);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(Is(key.error(), kNotExist));
    EXPECT_TRUE(Reported().empty());
    // Reading must not create anything: after all these calls the directory is still empty.
    EXPECT_TRUE(Names().empty());
}

// A damaged file never heals: it goes aside under its name and the time,
// reported once by name, and reads as a missing file, never half decoded.
TEST_F(StoreTest, DamagedJsonIsSetAsideAndReadsAsMissing) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"empty", ""},
        {"cut short", "{\"maintenance_window\": \"02:00-"},
        {"not JSON", "hello"},
        {"member of the wrong type", "{\"maintenance_window\": \"02:00-04:00\", \"wave\": 5}"},
    };
    int n = 0;
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        ClearReports();
        // The name of a file moved aside ends in the time, so the clock goes on by one second for
        // each case: 1770000000, 1770000001 and so on. Without that the cases would compete for
        // one name.
        SetClock(Time::FromUnix(1770000000 + n++));
        Put("config.json", text);
        auto [cfg, err] = store.Get(ctx, records::kConfig);
        EXPECT_FALSE(err);
        // In the last case the window is valid and just "wave" has the wrong type. The empty
        // string shows that the part already decoded does not reach the caller.
        EXPECT_EQ(cfg.MaintenanceWindow, "");
        const std::string aside = "config.json.corrupt-" + FormatRFC3339(Clock());
        EXPECT_EQ(Read(aside), text);
        EXPECT_EQ(Mode(aside), 0600u);
        EXPECT_FALSE(File::Exists(Path("config.json")));
        ASSERT_EQ(Reported().size(), 1u);
        EXPECT_NE(Reported()[0].Text().find("config.json is damaged, moved aside as " + aside),
                  std::string::npos)
            << Reported()[0].Text();
        // Read again: a missing file, nothing more to report.
        EXPECT_FALSE(store.Get(ctx, records::kConfig).err);
        EXPECT_EQ(Reported().size(), 1u);
    }

    SetClock(Time::FromUnix(1770000100));
    // The first element is a good printer and the second is a number. The list is all or nothing:
    // the caller gets no printers, not one.
    Put("printers.json", "[{\"queue_name\": \"q\"}, 7]");
    auto printers = store.Get(ctx, records::kPrinters);
    EXPECT_FALSE(printers.err);
    EXPECT_TRUE(printers.value.empty());
    EXPECT_EQ(Read("printers.json.corrupt-" + FormatRFC3339(Clock())),
              "[{\"queue_name\": \"q\"}, 7]");
}

TEST_F(StoreTest, IdentityFollowsTheEnrolledMarker) {
    // The identity text is planted by hand so that its "enrolled" member can contradict the marker
    // file. wantEnrolled is for the member GetIdentity fills in, wantIsEnrolled for IsEnrolled,
    // which looks at the marker alone.
    struct Case {
        const char* what;
        const char* identity;  // nullptr: no file
        bool marker;
        bool wantEnrolled;
        bool wantIsEnrolled;
    };
    // The last row is where the two answers part: without "identity.json" GetIdentity returns an
    // empty record before it looks at the marker, while IsEnrolled still finds the marker and says
    // true.
    const Case cases[] = {
        {"stored true, no marker", "{\"serial\": \"S\", \"enrolled\": true}", false, false, false},
        {"stored false, marker", "{\"serial\": \"S\", \"enrolled\": false}", true, true, true},
        {"marker without identity", nullptr, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the identity and the marker of the row before; the last row depends on this, as
        // it plants no identity of its own.
        ASSERT_FALSE(store.ClearIdentity(ctx));
        if (c.identity) Put("identity.json", c.identity);
        ASSERT_FALSE(store.SetEnrolled(ctx, c.marker));
        auto [id, err] = store.GetIdentity(ctx);
        EXPECT_FALSE(err);
        EXPECT_EQ(id.Enrolled, c.wantEnrolled);
        EXPECT_EQ(id.Serial, c.identity ? "S" : "");
        EXPECT_EQ(Ok(store.IsEnrolled(ctx)), c.wantIsEnrolled);
    }
    // Unmarking twice is fine.
    EXPECT_FALSE(store.SetEnrolled(ctx, false));
    // The marker is already gone here, so clearing a missing file has to count as success.
    EXPECT_FALSE(store.SetEnrolled(ctx, false));
}

TEST_F(StoreTest, ClearIdentityTriesEveryFile) {
    ASSERT_FALSE(store.SetEnrolled(ctx, true));
    EXPECT_FALSE(store.ClearIdentity(ctx));
    EXPECT_FALSE(Ok(store.IsEnrolled(ctx)));

    // "rustdesk.json" is planted as a control: ClearIdentity does not have it on its list, so it
    // must survive.
    for (const char* f : {"enrollment.json", "device.key", "config.json", "provisioning.json",
                          "enrolled", "rustdesk.json"})
        Put(f, "{}");
    // A removal that fails does not stop the others.
    ASSERT_EQ(::mkdir(Path("identity.json").c_str(), 0700), 0);
    Put("identity.json/x", "");
    Error err = store.ClearIdentity(ctx);
    EXPECT_TRUE(err);
    EXPECT_EQ(Reported().size(), 1u);
    // What is left is the name that could not be removed and the control file.
    EXPECT_EQ(Names(), (std::vector<std::string>{"identity.json", "rustdesk.json"}));
}

TEST_F(StoreTest, SaveConfigStampsNow) {
    AgentConfig cfg{.Wave = "beta", .UpdatedAt = Time::FromCivilUTC(2020, 1, 1)};
    ASSERT_FALSE(store.SaveConfig(ctx, cfg));
    // SaveConfig stamps a copy, so the caller's value keeps its 2020 time while the stored one
    // carries the clock's.
    EXPECT_EQ(cfg.UpdatedAt, Time::FromCivilUTC(2020, 1, 1));
    auto got = store.Get(ctx, records::kConfig);
    EXPECT_EQ(got.value.Wave, "beta");
    EXPECT_EQ(got.value.UpdatedAt, Clock());
}

TEST_F(StoreTest, Markers) {
    // Trailing line feeds, carriage returns and blanks go; leading white space and tabs stay.
    Put("last-good-agent-version", " 1.2.3 \r\n");
    EXPECT_EQ(Ok(store.Get(ctx, records::kLastGoodAgentVersion)), " 1.2.3");
    Put("ran-agent-version", "1.2.4\t\n\n");
    EXPECT_EQ(Ok(store.Get(ctx, records::kRanAgentVersion)), "1.2.4\t");

    // The heartbeat time is the file's modification time, not its text.
    ASSERT_FALSE(store.MarkHeartbeatOK(ctx));
    // The first entry is the access time, the second the modification time. The quarter second,
    // 250000000 ns, checks that the fraction survives, unlike in the text form.
    struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("heartbeat-ok").c_str(), times, 0), 0);
    EXPECT_EQ(Ok(store.GetLastHeartbeatOK(ctx)), Time::FromUnix(1700000000, 250000000));

    ASSERT_FALSE(store.MarkPreEnrollUpgradeDone(ctx));
    EXPECT_TRUE(Ok(store.IsPreEnrollUpgradeDone(ctx)));
    EXPECT_EQ(Ok(store.PreEnrollUpgradeStartedAt(ctx)), Clock());
    // Blanks around the time are accepted, and the offset is applied: 03:04:05 at +01:00 is
    // 02:04:05 UTC.
    Put("pre-enroll-upgrade-done", "  2026-01-02T03:04:05+01:00 \n");
    EXPECT_EQ(Ok(store.PreEnrollUpgradeStartedAt(ctx)), Time::FromCivilUTC(2026, 1, 2, 2, 4, 5));
    // The file exists but holds no time. The answer is the zero time with neither an error nor a
    // report, since the start time is just best effort.
    Put("pre-enroll-upgrade-done", "yesterday\n");
    auto started = store.PreEnrollUpgradeStartedAt(ctx);
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->IsZero());
    EXPECT_TRUE(Reported().empty());
}

TEST_F(StoreTest, GuardActivation) {
    // The member "extra" is unknown to the record and must not make the decoding fail.
    Put("guard-activated",
        R"({"occurred_at": "2026-02-01T00:00:00Z", "from_version": "2.0", "to_version": "1.9",)"
        R"( "reason": "health check failed", "extra": 1})");
    auto got = Ok(store.GetGuardActivation(ctx));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->OccurredAt, Time::FromCivilUTC(2026, 2, 1));
    EXPECT_EQ(got->FromVersion, "2.0");
    EXPECT_EQ(got->ToVersion, "1.9");
    EXPECT_EQ(got->Reason, "health check failed");

    // A breadcrumb that cannot be read still counts as an activation, unreported.
    Put("guard-activated", R"({"from_version": "2.0", "to_version": 3})");
    got = Ok(store.GetGuardActivation(ctx));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Reason, "unreadable guard breadcrumb");
    // "from_version" was valid in the text, yet it is empty here: a record that fails to decode is
    // replaced as a whole, and the fixed reason is all that remains.
    EXPECT_EQ(got->FromVersion, "");
    EXPECT_TRUE(got->OccurredAt.IsZero());
    EXPECT_TRUE(Reported().empty());

    // Once cleared, the activation is gone, so the next read answers with no value rather than an
    // empty record.
    EXPECT_FALSE(store.Clear(ctx, records::kGuardActivated));
    EXPECT_FALSE(Ok(store.GetGuardActivation(ctx)).has_value());
}

// A read-modify-write: the change sees the stored value and decides whether
// anything is written; a file it cannot read stops it before the change.
TEST_F(StoreTest, UpdateChangesTheStoredValue) {
    // The change function may return nothing, a bool or an Error. Returning nothing, as here,
    // means the value is written.
    EXPECT_FALSE(store.Update(ctx, records::kUpdate, [](UpdateState& st) {
        EXPECT_EQ(st.Unit, "");
        st.Unit = "u1";
    }));
    EXPECT_EQ(Ok(store.Get(ctx, records::kUpdate)).Unit, "u1");

    // A change that answers false or an error writes nothing.
    EXPECT_FALSE(store.Update(ctx, records::kUpdate, [](UpdateState& st) {
        st.Unit = "u2";
        return false;
    }));
    // The error from the change comes back as it is, and finding "u1" inside shows that the "u2"
    // refused above never reached the file. A refusal is the caller's decision, so it is not
    // reported either.
    Error refused = store.Update(ctx, records::kUpdate, [](UpdateState& st) {
        EXPECT_EQ(st.Unit, "u1");
        st.Unit = "u3";
        return Error::New("refused");
    });
    EXPECT_EQ(refused.Text(), "refused");
    EXPECT_EQ(Ok(store.Get(ctx, records::kUpdate)).Unit, "u1");
    EXPECT_TRUE(Reported().empty());

    // A damaged file goes aside and the change starts from the empty value.
    Put("update.json", "{\"unit\": 5}");
    Error damaged = store.Update(ctx, records::kUpdate, [&](UpdateState& st) {
        EXPECT_EQ(st.Unit, "");
        st.Unit = "u4";
    });
    EXPECT_FALSE(damaged);
    EXPECT_EQ(Ok(store.Get(ctx, records::kUpdate)).Unit, "u4");
    EXPECT_EQ(Read("update.json.corrupt-" + FormatRFC3339(Clock())), "{\"unit\": 5}");
    // This is the first report of the whole test, and it comes from the damaged file although
    // Update itself succeeded.
    EXPECT_EQ(Reported().size(), 1u);

    // Updates from many threads lose none of each other's changes.
    ASSERT_FALSE(store.Save(ctx, records::kUpdate, {}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; i++)
                EXPECT_FALSE(store.Update(ctx, records::kUpdate,
                                          [](UpdateState& st) { st.LastApplyExitCode++; }));
        });
    for (auto& t : threads) t.join();
    // 4 threads with 10 increments each make 40. A smaller number would mean that two updates read
    // the same old value and one overwrote the other, so reading, changing and writing must be one
    // step.
    EXPECT_EQ(Ok(store.Get(ctx, records::kUpdate)).LastApplyExitCode, 40);
}

// A failed write leaves the old file whole and no temporary file behind; a
// failed directory flush leaves the new content and still fails.
TEST_F(StoreTest, FailedWritesKeepTheOldFile) {
    using Call = FaultEnv::Call;
    ASSERT_FALSE(store.Save(ctx, records::kRustDesk, {.Salt = "old"}));
    const std::string old = Read("rustdesk.json");
    // newContent says what a reader finds after the failure. The directory flush comes after the
    // rename, so by then the new file already stands under its name; the other calls fail while
    // the old one is still in place.
    const struct {
        Call call;
        bool newContent;
    } cases[] = {
        {Call::Write, false},  {Call::Sync, false},   {Call::Chmod, false},
        {Call::Rename, false}, {Call::SyncDir, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.call));
        ClearReports();
        // Each case starts from the old content again, written while no fault is set.
        ASSERT_FALSE(store.Save(ctx, records::kRustDesk, {.Salt = "old"}));
        env.fail = c.call;
        env.failErrno = ENOSPC;
        Error err = store.Save(ctx, records::kRustDesk, {.Salt = "new"});
        // The fault is lifted before the checks, as they and the next case's first save use the
        // same environment.
        env.fail = Call::None;
        ASSERT_TRUE(err);
        // ENOSPC must come through unchanged, so that a caller can tell a full disk from other
        // failures.
        EXPECT_EQ(err.Errno(), ENOSPC);
        ASSERT_EQ(Reported().size(), 1u);
        EXPECT_TRUE(Reported()[0].SameAs(err));
        EXPECT_EQ(store.Get(ctx, records::kRustDesk).value.Salt, c.newContent ? "new" : "old");
        if (!c.newContent) {
            EXPECT_EQ(Read("rustdesk.json"), old);
        }
        EXPECT_TRUE(TempFiles().empty());
    }
    // The collections keep their old content too.
    ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = "a"}));
    env.fail = Call::Rename;
    EXPECT_TRUE(store.EnqueueResult(ctx, {.RequestId = "b"}));
    env.fail = Call::None;
    ASSERT_EQ(Ok(store.ListQueuedResults(ctx)).size(), 1u);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(StoreTest, TemporaryFiles) {
    ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = "a"}));
    // The queue is read first, then the one temporary file is created.
    ASSERT_EQ(env.Opened(), (std::vector<std::string>{Path("queue.json"), env.Opened().back()}));
    // The last opened path was compared with itself above, so that check proves two opens and the
    // first name. The temporary name is examined here, after cutting off the directory and its
    // slash.
    std::string tmpName = env.Opened().back().substr(store.Dir().size() + 1);
    EXPECT_TRUE(tmpName.starts_with(".queue.json.tmp")) << tmpName;
    EXPECT_GT(tmpName.size(), std::string(".queue.json.tmp").size());
    // ".queue.json.tmp" is 15 characters long, so from index 15 on there may be nothing but
    // digits.
    EXPECT_EQ(tmpName.find_first_not_of("0123456789", 15), std::string::npos) << tmpName;

    // One left by a crash is never read, and the next start removes it with
    // every other of the store's own; names that only look alike stay.
    for (const char* leftover : {".queue.json.tmp123", ".config.json.tmp0", ".enrolled.tmp42"})
        Put(leftover, "garbage");
    // Each name misses one condition of the sweep: a file the store does not write, no digits, a
    // letter among the digits, something after the digits, an unknown file, no leading dot.
    const std::vector<std::string> others = {
        ".guard-activated.tmp1",  // not written by the store
        ".queue.json.tmp",       ".queue.json.tmp12a", ".queue.json.tmp1.bak",
        ".unknown.json.tmp7",    "queue.json.tmp5",
    };
    for (const auto& name : others) Put(name, "other");
    ASSERT_EQ(::mkdir(Path(".boot-id.tmp77").c_str(), 0700), 0);  // not a file
    ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = "b"}));
    // Two results, "a" and "b", show that the planted garbage did not disturb the queue.
    EXPECT_EQ(Ok(store.ListQueuedResults(ctx)).size(), 2u);

    EXPECT_FALSE(store.Init(ctx));
    std::vector<std::string> want = others;
    want.push_back(".boot-id.tmp77");
    // TempFiles does not list this name, which has no leading dot, so it is left out here and
    // looked for on its own below.
    std::erase(want, "queue.json.tmp5");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(TempFiles(), want);
    EXPECT_TRUE(File::Exists(Path("queue.json.tmp5")));
    EXPECT_EQ(Ok(store.ListQueuedResults(ctx)).size(), 2u);
    EXPECT_TRUE(Reported().empty());
}

// A start after an exit between a queue write and its rename keeps what a
// complete temporary file holds beyond the queue; one cut short is swept.
TEST_F(StoreTest, ACompleteTemporaryQueueIsKeptByTheNextStart) {
    const std::string a =
        R"({"request_id":"a","success":true,"message":"","finished_at":"2026-12-01T00:00:00Z","payload":null})";
    const std::string c =
        R"({"request_id":"c","success":false,"message":"m","finished_at":"2026-12-01T00:00:02Z","payload":"AQI="})";
    // temp is the text left in the temporary file, queue the ids expected after Init. The queue on
    // disk holds a and b each time. A temporary file with a and c adds c at the end and does not
    // take b away; one with just a adds nothing, so b stays; one that is cut short gives nothing,
    // although its first record is whole.
    struct Case {
        std::string name, temp;
        std::vector<std::string> queue;
    } cases[] = {
        {"an enqueue", "[" + a + "," + c + "]", {"a", "b", "c"}},
        {"a write cut short", "[" + a + "," + c.substr(0, 40), {"a", "b"}},
        {"a drop", "[" + a + "]", {"a", "b"}},
        {"empty", "", {"a", "b"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Empties the queue for the next case. In the first round none of the ids exist, and
        // dropping them must still succeed.
        ASSERT_FALSE(store.DropQueuedResults(ctx, {"a", "b", "c"}));
        ASSERT_FALSE(store.EnqueueResult(
            ctx, {.RequestId = "a", .Success = true, .FinishedAt = Time::FromUnix(1796083200)}));
        ASSERT_FALSE(store.EnqueueResult(ctx, {.RequestId = "b"}));
        Put(".queue.json.tmp4711", tc.temp);
        EXPECT_FALSE(store.Init(ctx));
        auto queue = Ok(store.ListQueuedResults(ctx));
        std::vector<std::string> ids;
        for (const auto& q : queue) ids.push_back(q.RequestId);
        EXPECT_EQ(ids, tc.queue);
        // The first case alone grows to three. Its record must arrive complete: "AQI=" is base64
        // for the bytes 1 and 2, and 1796083202 is two seconds past midnight, as in c's text.
        if (ids.size() == 3) {
            EXPECT_EQ(queue[2].Message, "m");
            EXPECT_EQ(queue[2].Payload, (std::vector<uint8_t>{1, 2}));
            EXPECT_EQ(queue[2].FinishedAt, Time::FromUnix(1796083202));
        }
        // The temporary file goes in every case, whether or not something was taken from it.
        EXPECT_TRUE(TempFiles().empty());
    }
}

}  // namespace
}  // namespace StateStoreTest
