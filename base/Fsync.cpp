#include "base/Fsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace Fsync {

Error Dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return Error::FromErrno(errno, "open " + path);
    }
    Error result;
    if (::fsync(fd) != 0 && errno != EINVAL) result = Error::FromErrno(errno, "sync " + path);
    if (::close(fd) != 0 && !result) result = Error::FromErrno(errno, "close " + path);
    return result;
}

Error File(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return Error::FromErrno(errno, "open " + path);
    }
    Error result;
    if (::fsync(fd) != 0) result = Error::FromErrno(errno, "sync " + path);
    if (::close(fd) != 0 && !result) result = Error::FromErrno(errno, "close " + path);
    if (result) return result;
    auto slash = path.find_last_of('/');
    std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return Dir(parent);
}

Error Paths(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        if (p.empty()) continue;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return Error::FromErrno(errno, "stat " + p);
        }
        Error e = S_ISDIR(st.st_mode) ? Dir(p) : File(p);
        if (e) return e;
    }
    return {};
}

}  // namespace Fsync

namespace File {

Error WriteAtomic(const std::string& path, std::string_view data, AtomicOptions opts) {
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100; attempt++) {
        tmp = dir + "/." + base + ".tmp" + std::to_string(rng() % 1000000000ULL);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return Error::FromErrno(errno, "open " + tmp);

    auto fail = [&](const std::string& what) {
        Error e = Error::FromErrno(errno, what);
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write " + tmp);
        }
        p += n;
        left -= size_t(n);
    }
    if (::fsync(fd) != 0) return fail("sync " + tmp);
    int c = ::close(fd);
    fd = -1;
    if (c != 0) return fail("close " + tmp);
    if (::chmod(tmp.c_str(), opts.mode) != 0) return fail("chmod " + tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp + " " + path);
    if (opts.flushDir) return Fsync::Dir(dir);
    return {};
}

Result<std::string> Read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "open " + path));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = Error::FromErrno(errno, "read " + path);
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

Error Remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Error::FromErrno(errno, "remove " + path);
    return {};
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace File
