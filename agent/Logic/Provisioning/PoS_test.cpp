/*
 * Tests the PoS install from the download to the enabled unit, both as a whole and method by
 * method. Archives are real tar.gz files built by python3, the program inside is a shell script
 * that is really run, and downloads come from a local HTTP server, while systemctl answers from a
 * table. The fixture wires these into the options in extra, which have to be set before make()
 * builds the object under test. The cases check error texts as well as what is left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/Logic/Provisioning/ProvisioningTest.h"
#include "agent/Logic/Provisioning/Unpack.h"
#include "base/Format.h"
#include "base/Json.h"
#include "tests/support/FakeHTTPServer.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/SmallDisk.h"

namespace Logic {
namespace {

using ::testing::HasSubstr;
using TestSupport::FakeHTTPServer;
using TestSupport::FakeRunner;
using TestSupport::HTTPReply;

using TestSupport::ReadFile;

// Returns standard output only; the exit status is dropped, and a command that cannot be started
// gives an empty text.
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) ::pclose(f);
    return out;
}

// One member of a test archive, written by python's tarfile.
struct Member {
    // Names and link targets go into the archive as given, so a case can write "../x" or an
    // absolute path.
    std::string name;
    std::string type = "file";  // file, dir, symlink, hardlink, chr
    std::string data{};
    std::string target{};
    int mode = 0644;
    // Becomes the group id as well.
    int uid = 0;
};

// A tar.gz with the members in order, as python3's tarfile writes it.
std::string makeArchive(const TestSupport::TempDir& dir, const std::vector<Member>& members) {
    // Passed as JSON rather than on the command line, so names and data may hold spaces, quotes or
    // NUL bytes.
    Json::Value spec = Json::Value::array();
    for (const auto& m : members)
        spec.push_back({{"name", m.name},
                        {"type", m.type},
                        {"data", m.data},
                        {"target", m.target},
                        {"mode", m.mode},
                        {"uid", m.uid}});
    // Fixed names in dir: a later call overwrites the files of the one before, so callers work
    // with the returned bytes.
    std::string specPath = dir.Join("spec.json"), out = dir.Join("archive.tar.gz");
    // The temporary stream closes at the end of the statement, so python finds the file complete.
    std::ofstream(specPath) << spec.dump();
    std::string py = R"py(import io, json, sys, tarfile
types = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "chr": tarfile.CHRTYPE}
with tarfile.open(sys.argv[2], "w:gz") as t:
    for m in json.load(open(sys.argv[1])):
        i = tarfile.TarInfo(m["name"])
        i.type = types[m["type"]]
        i.mode = m["mode"]
        i.uid = i.gid = m["uid"]
        i.linkname = m["target"]
        data = m["data"].encode()
        i.size = len(data) if m["type"] == "file" else 0
        t.addfile(i, io.BytesIO(data) if m["type"] == "file" else None)
)py";
    std::ofstream(dir.Join("mk.py")) << py;
    EXPECT_EQ(std::system(("python3 " + dir.Join("mk.py") + " " + specPath + " " + out).c_str()),
              0);
    return ReadFile(out);
}

std::string sha256sum(const std::string& data, const TestSupport::TempDir& dir) {
    std::ofstream(dir.Join("sum.bin"), std::ios::binary) << data;
    // sha256sum prints 64 hex digits before the file name, and only those are kept.
    return shell("sha256sum " + dir.Join("sum.bin")).substr(0, 64);
}

// Everything below dir, as relative names, sorted.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A directory that does not exist gives an empty list through ec instead of an exception.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The PoS program as the archive carries it: records its arguments and the
// directory it ran in, registers its unit, prints its version.
const std::string kProgram = R"sh(#!/bin/sh
echo "$* $(pwd)" >> "$KESTOVA_TEST_POS_LOG"
case "$1" in
install) printf '[Unit]\nDescription=Kestova PoS\n' > "$KESTOVA_TEST_UNIT_DIR/kestova-pos.service" ;;
version) echo "KestovaPoS v3.1.0 (build 77)" ;;
esac
)sh";

// Fixture that replaces just the outer edges: systemctl is faked and HTTP is local, while the
// program runs as a real process. Install directory, units and log lie in the test's own temporary
// directory.
struct PoS : Runner {
    FakeHTTPServer http;
    FakeRunner systemctl;
    std::string unitDir = dir.Join("units");
    std::string installDir = dir.Join("opt/kestova/pos");
    std::string posLog = dir.Join("pos.log");
    // When set, the answer to the PoS program's version run in its place.
    std::optional<Exec::Output> versionRun;

    void SetUp() override {
        Runner::SetUp();
        std::filesystem::create_directories(unitDir);
        ::setenv("KESTOVA_TEST_POS_LOG", posLog.c_str(), 1);
        ::setenv("KESTOVA_TEST_UNIT_DIR", unitDir.c_str(), 1);
        // The answers of a system where things go well. The unit counts as loaded and enabled from
        // the start, so a test that needs another state sets it itself.
        systemctl.On("systemctl daemon-reload", "")
            .On("systemctl enable --now kestova-pos.service", "")
            .On("systemctl is-enabled kestova-pos.service", "enabled\n")
            .On("systemctl show -p LoadState -p ActiveState -p SubState -p NRestarts -p "
                "ActiveEnterTimestamp kestova-pos.service",
                "LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=0\n");
        extra.systemd = std::make_shared<Systemd::Client>(
            Systemd::Client::Options{.runner = systemctl.Runner()});
        // Only the program's version run can be diverted, recognised by its two arguments; other
        // commands really run.
        extra.apt = std::make_shared<Apt::Client>(
            Apt::Client::Options{.runner = [this](const Context& c, const Exec::Command& cmd) {
                if (versionRun && cmd.argv.size() == 2 && cmd.argv[1] == config::kPoSArgVersion)
                    return *versionRun;
                return Exec::Run(c, cmd);
            }});
        // 1 MiB, which the 2 MiB body of the "/huge" case exceeds.
        extra.artifacts = std::make_shared<const Artifact::Client>(
            Artifact::Options{.maxDownloadBytes = int64_t(1) << 20});
        extra.systemdUnitDir = unitDir;
    }
    // The variables belong to the whole process and would otherwise reach later tests.
    void TearDown() override {
        ::unsetenv("KESTOVA_TEST_POS_LOG");
        ::unsetenv("KESTOVA_TEST_UNIT_DIR");
    }

    // The archive carries a "data" entry that must not be installed, and a program with mode 0700,
    // so that 0755 afterwards shows that the install set it.
    std::string goodArchive(const std::string& version = "3.1.0") {
        std::string program = kProgram;
        // Six is the length of "v3.1.0" in the script.
        if (version != "3.1.0") program.replace(program.find("v3.1.0"), 6, "v" + version);
        return makeArchive(dir, {{.name = "KestovaPoS", .data = program, .mode = 0700},
                                 {.name = "lib", .type = "dir", .mode = 0755},
                                 {.name = "lib/libpos.so", .data = "new library"},
                                 {.name = "data", .type = "dir", .mode = 0755},
                                 {.name = "data/seed.db", .data = "staged data"}});
    }
    // Serves the archive and returns a payload that fits it. PoSVersion stays "3.1.0" even for
    // another archive, so such a test sets it itself.
    Payload posPayload(const std::string& archive, const std::string& path = "/pos.tar.gz") {
        http.Serve("GET", path, {.body = archive});
        Payload p;
        p.PoSDownloadURL = http.URL(path);
        p.PoSChecksum = sha256sum(archive, dir);
        p.PoSVersion = "3.1.0";
        return p;
    }
    // No download file and no staging directory left behind.
    void expectNoLeftovers(const std::string& what) {
        // opt holds both places: the download lands in the install directory and staging is made
        // in its parent.
        for (const auto& name : tree(dir.Join("opt"))) {
            EXPECT_EQ(name.find(".kestova-artifact-"), std::string::npos) << what << ": " << name;
            EXPECT_EQ(name.find(".pos-unpack-"), std::string::npos) << what << ": " << name;
        }
    }
};

TEST_F(PoS, InstallSwapsTheArchivesEntriesInAndKeepsTheData) {
    // An earlier install with one entry of each fate: data is kept, lib is replaced, and other is
    // unknown to the archive.
    std::filesystem::create_directories(installDir + "/data");
    std::filesystem::create_directories(installDir + "/lib");
    std::filesystem::create_directories(installDir + "/other");
    std::ofstream(installDir + "/data/till.db") << "the till's own data";
    std::ofstream(installDir + "/lib/old.so") << "old";
    std::ofstream(installDir + "/other/stays") << "x";

    ProvisioningTestPeer& p = make();
    Payload pl = posPayload(goodArchive());
    TestSupport::LogCapture logs;
    auto ran = p.installPoS(ctx, pl);
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(*ran, StepOutcome::Done);

    // old.so is gone because lib was replaced as a whole, other stays because the archive does not
    // name it, and the archive's seed.db did not arrive next to till.db.
    EXPECT_EQ(tree(installDir),
              (std::vector<std::string>{"KestovaPoS", "data", "data/till.db", "lib",
                                        "lib/libpos.so", "other", "other/stays"}));
    EXPECT_EQ(ReadFile(installDir + "/data/till.db"), "the till's own data");
    struct stat st {};
    ASSERT_EQ(::stat((installDir + "/KestovaPoS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The log shows the order and the working directory: the program registers itself from the
    // install directory and is asked for its version afterwards.
    EXPECT_THAT(ReadFile(posLog), ::testing::StartsWith("install " + installDir + "\nversion "));
    EXPECT_TRUE(File::Exists(unitDir + "/kestova-pos.service"));
    // Exactly these two calls in this order; the unit's state is not queried during an install.
    EXPECT_EQ(systemctl.Lines(),
              (std::vector<std::string>{"systemctl daemon-reload",
                                        "systemctl enable --now kestova-pos.service"}));
    EXPECT_EQ(logs.Count("PoS installed component=pos unit=kestova-pos.service source=" +
                         pl.PoSDownloadURL + " version=3.1.0"),
              1)
        << logs.Text();
    EXPECT_FALSE(p.PoSProgress());
    expectNoLeftovers("installed");

    EXPECT_EQ(p.posInstalled(ctx, pl), true);
    EXPECT_EQ(p.PoSVersion(ctx), "3.1.0");
}

TEST_F(PoS, AFailedEnableOrAnotherVersionIsNotAnInstall) {
    ProvisioningTestPeer& p = make();
    Payload pl = posPayload(goodArchive());
    // The program is in place and has registered its unit by the time enabling fails, so the
    // questions below meet a half-finished install.
    systemctl.Fails("systemctl enable --now kestova-pos.service", 1, "Failed to enable unit");
    auto ran = p.installPoS(ctx, pl);
    ASSERT_FALSE(ran);
    EXPECT_TRUE(Is(ran.error(), Exec::kExitError)) << ran.error().Text();

    // The program and its loaded unit are there, but the unit is not enabled.
    systemctl.Fails("systemctl is-enabled kestova-pos.service", 1, "disabled\n");
    EXPECT_EQ(p.posInstalled(ctx, pl), false);
    systemctl.On("systemctl is-enabled kestova-pos.service", "enabled\n");
    EXPECT_EQ(p.posInstalled(ctx, pl), true);

    // The installed program prints v3.1.0: a leading "v" makes no difference, an empty version
    // accepts what is there, and only 3.2.0 counts as not installed.
    struct Case {
        std::string version;
        bool installed;
    } cases[] = {{"3.1.0", true}, {"v3.1.0", true}, {"", true}, {"3.2.0", false}};
    for (const auto& c : cases) {
        pl.PoSVersion = c.version;
        EXPECT_EQ(p.posInstalled(ctx, pl), c.installed) << c.version;
    }

    // A question that got no answer is neither.
    pl.PoSVersion = "";
    // The text "enabled" came from a run that was killed, so it must not be taken as the answer.
    systemctl.Answer("systemctl is-enabled kestova-pos.service",
                     TestSupport::FakeRunner::KilledAtDeadline("enabled\n"));
    auto unread = p.posInstalled(ctx, pl);
    ASSERT_FALSE(unread);
    EXPECT_TRUE(Is(unread.error(), Systemd::kNoAnswer)) << unread.error().Text();
    // Restored so that the last check turns on LoadState alone.
    systemctl.On("systemctl is-enabled kestova-pos.service", "enabled\n");

    // A unit the service manager has not loaded.
    pl.PoSVersion = "3.1.0";
    systemctl.On(
        "systemctl show -p LoadState -p ActiveState -p SubState -p NRestarts -p "
        "ActiveEnterTimestamp kestova-pos.service",
        "LoadState=not-found\nActiveState=inactive\n");
    EXPECT_EQ(p.posInstalled(ctx, pl), false);
}

TEST_F(PoS, AnInstallWhoseStateCannotBeReadIsNotRunAgain) {
    ProvisioningTestPeer& p = make();
    // The step is taken by position; the name check below catches a changed order of steps.
    auto pos = p.provisioningSteps(kJWT)[4];
    ASSERT_EQ(pos.name, "pos");
    // These calls return an Error, so ASSERT_FALSE means that they succeeded.
    ASSERT_FALSE(store->StartProvisioning(ctx, "first"));
    ASSERT_FALSE(p.runProvisioningStep(ctx, pos, posPayload(goodArchive())));
    // A second provisioning run makes the step ask again about the PoS that the first one
    // installed.
    ASSERT_FALSE(store->StartProvisioning(ctx, "second"));
    events.sent.clear();
    const std::string show =
        "systemctl show -p LoadState -p ActiveState -p SubState -p NRestarts -p "
        "ActiveEnterTimestamp kestova-pos.service";
    const Exec::Output loaded = TestSupport::FakeRunner::Exited(
        0, "LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=0\n");
    // The unit's state, then the program's version: a run that gave no
    // answer is no other version.
    struct Case {
        Exec::Output show;
        std::optional<Exec::Output> version;
        // 1 when the question ends at "show", 2 when it also gets to "is-enabled" and then fails
        // at the version.
        size_t systemctlRuns;
    } cases[] = {
        {TestSupport::FakeRunner::KilledAtDeadline("LoadState=not-found\n"), {}, 1},
        {TestSupport::FakeRunner::Exited(1, ""), {}, 1},
        {loaded, TestSupport::FakeRunner::Exited(1, "KestovaPoS v2.0.0\n"), 2},
        {loaded, TestSupport::FakeRunner::KilledAtDeadline("KestovaPoS v2.0.0\n"), 2},
    };
    for (const auto& c : cases) {
        systemctl.Answer(show, c.show);
        // Both diverted runs print v2.0.0. Taken at its word, that would differ from the payload's
        // 3.1.0 and bring on a new install.
        versionRun = c.version;
        size_t before = systemctl.Lines().size();
        // posPayload only registers a reply, so the count changes only if the step itself
        // downloads.
        size_t downloads = http.Requests().size();
        Error err = p.runProvisioningStep(ctx, pos, posPayload(goodArchive()));
        EXPECT_TRUE(err);
        // Nothing downloaded or installed over the PoS, nothing reported.
        EXPECT_EQ(systemctl.Lines().size(), before + c.systemctlRuns) << err.Text();
        EXPECT_EQ(http.Requests().size(), downloads) << err.Text();
        EXPECT_TRUE(events.sent.empty());
        EXPECT_NE(state("pos"), "done");
    }
}

TEST_F(PoS, ANewVersionIsInstalledOverTheOldOne) {
    ProvisioningTestPeer& p = make();
    auto pos = p.provisioningSteps(kJWT)[4];
    ASSERT_EQ(pos.name, "pos");
    ASSERT_FALSE(store->StartProvisioning(ctx, "first"));
    ASSERT_FALSE(p.runProvisioningStep(ctx, pos, posPayload(goodArchive())));
    EXPECT_EQ(state("pos"), "done");

    ASSERT_FALSE(store->StartProvisioning(ctx, "second"));
    events.sent.clear();
    // Archive, path and PoSVersion move to 3.2.0 together. With the version left at 3.1.0,
    // posInstalled would find the PoS already there.
    Payload next = posPayload(goodArchive("3.2.0"), "/pos-3.2.0.tar.gz");
    next.PoSVersion = "3.2.0";
    ASSERT_FALSE(p.runProvisioningStep(ctx, pos, next));
    EXPECT_EQ(events.sent, (std::vector<std::string>{"pos running  1 ", "pos done  1 "}));
    // Read from the installed program, so it proves that the file itself was replaced.
    EXPECT_EQ(p.PoSVersion(ctx), "3.2.0");
}

TEST_F(PoS, DownloadsThatFailGiveTheirTextsAndLeaveNothing) {
    const std::string archive = goodArchive();
    const std::string digest = sha256sum(archive, dir);
    const std::string html = "<html><head><title>Moved</title></head><body>Gone</body></html>";
    http.Serve("GET", "/gone", {.status = 410});
    http.Serve("GET", "/page", {.body = html, .contentType = "text/html"});
    http.Serve("GET", "/empty", {.body = ""});
    http.Serve("GET", "/good", {.body = archive});
    http.Serve("GET", "/to-file", HTTPReply::Redirect("file:///etc/passwd"));
    http.Serve("GET", "/huge", {.body = std::string(2 << 20, 'x')});
    // Both archives start with a good program, so the second member is the sole reason to refuse
    // them.
    const std::string dotdot = makeArchive(
        dir, {{.name = "KestovaPoS", .data = kProgram}, {.name = "../x", .data = "escaped"}});
    const std::string absolute = makeArchive(dir, {{.name = "KestovaPoS", .data = kProgram},
                                                   {.name = "/tmp/kestova-escaped", .data = "x"}});
    http.Serve("GET", "/dotdot", {.body = dotdot});
    http.Serve("GET", "/absolute", {.body = absolute});
    // Well-formed but wrong, in contrast to digest.substr(1) below, whose 63 characters count as
    // no checksum at all.
    const std::string other(64, 'e');
    // want is looked for inside the stored error, so a case may give just the part that does not
    // depend on the system.
    struct Case {
        std::string path, checksum, want;
    } cases[] = {
        {"/missing", digest, "artifact " + http.URL("/missing") + ": HTTP 404"},
        {"/gone", digest, "artifact " + http.URL("/gone") + ": HTTP 410"},
        {"/page", digest,
         "unexpected artifact content from " + http.URL("/page") + ": text/html, body begins " +
             Quote(html.substr(0, 64)) + ", not a gzip archive"},
        {"/empty", digest,
         "unexpected artifact content from " + http.URL("/empty") +
             ": application/octet-stream, empty body, not a gzip archive"},
        {"/good", other,
         "artifact checksum mismatch: " + http.URL("/good") + " has " + digest +
             ", the payload says " + other},
        {"/good", digest.substr(1), "artifact checksum missing from the provisioning payload"},
        {"/huge", digest, "artifact body too large"},
        {"/to-file", digest, "GET " + http.URL("/to-file") + ": "},
        {"http://no-such-host.invalid/pos.tar.gz", digest, "no such host"},
    };
    ProvisioningTestPeer& p = make();
    auto pos = p.provisioningSteps(kJWT)[4];
    for (const auto& c : cases) {
        // Path and checksum together name the run, because "/good" appears twice.
        ASSERT_FALSE(store->StartProvisioning(ctx, c.path + c.checksum));
        Payload pl;
        // The unresolvable host is given as a full URL; the other paths are on the local server.
        pl.PoSDownloadURL = c.path.starts_with("/") ? http.URL(c.path) : c.path;
        pl.PoSChecksum = c.checksum;
        EXPECT_TRUE(p.runProvisioningStep(ctx, pos, pl)) << c.path;
        EXPECT_EQ(state("pos"), "failed") << c.path;
        EXPECT_THAT(rows()["pos"].LastError, HasSubstr(c.want)) << c.path;
        // The progress record goes away on failure too.
        EXPECT_FALSE(p.PoSProgress()) << c.path;
        expectNoLeftovers(c.path);
    }
    // Members outside the archive's directory: nothing unpacked anywhere.
    for (const auto& [path, body] : {std::pair{"/dotdot", dotdot}, {"/absolute", absolute}}) {
        ASSERT_FALSE(store->StartProvisioning(ctx, path));
        Payload pl;
        pl.PoSDownloadURL = http.URL(path);
        // The checksum is right, so the refusal can come only from unpacking.
        pl.PoSChecksum = sha256sum(body, dir);
        EXPECT_TRUE(p.runProvisioningStep(ctx, pos, pl)) << path;
        EXPECT_THAT(rows()["pos"].LastError,
                    HasSubstr("unpacking " + pl.PoSDownloadURL + ": " + kUnsafeArchive.Text()))
            << path;
        expectNoLeftovers(path);
        // Where "../x" would land, since staging directories are made in opt/kestova.
        EXPECT_FALSE(File::Exists(dir.Join("opt/kestova/x")));
        EXPECT_FALSE(File::Exists("/tmp/kestova-escaped"));
        EXPECT_FALSE(File::Exists(installDir + "/KestovaPoS"));
    }
    // No case got as far as the unit: with no program on disk even posInstalled stops before it
    // asks systemctl.
    EXPECT_TRUE(systemctl.Lines().empty());
}

TEST_F(PoS, AVanishedDownloadAsksTheServerForANewPayloadAfterTheThirdAttempt) {
    ProvisioningTestPeer& p = make();
    Payload pl = payload();
    pl.PoSDownloadURL = http.URL("/vanished.tar.gz");
    // Sixty-four hex digits, so the checksum is accepted and the download itself is tried.
    pl.PoSChecksum = std::string(64, 'a');
    // The same payload is applied again each time. The first three passes only fail; the fourth
    // also calls RefreshProvisioning, once.
    for (int pass = 1; pass <= 4; pass++) {
        Error err = p.ApplyProvisioning(ctx, kJWT, pl);
        EXPECT_EQ(err.Text(), "artifact " + pl.PoSDownloadURL + ": HTTP 404") << pass;
        EXPECT_EQ(fake.Calls("RefreshProvisioning").size(), pass == 4 ? 1u : 0u) << pass;
    }
    EXPECT_EQ(rows()["pos"].Attempts, 4);
}

TEST_F(PoS, ProgressWhileATrickleComesIn) {
    const std::string archive = goodArchive();
    Payload pl = posPayload(archive);
    // Served in pieces of 64 bytes, 20 ms apart, so the watcher's 5 ms polling can catch the
    // download part-way.
    http.Serve("GET", "/pos.tar.gz",
               {.body = archive, .chunkDelay = kSecond / 50, .chunkSize = 64});
    ProvisioningTestPeer& p = make();
    // Written by the watcher alone and read only after join, so it needs no lock.
    std::vector<DataStructures::StepProgress> seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            if (auto pr = p.PoSProgress()) seen.push_back(*pr);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto ran = p.installPoS(ctx, pl);
    // Stopped and joined before the first assertion: an early return with the thread still
    // joinable would end the whole program.
    done = true;
    watcher.join();
    ASSERT_TRUE(ran) << ran.error().Text();
    ASSERT_FALSE(seen.empty());
    bool partial = false;
    for (const auto& s : seen) {
        EXPECT_TRUE(s.Phase == "downloading" || s.Phase == "installing") << s.Phase;
        if (s.Phase == "downloading" && s.DoneBytes > 0 && s.DoneBytes < int64_t(archive.size()))
            partial = true;
        // The installing phase has no byte count. It may be too short to be seen, so the test does
        // not insist on it.
        if (s.Phase == "installing") {
            EXPECT_EQ(s.TotalBytes, 0);
        }
    }
    EXPECT_TRUE(partial);
    EXPECT_FALSE(p.PoSProgress());
}

TEST_F(PoS, TheProgressRecordKeepsItsClockWithinAPhase) {
    ProvisioningTestPeer& p = make();
    EXPECT_FALSE(p.PoSProgress());
    p.setPoSProgress("downloading", 0, 1000);
    // Moves the fixture's clock by 2 seconds. The next call stays in the phase, so its 500 bytes
    // make 250 per second.
    now = now.Add(2 * kSecond);
    p.setPoSProgress("downloading", 500, 1000);
    auto pr = p.PoSProgress();
    ASSERT_TRUE(pr);
    EXPECT_EQ(pr->DoneBytes, 500);
    EXPECT_EQ(pr->TotalBytes, 1000);
    EXPECT_EQ(pr->BytesPerSecond, 250);

    p.setPoSProgress("installing", 0, 0);
    pr = p.PoSProgress();
    ASSERT_TRUE(pr);
    EXPECT_EQ(pr->Phase, "installing");
    EXPECT_EQ(pr->BytesPerSecond, 0);  // no time has passed in this phase
    p.clearPoSProgress();
    EXPECT_FALSE(p.PoSProgress());
}

TEST_F(PoS, UnpackingKeepsEveryMemberInsideAndTakesNoOwner) {
    // For "lib/up" the first ".." of "../../pos" reaches the archive's root and the second leaves
    // it. "a/c" stays inside when read as text, but "b" is itself a link to the root, so "b/.." is
    // already outside: links have to be followed, not just normalised.
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::string want;  // "" when it unpacks
    } cases[] = {
        {"link to an absolute path",
         {{.name = "etc", .type = "symlink", .target = "/etc"}},
         "\"etc\" is a link that leads outside the archive"},
        {"link up and out",
         {{.name = "lib", .type = "dir", .mode = 0755},
          {.name = "lib/up", .type = "symlink", .target = "../../pos"}},
         "\"lib/up\" is a link that leads outside the archive"},
        {"links through links",
         {{.name = "a", .type = "dir", .mode = 0755},
          {.name = "a/b", .type = "symlink", .target = ".."},
          {.name = "a/c", .type = "symlink", .target = "b/../x"}},
         "\"a/c\" is a link that leads outside the archive"},
        {"a member behind a link",
         {{.name = "lib", .type = "dir", .mode = 0755},
          {.name = "l", .type = "symlink", .target = "lib"},
          {.name = "l/f", .data = "x"}},
         "\"l/f\" lies behind a link"},
        {"a second name outside",
         {{.name = "h", .type = "hardlink", .target = "../../etc/passwd"}},
         "\"h\" links to a file outside the archive"},
        {"a second name of a link",
         {{.name = "s", .type = "dir", .mode = 0755},
          {.name = "s/l", .type = "symlink", .target = "../KestovaPoS"},
          {.name = "h", .type = "hardlink", .target = "s/l"}},
         "\"h\" is a second name of a link"},
        {"a device node",
         {{.name = "disk", .type = "chr"}},
         "\"disk\" is not a file, directory or link"},
        {"links that stay inside",
         {{.name = "lib", .type = "dir", .mode = 0755},
          {.name = "lib/libpos.so.1", .data = "lib"},
          {.name = "lib/libpos.so", .type = "symlink", .target = "libpos.so.1"},
          {.name = "run", .type = "symlink", .target = "lib/../KestovaPoS"},
          {.name = "config", .type = "symlink", .target = "data/config.json"},
          {.name = "copy", .type = "hardlink", .target = "lib/libpos.so.1"}},
         ""},
    };
    ProvisioningTestPeer& p = make();
    for (const auto& c : cases) {
        // A good program in front, so that only the members of the case decide.
        std::vector<Member> members = {{.name = "KestovaPoS", .data = kProgram}};
        members.insert(members.end(), c.members.begin(), c.members.end());
        std::string archive = makeArchive(dir, members);
        std::ofstream(dir.Join("a.tar.gz"), std::ios::binary) << archive;
        // Emptied for each case, so that an entry found afterwards came from this archive.
        std::filesystem::remove_all(installDir);
        std::filesystem::create_directories(installDir);
        Error err = p.unpackPoS(ctx, dir.Join("a.tar.gz"));
        if (c.want.empty()) {
            EXPECT_FALSE(err) << c.what << ": " << err.Text();
            // Read through the relative link, which must still lead to libpos.so.1 after the swap.
            EXPECT_EQ(ReadFile(installDir + "/lib/libpos.so"), "lib") << c.what;
        } else {
            EXPECT_TRUE(Is(err, kUnsafeArchive)) << c.what << ": " << err.Text();
            EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.what;
            // The good program was not installed either: one bad member refuses the whole archive.
            EXPECT_TRUE(tree(installDir).empty()) << c.what;
        }
        expectNoLeftovers(c.what);
    }

    // Set-id bits and owners stay out.
    std::ofstream(dir.Join("a.tar.gz"), std::ios::binary)
        << makeArchive(dir, {{.name = "KestovaPoS", .data = kProgram, .mode = 04755, .uid = 4321},
                             {.name = "tool", .data = "t", .mode = 06755, .uid = 4321},
                             {.name = "open", .data = "o", .mode = 06777, .uid = 4321},
                             {.name = "shared", .type = "dir", .mode = 01777, .uid = 4321}});
    ASSERT_FALSE(p.unpackPoS(ctx, dir.Join("a.tar.gz")));
    // Nor may the group or others write.
    for (const auto& [name, mode] :
         {std::pair{"KestovaPoS", 0755u}, {"tool", 0755u}, {"open", 0755u}, {"shared", 0755u}}) {
        struct stat st {};
        ASSERT_EQ(::lstat((installDir + "/" + name).c_str(), &st), 0) << name;
        // unpackPoS sets KestovaPoS to 0755 in any case; the other three show what unpacking does
        // to the bits, 06777 to 0755 for instance.
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
        // Only root can give files away, so uid 4321 could show up only in a run as root.
        EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    }
}

TEST_F(PoS, AnArchiveWithoutTheProgramChangesNothing) {
    // The old install has a data/pos on purpose: the linked program of the second case would lead
    // to that file.
    std::filesystem::create_directories(installDir + "/lib");
    std::filesystem::create_directories(installDir + "/data");
    std::ofstream(installDir + "/KestovaPoS") << "old";
    std::ofstream(installDir + "/lib/old.so") << "old";
    std::ofstream(installDir + "/data/pos") << "the till's own file";
    const std::vector<std::string> before = tree(installDir);
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::string want;
    } cases[] = {
        {"no program",
         {{.name = "lib", .type = "dir", .mode = 0755}, {.name = "lib/new.so", .data = "new"}},
         "the PoS archive carries no KestovaPoS: "},
        // The archive's own data is never swapped in: the link would lead
        // root to whatever the till's data holds.
        {"a link to the data",
         {{.name = "data", .type = "dir", .mode = 0755},
          {.name = "data/pos", .data = kProgram, .mode = 0755},
          {.name = "KestovaPoS", .type = "symlink", .target = "data/pos"}},
         "is not a regular file"},
        {"a directory",
         {{.name = "KestovaPoS", .type = "dir", .mode = 0755},
          {.name = "KestovaPoS/run", .data = kProgram}},
         "is not a regular file"},
    };
    ProvisioningTestPeer& p = make();
    for (const auto& c : cases) {
        std::ofstream(dir.Join("a.tar.gz"), std::ios::binary) << makeArchive(dir, c.members);
        Error err = p.unpackPoS(ctx, dir.Join("a.tar.gz"));
        EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.what;
        // The list of names must stay the same: lib/new.so must not replace the old library just
        // because it unpacked well.
        EXPECT_EQ(tree(installDir), before) << c.what;
        EXPECT_EQ(ReadFile(installDir + "/KestovaPoS"), "old") << c.what;
        expectNoLeftovers(c.what);
    }
    // The absent program also keeps its errno, so a caller can match kNotExist and not just the
    // text.
    std::ofstream(dir.Join("a.tar.gz"), std::ios::binary) << makeArchive(dir, cases[0].members);
    EXPECT_TRUE(Is(p.unpackPoS(ctx, dir.Join("a.tar.gz")), kNotExist));
}

using TestSupport::OnSmallDisk;

// A full disk or a failed write is an error, and nothing is swapped in: the
// old install stays whole and nothing runs.
TEST_F(PoS, AFullDiskOrAFailedWriteSwapsNothingIn) {
    const std::string big(3 << 20, 'x');  // compresses to a few KiB
    // Small to download and large to unpack: the library alone is 3 MiB, over the 1 MiB disk used
    // below, while the archive stays under the download limit.
    const std::string archive =
        makeArchive(dir, {{.name = "KestovaPoS", .data = kProgram, .mode = 0755},
                          {.name = "lib", .type = "dir", .mode = 0755},
                          {.name = "lib/libpos.so", .data = big}});
    auto oldInstall = [&] {
        std::filesystem::create_directories(installDir + "/lib");
        std::ofstream(installDir + "/KestovaPoS") << "old";
        std::ofstream(installDir + "/lib/libpos.so") << "old library";
    };
    // One judgement for each kind of failure: the step failed for the expected reason, the old
    // files are untouched, the installer was not run and systemctl was not called.
    auto expectOldInstall = [&](const std::string& what, const StepResult& ran,
                                const std::string& why) {
        ASSERT_FALSE(ran) << what;
        EXPECT_THAT(ran.error().Text(), HasSubstr(why)) << what;
        EXPECT_EQ(tree(installDir),
                  (std::vector<std::string>{"KestovaPoS", "lib", "lib/libpos.so"}))
            << what;
        EXPECT_EQ(ReadFile(installDir + "/KestovaPoS"), "old") << what;
        EXPECT_EQ(ReadFile(installDir + "/lib/libpos.so"), "old library") << what;
        // The program appends to this log when it runs, so its absence proves that it did not.
        EXPECT_FALSE(File::Exists(posLog)) << what << ": the installer ran";
        EXPECT_TRUE(systemctl.Lines().empty()) << what;
        expectNoLeftovers(what);
    };

    // A write, or a flush of what was unpacked, that the file calls fail.
    extra.env = &env;
    ProvisioningTestPeer& p = make();
    Payload pl = posPayload(archive);
    struct Case {
        // A failed flush counts like a failed write, for a file as well as for a directory,
        // because the swap must not start from content that may not have reached the disk.
        FaultEnv::Call call;
        int err;
        const char* why;
    } cases[] = {{FaultEnv::Call::Write, ENOSPC, "no space left on device"},
                 {FaultEnv::Call::Sync, EIO, "input/output error"},
                 {FaultEnv::Call::SyncDir, EIO, "input/output error"}};
    for (const auto& c : cases) {
        oldInstall();
        env.failErrno = c.err;
        env.fail = c.call;
        auto ran = p.installPoS(ctx, pl);
        env.fail = FaultEnv::Call::None;
        // The number of the call tells the two EIO cases apart in a failure message.
        expectOldInstall(c.why + std::to_string(int(c.call)), ran, c.why);
    }

    // A disk that fills up. The archive's download fits; its library does not.
    std::filesystem::remove_all(dir.Join("opt/kestova"));
    std::filesystem::create_directories(dir.Join("opt/kestova"));
    // make() takes its options from extra, so going back to ordinary file calls needs a second
    // object.
    extra.env = nullptr;
    ProvisioningTestPeer& q = make();
    // The small disk covers opt/kestova only during the callback, so the old install has to be
    // created inside it.
    bool made = OnSmallDisk(dir.Join("opt/kestova"), "1m", [&] {
        oldInstall();
        expectOldInstall("full disk", q.installPoS(ctx, pl), "no space left on device");
    });
    // The injected failures above have been checked by then; only the real full disk is left out.
    if (!made) GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
}

TEST_F(PoS, AnArchiveBeyondItsLimitsIsRefused) {
    // The program and ten files make eleven entries, one over the limit of 10.
    std::vector<Member> many = {{.name = "KestovaPoS", .data = kProgram}};
    for (int i = 0; i < 10; i++) many.push_back({.name = "f" + std::to_string(i), .data = "x"});
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::string want;
    } cases[] = {
        {"bytes",
         {{.name = "KestovaPoS", .data = kProgram},
          {.name = "zeros", .data = std::string((1 << 20) + 1, '\0')}},
         "unpacking zeros: the archive unpacks beyond its limit: more than 1048576 bytes"},
        {"entries", many, "the archive unpacks beyond its limit: more than 10 entries"},
    };
    extra.posUnpackLimits = {.maxBytes = 1 << 20, .maxEntries = 10};
    ProvisioningTestPeer& p = make();
    std::filesystem::create_directories(installDir);
    std::ofstream(installDir + "/KestovaPoS") << "old";
    for (const auto& c : cases) {
        std::ofstream(dir.Join("a.tar.gz"), std::ios::binary) << makeArchive(dir, c.members);
        Error err = p.unpackPoS(ctx, dir.Join("a.tar.gz"));
        EXPECT_TRUE(Is(err, kArchiveTooLarge)) << c.what << ": " << err.Text();
        // The full text is compared: the byte limit names the member that broke it, the entry
        // limit does not.
        EXPECT_EQ(err.Text(), c.want) << c.what;
        EXPECT_EQ(tree(installDir), (std::vector<std::string>{"KestovaPoS"})) << c.what;
        EXPECT_EQ(ReadFile(installDir + "/KestovaPoS"), "old") << c.what;
        expectNoLeftovers(c.what);
    }
    // Up to the limits it unpacks.
    many.pop_back();
    std::ofstream(dir.Join("a.tar.gz"), std::ios::binary) << makeArchive(dir, many);
    // With one file dropped there are exactly 10 entries: the limit is the highest number allowed.
    EXPECT_FALSE(p.unpackPoS(ctx, dir.Join("a.tar.gz")));
}

TEST_F(PoS, AnInstallerThatFailsOverItsOwnUnitIsForgiven) {
    ProvisioningTestPeer& p = make();
    std::filesystem::create_directories(installDir);
    // Replaces the program by a small script, so registerPoSUnit can be tried without an archive.
    auto program = [&](const std::string& body) {
        std::ofstream(installDir + "/KestovaPoS") << "#!/bin/sh\n" << body;
        ::chmod((installDir + "/KestovaPoS").c_str(), 0755);
    };
    TestSupport::LogCapture logs;
    // No unit file exists yet, so the printed text alone earns the pardon.
    program("echo 'Error: unit already exists'; exit 1\n");
    EXPECT_FALSE(p.registerPoSUnit(ctx, installDir + "/KestovaPoS"));

    program("echo 'cannot write'; exit 3\n");
    Error err = p.registerPoSUnit(ctx, installDir + "/KestovaPoS");
    // Neither text nor file: the error passes through with path, exit status and output.
    EXPECT_EQ(err.Text(), installDir + "/KestovaPoS: exit status 3: cannot write");

    std::ofstream(unitDir + "/kestova-pos.service") << "[Unit]\n";
    // The same failing script as before; now the unit on disk is the reason to go on.
    EXPECT_FALSE(p.registerPoSUnit(ctx, installDir + "/KestovaPoS"));
    EXPECT_EQ(logs.Count("the PoS installer failed over a unit it had already registered, "
                         "continuing unit=kestova-pos.service"),
              2)
        << logs.Text();
    // Only the second pardon had a file behind it.
    EXPECT_EQ(logs.Count("unit_on_disk=true"), 1);
}

// The installer is bounded in time, an error quotes the last 4 KiB of its
// output, and one that never ran is not forgiven over a unit on disk.
TEST_F(PoS, TheInstallerRunsWithinBoundsAndMustHaveRun) {
    // Long enough for 3 MB of output on a loaded machine, short next to the sleep below.
    extra.posInstallerTimeout = 3 * kSecond;
    // What the real runner was asked for and kept, call by call.
    struct Seen {
        Duration timeout;
        // maxOutput is the limit asked for; kept is the output and error text actually held, taken
        // together.
        size_t maxOutput, kept;
    };
    std::vector<Seen> seen;
    // Runs the command for real and only notes its limits.
    extra.runner = [&seen](const Context& c, const Exec::Command& cmd) {
        Exec::Output out = Exec::Run(c, cmd);
        seen.push_back({cmd.timeout, cmd.maxOutput, out.out.size() + out.err.size()});
        return out;
    };
    ProvisioningTestPeer& p = make();
    std::filesystem::create_directories(installDir);
    const std::string program = installDir + "/KestovaPoS";
    auto write = [&](const std::string& body) {
        std::ofstream(program, std::ios::binary) << body;
        ::chmod(program.c_str(), 0755);
    };
    // Three million characters come before the message, so an error that kept the start of the
    // output would lose it.
    write("#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' x; echo; echo 'disk quota'; exit 3\n");
    Error err = p.registerPoSUnit(ctx, program);
    const std::string prefix = program + ": exit status 3: ";
    EXPECT_THAT(err.Text(), ::testing::StartsWith(prefix));
    EXPECT_THAT(err.Text(), ::testing::EndsWith("xxxx\ndisk quota"));
    EXPECT_LE(err.Text().size(), prefix.size() + 4096);

    // exec puts sleep in the shell's place, so ending the program ends the sleep too.
    write("#!/bin/sh\nexec sleep 300\n");
    auto start = std::chrono::steady_clock::now();
    err = p.registerPoSUnit(ctx, program);
    EXPECT_TRUE(Is(err, kDeadlineExceeded)) << err.Text();
    // Far more than the 3-second limit and far less than the 300 seconds of sleep, so a slow
    // machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    // One that writes without end is ended at the limit and keeps its tail.
    write("#!/bin/sh\nexec timeout 60 cat /dev/zero\n");
    seen.clear();
    start = std::chrono::steady_clock::now();
    err = p.registerPoSUnit(ctx, program);
    EXPECT_TRUE(Is(err, kDeadlineExceeded)) << err.Text().substr(0, 200);
    // Under the script's own 60-second timeout, so it was the installer's limit that ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The 100 leaves room for the words between the path and the quoted output.
    EXPECT_LE(err.Text().size(), program.size() + 100 + 4096);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].timeout.Nanoseconds(), (3 * kSecond).Nanoseconds());
    EXPECT_EQ(seen[0].maxOutput, size_t(64) << 10);
    EXPECT_LE(seen[0].kept, size_t(64) << 10);

    // A unit left by the last install does not excuse a program that could
    // not run, nor one that was stopped.
    std::ofstream(unitDir + "/kestova-pos.service") << "[Unit]\n";
    // Still the endless program from above, now with a unit on disk.
    EXPECT_TRUE(Is(p.registerPoSUnit(ctx, program), kDeadlineExceeded));
    // The kernel finds neither a binary header nor "#!" in it and refuses to run it. That is not
    // an exit status, so the unit on disk does not excuse it.
    write(std::string(28, '\0'));
    err = p.registerPoSUnit(ctx, program);
    EXPECT_TRUE(err) << "a program of NUL bytes was forgiven";
    EXPECT_THAT(err.Text(), HasSubstr("fork/exec"));
}

TEST_F(PoS, TheInstalledVersion) {
    ProvisioningTestPeer& p = make();
    EXPECT_EQ(p.PoSVersion(ctx), "");  // no program
    std::filesystem::create_directories(installDir);
    TestSupport::LogCapture logs;
    // What the program does; a run that failed is no version.
    struct Case {
        // The first script shows that only the version is taken from the output, the second that a
        // line without one is returned trimmed.
        std::string script;
        std::string want;
        // False for a run that failed: the result must then be an error, even though a version was
        // printed.
        bool answered = true;
    } cases[] = {
        {"printf 'KestovaPoS v3.4.5 linux\\nmore\\n'", "3.4.5"},
        {"printf '  build 2024-11  \\n'", "build 2024-11"},
        {"echo 'KestovaPoS v3.4.5'; exit 1", "", false},
        {"echo 'KestovaPoS v3.4.5'; kill -9 $$", "", false},
        {"", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::ofstream(installDir + "/KestovaPoS") << "#!/bin/sh\n" << c.script << "\n";
        ::chmod((installDir + "/KestovaPoS").c_str(), 0755);
        auto got = p.PoSVersion(ctx);
        if (c.answered)
            EXPECT_EQ(got.value_or("<no answer>"), c.want) << c.script;
        else
            EXPECT_FALSE(got) << c.script << " read as " << *got;
    }
    // Two cases print nothing, but the object warns only once.
    EXPECT_EQ(logs.Count("the Kestova PoS printed no version"), 1) << logs.Text();
}

}  // namespace
}  // namespace Logic
