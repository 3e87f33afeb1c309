#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/Logic/Shared/DiagnosticsOperations.h"

namespace Logic {

Result<std::shared_ptr<ArchiveFile>> ArchiveFile::Adopt(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Error e = Error::FromErrno(errno, "stat");
        ::close(fd);
        return std::unexpected(e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(Error::New("not a regular file"));
    }
    return std::shared_ptr<ArchiveFile>(new ArchiveFile(fd, uint64_t(st.st_size)));
}

Result<std::shared_ptr<ArchiveFile>> ArchiveFile::Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "open"));
    return Adopt(fd);
}

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace Logic
