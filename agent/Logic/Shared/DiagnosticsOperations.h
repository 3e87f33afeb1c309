// What the diagnostics area offers: the journal, the bundles and the
// backups.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/DataStructures/Backup.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Logic {

// A stored archive opened for a download. The descriptor keeps it readable to
// its end even when its name is removed meanwhile; the download takes it over.
class ArchiveFile {
  public:
    // Takes fd, which must be a regular file open for reading; closes it and
    // answers an error otherwise.
    static Result<std::shared_ptr<ArchiveFile>> Adopt(int fd);
    static Result<std::shared_ptr<ArchiveFile>> Open(const std::string& path);
    ~ArchiveFile();
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    uint64_t Size() const { return size_; }
    // Hands the descriptor to the caller, who closes it; -1 once handed over.
    int Release() { return std::exchange(fd_, -1); }

  private:
    ArchiveFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    uint64_t size_;
};

// A diagnostics bundle that is being made: its id and since when.
struct BundleUnderWay {
    std::string id;
    Time since;
};

// The journal, the diagnostics bundles and the backups.
class DiagnosticsOperations {
  public:
    virtual ~DiagnosticsOperations() = default;
    virtual Result<std::vector<std::string>> GetJournal(const Context& ctx, const std::string& unit,
                                                        int64_t sinceS, int64_t maxLines) = 0;
    // On an upload failure the filled record comes with the error.
    virtual Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(
        const Context& ctx, int64_t since, const std::string& url) = 0;
    virtual Result<std::vector<DataStructures::DiagnosticsBundle>> ListDiagnosticsBundles(
        const Context& ctx) = 0;
    virtual Result<DataStructures::DiagnosticsBundle> GetDiagnosticsBundle(
        const Context& ctx, const std::string& id) = 0;
    virtual Result<std::shared_ptr<ArchiveFile>> OpenDiagnosticsBundle(
        const Context& ctx, const std::string& id) = 0;
    // The bundle that has been under way the longest; none when none is.
    virtual std::optional<BundleUnderWay> BundleInProgress() = 0;
    // A second backup while one runs is refused.
    virtual Result<DataStructures::BackupResult> BackupPoSData(const Context& ctx) = 0;
    virtual Error UploadBackup(const Context& ctx, const std::string& id,
                               const std::string& url) = 0;
    virtual DataStructures::BackupSummary BackupSummary(const Context& ctx) = 0;
    virtual Result<std::vector<DataStructures::BackupResult>> ListBackups(const Context& ctx) = 0;
    // The archive's bytes, read as a download goes.
    virtual Result<std::shared_ptr<ArchiveFile>> OpenBackup(const Context& ctx,
                                                                 const std::string& id) = 0;
    // Sends an archive to the server in the background.
    virtual Result<DataStructures::BackupSendResult> SendBackupToServer(const Context& ctx,
                                                                        const std::string& id) = 0;
};

}  // namespace Logic
