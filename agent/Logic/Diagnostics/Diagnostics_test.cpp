/*
 * Runs the diagnostics area for real against scripted command-line tools, a fake root and a
 * temporary directory, and judges it by the archives, directory contents and recorded tool calls
 * it leaves. A fixture holds the fakes and builds the area over them; a test scripts its own tool
 * answers, adds the default ones, collects a bundle and unpacks it with the real tar. Two orders
 * matter: specific tool rules go in before the defaults, and limits are set before the area is
 * built. The clock is fixed, so times can be compared exactly, while time limits run on real time.
 */
#include "agent/Logic/Diagnostics/Diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/pkg/enums/error.h"
#include "base/Exec.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeHTTPServer.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

using TestSupport::FakeBin;
using Args = std::vector<std::string>;

// 2025-12-06 05:46:40 UTC. The fixture's clock returns this for every call, so record times,
// archive member times and the geometry report can be compared for equality.
const Time kNow = Time::FromUnix(1765000000);

// The stream is a temporary that closes at the end of the statement, so the content can be read
// back on the next line. Parent directories are not created; they must exist.
void put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A tool's standard output, failing the test when it fails.
std::string tool(const Args& argv) {
    Exec::Output o = Exec::Run(Context::Background(), {.argv = argv, .mergeOutput = true});
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The caller therefore goes on with whatever output there was.
    EXPECT_FALSE(o.error) << argv.front() << ": " << o.out;
    return o.out;
}

// The area over fake journalctl, systemctl, dpkg, lpstat, ip and nft tools,
// a hardware reader over a fake root and a state directory with secrets.
struct Fixture {
    // Members are destroyed in reverse order, so the area, declared last, goes before the runtime,
    // panel, fake tools and directories it uses. Keep it last, and keep the directory ahead of the
    // store, whose initializer needs its path.
    TestSupport::TempDir tmp;
    TestSupport::FakeRoot root;
    FakeBin bin{{"journalctl", "systemctl", "dpkg", "lpstat", "ip", "nft"}};
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(tmp.Join("state"));
    Runtime runtime{[] { return kNow; }, nullptr};
    // Empty stands for a boot on which no page has reported. The panel reads it at the time of the
    // call, so a test may set it after the area is built.
    std::optional<ReportedGeometry> geometry;
    // The panel: the geometry last reported is `geometry`.
    struct Panel : TestSupport::StubAreas {
        // Points back at the enclosing fixture, so a copied or moved fixture would still answer
        // from the old one. Construct the fixture in place.
        Fixture& f;
        explicit Panel(Fixture& f) : f(f) {}
        std::optional<ReportedGeometry> ReportedPanelGeometry() override { return f.geometry; }
    } panel{*this};
    // These three are read by build() alone. A test that changes them has to call build() again,
    // or the area keeps the earlier limits.
    Duration journalLimit = kSecond * 30;
    Duration sourceLimit = kSecond * 20, sourcesLimit = kMinute * 2;
    std::unique_ptr<Diagnostics> diag;

    // Tests that need rules of their own before the defaults pass false and
    // call defaults() after them (the first matching rule answers).
    explicit Fixture(bool withDefaults = true) {
        // An Error is true when it holds a failure, so EXPECT_FALSE here and below means the call
        // succeeded.
        EXPECT_FALSE(store->Init(Context::Background()));
        if (withDefaults) defaults();
        build();
    }
    // The journalctl rule has an empty prefix and so matches every journalctl call. A journalctl
    // rule added after this one would never answer.
    void defaults() {
        put(tmp.Join("sources.list"),
            "Types: deb\nURIs: https://apt.kestova.example/pos\nSuites: bookworm-stable\n");
        // The quotes are part of the input: the bundle's entry is expected to hold the bare 12.4.
        root.File("etc/kestova-release", "VERSION=\"12.4\"\n");
        // The empty line between the two entries is deliberate. Journal extracts are expected
        // without it and without a final newline, which shows that lines are filtered rather than
        // copied through.
        bin.OnPrefix("journalctl", {}, {.out = "2026-12-06T10:00:00+0000 one\n\n2026-12-06 two\n"});
        bin.OnPrefix("systemctl", {"list-units", "--failed"}, {.out = "cups.service failed\n"});
        bin.On("dpkg", {"-l"}, {.out = "ii  cups 2.4\n"});
        bin.On("lpstat", {"-t"}, {.out = "scheduler is running\n"});
        bin.On("ip", {"a"}, {.out = "1: lo: <LOOPBACK,UP>\n"});
        bin.On("nft", {"list", "ruleset"}, {.out = "table inet filter {}\n"});
    }
    // May be called repeatedly: the new area is constructed first and the old one destroyed by the
    // assignment. Construction also sweeps leftover temporary bundle files, which one test relies
    // on. Tool rules added afterwards still apply, since the runner belongs to the fixture's fake
    // tools.
    void build() {
        Hardware::Reader::Options ho;
        ho.root = root.Path();
        ho.runner = bin.Runner();
        diag = std::make_unique<Diagnostics>(
            runtime, DiagnosticsAreas{.panel = panel},
            DiagnosticsOptions{
                .stateStore = store,
                .managementServer = ManagementServer::Client::New("127.0.0.1:1", true),
                .systemd = std::make_shared<Systemd::Client>(Systemd::Client::Options{
                    .runner = bin.Runner(), .commandTimeout = journalLimit}),
                .apt = std::make_shared<Apt::Client>(Apt::Client::Options{
                    .runner = bin.Runner(), .sourcesPath = tmp.Join("sources.list")}),
                .cups =
                    std::make_shared<CUPS::Client>(CUPS::Client::Options{.runner = bin.Runner()}),
                .hardware = std::make_shared<Hardware::Reader>(ho),
                .bundleDir = tmp.Join("bundles"),
                .stateDirPath = tmp.Join("state"),
                .cupsErrorLogPath = tmp.Join("cups-error_log"),
                .bundleSourceLimit = sourceLimit,
                .bundleSourcesLimit = sourcesLimit});
    }
    std::string bundle(const DataStructures::DiagnosticsBundle& b) {
        return tmp.Join("bundles/" + b.ObjectKey);
    }
    // Extracts to standard output, so the content comes back byte for byte. A name that isn't in
    // the archive makes tar fail, and with it the test.
    std::string member(const DataStructures::DiagnosticsBundle& b, const std::string& name) {
        return tool({"tar", "-xOzf", bundle(b), name});
    }
};

// In archive order, which the tests compare as well as the names. The default-window test edits
// this list by position (1 is the agent's journal, 3 is chromium's), so inserting an entry near
// the top means changing those indexes too.
const std::vector<std::string> kEntries = {
    "journal-current-boot.log",
    "journal-kestova-pos-agent.log",
    "journal-cage.log",
    "journal-chromium.log",
    "journal-kestova-drm-outputs.log",
    "systemctl-failed.txt",
    "dpkg-l.txt",
    "lpstat-t.txt",
    "ip-a.txt",
    "nft-ruleset.txt",
    "kestova-release",
    "apt-suite.txt",
    "panel-geometry.txt",
    "drm-connectors.txt",
    "power-menu.txt",
};

// "-rw------- 0/0 12 2026-12-06 10:00 name" per member.
std::vector<std::pair<std::string, std::string>> listing(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    // The output ends in a newline, which leaves an empty last piece; calling front() on its
    // fields would be undefined, hence the skip below. The name is taken as the last field, which
    // holds as long as member names contain no spaces.
    for (const auto& line : Split(tool({"tar", "-tvzf", path}), "\n")) {
        if (line.empty()) continue;
        auto fields = Fields(line);
        out.emplace_back(fields.front(), fields.back());
    }
    return out;
}

TEST(DiagnosticsBundle, EntriesInOrderPrivateAndOnlyAllowedState) {
    Fixture f;
    // None of these may reach the archive. The exact comparison of names further down proves it: a
    // single extra member fails the test.
    for (std::string secret :
         {"device.key", "identity.json", "enrollment.json", "config.json", "queue.json",
          "seen-requests.json", "teleport-join-token", "rustdesk.json", ".hidden"})
        put(f.tmp.Join("state/" + secret), "secret of " + secret);
    // The one state file here that is expected in the bundle, under agent-state/.
    put(f.tmp.Join("state/update.json"), "{\"state\":\"idle\"}");
    ::mkdir(f.tmp.Join("state/printers.json").c_str(), 0700);  // a directory is skipped
    put(f.tmp.Join("cups-error_log"), "E [06/Dec/2026] oops\n");

    auto b = f.diag->CollectDiagnosticsBundle(Context::Background(), 3600, "");
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(b->Id.size(), 16u);
    EXPECT_EQ(b->ObjectKey, b->Id + ".tar.gz");
    EXPECT_TRUE(b->Local);
    EXPECT_FALSE(b->Uploaded);
    EXPECT_EQ(b->CreatedAt, kNow);
    // Reads the whole stream and checks its checksum, so a truncated archive fails here and not in
    // a puzzling later comparison.
    tool({"gzip", "-t", f.bundle(*b)});

    struct stat st {};
    ASSERT_EQ(::stat(f.bundle(*b).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(b->Bytes, int64_t(st.st_size));
    // The test never creates this directory, so the mode checked is the one the area gave it.
    ASSERT_EQ(::stat(f.tmp.Join("bundles").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The two optional entries follow the fixed ones: first the spooler's log, then the state
    // files.
    auto want = kEntries;
    want.push_back("cups-error_log");
    want.push_back("agent-state/update.json");
    std::vector<std::string> names;
    for (const auto& [mode, name] : listing(f.bundle(*b))) {
        EXPECT_EQ(mode, "-rw-------") << name;
        names.push_back(name);
    }
    EXPECT_EQ(names, want);

    // Every member carries the collection time.
    std::string times = tool({"python3", "-c",
                              "import sys,tarfile\n"
                              "print(sorted({m.mtime for m in tarfile.open(sys.argv[1])}))",
                              f.bundle(*b)});
    // The script prints the set of distinct times, so a single number in the brackets means that
    // all members agree.
    EXPECT_EQ(times, "[" + std::to_string(kNow.Unix()) + "]\n");

    // The journal queries over the last hour, at most 20000 lines each.
    std::vector<Args> journal;
    for (const auto& c : f.bin.Calls("journalctl")) journal.push_back(c.args);
    Args tail = {"--since", "-3600s", "-n", "20000"};
    // Puts the common options around the selector. For {"_COMM=cage"} it gives --no-pager
    // --output=short-iso _COMM=cage --since -3600s -n 20000.
    auto with = [&](Args a) {
        a.insert(a.begin(), {"--no-pager", "--output=short-iso"});
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    EXPECT_EQ(journal, (std::vector<Args>{with({}), with({"-u", "kestova-pos-agent.service"}),
                                          with({"_COMM=cage"}), with({"_COMM=chromium"}),
                                          with({"-u", "kestova-drm-outputs.service"})}));
    // A fixed locale keeps the tool's output independent of the machine's language.
    for (const auto& c : f.bin.Calls("journalctl")) EXPECT_EQ(c.Getenv("LC_ALL"), "C");

    EXPECT_EQ(f.member(*b, "journal-cage.log"), "2026-12-06T10:00:00+0000 one\n2026-12-06 two");
    EXPECT_EQ(f.member(*b, "kestova-release"), "12.4");
    EXPECT_EQ(f.member(*b, "apt-suite.txt"), "bookworm-stable");
    EXPECT_EQ(f.member(*b, "ip-a.txt"), "1: lo: <LOOPBACK,UP>\n");
    EXPECT_EQ(f.member(*b, "systemctl-failed.txt"), "cups.service failed\n");
    // A source with nothing to say still gets its entry, with a sentence in place of data.
    EXPECT_EQ(f.member(*b, "panel-geometry.txt"),
              "no terminal page has reported its geometry on this boot\n");
    EXPECT_EQ(f.member(*b, "agent-state/update.json"), "{\"state\":\"idle\"}");
}

TEST(DiagnosticsBundle, DefaultWindowGeometryAndMissingSources) {
    // POSIX zone strings count westwards, so KST-9 is nine hours ahead of UTC. The fixed clock's
    // 05:46:40 UTC must therefore appear as 14:46:40+09:00.
    TestSupport::TestZone zone("KST-9");
    Fixture f(false);
    // The physical size is the viewport times the pixel ratio: 1280 x 1.5 = 1920 and 800 x 1.5 =
    // 1200. The zero screen width leaves the screen line empty although a height is given.
    f.geometry = ReportedGeometry{.page = "enrollment",
                                  .reportedAt = kNow,
                                  .geometry = {.Width = 1280,
                                               .Height = 800,
                                               .DevicePixelRatio = 1.5,
                                               .ScreenWidth = 0,
                                               .ScreenHeight = 1200}};
    // The agent's own journal query runs past its limit; the chromium query
    // fails outright. The limit leaves the other queries room on a busy
    // machine, where each fake tool takes seconds to start.
    f.journalLimit = kSecond * 10;
    // The constructor already built an area with the default limit; this one takes up the 10
    // seconds.
    f.build();
    // Matches the full argument list, so it also checks that a window of 0 becomes the last 86400
    // seconds. The tool sleeps 20 seconds against a limit of 10.
    f.bin.On("journalctl",
             {"--no-pager", "--output=short-iso", "-u", "kestova-pos-agent.service", "--since",
              "-86400s", "-n", "20000"},
             {.sleep = kSecond * 20});
    // A journal query that exits with a failure drops its entry altogether, unlike one that runs
    // out of time, which leaves a ".missing" note.
    f.bin.OnPrefix("journalctl", {"--no-pager", "--output=short-iso", "_COMM=chromium"},
                   {.exit = 1});
    // For a plain command the outcome differs again: the entry stays, with no content.
    f.bin.On("dpkg", {"-l"}, {.exit = 2});
    f.defaults();
    auto b = f.diag->CollectDiagnosticsBundle(Context::Background(), 0, "");
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    std::vector<std::string> names;
    for (const auto& [mode, name] : listing(f.bundle(*b))) names.push_back(name);
    auto want = kEntries;
    // Replaced in place, so position 3 is still chromium when the next line erases it.
    want[1] = "journal-kestova-pos-agent.log.missing";
    want.erase(want.begin() + 3);  // chromium
    EXPECT_EQ(names, want);
    EXPECT_NE(f.member(*b, "journal-kestova-pos-agent.log.missing")
                  .find("this journal extract is missing"),
              std::string::npos);
    EXPECT_EQ(f.member(*b, "dpkg-l.txt"), "");
    EXPECT_EQ(f.member(*b, "panel-geometry.txt"),
              "page=enrollment\nreported_at=2025-12-06T14:46:40+09:00\nviewport=1280x800\n"
              "device_pixel_ratio=1.5\nscreen=\nphysical=1920x1200\n");
}

TEST(DiagnosticsBundle, AFloodingJournalGoesToItsFileNotToMemory) {
    // Far more than any journal query keeps in memory, or the runner's budget
    // for all of them: the extract is written as it arrives, up to its cap.
    // Pushing 32 MiB through a fake tool takes a busy machine its time, and
    // the limits are not what this judges: they only stop a hang.
    Fixture f(false);
    f.journalLimit = f.sourceLimit = kMinute * 5;
    f.sourcesLimit = kMinute * 10;
    f.build();
    // Only the query for the whole current boot floods. Its arguments name no unit or command, so
    // the other four fall through to the default answer.
    f.bin.On("journalctl",
             {"--no-pager", "--output=short-iso", "--since", "-86400s", "-n", "20000"},
             {.script = "yes '2026-12-06T10:00:00+0000 till kernel: flood' | head -c 60000000"});
    f.defaults();
    auto b = f.diag->CollectDiagnosticsBundle(Context::Background(), 0, "");
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    // Read from a file: more than the runner's budget would hold of tar's output.
    tool({"tar", "-xzf", f.bundle(*b), "-C", f.tmp.Path(), "journal-current-boot.log"});
    std::string journal = File::Read(f.tmp.Join("journal-current-boot.log")).value_or("");
    EXPECT_LE(journal.size(), Systemd::kJournalFileBytes);
    // A flood line is 44 bytes with its newline. The slack of 64 allows a cut back to the last
    // whole line, but not the loss of two.
    EXPECT_GT(journal.size(), Systemd::kJournalFileBytes - 64);
    // Guards the premise of the test: an extract that fitted the budget could have passed through
    // memory unnoticed.
    EXPECT_GT(journal.size(), Exec::kOutputBudget);
    EXPECT_TRUE(journal.starts_with("2026-12-06T10:00:00+0000 till kernel: flood\n2026"));
    EXPECT_EQ(journal.find("\n\n"), std::string::npos);
    EXPECT_EQ(f.member(*b, "journal-cage.log"), "2026-12-06T10:00:00+0000 one\n2026-12-06 two");
    // The budget is shared by the process, so whatever the runs reserved has to be given back.
    EXPECT_EQ(Exec::BufferedOutput(), 0u);
}

TEST(DiagnosticsBundle, KeepsTheFiveNewestBundleNamesOnly) {
    Fixture f;
    ASSERT_FALSE(File::MkdirAll(f.tmp.Join("bundles"), 0700));
    std::vector<std::string> old;
    for (int i = 0; i < 7; i++) {
        // Fourteen zeros and two hexadecimal digits make the 16 characters of a generated id, such
        // as 0000000000000006 for the last one.
        std::string id = fmt::format("00000000000000{:02x}", i);
        old.push_back(id);
        std::string path = f.tmp.Join("bundles/" + id + ".tar.gz");
        put(path, "old");
        // Sets modification times one second apart, so a higher index is newer and all are older
        // than the bundle about to be made. Files written in a quick loop might otherwise tie.
        struct timespec ts[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }
    // Not bundle names: never counted or removed.
    for (const std::string& other :
         std::vector<std::string>{"notes.tar.gz", "ABC.tar.gz", std::string(65, 'a') + ".tar.gz"})
        put(f.tmp.Join("bundles/" + other), "keep");

    auto b = f.diag->CollectDiagnosticsBundle(Context::Background(), 0, "");
    ASSERT_TRUE(b.has_value());
    auto list = f.diag->ListDiagnosticsBundles(Context::Background());
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> ids;
    for (const auto& r : *list) ids.push_back(r.Id);
    // Seven old bundles and the new one make eight; keeping five removes old[0] to old[2]. The
    // list runs from newest to oldest.
    EXPECT_EQ(ids, (std::vector<std::string>{b->Id, old[6], old[5], old[4], old[3]}));
    for (const std::string& other :
         std::vector<std::string>{"notes.tar.gz", "ABC.tar.gz", std::string(65, 'a') + ".tar.gz"})
        EXPECT_TRUE(File::Exists(f.tmp.Join("bundles/" + other))) << other;
    // The newest of the three removed, so this pins the exact boundary.
    EXPECT_FALSE(File::Exists(f.tmp.Join("bundles/" + old[2] + ".tar.gz")));
}

TEST(DiagnosticsBundle, LookupsAndUploads) {
    Fixture f;
    auto ctx = Context::Background();
    // An id becomes part of a file name, so it is checked before any lookup; "../x" would
    // otherwise lead out of the bundle directory.
    for (const std::string& bad :
         std::vector<std::string>{"ABC", "", "../x", std::string(65, 'a')}) {
        EXPECT_TRUE(Is(f.diag->GetDiagnosticsBundle(ctx, bad).error(), error::kInvalidData)) << bad;
        EXPECT_TRUE(Is(f.diag->OpenDiagnosticsBundle(ctx, bad).error(), error::kInvalidData));
    }
    // Shorter than a generated id but well formed, so it is reported as not found and not as
    // invalid.
    EXPECT_TRUE(Is(f.diag->GetDiagnosticsBundle(ctx, "00ff").error(), error::kItemNotFound));
    EXPECT_TRUE(Is(f.diag->CollectDiagnosticsBundle(ctx, -1, "").error(), error::kInvalidData));

    TestSupport::FakeHTTPServer http;
    http.ServeOnce("PUT", "/refused", {.status = 403});
    TestSupport::LogCapture logs;
    auto refused = f.diag->CollectDiagnosticsBundle(ctx, 0, http.URL("/refused?sig=secret"));
    ASSERT_FALSE(refused.has_value());
    // The caller gets a general error while the cause goes to the log. The log must not contain
    // the query string, since an upload URL can carry its signature there.
    EXPECT_EQ(refused.error().Text(), "internal server error");
    EXPECT_EQ(logs.Count("diagnostics bundle upload failed"), 1);
    EXPECT_EQ(logs.Text().find("sig=secret"), std::string::npos) << logs.Text();
    auto kept = f.diag->ListDiagnosticsBundles(ctx);
    // A refused upload doesn't cost the bundle: it stays on disk and can still be listed.
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_FALSE((*kept)[0].Uploaded);

    auto sent = f.diag->CollectDiagnosticsBundle(ctx, 0, http.URL("/upload"));
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_TRUE(sent->Uploaded);
    // Local turns false after an upload even though the file is still there, as the read below
    // shows.
    EXPECT_FALSE(sent->Local);
    auto uploads = http.Uploads();
    // The server also recorded the refused request, so the successful one is at index 1.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].Header("content-type"), "application/gzip");
    auto bytes = File::Read(f.bundle(*sent));
    EXPECT_EQ(uploads[1].body, *bytes);
    auto got = f.diag->GetDiagnosticsBundle(ctx, sent->Id);
    ASSERT_TRUE(got.has_value());
    // Only the record returned by the collection says that it was uploaded; a later lookup doesn't
    // remember it.
    EXPECT_FALSE(got->Uploaded);
    EXPECT_EQ(got->Bytes, int64_t(bytes->size()));
    auto file = f.diag->OpenDiagnosticsBundle(ctx, sent->Id);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ((*file)->Size(), bytes->size());
}

TEST(Journal, UnitsAndLimits) {
    Fixture f;
    auto ctx = Context::Background();
    struct Case {
        std::string unit;
        int64_t since, lines;
        Args want;  // after "--no-pager --output=short-iso"
    } cases[] = {
        {"", 0, 0, {"-n", "500"}},
        {"pos", 0, 10000, {"-u", "kestova-pos.service", "-n", "10000"}},
        {"cups.service", 60, 5, {"-u", "cups.service", "--since", "-60s", "-n", "5"}},
        {"enrollment", 0, 1, {"-u", "kestova-enrollment.service", "-n", "1"}},
    };
    for (const auto& c : cases) {
        // Forgets the previous case's call, so that the single call checked below belongs to this
        // case.
        f.bin.ClearCalls();
        auto lines = f.diag->GetJournal(ctx, c.unit, c.since, c.lines);
        ASSERT_TRUE(lines.has_value()) << c.unit;
        // The fake prints two lines whatever it is asked: only the newest
        // ones asked for are kept.
        std::vector<std::string> printed = {"2026-12-06T10:00:00+0000 one", "2026-12-06 two"};
        if (c.lines == 1) printed.erase(printed.begin());
        EXPECT_EQ(*lines, printed) << c.unit;
        Args want = {"--no-pager", "--output=short-iso"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        ASSERT_EQ(f.bin.Calls("journalctl").size(), 1u);
        EXPECT_EQ(f.bin.Calls("journalctl")[0].args, want) << c.unit;
    }
    f.bin.ClearCalls();
    // One past the line limit, negative numbers, and units that aren't on offer. "kestova-pos" is
    // neither the short name nor the full one, and "-f" could be taken for an option.
    for (auto [unit, since, lines] :
         std::vector<std::tuple<std::string, int64_t, int64_t>>{{"", 0, 10001},
                                                                {"", 0, -1},
                                                                {"", -1, 0},
                                                                {"nginx.service", 0, 0},
                                                                {"kestova-pos", 0, 0},
                                                                {"-f", 0, 0},
                                                                {"ssh.service x", 0, 0}}) {
        EXPECT_TRUE(Is(f.diag->GetJournal(ctx, unit, since, lines).error(), error::kInvalidData))
            << unit << " " << lines;
    }
    // Refusal has to come before the tool is started, not from its exit code.
    EXPECT_TRUE(f.bin.Calls("journalctl").empty());
}

// The temporary files of bundles in dir.
std::vector<std::string> parts(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.ends_with(".part")) out.push_back(n);
    }
    // Directory iteration has no defined order; sorting lets callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

// A collection killed half-way leaves its temporary file; the next
// collection sweeps it, and so does the area's start. Files of other names
// stay.
TEST(DiagnosticsBundle, WhatAKilledCollectionLeftIsSwept) {
    Fixture f(false);
    // The first source holds the collection while the test kills it.
    f.bin.On("journalctl",
             {"--no-pager", "--output=short-iso", "--since", "-86400s", "-n", "20000"},
             {.sleep = kSecond * 10, .times = 1});
    f.defaults();
    ASSERT_FALSE(File::MkdirAll(f.tmp.Join("bundles"), 0700));
    // The child works on a copy of the fixture but on the same directory, so the file it leaves
    // behind is visible to the parent.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        (void)f.diag->CollectDiagnosticsBundle(Context::Background(), 0, "");
        // Leaves without running destructors. A normal exit path could let the child's copy of the
        // fixture clean up the directory the parent still uses.
        _exit(0);
    }
    bool seen = false;
    // Waits at least 30 seconds in all before giving up, in steps of a millisecond, so that the
    // kill lands soon after the file appears.
    for (int i = 0; i < 30000 && !seen; i++) {
        seen = !parts(f.tmp.Join("bundles")).empty();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child before anything is judged, so a failed assertion leaves no process behind
    // and the directory no longer changes.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen);
    // Shows that the child died of the signal. One that had finished would have left no half-made
    // bundle to sweep.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(parts(f.tmp.Join("bundles")).size(), 1u);
    // Ends like a temporary bundle, but "notes" is no bundle id, so the sweep has to leave it
    // alone.
    put(f.tmp.Join("bundles/.notes.part"), "not a bundle's");

    auto b = f.diag->CollectDiagnosticsBundle(Context::Background(), 0, "");
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(parts(f.tmp.Join("bundles")), (std::vector<std::string>{".notes.part"}));

    put(f.tmp.Join("bundles/.00112233aabbccdd.part"), "left by a crash");
    // No collection runs here: building the area is enough to sweep the file.
    f.build();
    EXPECT_EQ(parts(f.tmp.Join("bundles")), (std::vector<std::string>{".notes.part"}));
    EXPECT_TRUE(File::Exists(f.bundle(*b)));
}

// A full disk fails the collection with its cause, and the partial bundle
// goes: also when a journal extract is what fills it, which is no journal
// that found nothing.
TEST(DiagnosticsBundle, AFullDiskKeepsItsCauseAndRemovesThePartialBundle) {
    // Three MiB of pseudo-random bytes, which gzip can't shrink, so the archive itself outgrows
    // the 1 MiB disk. Zeros would compress to almost nothing and fit.
    std::string noise(3 << 20, '\0');
    // A xorshift generator needs a non-zero start, since zero would stay zero. The fixed seed
    // gives the same bytes on every run.
    uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x);
    }
    struct Case {
        const char* what;
        std::function<void(Fixture&)> fill;
    };
    for (const auto& c : std::vector<Case>{
             {"the spooler's log", [&](Fixture& f) { put(f.tmp.Join("cups-error_log"), noise); }},
             {"a journal extract",
              [](Fixture& f) {
                  // This text repeats and would compress to a few KiB. What fills the disk is the
                  // uncompressed extract, written beside the bundle before it is packed.
                  f.bin.On(
                      "journalctl",
                      {"--no-pager", "--output=short-iso", "--since", "-86400s", "-n", "20000"},
                      {.script = "yes '2026-12-06T10:00:00+0000 till kernel: flood' | head "
                                 "-c 3000000"});
              }},
         }) {
        SCOPED_TRACE(c.what);
        Fixture f(false);
        c.fill(f);
        f.defaults();
        // The small disk is mounted over this directory, so it has to exist first.
        ASSERT_FALSE(File::MkdirAll(f.tmp.Join("bundles"), 0700));
        bool made = TestSupport::OnSmallDisk(f.tmp.Join("bundles"), "1m", [&] {
            auto b = f.diag->CollectDiagnosticsBundle(Context::Background(), 0, "");
            // ASSERT returns from the lambda only; the loop goes on to the next case.
            ASSERT_FALSE(b.has_value());
            EXPECT_EQ(b.error().Errno(), ENOSPC) << b.error().Text();
            EXPECT_NE(b.error().Text().find("no space left on device"), std::string::npos)
                << b.error().Text();
            // Neither the temporary archive nor the extract may stay, or a full disk would remain
            // full.
            EXPECT_TRUE(std::filesystem::is_empty(f.tmp.Join("bundles")));
        });
        if (!made) GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
    }
}

// A source that hangs is cut at its own limit, or at the limit of all the
// sources together, and the bundle is written; meanwhile the area says
// which bundle is under way and since when.
TEST(DiagnosticsBundle, ASourceThatHangsDoesNotHoldTheBundle) {
    struct Case {
        const char* name;
        Duration source, sources;
    } cases[] = {
        {"each source", kSecond, kMinute * 2},
        {"all sources", kMinute, kSecond * 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(false);
        f.sourceLimit = c.source;
        f.sourcesLimit = c.sources;
        f.build();
        // The trailing -u limits this to the two unit queries; the other three journal queries get
        // the default answer at once.
        f.bin.OnPrefix("journalctl", {"--no-pager", "--output=short-iso", "-u"},
                       {.sleep = kSecond * 300});
        f.defaults();
        EXPECT_FALSE(f.diag->BundleInProgress());
        std::optional<BundleUnderWay> seen;
        // The only variable both threads touch while running. The bundle seen is written by the
        // watcher and read here after the join, so it needs no lock.
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            while (!done && !seen) {
                seen = f.diag->BundleInProgress();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        auto start = std::chrono::steady_clock::now();
        auto b = f.diag->CollectDiagnosticsBundle(Context::Background(), 0, "");
        auto took = std::chrono::steady_clock::now() - start;
        // Set and joined before the first ASSERT: returning early with the thread still joinable
        // would terminate the whole test program.
        done = true;
        watcher.join();
        ASSERT_TRUE(b.has_value()) << b.error().Text();
        // Two hanging units at 300 s each would take 10 minutes.
        EXPECT_LT(took, std::chrono::seconds(120));
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->id, b->Id);
        EXPECT_EQ(seen->since, kNow);
        EXPECT_FALSE(f.diag->BundleInProgress());
        std::vector<std::string> names;
        for (const auto& [mode, name] : listing(f.bundle(*b))) names.push_back(name);
        EXPECT_NE(std::find(names.begin(), names.end(), "journal-kestova-pos-agent.log.missing"),
                  names.end());
        // The last fixed entry. Its presence shows that the archive was carried through to the end
        // after the hanging sources were cut.
        EXPECT_NE(std::find(names.begin(), names.end(), "power-menu.txt"), names.end());
    }
}

// The spooler's error log goes in as its newest few MiB.
TEST(DiagnosticsBundle, TheSpoolerLogIsCutToItsTail) {
    Fixture f;
    // A single 5 MiB line and a short one after it, so the cut at 4 MiB falls inside the long
    // line.
    put(f.tmp.Join("cups-error_log"), std::string(5 << 20, 'o') + "\nE the newest line\n");
    auto b = f.diag->CollectDiagnosticsBundle(Context::Background(), 0, "");
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    std::string log = f.member(*b, "cups-error_log");
    // Exactly 4 MiB, so the tail is cut by bytes and not moved to a line start: the last 19 bytes
    // are the newest line with its newlines, and the rest is filler.
    EXPECT_EQ(log.size(), size_t(4 << 20));
    EXPECT_TRUE(log.ends_with("o\nE the newest line\n"));
}

}  // namespace
}  // namespace Logic
