// Making files durable: flushes and the atomic replacement of a file.
#pragma once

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

// The system calls of an atomic write, in the manner of LevelDB's Env: the
// default calls the OS; a test derives from it and overrides one call to
// inject a fault (set errno and return -1, or return an error).
class Env {
  public:
    virtual ~Env() = default;
    virtual int Open(const std::string& path, int flags, mode_t mode);
    virtual ssize_t Write(int fd, const void* data, size_t size);
    virtual int Sync(int fd);
    virtual int Close(int fd);
    virtual int Chmod(const std::string& path, mode_t mode);
    virtual int Rename(const std::string& from, const std::string& to);
    virtual int Unlink(const std::string& path);
    virtual Error SyncDir(const std::string& dir);

    static Env& Default();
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

// Whole file; Is(err, kNotExist) for a missing one.
Result<std::string> Read(const std::string& path);
// Removes a file; a missing one counts as removed.
Error Remove(const std::string& path);
bool Exists(const std::string& path);
// Creates the directory and its missing parents with mode (less the umask).
// An existing directory is success; an existing non-directory is ENOTDIR.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace File
