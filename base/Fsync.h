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

struct AtomicOptions {
    mode_t mode = 0600;
    // Flush the directory after the rename, so the rename itself is durable.
    bool flushDir = true;
};

// Temp file in the target's directory (O_EXCL, O_CLOEXEC), write, fsync,
// chmod, rename, then the directory flush when asked. The temp file is removed
// on every failure before the rename; the target keeps its old content.
Error WriteAtomic(const std::string& path, std::string_view data, AtomicOptions opts = {});

// Whole file; Is(err, kNotExist) for a missing one.
Result<std::string> Read(const std::string& path);
// Removes a file; a missing one counts as removed.
Error Remove(const std::string& path);
bool Exists(const std::string& path);

}  // namespace File
