// Diagnostics bundles and backups of the PoS data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Time.h"

namespace DataStructures {

// Body of creating a diagnostics bundle.
struct DiagnosticsBundleRequest {
    int64_t SinceS = 0;  // 0 means the default period
    std::string UploadURL;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("since_s", SinceS);
        v("upload_url", UploadURL);
    }
};

// One diagnostics archive.
struct DiagnosticsBundle {
    std::string Id;
    Time CreatedAt;
    int64_t Bytes = 0;
    std::string ObjectKey;
    bool Uploaded = false;
    bool Local = false;  // collected without an upload URL

    template <class V>
    void visit(V& v) {
        v("id", Id);
        v("created_at", CreatedAt);
        v("bytes", Bytes);
        v("object_key", ObjectKey);
        v("uploaded", Uploaded);
        v("local", Local);
    }
};

// One backup of the PoS data with its send state.
struct BackupResult {
    std::string Id;
    int64_t Bytes = 0;
    int64_t Files = 0;
    Time SnapshotAt;
    std::string SHA256;
    std::vector<std::string> TopLevel;
    bool Uploaded = false;
    Time SentAt;
    std::string SendState;  // "sending", "failed" or empty
    std::string SendMessage;
    std::string SendRequestId;

    template <class V>
    void visit(V& v) {
        v("id", Id);
        v("bytes", Bytes);
        v("files", Files);
        v("snapshot_at", SnapshotAt);
        v("sha256", SHA256);
        v("top_level", TopLevel);
        v("uploaded", Uploaded);
        v("sent_at", SentAt);
        v("send_state", SendState);
        v("send_message", SendMessage);
        v("send_request_id", SendRequestId);
    }
};

// Backup counts for telemetry.
struct BackupSummary {
    int64_t LocalCount = 0;
    int64_t SentCount = 0;
    Time LatestAt;
    int64_t LatestBytes = 0;

    template <class V>
    void visit(V& v) {
        v("local_count", LocalCount);
        v("sent_count", SentCount);
        v("latest_at", LatestAt);
        v("latest_bytes", LatestBytes);
    }
};

// Answer when a backup send starts.
struct BackupSendResult {
    std::string Id;
    std::string RequestId;
    std::string State;

    template <class V>
    void visit(V& v) {
        v("id", Id);
        v("request_id", RequestId);
        v("state", State);
    }
};

}  // namespace DataStructures
