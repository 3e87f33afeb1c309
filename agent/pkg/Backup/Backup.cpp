/*
 * Packs the regular files of a data directory into a zip archive with a manifest and keeps a
 * limited number of such archives. Create lists the tree, checks its size, and streams each file
 * through the deflate while EntryDigest hashes the stored bytes and ReadBack hashes the growing
 * archive from disk. The archive is written under a temporary name, synced and renamed, and older
 * ones are pruned only at the very end of a successful run. Whether an archive was sent is kept in
 * a ".sent" file beside it, written by MarkSent, read by Sent and List, and deleted along with the
 * archive by prune.
 */
#include "agent/pkg/Backup/Backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "ErrorRelay/ErrorRelay.h"
#include "agent/pkg/Archive/Archive.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/Mutex.h"
#include "base/Sha256.h"

namespace Backup {
namespace {

// A path relative to the source directory, with the size lstat gave during the walk. That size
// counts only towards the total; the archive entry takes a fresh one when the file is opened.
struct DataFile {
    std::string rel;
    int64_t size;
};

// Collects the regular files under dir (no links followed), descending into
// directories in name order.
Error walk(const std::string& root, const std::string& rel, std::vector<DataFile>& out,
           int64_t& total) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* dp = ::opendir(dir.c_str());
    if (!dp) return Error::FromErrno(errno, "open " + dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells the two apart, so
    // it has to be cleared first.
    errno = 0;
    while (auto* e = ::readdir(dp)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    // Saved before closedir, which may change errno.
    int rerr = errno;
    ::closedir(dp);
    if (rerr) return Error::FromErrno(rerr, "read " + dir);
    std::sort(names.begin(), names.end());
    // The directory is already closed here, so however deep the tree goes, the walk holds one
    // directory descriptor at a time.
    for (const auto& n : names) {
        std::string childRel = rel.empty() ? n : rel + "/" + n;
        struct stat st {};
        if (::lstat((root + "/" + childRel).c_str(), &st) != 0)
            return Error::FromErrno(errno, "lstat " + root + "/" + childRel);
        // Because of lstat a symbolic link is neither a directory nor a regular file here; like
        // sockets and pipes it is passed over without an error.
        if (S_ISDIR(st.st_mode)) {
            if (Error e = walk(root, childRel, out, total)) return e;
        } else if (S_ISREG(st.st_mode)) {
            out.push_back({childRel, int64_t(st.st_size)});
            total += st.st_size;
        }
    }
    return {};
}

// The reads of the data files and of the archive.
constexpr size_t kChunk = 256 * 1024;

// Digests the archive file as it grows, on a thread of its own: the digest
// is of what the file holds, read back from it, and reading it costs no time
// after the last write.
class ReadBack {
  public:
    // The duplicate lets the worker go on reading after Create has closed its own descriptor. It
    // shares the access mode of the original, which must therefore be open for reading too.
    explicit ReadBack(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        if (fd_ < 0) {
            // Without a descriptor no thread starts. The archive is still written, and the error
            // comes out when Digest is called.
            err_ = Error::FromErrno(errno, "open the archive to read it back");
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    // The worker must be joined before its descriptor is closed, or it could read from a number
    // the system has since given to another file.
    ~ReadBack() {
        finish();
        if (fd_ >= 0) ::close(fd_);
    }
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;

    // The file now holds `total` bytes.
    void Written(int64_t total) EXCLUDES(mu_) {
        MutexLock l(mu_);
        // A running total, not an increment, so several calls made while the worker is busy merge
        // into one larger stretch to read.
        written_ = total;
        if (waiting_) cv_.NotifyOne();
    }

    // The digest of the file's `size` bytes, once the last of them is written.
    ::Result<std::string> Digest(int64_t size) {
        // Once the worker is joined, err_, read_ and digest_ belong to this thread and need no
        // lock.
        finish();
        if (err_) return std::unexpected(err_);
        // Catches a file whose size differs from what was announced through Written, which would
        // otherwise get a digest of only a part of it.
        if (read_ != size)
            return std::unexpected(Errorf("the archive read back {} of its {} bytes", read_, size));
        return digest_.Hex();
    }

  private:
    // Runs from Digest and again from the destructor; joinable makes the second call harmless.
    // Setting closed_ does not drop pending bytes, as the worker reads up to written_ before it
    // stops.
    void finish() EXCLUDES(mu_) {
        {
            MutexLock l(mu_);
            closed_ = true;
            cv_.NotifyOne();
        }
        if (thread_.joinable()) thread_.join();
    }

    void run() EXCLUDES(mu_) {
        std::vector<char> buf(kChunk);
        for (;;) {
            int64_t upto;
            {
                MutexLock l(mu_);
                while (written_ == read_ && !closed_) {
                    waiting_ = true;
                    cv_.Wait(mu_);
                }
                waiting_ = false;
                upto = written_;
                // Reached with nothing new only after closed_ is set. If it is set with 130 bytes
                // written and 100 read, the loop reads the last 30 first and returns on its next
                // turn.
                if (upto == read_) return;
            }
            // Reading and hashing go on without the lock, so Written never makes the archive
            // writer wait for the disk.
            while (read_ < upto) {
                // No more than one buffer at a time and never past what was announced: 600 KiB
                // pending is read as 256, 256 and 88 KiB.
                size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), upto - read_));
                // pread leaves the file offset alone. The duplicate shares that offset with the
                // writer, so a plain read would move the place where the next write lands.
                ssize_t n = ::pread(fd_, buf.data(), want, read_);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    err_ = n < 0
                               ? Error::FromErrno(errno, "read the archive back")
                               : Errorf("the archive ends at {} of {} written bytes", read_, upto);
                    // The worker gives up here while the writer carries on; Written then only
                    // updates a number, and Digest returns the error.
                    return;
                }
                digest_.Update(buf.data(), size_t(n));
                read_ += n;
            }
        }
    }

    const int fd_;
    std::thread thread_;
    Mutex mu_;
    CondVar cv_;
    int64_t written_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
    bool waiting_ GUARDED_BY(mu_) = false;
    // The worker's own until it is joined.
    int64_t read_ = 0;
    Sha256::Digest digest_;
    Error err_;
};

// Digests an entry's content on a thread of its own while the deflate takes
// the same bytes: both read one buffer, which is read into again only once
// both are done with it.
class EntryDigest {
  public:
    EntryDigest() {
        for (auto& b : bufs_) {
            b.resize(kChunk);
            free_.push_back(b.data());
        }
        thread_ = std::thread([this] { run(); });
    }
    // Chunks still queued are hashed before the worker stops, because run returns only on an empty
    // queue. Every early return of writeArchive passes through here.
    ~EntryDigest() {
        {
            MutexLock l(mu_);
            stop_ = true;
            cv_.NotifyAll();
        }
        thread_.join();
    }
    EntryDigest(const EntryDigest&) = delete;
    EntryDigest& operator=(const EntryDigest&) = delete;

    // A buffer of kChunk bytes to read into; each goes back through Add.
    char* Take() EXCLUDES(mu_) {
        // Waits while all four buffers are queued or being hashed, so a slow digest holds the
        // reader back and memory stays at 4 x 256 KiB = 1 MiB.
        MutexLock l(mu_);
        while (free_.empty()) cv_.Wait(mu_);
        char* b = free_.back();
        free_.pop_back();
        return b;
    }
    // Digests the first n bytes of a taken buffer (none gives it back).
    void Add(char* buf, size_t n) EXCLUDES(mu_) {
        MutexLock l(mu_);
        if (n == 0) {
            free_.push_back(buf);
        } else {
            todo_.push_back({buf, n});
        }
        // One condition variable serves the worker waiting for chunks and the caller waiting for a
        // buffer or for the queue to drain, so all of them are woken and check their own
        // condition.
        cv_.NotifyAll();
    }
    // The digest of what was added since the last call.
    std::string Hex() EXCLUDES(mu_) {
        {
            MutexLock l(mu_);
            while (!todo_.empty() || busy_) cv_.Wait(mu_);
        }
        // Read without the lock: the queue is empty and the worker idle, and it touches digest_
        // only when it has a chunk. This holds as long as a single thread calls Take, Add and Hex.
        std::string hex = digest_.Hex();
        // Starts afresh, so the next entry's digest does not include this one's bytes.
        digest_ = Sha256::Digest();
        return hex;
    }

  private:
    struct Chunk {
        char* data = nullptr;
        size_t size = 0;
    };

    void run() EXCLUDES(mu_) {
        for (;;) {
            Chunk c;
            {
                MutexLock l(mu_);
                while (todo_.empty() && !stop_) cv_.Wait(mu_);
                if (todo_.empty()) return;
                c = todo_.front();
                todo_.pop_front();
                // Set under the same lock as the pop. Otherwise Hex could find the queue empty
                // while the last chunk was still to be hashed, and return a digest without it.
                busy_ = true;
            }
            digest_.Update(c.data, c.size);
            MutexLock l(mu_);
            busy_ = false;
            // The buffer becomes free only after hashing, since whoever takes it next reads new
            // data over it.
            free_.push_back(c.data);
            cv_.NotifyAll();
        }
    }

    std::array<std::vector<char>, 4> bufs_;
    std::thread thread_;
    Mutex mu_;
    CondVar cv_;
    std::vector<char*> free_ GUARDED_BY(mu_);
    std::deque<Chunk> todo_ GUARDED_BY(mu_);
    bool busy_ GUARDED_BY(mu_) = false;
    bool stop_ GUARDED_BY(mu_) = false;
    // The worker's while chunks are queued or it is busy; the caller's after.
    Sha256::Digest digest_;
};

// The archive output: a descriptor, and the first error writing to it.
struct Sink {
    // Handed to libarchive as the callback's client data. The err field holds an errno value, with
    // 0 for none, and back may be null, in which case no one is told of the progress.
    int fd = -1;
    int64_t written = 0;
    int err = 0;
    ReadBack* back = nullptr;
};

la_ssize_t sinkWrite(struct archive*, void* client, const void* buf, size_t n) {
    auto* s = static_cast<Sink*>(client);
    const char* p = static_cast<const char*>(buf);
    size_t left = n;
    // write may take fewer bytes than asked, so it is repeated until the whole block is out;
    // libarchive is told either the full count or -1.
    while (left > 0) {
        ssize_t w = ::write(s->fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            s->err = errno;
            return -1;
        }
        p += w;
        left -= size_t(w);
    }
    s->written += int64_t(n);
    // Announced only once the whole block is in the file, so the reader is never sent past its
    // end.
    if (s->back) s->back->Written(s->written);
    return la_ssize_t(n);
}

// Why the archive writer failed; a failed write to the file says its own
// cause (a full disk) even where the writer's state does not carry it.
Error archiveError(const Archive::Library& ar, struct archive* a, const std::string& what,
                   int sinkErr) {
    if (sinkErr) return Error::FromErrno(sinkErr, what);
    return Archive::Failure(ar, a, what);
}

// The caller stopped the run or its time ran out; Create returns such an error but does not relay
// it as a failure.
bool isCancel(const Error& e) { return Is(e, kCanceled) || Is(e, kDeadlineExceeded); }

// libarchive marks a non-ASCII name as UTF-8 (the flag readers decode it by)
// only while the thread's character set is UTF-8, so the header is written
// under that locale. Names are valid UTF-8 here (see storedName).
int writeHeader(const Archive::Library& ar, struct archive* a, struct archive_entry* entry,
                const std::string& name) {
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    // Plain ASCII reads the same with or without the flag, so the locale switch is saved for the
    // names that need it.
    if (ascii) return ar.archive_write_header(a, entry);
    // Made on first use and kept for the life of the process. Where the system lacks this locale,
    // the header is written under the current one.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!utf8) return ar.archive_write_header(a, entry);
    // uselocale changes the calling thread only, so other threads keep theirs; the old one is put
    // back before returning.
    locale_t old = ::uselocale(utf8);
    int r = ar.archive_write_header(a, entry);
    ::uselocale(old);
    return r;
}

// On an error, entries holds just the files finished before it, so the list counts only when error
// is empty.
struct WriteOutcome {
    std::vector<Entry> entries;
    Error error;
};

WriteOutcome writeArchive(const Context& ctx, int fd, ReadBack& back, const CreateOptions& o,
                          const std::vector<DataFile>& files, int64_t total, Time snapshot) {
    WriteOutcome res;
    auto lib = Archive::Load();
    if (!lib) {
        res.error = Errorf("start archive: {}", lib.error());
        return res;
    }
    const Archive::Library& ar = **lib;
    // Declared before the archive handle and so destroyed after it: freeing a writer that is still
    // open may flush through sinkWrite, which uses this object.
    Sink sink;
    sink.fd = fd;
    sink.back = &back;
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(ar.archive_write_new(),
                                                                     ar.archive_write_free);
    ar.archive_write_set_format_zip(a.get());
    ar.archive_write_zip_set_compression_deflate(a.get());
    ar.archive_write_set_options(a.get(), "zip:compression-level=6");
    // Block the output so the descriptor sees large writes; no padding.
    ar.archive_write_set_bytes_per_block(a.get(), 65536);
    ar.archive_write_set_bytes_in_last_block(a.get(), 1);
    if (ar.archive_write_open2(a.get(), &sink, nullptr, sinkWrite, nullptr, nullptr) !=
        ARCHIVE_OK) {
        res.error = archiveError(ar, a.get(), "start archive", sink.err);
        return res;
    }
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(
        ar.archive_entry_new(), ar.archive_entry_free);
    EntryDigest digest;
    std::set<std::string> stored;
    for (const auto& f : files) {
        // A cancel takes effect between files; one already being copied is finished first.
        if (Error e = ctx.Err()) {
            res.error = e;
            return res;
        }
        std::string full = o.sourceDir + "/" + f.rel;
        // A name that is not UTF-8 is stored, in the entry and the manifest
        // alike, with its stray bytes as U+FFFD, so a reader can match the
        // two; one that then equals a name already stored is left out.
        const std::string name = ValidUTF8(f.rel);
        if (!stored.insert(name).second) {
            Log::Warn("a PoS data file was left out of the backup", "path", full, "reason",
                      "its name is not UTF-8 and reads as that of another file");
            continue;
        }
        // A file swapped for a link after the walk is not followed, and one
        // swapped for a pipe does not block the open.
        int in = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (in < 0) {
            res.error = Error::FromErrno(errno, "open " + full);
            return res;
        }
        // Asks the open descriptor, not the path, so the checks and the size concern the very file
        // that is read below. The struct starts zeroed, so a mode of 0 afterwards means that fstat
        // itself failed.
        struct stat st {};
        if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
            // Swapped for something else since the walk.
            res.error = S_ISREG(st.st_mode) || st.st_mode == 0
                            ? Error::FromErrno(errno, "stat " + full)
                            : Errorf("{} is no longer a regular file", full);
            ::close(in);
            return res;
        }
        // One entry object serves all files, and clearing it keeps one file's attributes from
        // carrying over to the next.
        ar.archive_entry_clear(entry.get());
        ar.archive_entry_set_pathname(entry.get(), name.c_str());
        ar.archive_entry_set_filetype(entry.get(), AE_IFREG);
        ar.archive_entry_set_perm(entry.get(), st.st_mode & 07777);
        ar.archive_entry_set_size(entry.get(), st.st_size);
        ar.archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (writeHeader(ar, a.get(), entry.get(), name) != ARCHIVE_OK) {
            res.error = archiveError(ar, a.get(), "add " + name, sink.err);
            ::close(in);
            return res;
        }
        int64_t copied = 0;
        for (;;) {
            // Every buffer taken goes back through Add before any way out of this round, the retry
            // included; skipping that four times would leave Take waiting for ever.
            char* b = digest.Take();
            ssize_t n = ::read(in, b, kChunk);
            // Saved at once, since the archive and digest calls that follow may change errno
            // before it is looked at.
            int readErr = errno;
            // The entry holds the size taken at its start; a file that grew
            // meanwhile is stored up to that size, and the manifest says so.
            la_ssize_t w = n > 0 ? ar.archive_write_data(a.get(), b, size_t(n)) : 0;
            // Only the bytes the entry accepted are hashed, so the manifest's digest matches the
            // stored content. This is why the buffer is handed over after the write and not before
            // it.
            digest.Add(b, w > 0 ? size_t(w) : 0);
            if (n < 0) {
                if (readErr == EINTR) continue;
                res.error = Error::FromErrno(readErr, "read " + full);
                ::close(in);
                return res;
            }
            if (n == 0) break;
            if (w < 0) {
                res.error = archiveError(ar, a.get(), "write " + name, sink.err);
                ::close(in);
                return res;
            }
            copied += w;
            // A short count means the entry is full. With 300000 bytes at fstat and 400000 now,
            // the first read stores 262144, the second reads 137856 and stores 37856, and copying
            // ends at 300000.
            if (w < n) break;
        }
        ::close(in);
        // Hex waits for this file's last chunk and then resets, so it has to be called exactly
        // once per entry.
        res.entries.push_back({name, copied, digest.Hex()});
    }

    // The manifest goes in last because it lists sizes and digests that are known only after every
    // file has been copied.
    Manifest m;
    m.SnapshotAt = snapshot;
    m.Hostname = o.hostname;
    m.Serial = o.serial;
    m.AgentVersion = o.agentVersion;
    m.SourceDir = o.sourceDir;
    m.FileCount = int64_t(res.entries.size());
    // The walk's total, which can differ from the sum of the entries when a file changed size
    // afterwards or was left out over its name.
    m.SourceBytes = total;
    m.Files = res.entries;
    std::string text = Json::Dump(Json::ToValue(m), 4);
    ar.archive_entry_clear(entry.get());
    ar.archive_entry_set_pathname(entry.get(), "MANIFEST.json");
    ar.archive_entry_set_filetype(entry.get(), AE_IFREG);
    ar.archive_entry_set_perm(entry.get(), 0644);
    ar.archive_entry_set_size(entry.get(), la_int64_t(text.size()));
    ar.archive_entry_set_mtime(entry.get(), snapshot.Unix(), snapshot.Nanosecond());
    if (ar.archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        ar.archive_write_data(a.get(), text.data(), text.size()) != la_ssize_t(text.size())) {
        res.error = archiveError(ar, a.get(), "add MANIFEST.json", sink.err);
        return res;
    }
    // Closing writes the zip's central directory and the last block, without which the archive is
    // unreadable. It is done by hand because an error inside the deleter would go unseen.
    if (ar.archive_write_close(a.get()) != ARCHIVE_OK) {
        res.error = archiveError(ar, a.get(), "finish archive", sink.err);
        return res;
    }
    return res;
}

// Must accept what ArchiveName produces. With FullMatch, a name with anything before or after the
// pattern is not ours, and prune leaves it alone.
const RE2& ownName() {
    static const RE2 re("kestova-pos-backup-[0-9]{8}-[0-9]{6}\\.zip");
    return re;
}

// Any file ending in .zip counts, whoever made it, while the .sent markers do not. A directory
// that cannot be opened gives an empty list.
std::vector<std::string> archiveNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* dp = ::opendir(dir.c_str());
    if (!dp) return names;
    while (auto* e = ::readdir(dp)) {
        std::string n = e->d_name;
        if (!n.ends_with(".zip")) continue;
        struct stat st {};
        if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        names.push_back(std::move(n));
    }
    ::closedir(dp);
    // Descending order puts the newest first among this agent's names, whose digits run from year
    // down to second.
    std::sort(names.begin(), names.end(), std::greater<>());
    return names;
}

// Keeps the newest `keep` of this agent's archives, the one just made always
// among them; files of other names are never removed.
void prune(const std::string& dir, int keep, const std::string& justMade) {
    std::vector<std::string> own;
    // The new archive is set apart by name and not by age, so it survives even if the clock went
    // back and it sorts behind older ones.
    for (const auto& n : archiveNames(dir))
        if (RE2::FullMatch(n, ownName()) && n != justMade) own.push_back(n);
    // The new archive takes one of the places: with keep at 3 the two newest others stay, and with
    // 1 none do.
    size_t others = keep > 1 ? size_t(keep - 1) : 0;
    // A file that cannot be removed is ignored; it is still listed at the next run, which tries
    // again.
    for (size_t i = others; i < own.size(); i++) {
        ::unlink((dir + "/" + own[i]).c_str());
        ::unlink((dir + "/" + own[i] + ".sent").c_str());
    }
}

// The names directly inside dir, sorted, with a slash after each directory. A link to a directory
// gets no slash, since lstat looks at the link itself.
std::vector<std::string> topLevel(const std::string& dir) {
    std::vector<std::string> out;
    DIR* dp = ::opendir(dir.c_str());
    if (!dp) return out;
    while (auto* e = ::readdir(dp)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
        out.push_back(std::move(n));
    }
    ::closedir(dp);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::string ArchiveName(Time t) {
    // UTC with zero-padded fields makes text order equal time order, which prune and List rely on;
    // local time would jump back when summer time ends.
    Civil c = t.UTC();
    return fmt::format("{}{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.zip", kArchivePrefix, c.year,
                       c.month, c.day, c.hour, c.minute, c.second);
}

::Result<Backup::Result> Create(const Context& ctx, const CreateOptions& o) {
    // Zero or a negative value in the options means the default, here and for keep.
    int64_t maxBytes = o.maxBytes > 0 ? o.maxBytes : kDefaultMaxBytes;
    int keep = o.keep > 0 ? o.keep : kDefaultKeep;
    if (o.sourceDir.empty())
        return std::unexpected(Wrap(kSourceUnreadable, "no data directory is configured"));
    struct stat st {};
    if (::stat(o.sourceDir.c_str(), &st) != 0) {
        int e = errno;
        // A directory that does not exist yet is created, not refused. The walk then finds nothing
        // and the archive holds just its manifest.
        if (e != ENOENT)
            return std::unexpected(
                Errorf("{}: {}", kSourceUnreadable, Error::FromErrno(e, "stat " + o.sourceDir)));
        if (Error me = File::MkdirAll(o.sourceDir, 0750))
            return std::unexpected(
                Errorf("{}: {} could not be created: {}", kSourceUnreadable, o.sourceDir, me));
    } else if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(Errorf("{}: {} is not a directory", kSourceUnreadable, o.sourceDir));
    }
    ::sync();
    Time snapshot = o.now();
    std::vector<DataFile> files;
    int64_t total = 0;
    if (Error e = walk(o.sourceDir, "", files, total))
        return std::unexpected(Errorf("{}: {}", kSourceUnreadable, e));
    // The walk sorts within each directory, which is not the order of whole paths: it yields a/x
    // before a-b, yet "-" sorts before "/", so here a-b comes first.
    std::sort(files.begin(), files.end(),
              [](const DataFile& a, const DataFile& b) { return a.rel < b.rel; });
    // Compares the uncompressed sizes, before anything is written; a total exactly at the limit is
    // accepted.
    if (maxBytes < total)
        return std::unexpected(
            Errorf("{}: {} bytes over a {} byte limit", kTooLarge, total, maxBytes));

    if (Error e = File::MkdirAll(o.backupDir, 0700)) {
        ErrorRelay::CaptureExceptionWithCtx(ctx, e);
        return std::unexpected(e);
    }
    Backup::Result res;
    std::string name = ArchiveName(snapshot);
    // Cuts the prefix from the front and the four characters of ".zip" from the end, which is the
    // same Id that List works out from the file name.
    res.Id = name.substr(std::string(kArchivePrefix).size(),
                         name.size() - 4 - std::string(kArchivePrefix).size());
    res.Path = o.backupDir + "/" + name;
    res.SnapshotAt = snapshot;

    // What a crash left of an earlier run.
    SweepTemporary(o.backupDir);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Chosen after the sweep, which would match this name too. Being in the same directory makes
    // the final rename atomic, and the .tmp ending hides the unfinished file from archiveNames.
    std::string tmp = o.backupDir + "/." + name + "." + std::to_string(rng()) + ".tmp";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Error e = Error::FromErrno(errno, "create " + tmp);
        ErrorRelay::CaptureExceptionWithCtx(ctx, e);
        return std::unexpected(e);
    }
    ReadBack back(fd);
    WriteOutcome w = writeArchive(ctx, fd, back, o, files, total, snapshot);
    // From here on the first error wins: the later steps still sync and close but do not replace
    // it, and the rename happens only when there is none.
    Error err = w.error;
    // Contents are flushed before the rename, so after a crash the final name does not stand for a
    // file whose data never reached the disk.
    if (::fsync(fd) != 0 && !err) err = Error::FromErrno(errno, "sync " + tmp);
    if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, "close " + tmp);
    if (!err && ::rename(tmp.c_str(), res.Path.c_str()) != 0)
        err = Error::FromErrno(errno, "rename " + tmp);
    if (err) {
        ::unlink(tmp.c_str());
        if (!isCancel(err)) ErrorRelay::CaptureExceptionWithCtx(ctx, err);
        return std::unexpected(err);
    }
    // The rename is a change to the directory, so the directory needs a sync of its own to make
    // the new name last.
    Fsync::Dir(o.backupDir);
    res.Files = int64_t(w.entries.size());
    if (::stat(res.Path.c_str(), &st) != 0) {
        Error e = Error::FromErrno(errno, "stat " + res.Path);
        ErrorRelay::CaptureExceptionWithCtx(ctx, e);
        return std::unexpected(e);
    }
    // This size is what the read-back must reach. The duplicated descriptor still refers to the
    // same file after the close and the rename.
    res.Bytes = int64_t(st.st_size);
    // Read back, so the digest proves what the file holds.
    auto digest = back.Digest(res.Bytes);
    if (!digest) {
        ErrorRelay::CaptureExceptionWithCtx(ctx, digest.error());
        return std::unexpected(digest.error());
    }
    res.SHA256 = *digest;
    res.TopLevel = topLevel(o.sourceDir);
    // Last on purpose: a run that failed has already returned, so it never costs an older backup.
    prune(o.backupDir, keep, name);
    return res;
}

// The pattern mirrors the temporary name built in Create, and the two must change together. It
// would match the file of a run still in progress, so no other Create may be working in the same
// directory.
void SweepTemporary(const std::string& dir) {
    static const RE2 tmpName("\\.kestova-pos-backup-[0-9]{8}-[0-9]{6}\\.zip\\.[0-9]+\\.tmp");
    DIR* dp = ::opendir(dir.c_str());
    if (!dp) return;
    std::vector<std::string> names;
    while (auto* e = ::readdir(dp))
        if (RE2::FullMatch(e->d_name, tmpName)) names.emplace_back(e->d_name);
    ::closedir(dp);
    // Removed only after the listing is closed, since what readdir returns for entries deleted in
    // the meantime is not specified.
    for (const auto& n : names) ::unlink((dir + "/" + n).c_str());
}

// Rebuilds the results from the directory alone, in the order of archiveNames. Digest, file count
// and top-level names are not filled in, as nothing here opens the archives.
std::vector<Backup::Result> List(const std::string& dir) {
    std::vector<Backup::Result> out;
    for (const auto& n : archiveNames(dir)) {
        std::string path = dir + "/" + n;
        struct stat st {};
        // An archive pruned between the listing and this call is left out, without an error.
        if (::stat(path.c_str(), &st) != 0) continue;
        Backup::Result r;
        std::string id = n.substr(0, n.size() - 4);
        // Archives under other names are listed as well and keep their whole stem: manual.zip gets
        // the Id "manual".
        if (id.starts_with(kArchivePrefix)) id = id.substr(std::string(kArchivePrefix).size());
        r.Id = id;
        r.Path = path;
        r.Bytes = int64_t(st.st_size);
        // The file's modification time, not the time in its name, so it also works for names
        // without one.
        r.SnapshotAt = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        SentState s = Sent(path);
        if (s.sent) {
            r.SentAt = s.sentAt;
            r.SentRequestId = s.requestId;
        }
        out.push_back(std::move(r));
    }
    return out;
}

::Result<int> Open(const Context& ctx, const std::string& path) {
    // On success the caller owns the descriptor and has to close it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Error e = Error::FromErrno(errno, "open " + path);
        // A missing archive is an ordinary outcome, since prune deletes old ones; the caller gets
        // the error, but it is not relayed.
        if (!Is(e, kNotExist)) ErrorRelay::CaptureExceptionWithCtx(ctx, e);
        return std::unexpected(e);
    }
    return fd;
}

Error MarkSent(const Context& ctx, const std::string& path, const std::string& requestId, Time at) {
    SentMarker m{requestId, at};
    // Skipping the directory flush saves a sync. Should a power loss take the marker with it, Sent
    // simply reports the archive as not sent.
    Error e = File::WriteAtomic(path + ".sent", Json::Encode(m), {.mode = 0600, .flushDir = false});
    if (e) ErrorRelay::CaptureExceptionWithCtx(ctx, e);
    return e;
}

// A marker that is missing, unreadable, not decodable or without a time all give the same answer,
// not sent. The fields are filled only after every check has passed, so a caller never sees half a
// state.
SentState Sent(const std::string& path) {
    SentState s;
    auto text = File::Read(path + ".sent");
    if (!text) return s;
    SentMarker m;
    if (Json::Decode(*text, m)) return s;
    if (m.SentAt.IsZero()) return s;
    s.requestId = m.RequestId;
    s.sentAt = m.SentAt;
    s.sent = true;
    return s;
}

}  // namespace Backup
