#include "agent/pkg/Backup/Backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "ErrorRelay/ErrorRelay.h"
#include "base/Exec.h"
#include "base/Fsync.h"
#include "tests/support/SmallDisk.h"

namespace fs = std::filesystem;

namespace {
struct TempDir {
    fs::path path;
    TempDir() {
        char t[] = "/tmp/backup-test-XXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() { fs::remove_all(path); }
};

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

Exec::Output python(const std::string& script, const std::vector<std::string>& args) {
    Exec::Command c;
    c.argv = {"python3", "-c", script};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.timeout = 60 * kSecond;
    return Exec::Run(Context::Background(), c);
}

// Reads the archive with Python's own zipfile and checks it against what the
// agent promises: order, Deflate, manifest keys and digests.
const char* kCheck = R"PY(
import hashlib, json, sys, zipfile
path, want_sha = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
assert hashlib.sha256(data).hexdigest() == want_sha, 'archive digest'
z = zipfile.ZipFile(path)
assert z.testzip() is None
names = z.namelist()
assert names[-1] == 'MANIFEST.json', names
raw = z.read('MANIFEST.json').decode()
assert not raw.endswith('\n')
assert raw.startswith('{\n    "snapshot_at"'), raw[:40]
m = json.loads(raw)
assert list(m) == ['snapshot_at', 'hostname', 'serial', 'agent_version', 'source_dir',
                   'file_count', 'source_bytes', 'files'], list(m)
assert [f['path'] for f in m['files']] == names[:-1]
for info in z.infolist():
    assert info.compress_type == zipfile.ZIP_DEFLATED, info.filename
for f in m['files']:
    body = z.read(f['path'])
    assert hashlib.sha256(body).hexdigest() == f['sha256'], f['path']
    assert len(body) == f['bytes']
print(json.dumps({'names': names, 'file_count': m['file_count'],
                  'source_bytes': m['source_bytes'], 'hostname': m['hostname'],
                  'files_raw': raw.split('"files": ')[1][:2]}))
)PY";
}  // namespace

TEST(BackupCreate, ArchiveReadsBackWithIndependentTools) {
    TempDir t;
    fs::path src = t.path / "data", dst = t.path / "backups";
    put(src / "b" / "x", "bee");
    put(src / "a.txt", std::string(100000, 'a'));
    put(src / "a" / "y", "why");
    fs::create_symlink("/etc/passwd", src / "link");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

    Backup::CreateOptions o{src, dst, "till-7", "SN1", "1.2.3"};
    o.now = [] { return Time::FromCivilUTC(2026, 1, 14, 3, 15, 0, 500000000); };
    auto r = Backup::Create(Context::Background(), o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Id, "20260114-031500");
    EXPECT_EQ(fs::path(r->Path).filename(), "kestova-pos-backup-20260114-031500.zip");
    EXPECT_EQ(r->Files, 3);
    EXPECT_EQ(r->TopLevel, (std::vector<std::string>{"a.txt", "a/", "b/", "link", "pipe"}));
    EXPECT_EQ(r->Bytes, int64_t(fs::file_size(r->Path)));

    auto out = python(kCheck, {r->Path, r->SHA256});
    ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_EQ(out.out,
              "{\"names\": [\"a.txt\", \"a/y\", \"b/x\", \"MANIFEST.json\"], \"file_count\": 3, "
              "\"source_bytes\": 100006, \"hostname\": \"till-7\", \"files_raw\": \"[\\n\"}\n");

    Exec::Command unzip{.argv = {"unzip", "-tq", r->Path}};
    auto u = Exec::Run(Context::Background(), unzip);
    EXPECT_EQ(u.exitCode, 0) << u.out << u.err;

    // No temporary file is left in the backup directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dst), fs::directory_iterator()), 1);
    struct stat st {};
    ::stat(dst.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A UTF-8 name carries the UTF-8 flag, so readers decode it and the manifest
// names its entry; a name that is not UTF-8 is stored as its bytes without
// the flag, and the archive still reads.
TEST(BackupCreate, NamesOutsideASCII) {
    TempDir t;
    fs::path src = t.path / "data";
    put(src / "\xC3\xBCn\xC3\xAF.txt", "umlaut");
    put(src / "d\xC3\xA9j\xC3\xA0" / "vu", "seen");
    // Not UTF-8: stored with U+FFFD in the entry and the manifest alike; a
    // second name that then reads the same is left out.
    put(src / "bad\xFE.bin", "latin");
    put(src / "bad\xFF.bin", "same name once replaced");
    Backup::CreateOptions o{src, t.path / "backups", "h", "s", "v"};
    auto r = Backup::Create(Context::Background(), o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Files, 3);

    auto out = python(R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
m = json.loads(z.read('MANIFEST.json'))
manifest = [f['path'] for f in m['files']]
for info in z.infolist()[:-1]:
    utf8 = bool(info.flag_bits & 0x800)
    raw = info.filename.encode('utf-8' if utf8 else 'cp437')
    print(repr(raw), utf8, info.filename in manifest, z.read(info).decode())
)PY",
                      {r->Path});
    ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_EQ(out.out,
              "b'bad\\xef\\xbf\\xbd.bin' True True latin\n"
              "b'd\\xc3\\xa9j\\xc3\\xa0/vu' True True seen\n"
              "b'\\xc3\\xbcn\\xc3\\xaf.txt' True True umlaut\n");
    Exec::Command unzip{.argv = {"unzip", "-tq", r->Path}};
    auto u = Exec::Run(Context::Background(), unzip);
    EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
}

// A data file swapped for a named pipe after the walk fails the backup at
// once instead of blocking it on the pipe's open.
TEST(BackupCreate, PipeSwappedInAfterTheWalkDoesNotBlock) {
    TempDir t;
    fs::path src = t.path / "data", dst = t.path / "backups";
    // Incompressible, so writing it takes long enough to swap the next file.
    std::string noise(16 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x);
    }
    put(src / "a", noise);
    put(src / "z", "later");
    std::atomic<bool> swapped{false};
    std::thread swapper([&] {
        // The temporary archive appears only after the walk.
        for (int i = 0; i < 20000 && !swapped; i++) {
            std::error_code ec;
            if (fs::exists(dst, ec) && !fs::is_empty(dst, ec)) {
                fs::remove(src / "z");
                swapped = ::mkfifo((src / "z").c_str(), 0600) == 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread unblock([&, done] {
        // Without the fix the backup waits for a writer forever: be one
        // after a while, so the test ends and reports it.
        for (int i = 0; i < 6000 && !*done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (*done) return;
        int w = ::open((src / "z").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
    });
    Backup::CreateOptions o{src, dst, "h", "s", "v"};
    Time start = Time::Now();
    auto r = Backup::Create(Context::Background(), o);
    Duration took = Time::Now().Sub(start);
    *done = true;
    swapper.join();
    unblock.join();
    ASSERT_TRUE(swapped) << "the pipe was not swapped in during the backup";
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(took, 120 * kSecond);
}

TEST(BackupCreate, SourceDirectoryProblemsAndTheLimit) {
    TempDir t;
    auto ctx = Context::Background();
    int reports = 0;
    ErrorRelay::SetObserver([&](const Context&, const Error&) { reports++; });

    // Missing: created 0750, and the archive holds only the manifest.
    Backup::CreateOptions o{(t.path / "new" / "data").string(), (t.path / "b").string(), "h", "s",
                            "v"};
    auto r = Backup::Create(ctx, o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    struct stat st {};
    ::stat(o.sourceDir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    auto out = python(kCheck, {r->Path, r->SHA256});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_NE(out.out.find("\"names\": [\"MANIFEST.json\"], \"file_count\": 0"), std::string::npos);
    EXPECT_NE(out.out.find("\"files_raw\": \"[]\""), std::string::npos) << out.out;

    put(t.path / "plain", "x");
    o.sourceDir = (t.path / "plain").string();
    auto notDir = Backup::Create(ctx, o);
    ASSERT_FALSE(notDir.has_value());
    EXPECT_TRUE(Is(notDir.error(), Backup::kSourceUnreadable));
    EXPECT_NE(notDir.error().Text().find("is not a directory"), std::string::npos);

    o.sourceDir = "";
    EXPECT_EQ(Backup::Create(ctx, o).error().Text(),
              "the PoS data directory cannot be read: no data directory is configured");

    // Sparse files: sizes count, no space is used.
    fs::path big = t.path / "big";
    fs::create_directories(big);
    {
        int fd = ::open((big / "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_EQ(::ftruncate(fd, 2147483649LL), 0);
        ::close(fd);
    }
    o.sourceDir = big.string();
    auto over = Backup::Create(ctx, o);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(Is(over.error(), Backup::kTooLarge));
    EXPECT_EQ(over.error().Text(),
              "the data directory is larger than the configured backup limit: 2147483649 bytes "
              "over a 2147483648 byte limit");
    o.maxBytes = 2147483649LL - 1;
    EXPECT_TRUE(Is(Backup::Create(ctx, o).error(), Backup::kTooLarge));
    EXPECT_EQ(reports, 0);  // source and limit failures are not reported

    // An unreadable subdirectory stops the walk (root reads anything, so only
    // check where permissions bite).
    if (::geteuid() != 0) {
        fs::create_directories(t.path / "locked" / "d");
        ::chmod((t.path / "locked" / "d").c_str(), 0);
        o.sourceDir = (t.path / "locked").string();
        EXPECT_TRUE(Is(Backup::Create(ctx, o).error(), Backup::kSourceUnreadable));
        ::chmod((t.path / "locked" / "d").c_str(), 0700);
    }
    ErrorRelay::SetObserver(nullptr);
}

TEST(BackupCreate, CancelledLeavesNothingAndIsNotReported) {
    TempDir t;
    put(t.path / "data" / "a", "1");
    put(t.path / "data" / "b", "2");
    int reports = 0;
    ErrorRelay::SetObserver([&](const Context&, const Error&) { reports++; });
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Backup::CreateOptions o{(t.path / "data").string(), (t.path / "b").string(), "h", "s", "v"};
    auto r = Backup::Create(ctx, o);
    ErrorRelay::SetObserver(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kCanceled));
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path / "b"), fs::directory_iterator()), 0);
}

TEST(BackupList, PruneListAndSentMarkers) {
    TempDir t;
    fs::path src = t.path / "data", dst = t.path / "b";
    put(src / "f", "x");
    put(dst / "kestova-pos-backup-20260101-000000.zip", "old");
    put(dst / "kestova-pos-backup-20260101-000000.zip.sent", "{}");
    put(dst / "kestova-pos-backup-20260102-000000.zip", "mid");
    put(dst / "kestova-pos-backup-20260103-000000.zip", "new");
    // Foreign archives sort before ours but are never pruned, and the new
    // archive survives even though its clock says it is the oldest.
    put(dst / "zz-export.zip", "foreign");
    put(dst / "zzz.zip", "foreign");
    put(dst / "zzzz.zip", "foreign");
    fs::create_directories(dst / "dir.zip");

    Backup::CreateOptions o{src.string(), dst.string(), "h", "s", "v"};
    o.now = [] { return Time::FromCivilUTC(2025, 12, 31, 23, 0, 0); };
    auto r = Backup::Create(Context::Background(), o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(fs::exists(r->Path));
    EXPECT_TRUE(fs::exists(dst / "zzz.zip"));
    EXPECT_TRUE(fs::exists(dst / "kestova-pos-backup-20260103-000000.zip"));
    EXPECT_TRUE(fs::exists(dst / "kestova-pos-backup-20260102-000000.zip"));
    EXPECT_FALSE(fs::exists(dst / "kestova-pos-backup-20260101-000000.zip"));
    EXPECT_FALSE(fs::exists(dst / "kestova-pos-backup-20260101-000000.zip.sent"));

    auto ctx = Context::Background();
    Time at = Time::FromCivilUTC(2026, 2, 2, 2, 2, 2, 20000000);
    ASSERT_FALSE(Backup::MarkSent(ctx, r->Path, "req-1", at));
    auto s = Backup::Sent(r->Path);
    EXPECT_TRUE(s.sent);
    EXPECT_EQ(s.requestId, "req-1");
    EXPECT_EQ(s.sentAt, at);
    EXPECT_EQ(File::Read(r->Path + ".sent").value(),
              "{\"request_id\":\"req-1\",\"sent_at\":\"2026-02-02T02:02:02.02Z\"}");
    put(dst / "zzz.zip.sent", "not json");
    put(dst / "zzzz.zip.sent", "{\"request_id\":\"x\",\"sent_at\":\"0001-01-01T00:00:00Z\"}");

    auto list = Backup::List(dst.string());
    std::vector<std::string> ids;
    for (const auto& b : list) ids.push_back(b.Id);
    EXPECT_EQ(ids, (std::vector<std::string>{"zzzz", "zzz", "zz-export", "20260103-000000",
                                             "20260102-000000", "20251231-230000"}));
    EXPECT_TRUE(list[0].SentAt.IsZero());
    EXPECT_TRUE(list[1].SentAt.IsZero());
    EXPECT_EQ(list[5].SentRequestId, "req-1");
    EXPECT_EQ(list[5].Bytes, r->Bytes);
    EXPECT_TRUE(Backup::List((t.path / "none").string()).empty());

    auto fd = Backup::Open(ctx, r->Path);
    ASSERT_TRUE(fd.has_value());
    ::close(*fd);
    EXPECT_TRUE(Is(Backup::Open(ctx, (dst / "gone.zip").string()).error(), kNotExist));
}

namespace {

// Incompressible bytes: they take a while to write and fill a disk.
std::string noise(size_t n) {
    std::string out(n, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : out) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x);
    }
    return out;
}

// This package's temporary files in dir.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.starts_with(".kestova-pos-backup-") && n.ends_with(".tmp")) out.push_back(n);
    }
    return out;
}

// A writer killed half-way leaves its temporary file behind; the next
// backup sweeps it, and so does the sweep at the agent's start. Other files
// stay.
TEST(BackupCreate, WhatAKilledWriterLeftIsSwept) {
    TempDir t;
    fs::path src = t.path / "data", dst = t.path / "b";
    put(src / "big", noise(48 << 20));
    fs::create_directories(dst);
    Backup::CreateOptions o{src.string(), dst.string(), "h", "s", "v"};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child starts from the parent's random state: one tiny backup
        // first, so its temporary name is not the one the parent draws next.
        put(t.path / "tiny" / "f", "x");
        (void)Backup::Create(Context::Background(), {(t.path / "tiny").string(),
                                                     (t.path / "other").string(), "h", "s", "v"});
        (void)Backup::Create(Context::Background(), o);
        _exit(0);
    }
    bool seen = false;
    for (int i = 0; i < 60000 && !seen; i++) {
        seen = !temporaries(dst).empty();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the backup ended before it could be killed";
    ASSERT_EQ(temporaries(dst).size(), 1u);
    put(dst / ".notes.tmp", "not ours");

    fs::remove(src / "big");
    put(src / "small", "x");
    auto r = Backup::Create(Context::Background(), o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(temporaries(dst).empty());
    EXPECT_TRUE(fs::exists(dst / ".notes.tmp"));

    put(dst / ".kestova-pos-backup-20260101-000000.zip.123456789.tmp", "left by a crash");
    Backup::SweepTemporary(dst.string());
    EXPECT_TRUE(temporaries(dst).empty());
    EXPECT_TRUE(fs::exists(r->Path));
    EXPECT_TRUE(fs::exists(dst / ".notes.tmp"));
}

// A full disk says so: the operator reads "no space left on device", and
// nothing is left behind.
TEST(BackupCreate, AFullDiskKeepsItsCause) {
    TempDir t;
    fs::path src = t.path / "data", dst = t.path / "b";
    put(src / "big.bin", noise(8 << 20));
    fs::create_directories(dst);
    ErrorRelay::SetObserver([](const Context&, const Error&) {});
    bool made = TestSupport::OnSmallDisk(dst.string(), "2m", [&] {
        Backup::CreateOptions o{src.string(), dst.string(), "h", "s", "v"};
        auto r = Backup::Create(Context::Background(), o);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Errno(), ENOSPC) << r.error().Text();
        EXPECT_NE(r.error().Text().find("no space left on device"), std::string::npos)
            << r.error().Text();
        EXPECT_TRUE(fs::is_empty(dst));
    });
    ErrorRelay::SetObserver(nullptr);
    if (!made) GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
}

}  // namespace
