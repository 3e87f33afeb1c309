#include "agent/Logic/Provisioning/Unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/Format.h"

namespace Logic {

namespace {

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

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

Error archiveError(archive* a, std::string_view what) {
    const char* msg = archive_error_string(a);
    return Errorf("{}: {}", what, msg ? msg : "unknown error");
}

}  // namespace

Error unpackTarGz(const Context& ctx, const std::string& archivePath, const std::string& dir) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return Error::New("unpacking: out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // No owner, ACL, attribute or flag is taken from the archive.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_UNLINK |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 << 10) != ARCHIVE_OK)
        return archiveError(in.get(), "opening " + archivePath);

    std::vector<std::string> links;  // checked again once everything is in place
    for (;;) {
        if (Error err = ctx.Err()) return err;
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return archiveError(in.get(), "reading " + archivePath);

        const char* rawName = archive_entry_pathname(e);
        std::string name = rawName ? rawName : "";
        auto p = parts(name);
        if (!p) return unsafe(name, "names a place outside the archive's directory");
        if (p->empty()) continue;  // "./" itself: the directory exists
        if (Error err = throughLink(dir, *p, name)) return err;

        std::string dest = dir;
        for (const auto& part : *p) dest += "/" + part;

        if (const char* hard = archive_entry_hardlink(e)) {
            auto hp = parts(hard);
            if (!hp || hp->empty()) return unsafe(name, "links to a file outside the archive");
            if (Error err = throughLink(dir, *hp, hard)) return err;
            std::string target = dir;
            for (const auto& part : *hp) target += "/" + part;
            // A second name of a link would read its target from elsewhere.
            struct stat st {};
            if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                return unsafe(name, "is a second name of a link");
            archive_entry_set_hardlink(e, target.c_str());
        } else {
            switch (archive_entry_filetype(e)) {
                case AE_IFREG:
                case AE_IFDIR:
                    break;
                case AE_IFLNK: {
                    const char* target = archive_entry_symlink(e);
                    if (!target || !linkStaysInside(*p, target))
                        return unsafe(name, "is a link that leads outside the archive");
                    links.push_back(dest);
                    break;
                }
                default:
                    return unsafe(name, "is not a file, directory or link");
            }
        }
        archive_entry_set_pathname(e, dest.c_str());
        archive_entry_set_perm(e, archive_entry_perm(e) & 0777);

        r = archive_write_header(out.get(), e);
        if (r < ARCHIVE_WARN) return archiveError(out.get(), "unpacking " + name);
        if (archive_entry_size(e) > 0) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            for (;;) {
                if (Error err = ctx.Err()) return err;
                r = archive_read_data_block(in.get(), &buf, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return archiveError(in.get(), "reading " + name);
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
                    return archiveError(out.get(), "unpacking " + name);
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return archiveError(out.get(), "unpacking " + name);
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return archiveError(out.get(), "unpacking " + archivePath);

    // A link may lead through other links; each is followed as the kernel
    // would, and none may leave dir.
    for (const auto& link : links)
        if (!resolvesInside(dir, link.substr(dir.size() + 1)))
            return unsafe(link.substr(dir.size() + 1), "is a link that leads outside the archive");
    return {};
}

}  // namespace Logic
