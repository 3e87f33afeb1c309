#include "agent/Logic/Provisioning/Unpack.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "agent/pkg/Archive/Archive.h"
#include "base/Format.h"
#include "base/ScopeExit.h"

namespace Logic {

namespace {

// No set-id or sticky bit, and nothing that others may write.
constexpr mode_t kKeptModeBits = 0755;

// The parts of a relative name, "." and empty parts dropped; nullopt for an
// absolute name or one with a ".." part.
std::optional<std::vector<std::string>> parts(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view p = name.substr(start, end - start);
        if (p == "..") return std::nullopt;
        if (!p.empty() && p != ".") out.emplace_back(p);
        start = end + 1;
    }
    return out;
}

// Whether a link at `where` (parts below the root) pointing at target stays
// below the root, read as the kernel reads it from the link's directory.
bool linkStaysInside(const std::vector<std::string>& where, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    int64_t depth = int64_t(where.size()) - 1;  // the link's directory
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        std::string_view p = target.substr(start, end - start);
        if (p == "..") {
            if (--depth < 0) return false;
        } else if (!p.empty() && p != ".") {
            depth++;
        }
        start = end + 1;
    }
    return true;
}

Error unsafe(std::string_view name, std::string_view why) {
    return Errorf("{}: {} {}", kUnsafeArchive, Quote(name), why);
}

// Refuses a member whose directories below dir include a link: writing
// through it could land anywhere.
Error throughLink(const std::string& dir, const std::vector<std::string>& p,
                  std::string_view name) {
    std::string path = dir;
    for (size_t i = 0; i + 1 < p.size(); i++) {
        path += "/" + p[i];
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return unsafe(name, "lies behind a link");
    }
    return {};
}

// Follows the link at rel (below root) as the kernel resolves it, links met
// on the way included; false when any step leaves root. Once a part does not
// exist the rest is read by its names alone.
bool resolvesInside(const std::string& root, const std::string& rel) {
    auto where = parts(rel);
    if (!where || where->empty()) return false;
    std::vector<std::string> at(where->begin(), where->end());
    std::deque<std::string> todo;
    int hops = 0;
    auto follow = [&](const std::string& path) -> bool {
        char buf[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0 || size_t(n) >= sizeof buf || buf[0] == '/' || ++hops > 40) return false;
        at.pop_back();  // the link's own name; its target is read from its directory
        std::string_view t(buf, size_t(n));
        std::vector<std::string> next;
        size_t start = 0;
        while (start <= t.size()) {
            size_t end = t.find('/', start);
            if (end == std::string_view::npos) end = t.size();
            next.emplace_back(t.substr(start, end - start));
            start = end + 1;
        }
        todo.insert(todo.begin(), next.begin(), next.end());
        return true;
    };
    if (!follow(root + "/" + rel)) return false;
    bool exists = true;
    while (!todo.empty()) {
        std::string p = std::move(todo.front());
        todo.pop_front();
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(p);
        if (!exists) continue;
        std::string path = root;
        for (const auto& a : at) path += "/" + a;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            exists = false;
        } else if (S_ISLNK(st.st_mode) && !follow(path)) {
            return false;
        }
    }
    return true;
}

Error archiveError(const Archive::Library& ar, archive* a, std::string_view what) {
    const char* msg = ar.archive_error_string(a);
    return Errorf("{}: {}", what, msg ? msg : "unknown error");
}

Error tooLarge(const UnpackLimits& limits, bool entries) {
    if (entries) return Errorf("{}: more than {} entries", kArchiveTooLarge, limits.maxEntries);
    return Errorf("{}: more than {} bytes", kArchiveTooLarge, limits.maxBytes);
}

// Writes all of data, through env so that a failed write is seen.
Error writeAll(File::Env& env, int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = env.Write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error::FromErrno(n < 0 ? errno : EIO, "write " + path);
        data.remove_prefix(size_t(n));
    }
    return {};
}

Error writeZeros(File::Env& env, int fd, int64_t n, const std::string& path) {
    static const char zeros[64 << 10] = {};
    while (n > 0) {
        size_t chunk = size_t(std::min<int64_t>(n, sizeof zeros));
        if (Error err = writeAll(env, fd, std::string_view(zeros, chunk), path)) return err;
        n -= int64_t(chunk);
    }
    return {};
}

// The modification time the archive gives, on the member itself (a link
// not followed).
Error setTime(const Archive::Library& ar, archive_entry* e, const std::string& path) {
    if (!ar.archive_entry_mtime_is_set(e)) return {};
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {ar.archive_entry_mtime(e), ar.archive_entry_mtime_nsec(e)}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return Error::FromErrno(errno, "utimes " + path);
    return {};
}

struct Unpacker {
    const Context& ctx;
    const Archive::Library& ar;
    archive* in;
    const std::string& dir;
    const UnpackLimits& limits;
    File::Env& env;
    int64_t bytes = 0;

    // A regular file created afresh, its data written with the gaps of a
    // sparse member filled, flushed and closed, then given its mode.
    Error file(archive_entry* e, const std::string& dest, const std::string& name) {
        const int64_t size = ar.archive_entry_size(e);
        if (size < 0 || size > limits.maxBytes - bytes) return tooLarge(limits, false);
        int fd = env.Open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return Error::FromErrno(errno, "create " + dest);
        bool open = true;
        ScopeExit closed{[&] {
            if (open) env.Close(fd);
        }};
        int64_t at = 0;
        for (;;) {
            if (Error err = ctx.Err()) return err;
            const void* buf;
            size_t n;
            la_int64_t offset;
            int r = ar.archive_read_data_block(in, &buf, &n, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return archiveError(ar, in, "reading " + name);
            if (offset < at || offset > size || int64_t(n) > size - offset)
                return Errorf("reading {}: its data lies outside its size", name);
            if (Error err = writeZeros(env, fd, offset - at, dest)) return err;
            if (Error err =
                    writeAll(env, fd, std::string_view(static_cast<const char*>(buf), n), dest))
                return err;
            at = offset + int64_t(n);
        }
        if (Error err = writeZeros(env, fd, size - at, dest)) return err;
        bytes += size;
        if (env.Sync(fd) != 0) return Error::FromErrno(errno, "sync " + dest);
        open = false;
        if (env.Close(fd) != 0) return Error::FromErrno(errno, "close " + dest);
        if (env.Chmod(dest, mode_t(ar.archive_entry_perm(e)) & kKeptModeBits) != 0)
            return Error::FromErrno(errno, "chmod " + dest);
        return setTime(ar, e, dest);
    }
};

}  // namespace

Error unpackTarGz(const Context& ctx, const std::string& archivePath, const std::string& dir,
                  const UnpackLimits& limits, File::Env* envp) {
    File::Env& env = envp ? *envp : File::Env::Default();
    auto lib = Archive::Load();
    if (!lib) return Errorf("unpacking: {}", lib.error());
    const Archive::Library& ar = **lib;
    std::unique_ptr<archive, decltype(&archive_read_free)> in(ar.archive_read_new(),
                                                              ar.archive_read_free);
    if (!in) return Error::New("unpacking: out of memory");
    ar.archive_read_support_filter_gzip(in.get());
    ar.archive_read_support_format_tar(in.get());
    if (ar.archive_read_open_filename(in.get(), archivePath.c_str(), 64 << 10) != ARCHIVE_OK)
        return archiveError(ar, in.get(), "opening " + archivePath);

    Unpacker out{ctx, ar, in.get(), dir, limits, env};
    std::vector<std::string> links;                    // checked again once everything is in place
    std::vector<std::pair<std::string, mode_t>> dirs;  // their modes come last
    std::set<std::string> written{dir};                // the directories whose names change
    int64_t entries = 0;
    for (;;) {
        if (Error err = ctx.Err()) return err;
        archive_entry* e = nullptr;
        int r = ar.archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return archiveError(ar, in.get(), "reading " + archivePath);
        if (++entries > limits.maxEntries) return tooLarge(limits, true);

        const char* rawName = ar.archive_entry_pathname(e);
        std::string name = rawName ? rawName : "";
        auto p = parts(name);
        if (!p) return unsafe(name, "names a place outside the archive's directory");
        if (p->empty()) continue;  // "./" itself: the directory exists
        if (Error err = throughLink(dir, *p, name)) return err;

        std::string dest = dir;
        for (const auto& part : *p) dest += "/" + part;
        const std::string parent = dest.substr(0, dest.rfind('/'));
        // Directories the archive does not list on their own.
        if (Error err = File::MkdirAll(parent, 0755, &env))
            return Errorf("unpacking {}: {}", name, err);
        written.insert(parent);

        const auto type = ar.archive_entry_filetype(e);
        const char* hard = ar.archive_entry_hardlink(e);
        // A later member of the same name replaces an earlier one, a
        // directory only by a directory.
        struct stat st {};
        if (::lstat(dest.c_str(), &st) == 0) {
            bool dirOverDir = !hard && type == AE_IFDIR && S_ISDIR(st.st_mode);
            if (S_ISDIR(st.st_mode) && !dirOverDir)
                return Errorf("unpacking {}: a directory of that name is already there", name);
            if (!dirOverDir && env.Unlink(dest) != 0)
                return Errorf("unpacking {}: {}", name, Error::FromErrno(errno, "unlink " + dest));
        }

        Error err;
        if (hard) {
            auto hp = parts(hard);
            if (!hp || hp->empty()) return unsafe(name, "links to a file outside the archive");
            if (Error e2 = throughLink(dir, *hp, hard)) return e2;
            std::string target = dir;
            for (const auto& part : *hp) target += "/" + part;
            // A second name of a link would read its target from elsewhere.
            struct stat ts {};
            if (::lstat(target.c_str(), &ts) == 0 && S_ISLNK(ts.st_mode))
                return unsafe(name, "is a second name of a link");
            if (::link(target.c_str(), dest.c_str()) != 0)
                err = Error::FromErrno(errno, "link " + dest);
        } else {
            switch (type) {
                case AE_IFREG:
                    err = out.file(e, dest, name);
                    break;
                case AE_IFDIR:
                    if (!S_ISDIR(st.st_mode) && env.Mkdir(dest, 0700) != 0)
                        err = Error::FromErrno(errno, "mkdir " + dest);
                    dirs.emplace_back(dest, mode_t(ar.archive_entry_perm(e)) & kKeptModeBits);
                    written.insert(dest);
                    break;
                case AE_IFLNK: {
                    const char* target = ar.archive_entry_symlink(e);
                    if (!target || !linkStaysInside(*p, target))
                        return unsafe(name, "is a link that leads outside the archive");
                    if (::symlink(target, dest.c_str()) != 0)
                        err = Error::FromErrno(errno, "symlink " + dest);
                    else
                        err = setTime(ar, e, dest);
                    links.push_back(dest);
                    break;
                }
                default:
                    return unsafe(name, "is not a file, directory or link");
            }
        }
        if (err) return Errorf("unpacking {}: {}", name, err);
    }

    // A link may lead through other links; each is followed as the kernel
    // would, and none may leave dir.
    for (const auto& link : links)
        if (!resolvesInside(dir, link.substr(dir.size() + 1)))
            return unsafe(link.substr(dir.size() + 1), "is a link that leads outside the archive");

    // Deepest first, so that no directory is closed before what lies in it.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        if (env.Chmod(it->first, it->second) != 0)
            return Error::FromErrno(errno, "chmod " + it->first);
    // Every name reaches the disk before anything is swapped in.
    for (auto it = written.rbegin(); it != written.rend(); ++it)
        if (Error err = env.SyncDir(*it)) return err;
    return {};
}

}  // namespace Logic
