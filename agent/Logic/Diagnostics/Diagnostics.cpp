// The journal and the diagnostics bundles.
#include "agent/Logic/Diagnostics/Diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <future>
#include <utility>

#include "agent/pkg/Archive/Archive.h"
#include "agent/pkg/Backup/Backup.h"
#include "agent/pkg/Upload/Upload.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Log.h"
#include "base/ScopeExit.h"
#include "base/Trace.h"

namespace Logic {

namespace {

// A request for more lines than this is refused as invalid, not cut down to it. Zero lines selects
// the default below.
constexpr int64_t kJournalMaxLines = 10000;
constexpr int64_t kJournalDefaultLines = 500;
// Applies to each journal extract of a bundle separately.
constexpr int kBundleJournalLines = 20000;
// In seconds, one day; used when the caller gives 0.
constexpr int64_t kDefaultBundleWindow = 86400;
constexpr Duration kBundleUploadLimit = kMinute * 5;
constexpr const char* kBundleSuffix = ".tar.gz";
// Together with a leading dot this marks a bundle still being written. bundleRecords skips such
// names, and sweepBundleParts removes those that no running collection owns.
constexpr const char* kPartSuffix = ".part";
// What a bundle carries of the spooler's error log: its newest part.
constexpr int64_t kCupsLogTail = 4 << 20;
// A thread for the next source, or the source run in place when no thread
// can be started.
constexpr auto kPrefetch = std::launch::async | std::launch::deferred;

// GetJournal accepts either column and passes on the second. A name outside the table is refused,
// so callers cannot read the journal of an arbitrary unit.
const std::pair<const char*, const char*> kJournalUnits[] = {
    {"kestova-pos-agent", "kestova-pos-agent.service"},
    {"pos", "kestova-pos.service"},
    {"cups", "cups.service"},
    {"ssh", "ssh.service"},
    {"teleport", "teleport.service"},
    {"rustdesk", "kestova-rustdesk.service"},
    {"gdm", "gdm.service"},
    {"enrollment", "kestova-enrollment.service"},
};

// The state files a bundle may carry: none holds the device key, the
// identity and its token, the configuration's secrets or a queued payload.
const char* const kStateAllowlist[] = {
    StateStore::records::kBootId.name,           StateStore::records::kCalibration.name,
    StateStore::records::kEnrolled.name,         StateStore::records::kGuardActivated.name,
    StateStore::records::kHeartbeatOK.name,      StateStore::records::kLastGoodAgentVersion.name,
    StateStore::records::kLegacyHolds.name,      StateStore::records::kPreEnrollUpgradeDone.name,
    StateStore::records::kPreEnrollUpgrade.name, StateStore::records::kPrinters.name,
    StateStore::records::kProvisioning.name,     StateStore::records::kRanAgentVersion.name,
    StateStore::records::kUpdate.name,
};

// The journal's "--since" takes whole seconds; an outside value is held to
// what an int carries.
int clampSeconds(int64_t s) { return int(std::min<int64_t>(s, INT_MAX)); }

// The id becomes part of a file name, so it may hold only digits and the letters a to f, which
// leaves no room for a slash or a dot. An empty id, one over 64 characters or one with capitals is
// refused.
bool validBundleId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives two digits per byte, so 8 bytes make 16 characters. RAND_bytes reports success with
// exactly 1; any other value means that the buffer must not be used.
Result<std::string> randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), int(bytes)) != 1)
        return std::unexpected(Error::New("the random source failed"));
    return HexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), bytes));
}

// The shortest decimal that reads back as v (1.5, 2, 1.25).
std::string shortest(double v) {
    // Adds one digit at a time until the text reads back as the same value: 1.25 is tried as "1",
    // then "1.2", then "1.25". Seventeen significant digits are enough for any finite double.
    for (int digits = 1; digits <= 17; digits++) {
        std::string s = fmt::format("{:.{}g}", v, digits);
        if (std::stod(s) == v) return s;
    }
    // Reached by a value that does not equal itself, such as NaN.
    return fmt::format("{}", v);
}

// An unknown or impossible size becomes an empty field in the report instead of something like
// "0x0".
std::string sizeText(int64_t w, int64_t h) {
    if (w <= 0 || h <= 0) return "";
    return fmt::format("{}x{}", w, h);
}

std::string geometryReport(const std::optional<ReportedGeometry>& r) {
    if (!r || r->geometry.Width <= 0 || r->geometry.Height <= 0)
        return "no terminal page has reported its geometry on this boot\n";
    const auto& g = r->geometry;
    int64_t pw = g.Width, ph = g.Height;
    if (g.DevicePixelRatio > 0) {
        // The physical size is the viewport times the pixel ratio with the fraction dropped: 1366
        // at a ratio of 1.25 is 1707.5 and becomes 1707. Without a positive ratio the viewport
        // size is reported unchanged.
        pw = int64_t(std::trunc(double(g.Width) * g.DevicePixelRatio));
        ph = int64_t(std::trunc(double(g.Height) * g.DevicePixelRatio));
    }
    return fmt::format(
        "page={}\nreported_at={}\nviewport={}x{}\ndevice_pixel_ratio={}\nscreen={}\nphysical={}x{}"
        "\n",
        r->page, FormatRFC3339Local(r->reportedAt), g.Width, g.Height, shortest(g.DevicePixelRatio),
        sizeText(g.ScreenWidth, g.ScreenHeight), pw, ph);
}

Error archiveError(const Archive::Library& ar, struct archive* a, const std::string& what) {
    return Archive::Failure(ar, a, what);
}

// A file without a name beside the bundle, gone with its descriptor: where a
// journal extract waits for its turn in the archive instead of in memory.
class Spool {
  public:
    Spool() = default;
    // The source is left with -1, so the descriptor is closed once, by its new owner.
    Spool(Spool&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    // Swapping hands the old descriptor to the other object, whose destructor closes it, and makes
    // a self-move harmless.
    Spool& operator=(Spool&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The caller gets an open descriptor for reading and writing, and the file has no name left by
    // the time it is returned. There is nothing to clean up after a crash, because the space is
    // freed with the last descriptor.
    static Result<Spool> In(const std::string& dir) {
        Spool s;
        s.fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (s.fd_ >= 0) return s;
        // A file system without unnamed files: a named one, removed at once.
        std::string name = dir + "/.journal-XXXXXX";
        // mkostemp writes the chosen name over the X characters, so it needs a buffer it can
        // change; the unlink then uses that name.
        s.fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (s.fd_ < 0) return std::unexpected(Error::FromErrno(errno, "create " + name));
        ::unlink(name.c_str());
        return s;
    }
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace

// One tar member being written: a regular file, 0600, the collection time.
struct Diagnostics::Entry {
    // Both are borrowed: writeBundle creates the archive, closes it and frees it.
    const Archive::Library& ar;
    struct archive* a;
    Time at;

    // Must come before the member's data, because a tar header states the size ahead of the
    // content. The size given here is therefore a promise about how many bytes will follow.
    Error header(const std::string& name, int64_t size) {
        struct archive_entry* e = ar.archive_entry_new();
        ar.archive_entry_set_pathname(e, name.c_str());
        ar.archive_entry_set_filetype(e, AE_IFREG);
        ar.archive_entry_set_perm(e, 0600);
        ar.archive_entry_set_size(e, size);
        ar.archive_entry_set_mtime(e, at.Unix(), 0);
        int rc = ar.archive_write_header(a, e);
        // The entry is freed before the result is checked, so both outcomes release it. The error
        // text belongs to the archive and is still available.
        ar.archive_entry_free(e);
        if (rc != ARCHIVE_OK) return archiveError(ar, a, "writing " + name);
        return {};
    }
    Error data(const std::string& name, const char* p, size_t n) {
        // The library may accept fewer bytes than offered, so the rest is offered again. A count
        // of zero is treated as a failure, since it would repeat forever.
        while (n > 0) {
            la_ssize_t w = ar.archive_write_data(a, p, n);
            if (w <= 0) return archiveError(ar, a, "writing " + name);
            p += w;
            n -= size_t(w);
        }
        return {};
    }
    Error text(const std::string& name, const std::string& content) {
        if (Error e = header(name, int64_t(content.size()))) return e;
        return data(name, content.data(), content.size());
    }
    // size bytes of fd from its start.
    Error spooled(const std::string& name, int fd, int64_t size) {
        // The journal was written through this same descriptor, which leaves its position at the
        // end. Rewinding comes before the header, so a failed seek does not leave a member half
        // begun.
        if (::lseek(fd, 0, SEEK_SET) < 0) return Error::FromErrno(errno, "reading " + name);
        if (Error e = header(name, size)) return e;
        std::string buf(1 << 16, '\0');
        for (int64_t left = size; left > 0;) {
            ssize_t n =
                ::read(fd, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
            // An interrupted read took nothing, so left is unchanged and the read is repeated.
            if (n < 0 && errno == EINTR) continue;
            // A short file is padded by the archive writer.
            if (n <= 0) break;
            if (Error e = data(name, buf.data(), size_t(n))) return e;
            left -= n;
        }
        return {};
    }
    // A file streamed in from disk, at most its last maxBytes (0: all of
    // it); false when it cannot be read at all.
    Result<bool> file(const std::string& name, const std::string& path, int64_t maxBytes = 0) {
        // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps
        // the open from waiting on a pipe without a writer. Whatever else is not a regular file is
        // turned away by the fstat below.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
        int64_t size = int64_t(st.st_size);
        // Keeps the end of the file, where a log has its newest lines: with a limit of 4194304, a
        // file of 5242880 bytes is read from offset 1048576.
        if (maxBytes > 0 && size > maxBytes) {
            if (::lseek(fd, off_t(size - maxBytes), SEEK_SET) < 0) {
                ::close(fd);
                return false;
            }
            size = maxBytes;
        }
        // The first bytes must read, or the member is left out.
        std::string buf(std::min<int64_t>(size, 1 << 16), '\0');
        // Read before the header is written, because a member once begun cannot be taken back. An
        // empty file skips the read and becomes a member of size zero.
        ssize_t first = buf.empty() ? 0 : ::read(fd, buf.data(), buf.size());
        if (first < 0) {
            ::close(fd);
            return false;
        }
        Error err = header(name, size);
        int64_t left = size;
        ssize_t n = first;
        // A file that shrinks meanwhile is padded by the archive writer.
        while (!err && n > 0 && left > 0) {
            // A file that has grown can return more than was announced. With a size of 70000 the
            // first read takes 65536 and leaves 4464, and the second may fill the buffer, yet only
            // 4464 bytes of it may be written.
            size_t take = size_t(std::min<int64_t>(n, left));
            err = data(name, buf.data(), take);
            left -= int64_t(take);
            if (left > 0) n = ::read(fd, buf.data(), buf.size());
        }
        ::close(fd);
        // A failed archive write is an error and ends the bundle, unlike a file that could not be
        // read, which returned false above and is simply left out.
        if (err) return std::unexpected(err);
        return true;
    }
};

Diagnostics::Diagnostics(Runtime& runtime, DiagnosticsAreas others, DiagnosticsOptions opts)
    : runtime_(runtime), panel_(others.panel), opts_(std::move(opts)) {
    // What a crash left half-written.
    {
        // sweepBundleParts reads making_, which this mutex guards. The map is empty at this point,
        // so no part with a valid id is spared.
        MutexLock l(bundlesMutex_);
        sweepBundleParts();
    }
    if (!opts_.backupDir.empty()) Backup::SweepTemporary(opts_.backupDir);
}

// Background sends use this object, so they have to end before its members go.
Diagnostics::~Diagnostics() { Join(); }

// ---- Journal ----

Result<std::vector<std::string>> Diagnostics::GetJournal(const Context& ctx,
                                                         const std::string& unit, int64_t sinceS,
                                                         int64_t maxLines) {
    auto span = Trace::Start(ctx, "Logic/GetJournal");
    // Refused before the conversion to int below, which is why the line count cannot overflow
    // there.
    if (sinceS < 0 || maxLines < 0 || maxLines > kJournalMaxLines)
        return std::unexpected(error::kInvalidData);
    std::string target;
    if (!unit.empty()) {
        for (const auto& [alias, name] : kJournalUnits)
            if (unit == alias || unit == name) target = name;
        // A name that is in neither column is an error. Leaving target empty would widen the
        // request from one unit to no unit at all.
        if (target.empty()) return std::unexpected(error::kInvalidData);
    }
    if (maxLines == 0) maxLines = kJournalDefaultLines;
    return opts_.systemd->Journal(ctx, target, clampSeconds(sinceS), int(maxLines));
}

// ---- Bundles ----

Result<std::string> Diagnostics::BundlePath(const std::string& id) const {
    // Checked before the id is joined to the directory, so the get and open calls, which both come
    // through here, cannot reach outside it.
    if (!validBundleId(id)) return std::unexpected(error::kInvalidData);
    return opts_.bundleDir + "/" + id + kBundleSuffix;
}

// Writes the whole archive to fd, which stays the caller's to sync and close. The first error is
// kept and the later steps are skipped, but the archive is closed and freed in either case. Each
// member gets the time at.
Error Diagnostics::writeBundle(const Context& ctx, int fd, int64_t sinceS, Time at) {
    auto lib = Archive::Load();
    if (!lib) return Errorf("opening the bundle: {}", lib.error());
    const Archive::Library& ar = **lib;
    struct archive* a = ar.archive_write_new();
    // Filter, format and block sizes have to be set before the archive is opened for writing.
    ar.archive_write_add_filter_gzip(a);
    ar.archive_write_set_format_pax_restricted(a);
    // Large writes to the file, and no padding of the last block beyond what
    // tar needs.
    ar.archive_write_set_bytes_per_block(a, 1 << 20);
    ar.archive_write_set_bytes_in_last_block(a, 1);
    if (ar.archive_write_open_fd(a, fd) != ARCHIVE_OK) {
        Error e = archiveError(ar, a, "opening the bundle");
        // This return skips the close and free at the end, so the archive is released here.
        ar.archive_write_free(a);
        return e;
    }
    Entry out{ar, a, at};
    Error err;
    // Does nothing after an earlier error, so that error is the one returned.
    auto add = [&](const std::string& name, const std::string& content) {
        if (!err) err = out.text(name, content);
    };

    // Zero becomes 86400, a day. A larger value than an int can hold is reduced to the largest
    // int.
    int window = clampSeconds(sinceS > 0 ? sinceS : kDefaultBundleWindow);
    auto sd = opts_.systemd;
    auto hw = opts_.hardware;
    // One member's content, in memory or spooled to a file; a member not
    // present is left out.
    struct Piece {
        std::string name, content;
        // False leaves the member out of the archive without a trace.
        bool present = true;
        Spool spool;
        // The number of bytes in spool, or -1 when the member's text is in content.
        int64_t spooled = -1;
        Error error;  // fails the bundle
    };
    using Fetch = std::function<Piece(const Context&)>;
    using Query = std::function<Result<int64_t>(const Context&, int fd)>;
    const std::string spoolDir = opts_.bundleDir;
    // Wraps a journal query so that it writes to a spool file and never throws its trouble at the
    // bundle blindly: a full extract, a ".missing" note with the cause, silent omission, or an
    // error that ends the bundle. Name, query and directory are copied, since the Fetch outlives
    // this call.
    auto journal = [&](std::string name, Query run) {
        return Fetch([name, run, spoolDir](const Context& c) {
            auto spool = Spool::In(spoolDir);
            if (!spool)
                return Piece{name + ".missing",
                             "this journal extract is missing: " + spool.error().Text() + "\n"};
            auto bytes = run(c, spool->Fd());
            // The spool moves into the piece, which keeps the nameless file alive until the
            // archive loop has copied it.
            if (bytes) return Piece{name, "", true, std::move(*spool), *bytes};
            // Our own write failing fails the bundle, as it would in the archive.
            if (Is(bytes.error(), Systemd::kExtractNotWritten))
                return Piece{name, "", false, {}, -1, bytes.error()};
            // A query cut off by its limit says so, rather than looking like
            // a quiet journal.
            if (Is(bytes.error(), kDeadlineExceeded) || Is(bytes.error(), kCanceled))
                return Piece{name + ".missing",
                             "this journal extract is missing: " + bytes.error().Text() + "\n"};
            // Any other failure of the query leaves the member out and the bundle goes on.
            return Piece{name, "", false};
        });
    };
    // For sources that return text. It goes into the archive as it is, even when empty.
    auto report = [](std::string name, std::function<std::string(const Context&)> read) {
        return Fetch([name, read](const Context& c) { return Piece{name, read(c)}; });
    };
    // The order here is the order of the members in the archive. The queries refer to local
    // variables of this function, so none of them may still be running when it returns.
    const std::vector<Fetch> pieces = {
        journal("journal-current-boot.log",
                [&](const Context& c, int fd) {
                    return sd->JournalTo(c, "", window, kBundleJournalLines, fd);
                }),
        journal("journal-kestova-pos-agent.log",
                [&](const Context& c, int fd) {
                    return sd->JournalTo(c, "kestova-pos-agent.service", window,
                                         kBundleJournalLines, fd);
                }),
        journal("journal-cage.log",
                [&](const Context& c, int fd) {
                    return sd->JournalCommTo(c, "cage", window, kBundleJournalLines, fd);
                }),
        journal("journal-chromium.log",
                [&](const Context& c, int fd) {
                    return sd->JournalCommTo(c, "chromium", window, kBundleJournalLines, fd);
                }),
        journal("journal-kestova-drm-outputs.log",
                [&](const Context& c, int fd) {
                    return sd->JournalTo(c, std::string(Hardware::kDRMOutputsUnit), window,
                                         kBundleJournalLines, fd);
                }),
        report("systemctl-failed.txt", [&](const Context& c) { return sd->FailedUnits(c).value; }),
        report("dpkg-l.txt", [&](const Context& c) { return opts_.apt->InstalledPackages(c); }),
        report("lpstat-t.txt", [&](const Context& c) { return opts_.cups->StatusReport(c); }),
        report("ip-a.txt", [&](const Context& c) { return hw->AddressReport(c); }),
        report("nft-ruleset.txt", [&](const Context& c) { return hw->FirewallReport(c); }),
        report("kestova-release", [&](const Context&) { return hw->KestovaRelease(); }),
        report("apt-suite.txt", [&](const Context&) { return opts_.apt->Suite(); }),
        report("panel-geometry.txt",
               [&](const Context&) { return geometryReport(panel_.ReportedPanelGeometry()); }),
        report("drm-connectors.txt", [&](const Context&) { return hw->DRMConnectorReport(); }),
        report("power-menu.txt", [&](const Context& c) { return hw->PowerMenuReport(c); }),
    };
    // Every source within its own limit and all of them within theirs, so
    // one that hangs cannot hold the bundle: a journal cut short says so, a
    // report left empty.
    auto [budget, endBudget] = WithTimeout(ctx, opts_.bundleSourcesLimit);
    auto fetch = [&, budget = budget](size_t i) {
        return std::async(kPrefetch, [&pieces, budget, i, limit = opts_.bundleSourceLimit] {
            // Derived from the shared budget, so whichever limit ends first applies. The timeout
            // is created inside the task, so a source that is run in place starts its time when it
            // is asked for, not while it waits.
            auto [c, cancel] = WithTimeout(budget, limit);
            Piece p = pieces[i](c);
            cancel();
            return p;
        });
    };
    // The sources still run one after another, but the next one runs while
    // the current member is compressed.
    std::future<Piece> next = fetch(0);
    for (size_t i = 0; i < pieces.size(); i++) {
        // Waits for the source, or runs it here when no thread was available.
        Piece p = next.get();
        if (!err) err = p.error;
        // Started before the current member is written, which is where the overlap comes from. At
        // most one source is fetched ahead, and none after an error or past the last piece.
        if (i + 1 < pieces.size() && !err) next = fetch(i + 1);
        if (err) break;
        // A piece that is not present matches neither branch and adds nothing.
        if (p.present && p.spooled >= 0) {
            if (!err) err = out.spooled(p.name, p.spool.Fd(), p.spooled);
        } else if (p.present) {
            add(p.name, p.content);
        }
        if (err) break;
    }
    // After an early end a source may still be running; cancelling the budget tells it to stop
    // now, so the wait in the destructor of next is shorter than its full limit.
    endBudget();

    if (!err) {
        // A log that is absent or unreadable gives false, which is ignored here; only a failed
        // write to the archive counts.
        auto r = out.file("cups-error_log", opts_.cupsErrorLogPath, kCupsLogTail);
        if (!r) err = r.error();
    }
    if (!err && !opts_.stateDirPath.empty()) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(opts_.stateDirPath.c_str())) {
            while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
            ::closedir(d);
        }
        // readdir gives no fixed order; sorting makes the order of the members the same from one
        // bundle to the next.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            if (err) break;
            // Compared by exact name, so a state file added later stays out of bundles until it is
            // put on the list. The entries "." and ".." drop out here as well.
            if (std::find(std::begin(kStateAllowlist), std::end(kStateAllowlist), n) ==
                std::end(kStateAllowlist))
                continue;
            auto r = out.file("agent-state/" + n, opts_.stateDirPath + "/" + n);
            if (!r) err = r.error();
        }
    }

    // Closing writes the end of the archive and flushes the compressor, so an error can still
    // appear here after every member went in. It also runs after an earlier failure.
    int closed = ar.archive_write_close(a);
    // The message is taken before the free below, because it is stored in the archive object.
    Error closeErr = closed == ARCHIVE_OK ? Error() : archiveError(ar, a, "closing the bundle");
    ar.archive_write_free(a);
    return err ? err : closeErr;
}

// Writes the bundle under a temporary name, renames it, prunes older ones and then uploads if a
// URL was given. A failed upload returns an error although the finished file stays in the
// directory.
Result<DataStructures::DiagnosticsBundle> Diagnostics::CollectDiagnosticsBundle(
    const Context& ctx, int64_t sinceS, const std::string& url) {
    auto span = Trace::Start(ctx, "Logic/CollectDiagnosticsBundle");
    if (sinceS < 0) return std::unexpected(error::kInvalidData);
    // Eight bytes give 16 hex digits, which validBundleId accepts; that is why the BundlePath
    // result below is used without a check.
    auto id = randomHex(8);
    if (!id) return std::unexpected(id.error());
    if (Error e = File::MkdirAll(opts_.bundleDir, 0700)) return std::unexpected(e);
    {
        MutexLock l(bundlesMutex_);
        sweepBundleParts();
        // Entered under the same lock as the sweep and before the part file exists, so a
        // collection that starts meanwhile does not delete this one's file.
        making_[*id] = runtime_.now();
    }
    // Runs on every return after this point, the one after the upload included, so
    // BundleInProgress also reports a bundle that is being uploaded.
    ScopeExit done([&] {
        MutexLock l(bundlesMutex_);
        making_.erase(*id);
    });
    std::string path = *BundlePath(*id);
    // Written under a name the list skips and renamed when whole, so no one
    // downloads a bundle still being written.
    std::string part = opts_.bundleDir + "/." + *id + kPartSuffix;
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "create " + part));
    // One time for all the members and for the returned record. Later listings use the file's
    // modification time, which can be a little later.
    Time at = runtime_.now();
    Error err = writeBundle(ctx, fd, sinceS, at);
    // The data is synced before the rename, so the final name does not appear on disk ahead of its
    // content if the power fails.
    if (!err && ::fsync(fd) != 0) err = Error::FromErrno(errno, "sync " + part);
    // Closed whatever happened before, and a close error does not replace an earlier one.
    if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, "close " + part);
    if (!err && ::rename(part.c_str(), path.c_str()) != 0)
        err = Error::FromErrno(errno, "rename " + part);
    // The part file is removed at once instead of waiting for the next sweep.
    if (err) {
        ::unlink(part.c_str());
        return std::unexpected(err);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(Error::FromErrno(errno, "stat " + path));

    DataStructures::DiagnosticsBundle b{.Id = *id,
                                        .CreatedAt = at,
                                        .Bytes = int64_t(st.st_size),
                                        .ObjectKey = *id + kBundleSuffix,
                                        .Local = url.empty()};
    Log::Info("diagnostics bundle written", "id", b.Id, "bytes", b.Bytes, "path", path);
    // Done before the upload, so a slow or failed upload does not leave more bundles than are
    // kept.
    pruneBundles();
    if (!url.empty()) {
        if (Error up = uploadBundle(ctx, url, path)) {
            Log::Error("diagnostics bundle upload failed", "id", b.Id, "error", up);
            span.RecordError(up);
            // A refusal by the storage is returned as an internal error, while the log and the
            // trace keep the real one. Other upload errors reach the caller unchanged.
            Error answered = Is(up, Upload::kRejected) ? error::kInternalServerError : up;
            // The record goes with the error: the bundle is kept.
            return std::unexpected(answered);
        }
        b.Uploaded = true;
    }
    return b;
}

// Several collections can run at once, and the one that started first is reported. The result is
// empty when none is running.
std::optional<BundleUnderWay> Diagnostics::BundleInProgress() {
    MutexLock l(bundlesMutex_);
    std::optional<BundleUnderWay> oldest;
    for (const auto& [id, since] : making_)
        if (!oldest || since.Before(oldest->since)) oldest = BundleUnderWay{id, since};
    return oldest;
}

// The caller must hold bundlesMutex_, because making_ decides which parts belong to a running
// collection. A missing directory means there is nothing to sweep.
void Diagnostics::sweepBundleParts() {
    DIR* d = ::opendir(opts_.bundleDir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names) {
        if (!n.starts_with(".") || !n.ends_with(kPartSuffix)) continue;
        // Cuts the dot in front and the suffix behind: ".0a1b.part" has 10 characters, and 10 - 1
        // - 5 leaves "0a1b". For the bare name ".part" the count wraps round to the largest
        // size_t, so the result is "part", which the id check rejects.
        std::string id = n.substr(1, n.size() - 1 - std::string_view(kPartSuffix).size());
        // A file whose name does not hold a valid id is left alone, as is the part of a collection
        // under way.
        if (!validBundleId(id) || making_.contains(id)) continue;
        ::unlink((opts_.bundleDir + "/" + n).c_str());
    }
}

Error Diagnostics::uploadBundle(const Context& ctx, const std::string& url,
                                const std::string& path) {
    return Upload::PutPath(
        ctx, url, path, {.what = "the diagnostics bundle", .contentType = "application/gzip"},
        // The reply body is closed unread.
        {.timeout = kBundleUploadLimit, .caFile = opts_.uploadCAFile, .replyBytes = 0});
}

// The directory is the only record of the bundles: id, size and time are all read from the files.
// Callers get the newest first.
std::vector<DataStructures::DiagnosticsBundle> Diagnostics::bundleRecords() {
    std::vector<DataStructures::DiagnosticsBundle> out;
    DIR* d = ::opendir(opts_.bundleDir.c_str());
    if (!d) {
        // A directory that does not exist is normal before the first collection, so it is not
        // logged.
        if (errno != ENOENT)
            Log::Warn("the diagnostics retention directory could not be read", "dir",
                      opts_.bundleDir, "error", Error::FromErrno(errno, "open " + opts_.bundleDir));
        return out;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names) {
        if (!n.ends_with(kBundleSuffix)) continue;
        std::string id = n.substr(0, n.size() - std::string_view(kBundleSuffix).size());
        // Also drops a file named just ".tar.gz", which leaves an empty id.
        if (!validBundleId(id)) continue;
        struct stat st {};
        // A file that disappeared after the directory was read is skipped, not reported.
        if (::lstat((opts_.bundleDir + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        out.push_back({.Id = id,
                       .CreatedAt = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                       .Bytes = int64_t(st.st_size),
                       .ObjectKey = n,
                       .Local = true});
    }
    // pruneBundles depends on this order to find the ones to delete at the end of the list.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
    return out;
}

void Diagnostics::pruneBundles() {
    auto list = bundleRecords();
    // Starts behind the newest kBundlesKept entries; with that many or fewer, nothing is removed.
    for (size_t i = kBundlesKept; i < list.size(); i++) {
        // Another collection may have removed it already.
        if (::unlink((opts_.bundleDir + "/" + list[i].ObjectKey).c_str()) == 0)
            Log::Info("an old diagnostics bundle was pruned", "id", list[i].Id, "retain",
                      kBundlesKept);
    }
}

Result<std::vector<DataStructures::DiagnosticsBundle>> Diagnostics::ListDiagnosticsBundles(
    const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListDiagnosticsBundles");
    return bundleRecords();
}

Result<DataStructures::DiagnosticsBundle> Diagnostics::GetDiagnosticsBundle(const Context& ctx,
                                                                            const std::string& id) {
    auto span = Trace::Start(ctx, "Logic/GetDiagnosticsBundle");
    auto path = BundlePath(id);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    // Only a regular file counts. A pruned bundle and an id that was not used before give the same
    // answer.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(error::kItemNotFound);
    return DataStructures::DiagnosticsBundle{
        .Id = id,
        .CreatedAt = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
        .Bytes = int64_t(st.st_size),
        .ObjectKey = id + kBundleSuffix,
        .Local = true};
}

Result<std::shared_ptr<ArchiveFile>> Diagnostics::OpenDiagnosticsBundle(const Context& ctx,
                                                                        const std::string& id) {
    auto span = Trace::Start(ctx, "Logic/OpenDiagnosticsBundle");
    // An id that breaks the format is reported as invalid data, separately from a well-formed id
    // without a file.
    auto path = BundlePath(id);
    if (!path) return std::unexpected(path.error());
    // The open file stays readable to its end even when a collection prunes
    // it meanwhile.
    auto f = ArchiveFile::Open(*path);
    if (!f) return std::unexpected(error::kItemNotFound);
    return f;
}

// Sixteen random bytes become 32 hex digits, so an id has 39 characters with its prefix.
// SendBackupToServer takes a new one for each attempt, a retry of the same backup included.
Result<std::string> NewBackupRequestId() {
    auto h = randomHex(16);
    if (!h) return std::unexpected(h.error());
    return "backup-" + *h;
}

}  // namespace Logic
