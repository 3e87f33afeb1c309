// Making files durable: flushes and the atomic replacement of a file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace Fsync {

// Flushes the file, then its parent directory. A missing file counts as flushed.
Error File(const std::string& path);
// Flushes a directory. Missing counts as flushed; EINVAL (a file system that
// cannot flush directories) counts as success.
Error Dir(const std::string& path);
// Flushes each path in order (directories with Dir, the rest with File);
// empty and missing entries are skipped; stops at the first failure.
Error Paths(const std::vector<std::string>& paths);

}  // namespace Fsync

namespace File {

// Every file call of the atomic write and of the file helpers below, in the
// manner of LevelDB's Env: the default calls the OS. A test derives from
// EnvWrapper and overrides one call to inject a fault (set errno and return
// -1, or return an error); the rest go to the wrapped Env.
class Env {
  public:
    virtual ~Env() = default;
    virtual int Open(const std::string& path, int flags, mode_t mode);
    virtual ssize_t Read(int fd, void* data, size_t size);
    virtual ssize_t Write(int fd, const void* data, size_t size);
    virtual int Sync(int fd);
    virtual int Close(int fd);
    virtual int Stat(const std::string& path, struct stat* st);
    virtual int Chmod(const std::string& path, mode_t mode);
    virtual int Mkdir(const std::string& path, mode_t mode);
    virtual int Rename(const std::string& from, const std::string& to);
    virtual int Unlink(const std::string& path);
    virtual Error SyncDir(const std::string& dir);
    // The names in a directory, "." and ".." left out, in no set order.
    virtual Result<std::vector<std::string>> List(const std::string& dir);

    static Env& Default();
};

// Passes every call to target; a test overrides only the calls it changes.
class EnvWrapper : public Env {
  public:
    explicit EnvWrapper(Env& target) : target_(target) {}
    Env& Target() const { return target_; }

    int Open(const std::string& path, int flags, mode_t mode) override {
        return target_.Open(path, flags, mode);
    }
    ssize_t Read(int fd, void* data, size_t size) override { return target_.Read(fd, data, size); }
    ssize_t Write(int fd, const void* data, size_t size) override {
        return target_.Write(fd, data, size);
    }
    int Sync(int fd) override { return target_.Sync(fd); }
    int Close(int fd) override { return target_.Close(fd); }
    int Stat(const std::string& path, struct stat* st) override { return target_.Stat(path, st); }
    int Chmod(const std::string& path, mode_t mode) override { return target_.Chmod(path, mode); }
    int Mkdir(const std::string& path, mode_t mode) override { return target_.Mkdir(path, mode); }
    int Rename(const std::string& from, const std::string& to) override {
        return target_.Rename(from, to);
    }
    int Unlink(const std::string& path) override { return target_.Unlink(path); }
    Error SyncDir(const std::string& dir) override { return target_.SyncDir(dir); }
    Result<std::vector<std::string>> List(const std::string& dir) override {
        return target_.List(dir);
    }

  private:
    Env& target_;
};

struct AtomicOptions {
    mode_t mode = 0600;
    // Flush the directory after the rename, so the rename itself is durable.
    bool flushDir = true;
    // nullptr: the OS.
    Env* env = nullptr;
};

// Temp file "." + name + ".tmp" + random digits in the target's directory
// (O_EXCL, O_CLOEXEC), write, fsync, chmod, rename, then the directory flush
// when asked. The temp file is removed on every failure before the rename; the
// target keeps its old content. A failed directory flush leaves the new
// content in place and is still returned.
Error WriteAtomic(const std::string& path, std::string_view data, AtomicOptions opts = {});

// The helpers take their calls from env; nullptr is the OS.
// Whole file; Is(err, kNotExist) for a missing one.
Result<std::string> Read(const std::string& path, Env* env = nullptr);
// The size of the regular file open on fd, which stays open; anything else
// (or a failed stat) closes fd and answers an error.
Result<uint64_t> RegularFileSize(int fd);
// Removes a file; a missing one counts as removed.
Error Remove(const std::string& path, Env* env = nullptr);
bool Exists(const std::string& path, Env* env = nullptr);
// Creates the directory and its missing parents with mode (less the umask).
// An existing directory is success; an existing non-directory is ENOTDIR.
Error MkdirAll(const std::string& path, mode_t mode, Env* env = nullptr);

}  // namespace File
