/*
 * Opens an archive read-only and ties its descriptor to a shared ArchiveFile, with the size read
 * once at adoption.
 */
#include <fcntl.h>
#include <unistd.h>

#include "agent/Logic/Shared/DiagnosticsOperations.h"
#include "base/Fsync.h"

namespace Logic {

Result<std::shared_ptr<ArchiveFile>> ArchiveFile::Adopt(int fd) {
    auto size = File::RegularFileSize(fd);
    if (!size) return std::unexpected(size.error());
    return std::shared_ptr<ArchiveFile>(new ArchiveFile(fd, *size));
}

Result<std::shared_ptr<ArchiveFile>> ArchiveFile::Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "open"));
    return Adopt(fd);
}

ArchiveFile::~ArchiveFile() {
    // After Release fd_ is -1, so a descriptor handed over is left to its new owner.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace Logic
