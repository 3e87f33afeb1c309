// ZIP backups of the PoS data directory: one Deflate entry per regular file in
// byte order of the paths, then "MANIFEST.json"; the newest archives are kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Json.h"
#include "base/Time.h"

namespace Backup {

inline const Error kSourceUnreadable = Error::New("the PoS data directory cannot be read");
inline const Error kTooLarge =
    Error::New("the data directory is larger than the configured backup limit");

inline constexpr int64_t kDefaultMaxBytes = 2147483648LL;
inline constexpr int kDefaultKeep = 3;
inline constexpr const char* kArchivePrefix = "kestova-pos-backup-";

struct Result {
    std::string Id, Path;
    int64_t Bytes = 0;
    int64_t Files = 0;
    std::vector<std::string> TopLevel;
    Time SnapshotAt;
    std::string SHA256;
    Time SentAt;
    std::string SentRequestId;

    template <class V>
    void visit(V& v) {
        v("id", Id);
        v("path", Path);
        v("bytes", Bytes);
        v("files", Files);
        v("top_level", TopLevel);
        v("snapshot_at", SnapshotAt);
        v("sha256", SHA256);
        v("sent_at", SentAt);
        v("sent_request_id", SentRequestId);
    }
};

struct Entry {
    std::string Path;
    int64_t Bytes = 0;
    std::string SHA256;
    template <class V>
    void visit(V& v) {
        v("path", Path);
        v("bytes", Bytes);
        v("sha256", SHA256);
    }
};

struct Manifest {
    Time SnapshotAt;
    std::string Hostname, Serial, AgentVersion, SourceDir;
    int64_t FileCount = 0;
    int64_t SourceBytes = 0;
    std::vector<Entry> Files;
    template <class V>
    void visit(V& v) {
        v("snapshot_at", SnapshotAt);
        v("hostname", Hostname);
        v("serial", Serial);
        v("agent_version", AgentVersion);
        v("source_dir", SourceDir);
        v("file_count", FileCount);
        v("source_bytes", SourceBytes);
        v("files", Files, Json::kEmptyArray);
    }
};

struct SentMarker {
    std::string RequestId;
    Time SentAt;
    template <class V>
    void visit(V& v) {
        v("request_id", RequestId);
        v("sent_at", SentAt);
    }
};

struct CreateOptions {
    std::string sourceDir, backupDir, hostname, serial, agentVersion;
    int64_t maxBytes = 0;  // not positive: 2 GiB
    int keep = 0;          // not positive: 3
    Clock now = Time::Now;
};

::Result<Backup::Result> Create(const Context& ctx, const CreateOptions& opts);
// Removes the temporary files that a writer killed half-way left in
// backupDir. Create sweeps before it writes; the agent sweeps at start.
void SweepTemporary(const std::string& backupDir);

// Archives on disk, names in descending byte order.
std::vector<Backup::Result> List(const std::string& backupDir);
// A read-only descriptor of the archive (the caller closes it).
::Result<int> Open(const Context& ctx, const std::string& path);
Error MarkSent(const Context& ctx, const std::string& path, const std::string& requestId, Time at);
struct SentState {
    std::string requestId;
    Time sentAt;
    bool sent = false;
};
SentState Sent(const std::string& path);

// "kestova-pos-backup-YYYYMMDD-HHMMSS.zip" for a snapshot time.
std::string ArchiveName(Time snapshotAt);

}  // namespace Backup
