/*
 * Flushes files and directories to disk and replaces a file's content in one step. WriteAtomic
 * fills a temporary file next to the target, flushes it, renames it over the target and then
 * flushes the directory, in that order. It and the path helpers of File work through an Env, which
 * a caller can swap, while the Fsync functions call the OS directly. Env methods that return a
 * number leave the cause of a failure in errno, which must be read before another call changes it.
 */
#include "base/Fsync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // The parent's flush is what makes the file's name durable: "a" leads to ".", "/a" to "/" and
    // "/x/a" to "/x".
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
        // An entry that vanishes after the stat is still skipped, since Dir and File take ENOENT
        // on open as success.
        Error e = S_ISDIR(st.st_mode) ? Dir(p) : File(p);
        if (e) return e;
    }
    return {};
}

}  // namespace Fsync

namespace File {

int Env::Open(const std::string& path, int flags, mode_t mode) {
    return ::open(path.c_str(), flags, mode);
}
ssize_t Env::Read(int fd, void* data, size_t size) { return ::read(fd, data, size); }
ssize_t Env::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Env::Sync(int fd) { return ::fsync(fd); }
int Env::Close(int fd) { return ::close(fd); }
int Env::Stat(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st); }
int Env::Mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int Env::Chmod(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode); }
int Env::Rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str());
}
int Env::Unlink(const std::string& path) { return ::unlink(path.c_str()); }
Error Env::SyncDir(const std::string& dir) { return Fsync::Dir(dir); }

Result<std::vector<std::string>> Env::List(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "open " + dir));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        // The descriptor is still ours when fdopendir fails. The error is built first because
        // close may change errno.
        Error e = Error::FromErrno(errno, "open " + dir);
        ::close(fd);
        return std::unexpected(e);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; errno tells them apart, so it is zeroed
    // before each call.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
        errno = 0;
    }
    Error err = errno ? Error::FromErrno(errno, "read " + dir) : Error();
    ::closedir(d);
    if (err) return std::unexpected(err);
    return names;
}

Env& Env::Default() {
    static Env env;
    return env;
}

Error WriteAtomic(const std::string& path, std::string_view data, AtomicOptions opts) {
    Env& env = opts.env ? *opts.env : Env::Default();
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    // O_EXCL turns a taken name into EEXIST, which draws another; a different error ends the loop
    // at once. Mode 0600 keeps other users out until the chmod.
    for (int attempt = 0; attempt < 100; attempt++) {
        tmp = dir + "/." + base + ".tmp" + std::to_string(rng() % 1000000000ULL);
        fd = env.Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return Error::FromErrno(errno, "open " + tmp);

    auto fail = [&](const std::string& what) {
        // The error is built first, as Close and Unlink may overwrite errno.
        Error e = Error::FromErrno(errno, what);
        if (fd >= 0) env.Close(fd);
        env.Unlink(tmp);
        return e;
    };
    const char* p = data.data();
    size_t left = data.size();
    // A write may take only part of the data, so the rest is offered again; EINTR means nothing
    // was written and is retried.
    while (left > 0) {
        ssize_t n = env.Write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write " + tmp);
        }
        p += n;
        left -= size_t(n);
    }
    // Without this flush before the rename, a crash could leave the new name on data that never
    // reached the disk.
    if (env.Sync(fd) != 0) return fail("sync " + tmp);
    int c = env.Close(fd);
    // Cleared before the check, so fail does not close a number that another thread may have been
    // given meanwhile.
    fd = -1;
    if (c != 0) return fail("close " + tmp);
    // chmod ignores the umask, and coming before the rename it spares the target a moment with the
    // temporary mode.
    if (env.Chmod(tmp, opts.mode) != 0) return fail("chmod " + tmp);
    if (env.Rename(tmp, path) != 0) return fail("rename " + tmp + " " + path);
    // The temporary name is gone by now, so fail no longer applies.
    if (opts.flushDir) return env.SyncDir(dir);
    return {};
}

Result<uint64_t> RegularFileSize(int fd) {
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
    return uint64_t(st.st_size);
}

Result<std::string> Read(const std::string& path, Env* envp) {
    Env& env = envp ? *envp : Env::Default();
    int fd = env.Open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "open " + path));
    // A regular file's known size is allocated once, unfilled, with a byte
    // to spare so the read that sees its end needs no more room; files that
    // tell no size (procfs, pipes) grow as they are read.
    std::string out;
    // fstat goes to the OS, not through env; if it fails, reading just starts with 4096 bytes.
    struct stat st {};
    size_t room = 4096;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        room = size_t(st.st_size) + 1;
    size_t len = 0;
    int failed = 0;
    bool end = false;
    while (!end && !failed) {
        // Bytes already read survive the growth, so reading goes on at len, and the returned len
        // becomes the string's size. A 10-byte file gets room for 11: one read may bring all 10,
        // and the next returns 0 and ends it.
        out.resize_and_overwrite(room, [&](char* p, size_t n) {
            while (len < n) {
                ssize_t got = env.Read(fd, p + len, n - len);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    failed = errno;
                    break;
                }
                if (got == 0) {
                    end = true;
                    break;
                }
                len += size_t(got);
            }
            return len;
        });
        room *= 2;
    }
    env.Close(fd);
    if (failed) return std::unexpected(Error::FromErrno(failed, "read " + path));
    return out;
}

Error Remove(const std::string& path, Env* envp) {
    Env& env = envp ? *envp : Env::Default();
    if (env.Unlink(path) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove " + path);
    return {};
}

bool Exists(const std::string& path, Env* envp) {
    Env& env = envp ? *envp : Env::Default();
    struct stat st {};
    // Any failed stat answers false, not just a missing path.
    return env.Stat(path, &st) == 0;
}

Error MkdirAll(const std::string& path, mode_t mode, Env* envp) {
    Env& env = envp ? *envp : Env::Default();
    struct stat st {};
    if (env.Stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error::FromErrno(ENOTDIR, "mkdir " + path);
    }
    // Parents first, then the path itself; EEXIST from a racing creator is fine.
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        // Starting at 1 skips a leading slash: "/a/b" tries "/a", then "/a/b".
        std::string cur = pos == std::string::npos ? path : path.substr(0, pos);
        if (!cur.empty() && env.Mkdir(cur, mode) != 0 && errno != EEXIST)
            return Error::FromErrno(errno, "mkdir " + cur);
        if (pos == std::string::npos) break;
    }
    // EEXIST also comes from a file of that name, so the final stat decides.
    if (env.Stat(path, &st) != 0) return Error::FromErrno(errno, "mkdir " + path);
    if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + path);
    return {};
}

}  // namespace File
