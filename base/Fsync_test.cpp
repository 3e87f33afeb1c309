#include "base/Fsync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/FileMode.h"
#include "tests/support/Testing.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

using TestSupport::ModeOf;

TEST(Fsync, FileAndDir) {
    TestSupport::TempDir tmp;
    ASSERT_FALSE(File::WriteAtomic(tmp.Join("a"), "x"));
    fs::create_directory(tmp.Join("sub"));

    EXPECT_FALSE(Fsync::File(tmp.Join("a")));
    EXPECT_FALSE(Fsync::Dir(tmp.Path()));
    EXPECT_FALSE(Fsync::Dir(tmp.Join("sub")));
    // Missing paths count as flushed.
    EXPECT_FALSE(Fsync::File(tmp.Join("missing")));
    EXPECT_FALSE(Fsync::Dir(tmp.Join("missing")));
    // Other failures are returned.
    Error notDir = Fsync::Dir(tmp.Join("a"));
    EXPECT_EQ(notDir.Errno(), ENOTDIR) << notDir.Text();
    EXPECT_EQ(Fsync::File(tmp.Join("a/b")).Errno(), ENOTDIR);
}

TEST(Fsync, DirWithoutFlushSupportCountsAsFlushed) {
    // procfs answers EINVAL to fsync, as some file systems do for directories.
    int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc == 0 || e != EINVAL) GTEST_SKIP() << "fsync on /proc does not fail with EINVAL here";
    EXPECT_FALSE(Fsync::Dir("/proc"));
    // A file whose flush fails with EINVAL is still a failure.
    EXPECT_EQ(Fsync::File("/proc/self/stat").Errno(), EINVAL);
}

TEST(Fsync, Paths) {
    TestSupport::TempDir tmp;
    ASSERT_FALSE(File::WriteAtomic(tmp.Join("a"), "x"));
    fs::create_directory(tmp.Join("d"));
    EXPECT_FALSE(Fsync::Paths({}));
    EXPECT_FALSE(Fsync::Paths({"", tmp.Join("missing"), tmp.Join("a"), "", tmp.Join("d")}));
    // A status that cannot be read for another reason stops the walk.
    Error e = Fsync::Paths({tmp.Join("a/under-a-file"), tmp.Join("d")});
    EXPECT_EQ(e.Errno(), ENOTDIR) << e.Text();
}

TEST(File, WriteAtomicReplaces) {
    TestSupport::TempDir tmp;
    std::string path = tmp.Join("queue.json");
    ASSERT_FALSE(File::WriteAtomic(path, "old\n"));
    EXPECT_EQ(File::Read(path).value(), "old\n");
    EXPECT_EQ(ModeOf(path), 0600u);

    // The requested mode holds whatever the file-creation mask says.
    mode_t old = ::umask(077);
    Error e = File::WriteAtomic(path, "new\n", {.mode = 0644, .flushDir = false});
    ::umask(old);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(File::Read(path).value(), "new\n");
    EXPECT_EQ(ModeOf(path), 0644u);

    std::string big(3 << 20, 'z');
    ASSERT_FALSE(File::WriteAtomic(path, big));
    EXPECT_EQ(File::Read(path).value(), big);
    ASSERT_FALSE(File::WriteAtomic(path, ""));
    EXPECT_EQ(File::Read(path).value(), "");
    EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"queue.json"});
}

TEST(File, FailedWriteLeavesOldContentAndNoTempFile) {
    TestSupport::TempDir tmp;
    // A rename onto a non-empty directory fails after the temporary file was
    // written in full.
    fs::create_directories(tmp.Join("target/child"));
    Error e = File::WriteAtomic(tmp.Join("target"), "new");
    EXPECT_TRUE(e);
    EXPECT_NE(e.Text().find("rename"), std::string::npos) << e.Text();
    EXPECT_TRUE(fs::is_directory(tmp.Join("target/child")));
    EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"target"});

    // The temporary file cannot be created: nothing is left either.
    e = File::WriteAtomic(tmp.Join("no-such-dir/file"), "x");
    EXPECT_TRUE(Is(e, kNotExist)) << e.Text();
    EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"target"});
}

// Fails the one call named, once; counts the opens and closes so a leaked
// descriptor shows.
class FaultEnv : public File::Env {
  public:
    explicit FaultEnv(std::string call) : call_(std::move(call)) {}
    int Open(const std::string& p, int flags, mode_t mode) override {
        opens++;
        return Env::Open(p, flags, mode);
    }
    ssize_t Write(int fd, const void* d, size_t n) override {
        // Half of it goes through first, so the fault hits a partly written file.
        if (call_ == "write" && written_++) return fault();
        return Env::Write(fd, d, call_ == "write" ? n / 2 : n);
    }
    int Sync(int fd) override { return call_ == "sync" ? fault() : Env::Sync(fd); }
    int Close(int fd) override {
        closes++;
        int r = Env::Close(fd);
        return call_ == "close" ? fault() : r;
    }
    int Chmod(const std::string& p, mode_t m) override {
        return call_ == "chmod" ? fault() : Env::Chmod(p, m);
    }
    Error SyncDir(const std::string& d) override {
        return call_ == "syncdir" ? Error::FromErrno(EIO, "sync " + d) : Env::SyncDir(d);
    }
    int opens = 0, closes = 0;

  private:
    int fault() {
        errno = EIO;
        return -1;
    }
    std::string call_;
    int written_ = 0;
};

TEST(File, FaultsInEachStepOfTheAtomicWrite) {
    for (const char* call : {"write", "sync", "close", "chmod"}) {
        SCOPED_TRACE(call);
        TestSupport::TempDir tmp;
        std::string path = tmp.Join("update.json");
        ASSERT_FALSE(File::WriteAtomic(path, "old\n"));
        FaultEnv env(call);
        Error e = File::WriteAtomic(path, std::string(1000, 'n'), {.env = &env});
        EXPECT_EQ(e.Errno(), EIO) << e.Text();
        EXPECT_EQ(File::Read(path).value(), "old\n");
        EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"update.json"});
        EXPECT_EQ(env.closes, env.opens);
    }
    // A failed flush of the directory: the new content is in place, and the
    // write still fails.
    TestSupport::TempDir tmp;
    std::string path = tmp.Join("update.json");
    FaultEnv env("syncdir");
    Error e = File::WriteAtomic(path, "new\n", {.env = &env});
    EXPECT_EQ(e.Errno(), EIO);
    EXPECT_EQ(File::Read(path).value(), "new\n");
    EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"update.json"});
}

TEST(File, TempFileInTargetDirectoryWithDotName) {
    // The temporary file's name keeps it out of copies of the directory that
    // skip dot-files: a dot, the target's name, ".tmp" and digits.
    TestSupport::TempDir tmp;
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, tmp.Path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    ASSERT_FALSE(File::WriteAtomic(tmp.Join("queue.json"), "x"));

    std::vector<std::string> events;
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    ::close(in);
    for (char* p = buf; p < buf + (n > 0 ? n : 0);) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        events.push_back(std::string(ev->mask & IN_CREATE ? "create " : "move ") + ev->name);
        p += sizeof(inotify_event) + ev->len;
    }
    ASSERT_EQ(events.size(), 2u);
    // std::regex trips GCC 12's maybe-uninitialized warning under the sanitizers.
    const std::string prefix = "create .queue.json.tmp";
    EXPECT_TRUE(events[0].starts_with(prefix) && events[0].size() > prefix.size() &&
                events[0].find_first_not_of("0123456789", prefix.size()) == std::string::npos)
        << events[0];
    EXPECT_EQ(events[1], "move queue.json");
    EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"queue.json"});
}

TEST(File, ReadAndRemove) {
    TestSupport::TempDir tmp;
    auto r = File::Read(tmp.Join("missing"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kNotExist));
    EXPECT_FALSE(File::Exists(tmp.Join("missing")));

    ASSERT_FALSE(File::WriteAtomic(tmp.Join("f"), "1\n"));
    EXPECT_TRUE(File::Exists(tmp.Join("f")));
    EXPECT_FALSE(File::Remove(tmp.Join("f")));
    EXPECT_FALSE(File::Exists(tmp.Join("f")));
    EXPECT_FALSE(File::Remove(tmp.Join("f")));  // twice: still fine
    fs::create_directories(tmp.Join("d/x"));
    EXPECT_TRUE(File::Remove(tmp.Join("d")));
}

// Files that tell no size grow as they are read: a FIFO fed more than one
// buffer's worth, and procfs.
TEST(File, ReadsFilesWithoutAKnownSize) {
    TestSupport::TempDir tmp;
    std::string fifo = tmp.Join("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << big; });
    auto r = File::Read(fifo);
    writer.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, big);
    auto status = File::Read("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(File, MkdirAll) {
    TestSupport::TempDir tmp;
    mode_t old = ::umask(022);
    EXPECT_FALSE(File::MkdirAll(tmp.Join("a/b/c"), 0700));
    ::umask(old);
    for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(tmp.Join(p)), 0700u) << p;
    EXPECT_FALSE(File::MkdirAll(tmp.Join("a/b/c"), 0700));
    ASSERT_FALSE(File::WriteAtomic(tmp.Join("file"), ""));
    EXPECT_EQ(File::MkdirAll(tmp.Join("file"), 0700).Errno(), ENOTDIR);
    EXPECT_EQ(File::MkdirAll(tmp.Join("file/sub"), 0700).Errno(), ENOTDIR);
}

// The seam of the atomic write: a fault in one call, the rest from the OS.
class FailingRename : public File::Env {
  public:
    int Rename(const std::string&, const std::string&) override {
        errno = EXDEV;
        return -1;
    }
};

TEST(File, WriteAtomicThroughEnv) {
    TestSupport::TempDir tmp;
    ASSERT_FALSE(File::WriteAtomic(tmp.Join("t"), "old", {.mode = 0644}));
    FailingRename env;
    Error err = File::WriteAtomic(tmp.Join("t"), "new", {.env = &env});
    EXPECT_EQ(err.Errno(), EXDEV);
    EXPECT_EQ(File::Read(tmp.Join("t")).value(), "old");
    EXPECT_EQ(ModeOf(tmp.Join("t")), 0644u);
    EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"t"});
}

}  // namespace
