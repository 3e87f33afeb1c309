// File-call environments for tests, in the manner of LevelDB's fault
// injection: FaultEnv fails one named call; PowerLossEnv keeps track of what
// was flushed and rewrites a directory to what a sudden power loss leaves.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/Fsync.h"

namespace TestSupport {

// Passes every call to the OS unless told to fail one.
class FaultEnv : public File::EnvWrapper {
  public:
    enum class Call {
        None,
        Open,
        Read,
        Write,
        Sync,
        Stat,
        Chmod,
        Mkdir,
        Rename,
        Unlink,
        SyncDir,
        List
    };
    std::atomic<Call> fail{Call::None};
    int failErrno = EIO;
    // Skip the disk flushes where a test only exercises the logic.
    std::atomic<bool> noSync{false};

    FaultEnv() : EnvWrapper(File::Env::Default()) {}

    int Open(const std::string& path, int flags, mode_t mode) override {
        if (fail == Call::Open) return failed();
        {
            std::lock_guard l(mu_);
            opened_.push_back(path);
        }
        return EnvWrapper::Open(path, flags, mode);
    }
    ssize_t Read(int fd, void* data, size_t size) override {
        if (fail == Call::Read) return failed();
        return EnvWrapper::Read(fd, data, size);
    }
    ssize_t Write(int fd, const void* data, size_t size) override {
        if (fail == Call::Write) return failed();
        return EnvWrapper::Write(fd, data, size);
    }
    int Sync(int fd) override {
        if (fail == Call::Sync) return failed();
        return noSync ? 0 : EnvWrapper::Sync(fd);
    }
    int Stat(const std::string& path, struct stat* st) override {
        if (fail == Call::Stat) return failed();
        return EnvWrapper::Stat(path, st);
    }
    int Chmod(const std::string& path, mode_t mode) override {
        if (fail == Call::Chmod) return failed();
        return EnvWrapper::Chmod(path, mode);
    }
    int Mkdir(const std::string& path, mode_t mode) override {
        if (fail == Call::Mkdir) return failed();
        return EnvWrapper::Mkdir(path, mode);
    }
    int Rename(const std::string& from, const std::string& to) override {
        if (fail == Call::Rename) return failed();
        return EnvWrapper::Rename(from, to);
    }
    int Unlink(const std::string& path) override {
        if (fail == Call::Unlink) return failed();
        return EnvWrapper::Unlink(path);
    }
    Error SyncDir(const std::string& dir) override {
        if (fail == Call::SyncDir) return Error::FromErrno(failErrno, "sync " + dir);
        return noSync ? Error() : EnvWrapper::SyncDir(dir);
    }
    Result<std::vector<std::string>> List(const std::string& dir) override {
        if (fail == Call::List) return std::unexpected(Error::FromErrno(failErrno, "open " + dir));
        return EnvWrapper::List(dir);
    }

    // Every path opened, reads included, in order.
    std::vector<std::string> Opened() {
        std::lock_guard l(mu_);
        return opened_;
    }

  private:
    int failed() {
        errno = failErrno;
        return -1;
    }
    std::mutex mu_;
    std::vector<std::string> opened_;
};

// Watches the calls made on the files of one directory. A file's content is
// durable as far as its last Sync; the directory's names are durable as of
// its last SyncDir. After CutAfter(n) the n+1st call and every later one fail
// with EIO, as if the power went at that moment; LosePower then rewrites the
// directory to what the disk would hold. Real flushes are skipped: the
// simulation decides what survives.
class PowerLossEnv : public File::EnvWrapper {
  public:
    explicit PowerLossEnv(std::string dir)
        : EnvWrapper(File::Env::Default()), dir_(std::move(dir)) {
        Checkpoint();
    }

    // Takes the directory as it stands as durable.
    void Checkpoint() {
        std::lock_guard l(mu_);
        names_ = listing();
        synced_.clear();
        for (const auto& [name, ino] : names_) synced_[ino] = content(dir_ + "/" + name);
    }
    void CutAfter(long calls) {
        std::lock_guard l(mu_);
        calls_ = 0;
        cutAfter_ = calls;
        dead_ = false;
    }
    bool Dead() {
        std::lock_guard l(mu_);
        return dead_;
    }
    long Calls() {
        std::lock_guard l(mu_);
        return calls_;
    }

    // Every name of the last directory flush with its file's last flushed
    // content (nothing, for a file never flushed); every other name is gone.
    void LosePower() {
        std::lock_guard l(mu_);
        dead_ = true;
        for (const auto& [name, ino] : listing()) ::unlink((dir_ + "/" + name).c_str());
        for (const auto& [name, ino] : names_) {
            auto it = synced_.find(ino);
            std::string data = it == synced_.end() ? "" : it->second;
            int fd =
                ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            ssize_t n = ::write(fd, data.data(), data.size());
            (void)n;
            ::close(fd);
        }
    }

    int Open(const std::string& path, int flags, mode_t mode) override {
        if (off()) return failed();
        int fd = EnvWrapper::Open(path, flags, mode);
        struct stat st {};
        // A new file has nothing on disk yet, whatever an earlier file of the
        // same inode number left.
        if (fd >= 0 && (flags & O_CREAT) && ::fstat(fd, &st) == 0) {
            std::lock_guard l(mu_);
            synced_.erase(st.st_ino);
        }
        return fd;
    }
    ssize_t Read(int fd, void* data, size_t size) override {
        return off() ? failed() : EnvWrapper::Read(fd, data, size);
    }
    ssize_t Write(int fd, const void* data, size_t size) override {
        return off() ? failed() : EnvWrapper::Write(fd, data, size);
    }
    int Sync(int fd) override {
        if (off()) return failed();
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        // The descriptor may be write-only; its file is read anew.
        auto data = File::Read("/proc/self/fd/" + std::to_string(fd));
        if (!data) return -1;
        std::lock_guard l(mu_);
        synced_[st.st_ino] = std::move(*data);
        return 0;
    }
    // Descriptors are always released, so a cut leaks none.
    int Close(int fd) override {
        bool dead = off();
        int r = EnvWrapper::Close(fd);
        return dead ? failed() : r;
    }
    int Stat(const std::string& path, struct stat* st) override {
        return off() ? failed() : EnvWrapper::Stat(path, st);
    }
    int Chmod(const std::string& path, mode_t mode) override {
        return off() ? failed() : EnvWrapper::Chmod(path, mode);
    }
    int Mkdir(const std::string& path, mode_t mode) override {
        return off() ? failed() : EnvWrapper::Mkdir(path, mode);
    }
    int Rename(const std::string& from, const std::string& to) override {
        return off() ? failed() : EnvWrapper::Rename(from, to);
    }
    int Unlink(const std::string& path) override {
        return off() ? failed() : EnvWrapper::Unlink(path);
    }
    Error SyncDir(const std::string& dir) override {
        if (off()) return Error::FromErrno(EIO, "sync " + dir);
        std::lock_guard l(mu_);
        if (dir == dir_) names_ = listing();
        return {};
    }
    Result<std::vector<std::string>> List(const std::string& dir) override {
        if (off()) return std::unexpected(Error::FromErrno(EIO, "open " + dir));
        return EnvWrapper::List(dir);
    }

  private:
    bool off() {
        std::lock_guard l(mu_);
        if (cutAfter_ >= 0 && calls_ >= cutAfter_) dead_ = true;
        calls_++;
        return dead_;
    }
    static int failed() {
        errno = EIO;
        return -1;
    }
    // Regular files of the directory by name, with their inode numbers.
    std::map<std::string, ino_t> listing() const {
        std::map<std::string, ino_t> out;
        auto names = File::Env::Default().List(dir_);
        if (!names) return out;
        for (const auto& n : *names) {
            struct stat st {};
            if (::lstat((dir_ + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                out[n] = st.st_ino;
        }
        return out;
    }
    static std::string content(const std::string& path) {
        auto text = File::Read(path);
        return text ? *text : "";
    }

    const std::string dir_;
    std::mutex mu_;
    long calls_ = 0;
    long cutAfter_ = -1;
    bool dead_ = false;
    std::map<std::string, ino_t> names_;   // durable names
    std::map<ino_t, std::string> synced_;  // durable content by inode
};

}  // namespace TestSupport
