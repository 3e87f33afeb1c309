// Backups of the PoS data: creation, listing, download, upload and the send
// to the management server.
#include <sys/stat.h>
#include <unistd.h>

#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Store.h"
#include "agent/Logic/Diagnostics/Diagnostics.h"
#include "agent/pkg/Backup/Backup.h"
#include "agent/pkg/Upload/Upload.h"
#include "agent/pkg/enums/error.h"
#include "base/Log.h"
#include "base/ScopeExit.h"
#include "base/Trace.h"
#include "proto/command.pb.h"
#include "proto/device.pb.h"

namespace Logic {

namespace {

// Runs from the start of createBackup, so reading the identity uses up part of it before the
// archive begins.
constexpr Duration kBackupLimit = kMinute * 5;
constexpr Duration kUploadLimit = kMinute * 15;
// Covers the whole send: the request for a URL, the upload, the marker and the queued result. Time
// spent waiting for the URL is taken from what the upload has left, so within a send this limit
// ends before a full kUploadLimit counted from the upload's start.
constexpr Duration kSendLimit = kMinute * 15;
constexpr int kBackupsKept = 3;
// Stored as the message of the queued result, and the send test compares the stored text word for
// word.
constexpr const char* kSentFromUI = "sent from the maintenance UI";

// For "/a/b.zip" the result is "b.zip". A path without a slash comes back whole, and one that ends
// in a slash gives an empty string.
std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A limit of 1 gives 1048576 bytes. From 8796093022208 MB upwards the product would no longer fit
// in an int64_t, so the division test catches it first and the result stays at INT64_MAX instead
// of overflowing.
int64_t limitBytes(int64_t mb) {
    if (mb <= 0) return 0;  // the archive's own default
    constexpr int64_t kMB = 1048576;
    return mb > INT64_MAX / kMB ? INT64_MAX : mb * kMB;
}

}  // namespace

// Reads the backup directory anew on each call, so the answer reflects the disk and not the sends
// in memory. Uploaded is derived from a non-zero SentAt. Files, SHA256, TopLevel and the path are
// not filled in, which is why sendBackup has to look the path up again.
std::optional<DataStructures::BackupResult> Diagnostics::findBackup(const std::string& id) {
    for (const auto& a : Backup::List(opts_.backupDir)) {
        if (a.Id != id) continue;
        return DataStructures::BackupResult{.Id = a.Id,
                                            .Bytes = a.Bytes,
                                            .SnapshotAt = a.SnapshotAt,
                                            .Uploaded = !a.SentAt.IsZero(),
                                            .SentAt = a.SentAt,
                                            .SendRequestId = a.SentRequestId};
    }
    return std::nullopt;
}

Result<DataStructures::BackupResult> Diagnostics::BackupPoSData(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/BackupPoSData");
    // A second caller is refused at once instead of queueing behind a backup that may take
    // minutes.
    if (!backupMutex_.TryLock())
        return std::unexpected(Wrap(error::kIncorrectStatus, "a backup is already running"));
    // TryLock has already taken the mutex, so the guard adopts it and only adds the unlock at the
    // end. Without adopt_lock it would try to lock a second time.
    MutexLock held(backupMutex_, std::adopt_lock);
    return createBackup(ctx);
}

// Expects backupMutex_ to be held by the caller, as BackupPoSData does. Errors from the identity
// store end it before anything is archived.
Result<DataStructures::BackupResult> Diagnostics::createBackup(const Context& ctx) {
    auto [c, cancel] = WithTimeout(ctx, kBackupLimit);
    // Ends the derived context on the early error returns as well as on success.
    ScopeExit cancelAtEnd([&] { cancel(); });

    auto identity = opts_.stateStore->GetIdentity(c);
    if (identity.err) return std::unexpected(identity.err);
    Log::Info("backing up the PoS data directory", "source", opts_.posDataDir, "destination",
              opts_.backupDir);
    struct stat st {};
    // The stat only decides whether this line is logged. Backup::Create gets the same path either
    // way, and a stat that fails for another reason is left for Create to report.
    if (::stat(opts_.posDataDir.c_str(), &st) != 0 && errno == ENOENT)
        Log::Info("the PoS data directory did not exist, creating it", "path", opts_.posDataDir);
    auto r = Backup::Create(c, {.sourceDir = opts_.posDataDir,
                                .backupDir = opts_.backupDir,
                                .hostname = identity.value.Hostname,
                                .serial = identity.value.Serial,
                                .agentVersion = opts_.agentVersion,
                                .maxBytes = limitBytes(opts_.backupMaxMB),
                                .keep = kBackupsKept,
                                .now = runtime_.clock()});
    if (!r) {
        const Error& e = r.error();
        // Both errors go into the new one, so a caller can test for kIncorrectStatus and still
        // find kSourceUnreadable or kTooLarge with Is. Other failures pass through unchanged.
        if (Is(e, Backup::kSourceUnreadable) || Is(e, Backup::kTooLarge))
            return std::unexpected(Errorf("{}: {}", error::kIncorrectStatus, e));
        return std::unexpected(e);
    }
    Log::Info("backup written", "id", r->Id, "bytes", r->Bytes, "files", r->Files, "path", r->Path);
    // The file count, digest and top-level names come from the creation alone; ListBackups and
    // findBackup do not fill them.
    return DataStructures::BackupResult{.Id = r->Id,
                                        .Bytes = r->Bytes,
                                        .Files = r->Files,
                                        .SnapshotAt = r->SnapshotAt,
                                        .SHA256 = r->SHA256,
                                        .TopLevel = r->TopLevel};
}

// Joins two sources: the archives and their sent markers on disk, and the state of running or
// failed sends in backupSends_. An archive without an entry in the map is listed with an empty
// SendState.
Result<std::vector<DataStructures::BackupResult>> Diagnostics::ListBackups(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ListBackups");
    std::vector<DataStructures::BackupResult> out;
    for (const auto& a : Backup::List(opts_.backupDir)) {
        DataStructures::BackupResult b{.Id = a.Id,
                                       .Bytes = a.Bytes,
                                       .SnapshotAt = a.SnapshotAt,
                                       .Uploaded = !a.SentAt.IsZero(),
                                       .SentAt = a.SentAt};
        // Set only for a sent archive; for the rest the id may come from the send entry below.
        if (b.Uploaded) b.SendRequestId = a.SentRequestId;
        {
            // Locked per archive and released before the next, so a long listing does not hold up
            // a send. Two entries of one list may therefore show slightly different moments.
            MutexLock l(backupSendMutex_);
            auto it = backupSends_.find(a.Id);
            // The marker on disk wins over the map. Between MarkSent and the erase in sendBackup
            // the map still says "sending", and this test keeps that stale state out of the list.
            if (it != backupSends_.end() && !b.Uploaded) {
                b.SendState = it->second.SendState;
                b.SendMessage = it->second.SendMessage;
                b.SendRequestId = it->second.SendRequestId;
            }
        }
        out.push_back(std::move(b));
    }
    return out;
}

Result<std::shared_ptr<ArchiveFile>> Diagnostics::OpenBackup(const Context& ctx,
                                                             const std::string& id) {
    auto span = Trace::Start(ctx, "Logic/OpenBackup");
    // The id is compared with the listed archives and not built into a path, so an id from outside
    // cannot name another file.
    for (const auto& a : Backup::List(opts_.backupDir)) {
        if (a.Id != id) continue;
        auto fd = Backup::Open(ctx, a.Path);
        // An archive that was removed after the listing gives the same answer as an id that was
        // not listed.
        if (!fd) return std::unexpected(error::kItemNotFound);
        // The descriptor passes to the ArchiveFile, so there is no close here as there is in
        // UploadBackup.
        auto f = ArchiveFile::Adopt(*fd);
        if (!f) return std::unexpected(error::kItemNotFound);
        return f;
    }
    return std::unexpected(error::kItemNotFound);
}

// Sends the archive but writes no marker, so the backup stays listed as not uploaded; marking is
// left to sendBackup.
Error Diagnostics::UploadBackup(const Context& ctx, const std::string& id, const std::string& url) {
    auto span = Trace::Start(ctx, "Logic/UploadBackup");
    // Comes before the lookup, so an empty URL is a success even for an unknown id. sendBackup
    // must reject an empty URL itself, or it would mark an archive that was not sent.
    if (url.empty()) return {};
    std::optional<Backup::Result> archive;
    for (auto& a : Backup::List(opts_.backupDir))
        if (a.Id == id) archive = std::move(a);
    if (!archive) return error::kItemNotFound;
    auto fd = Backup::Open(ctx, archive->Path);
    if (!fd) return fd.error();
    struct stat st {};
    if (::fstat(*fd, &st) != 0) {
        // The error is built before the close, because close may change errno.
        Error e = Error::FromErrno(errno, "stat " + archive->Path);
        ::close(*fd);
        return e;
    }
    Error err =
        Upload::PutFile(ctx, url, *fd, {.what = "the backup", .contentType = "application/zip"},
                        {.timeout = kUploadLimit, .caFile = opts_.uploadCAFile});
    ::close(*fd);
    if (err) {
        span.RecordError(err);
        return err;
    }
    // Logs the id and file name but not the URL, whose query may carry a signature.
    Log::Info("backup uploaded", "id", id, "bytes", int64_t(st.st_size), "file",
              baseName(archive->Path));
    return {};
}

// With no archives the counts, time and size keep their defaults.
DataStructures::BackupSummary Diagnostics::BackupSummary(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/BackupSummary");
    DataStructures::BackupSummary s;
    bool first = true;
    for (const auto& a : Backup::List(opts_.backupDir)) {
        s.LocalCount++;
        if (!a.SentAt.IsZero()) s.SentCount++;
        // The flag lets the first archive in whatever its time is. On equal times the one listed
        // earlier stays.
        if (first || a.SnapshotAt > s.LatestAt) {
            s.LatestAt = a.SnapshotAt;
            s.LatestBytes = a.Bytes;
            first = false;
        }
    }
    return s;
}

// Returns as soon as the send is started. The outcome shows up later in ListBackups, as a failure
// reason or as Uploaded.
Result<DataStructures::BackupSendResult> Diagnostics::SendBackupToServer(const Context& ctx,
                                                                         const std::string& id) {
    auto span = Trace::Start(ctx, "Logic/SendBackupToServer");
    auto archive = findBackup(id);
    if (!archive) return std::unexpected(error::kItemNotFound);
    // This check rests on the marker on disk, so it still holds after a restart has emptied
    // backupSends_.
    if (archive->Uploaded)
        return std::unexpected(
            Wrap(error::kIncorrectStatus, "this backup is already on the server"));
    auto requestId = NewBackupRequestId();
    if (!requestId) return std::unexpected(requestId.error());
    {
        // The test and the new entry share one lock, so two calls for the same id cannot both
        // start a send. A "failed" entry does not block; it is overwritten, which is how a retry
        // works.
        MutexLock l(backupSendMutex_);
        auto it = backupSends_.find(id);
        if (it != backupSends_.end() && it->second.SendState == "sending")
            return std::unexpected(
                Wrap(error::kIncorrectStatus, "this backup is already being sent"));
        backupSends_[id] = {.Id = id, .SendState = "sending", .SendRequestId = *requestId};
    }
    Log::Info("sending a backup to the management server", "id", id, "request_id", *requestId,
              "bytes", archive->Bytes);

    // The send outlives the request but not the agent: the stop ends it.
    auto [sendCtx, cancel] = WithTimeout(WithoutCancel(ctx), kSendLimit);
    // The work runs after this method has returned, so it holds copies of the archive, the request
    // id and the context. It also uses this, which the Join in the destructor has to outlast.
    sends_.Start([this, sendCtx, cancel, a = *archive, rid = *requestId] {
        {
            // Registered before Stopping() is read: an earlier stop is seen by the check, a later
            // one cancels the send through the callback.
            auto atStop = runtime_.stopSignal().Ctx().OnCancel(cancel);
            if (!runtime_.Stopping()) sendBackup(sendCtx, a, rid);
        }
        cancel();
    });
    return DataStructures::BackupSendResult{.Id = id, .RequestId = *requestId, .State = "sending"};
}

// The reason is what ListBackups shows; the underlying error goes to the log alone. err is empty
// when the server answered but gave no URL.
void Diagnostics::failSend(const std::string& id, const std::string& requestId,
                           const std::string& reason, const Error& err) {
    if (err)
        Log::Warn("sending a backup to the management server failed", "id", id, "request_id",
                  requestId, "reason", reason, "error", err);
    else
        Log::Warn("sending a backup to the management server failed", "id", id, "request_id",
                  requestId, "reason", reason);
    MutexLock l(backupSendMutex_);
    backupSends_[id] = {
        .Id = id, .SendState = "failed", .SendMessage = reason, .SendRequestId = requestId};
}

// Asks for a URL, uploads, writes the marker, queues the result and drops the send entry, in that
// order. A failure up to the upload ends in failSend. After it the archive is on the server, so
// later failures are logged and the remaining steps still run.
void Diagnostics::sendBackup(const Context& ctx, DataStructures::BackupResult archive,
                             std::string requestId) {
    const std::string& id = archive.Id;
    device::RequestBackupUploadRequest req;
    req.set_schema_version(device::SCHEMA_VERSION_V1);
    // The same id goes into the request, the marker and the queued result, which ties the three
    // together.
    req.set_request_id(requestId);
    req.set_bytes(archive.Bytes);
    req.set_snapshot_at(archive.SnapshotAt.Unix());
    auto resp = opts_.managementServer->RequestBackupUpload(ctx, req);
    if (!resp)
        return failSend(id, requestId, "the server would not issue an upload URL", resp.error());
    if (resp->upload_url().empty())
        return failSend(id, requestId, "the server issued no upload URL", {});
    if (Error err = UploadBackup(ctx, id, resp->upload_url()))
        return failSend(id, requestId, "the archive could not be uploaded", err);

    // Listed again after the upload, which may have taken minutes; if the archive has gone
    // meanwhile, the marker step reports kItemNotFound.
    std::string path;
    for (const auto& a : Backup::List(opts_.backupDir))
        if (a.Id == id) path = a.Path;
    Error marked = path.empty() ? error::kItemNotFound
                                : Backup::MarkSent(ctx, path, requestId, runtime_.now());
    if (marked)
        Log::Warn("the backup was uploaded but the marker could not be written", "id", id,
                  "request_id", requestId, "error", marked);

    device::PosBackupResult result;
    result.set_bytes(archive.Bytes);
    result.set_request_id(requestId);
    result.set_snapshot_at(archive.SnapshotAt.Unix());
    std::string payload;
    if (!result.SerializeToString(&payload)) {
        Log::Warn("encoding the backup result", "id", id, "error",
                  Error::New("the result could not be serialised"));
        // Drops whatever was partly encoded; the result is still queued, with an empty payload.
        payload.clear();
    }
    DataStructures::QueuedResult queued{.RequestId = requestId,
                                        .Success = true,
                                        .Message = kSentFromUI,
                                        .FinishedAt = runtime_.now(),
                                        .Payload = {payload.begin(), payload.end()}};
    if (Error err = opts_.stateStore->EnqueueResult(ctx, queued))
        Log::Warn("queueing the backup result", "id", id, "error", err);
    {
        // Erased after the marker is written, so a listing in between finds either the "sending"
        // entry or the marker.
        MutexLock l(backupSendMutex_);
        backupSends_.erase(id);
    }
    Log::Info("backup sent to the management server", "id", id, "request_id", requestId, "bytes",
              archive.Bytes);
}

}  // namespace Logic
