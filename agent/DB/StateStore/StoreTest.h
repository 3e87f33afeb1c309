// Test fixture of the state store: a fresh state directory, a settable clock,
// a file-call layer that can fail one call, and the reported errors and log
// lines collected.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ErrorRelay/ErrorRelay.h"
#include "agent/DB/StateStore/FileStore.h"
#include "base/Log.h"
#include "tests/support/TempDir.h"

namespace StateStoreTest {

// Passes every call to the OS unless told to fail one, in the manner of
// LevelDB's fault-injection Env.
class FaultEnv : public File::Env {
  public:
    enum class Call { None, Write, Sync, Chmod, Rename, SyncDir };
    std::atomic<Call> fail{Call::None};
    int failErrno = EIO;
    // Skip the disk flushes where a test only exercises the logic.
    std::atomic<bool> noSync{false};

    int Open(const std::string& path, int flags, mode_t mode) override {
        {
            std::lock_guard l(mu);
            opened.push_back(path);
        }
        return Env::Open(path, flags, mode);
    }
    ssize_t Write(int fd, const void* data, size_t size) override {
        if (fail == Call::Write) return failed();
        return Env::Write(fd, data, size);
    }
    int Sync(int fd) override {
        if (fail == Call::Sync) return failed();
        return noSync ? 0 : Env::Sync(fd);
    }
    int Chmod(const std::string& path, mode_t mode) override {
        if (fail == Call::Chmod) return failed();
        return Env::Chmod(path, mode);
    }
    int Rename(const std::string& from, const std::string& to) override {
        if (fail == Call::Rename) return failed();
        return Env::Rename(from, to);
    }
    Error SyncDir(const std::string& dir) override {
        if (fail == Call::SyncDir) return Error::FromErrno(failErrno, "sync " + dir);
        return noSync ? Error() : Env::SyncDir(dir);
    }

    std::vector<std::string> Opened() {
        std::lock_guard l(mu);
        return opened;
    }

  private:
    int failed() {
        errno = failErrno;
        return -1;
    }
    std::mutex mu;
    std::vector<std::string> opened;
};

// The value of a result that must have succeeded.
template <class T>
T Ok(const Result<T>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : T{};
}
template <class T>
Error ErrOf(const Result<T>& r) {
    return r ? Error() : r.error();
}

class StoreTest : public ::testing::Test {
  protected:
    StoreTest()
        : store(tmp.Join("state"),
                {.now = [this] { return Time::FromUnixMilli(clockMs); }, .env = &env}) {
        ErrorRelay::SetObserver([this](const Context&, const Error& e) {
            std::lock_guard l(mu);
            reported.push_back(e);
        });
        Log::SetSink([this](std::string_view line) {
            std::lock_guard l(mu);
            lines.emplace_back(line);
        });
        EXPECT_FALSE(store.Init(ctx));
    }
    ~StoreTest() override {
        ErrorRelay::SetObserver(nullptr);
        Log::SetSink(nullptr);
    }

    void SetClock(Time t) { clockMs = t.UnixMilli(); }
    Time Clock() const { return Time::FromUnixMilli(clockMs); }

    std::string Path(const std::string& name) const { return store.Dir() + "/" + name; }
    std::string Read(const std::string& name) const {
        auto text = File::Read(Path(name));
        return text ? *text : "<" + text.error().Text() + ">";
    }
    void Put(const std::string& name, const std::string& text) {
        ASSERT_FALSE(File::WriteAtomic(Path(name), text, {.flushDir = false}));
    }
    mode_t Mode(const std::string& name) const {
        struct stat st {};
        if (::stat(Path(name).c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    ino_t Inode(const std::string& name) const {
        struct stat st {};
        if (::stat(Path(name).c_str(), &st) != 0) return 0;
        return st.st_ino;
    }
    // Names in the state directory, dot-names included, in byte order.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        DIR* d = ::opendir(store.Dir().c_str());
        if (!d) return out;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> out;
        for (const auto& n : Names())
            if (n[0] == '.') out.push_back(n);
        return out;
    }
    std::vector<Error> Reported() {
        std::lock_guard l(mu);
        return reported;
    }
    std::vector<std::string> Lines() {
        std::lock_guard l(mu);
        return lines;
    }
    void ClearReports() {
        std::lock_guard l(mu);
        reported.clear();
        lines.clear();
    }

    TestSupport::TempDir tmp{"kestova-statestore"};
    FaultEnv env;
    std::atomic<int64_t> clockMs{Time::FromCivilUTC(2026, 3, 1, 12, 0, 0).UnixMilli()};
    Context ctx = Context::Background();
    StateStore::FileStore store;

  private:
    std::mutex mu;
    std::vector<Error> reported;
    std::vector<std::string> lines;
};

}  // namespace StateStoreTest
