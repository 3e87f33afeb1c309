// Diagnostics bundles and backups of the PoS data.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Backup.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/DiagnosticsOperations.h"
#include "agent/Logic/Shared/PanelOperations.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "agent/pkg/Systemd/Client.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Required.h"

namespace Logic {

// Bundles kept in the bundle directory.
inline constexpr int kBundlesKept = 5;

// What the area reaches; it outlives the area.
struct DiagnosticsAreas {
    // The last geometry a kiosk page reported on this boot, which a bundle
    // carries.
    PanelOperations& panel;
};

struct DiagnosticsOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<ManagementServer::Client>> managementServer;
    Required<std::shared_ptr<Systemd::Client>> systemd;
    Required<std::shared_ptr<Apt::Client>> apt;
    Required<std::shared_ptr<CUPS::Client>> cups;
    Required<std::shared_ptr<Hardware::Reader>> hardware;
    std::string bundleDir;
    std::string stateDirPath;
    std::string posDataDir;
    std::string backupDir;
    int64_t backupMaxMB = 0;
    std::string agentVersion;
    // The scheduler's error log, carried in a bundle.
    std::string cupsErrorLogPath;
    // Certificate authorities for uploads instead of the system's (tests).
    std::string uploadCAFile;
    // Each source of a bundle, and all of them together: one that hangs
    // leaves its entry short instead of holding the bundle.
    Duration bundleSourceLimit = 20 * kSecond;
    Duration bundleSourcesLimit = 2 * kMinute;
};

class Diagnostics : public DiagnosticsOperations {
  public:
    Diagnostics(Runtime& runtime, DiagnosticsAreas others, DiagnosticsOptions opts);
    // Waits for the backup sends still running; they end at the stop.
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // ---- Journal and diagnostics bundles ----
    Result<std::vector<std::string>> GetJournal(const Context& ctx, const std::string& unit,
                                                int64_t sinceS, int64_t maxLines) override;
    // On an upload failure the filled record comes with the error.
    Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(
        const Context& ctx, int64_t since, const std::string& url) override;
    Result<std::vector<DataStructures::DiagnosticsBundle>> ListDiagnosticsBundles(
        const Context& ctx) override;
    Result<DataStructures::DiagnosticsBundle> GetDiagnosticsBundle(const Context& ctx,
                                                                   const std::string& id) override;
    Result<std::shared_ptr<ArchiveFile>> OpenDiagnosticsBundle(const Context& ctx,
                                                               const std::string& id) override;
    std::optional<BundleUnderWay> BundleInProgress() override EXCLUDES(bundlesMutex_);

    // ---- Backups ----
    // Tries the backup lock: a second backup while one runs is refused.
    Result<DataStructures::BackupResult> BackupPoSData(const Context& ctx) override;
    Error UploadBackup(const Context& ctx, const std::string& id, const std::string& url) override;
    DataStructures::BackupSummary BackupSummary(const Context& ctx) override;
    Result<std::vector<DataStructures::BackupResult>> ListBackups(const Context& ctx) override
        EXCLUDES(backupSendMutex_);
    // The archive's bytes, read as a download goes.
    Result<std::shared_ptr<ArchiveFile>> OpenBackup(const Context& ctx,
                                                    const std::string& id) override;
    // Sends an archive to the server from the web interface, in the background.
    Result<DataStructures::BackupSendResult> SendBackupToServer(const Context& ctx,
                                                                const std::string& id) override
        EXCLUDES(backupSendMutex_);

  private:
    // The controller stops the area and waits for its tasks; so do the
    // tests, through their peer.
    friend class Controller;
    friend struct DiagnosticsTestPeer;

    Result<std::string> BundlePath(const std::string& id) const;

    // Ends the running sends and waits for them.
    void Join() { sends_.Join(); }

    struct Entry;
    // Writes the archive's entries to fd; the first error.
    Error writeBundle(const Context& ctx, int fd, int64_t sinceS, Time at);
    std::vector<DataStructures::DiagnosticsBundle> bundleRecords();
    void pruneBundles();
    // Removes what a collection killed half-way left behind: the temporary
    // files of bundles not under way.
    void sweepBundleParts() REQUIRES(bundlesMutex_);
    Error uploadBundle(const Context& ctx, const std::string& url, const std::string& path);

    // The creation under the backup lock, within its time limit.
    Result<DataStructures::BackupResult> createBackup(const Context& ctx) REQUIRES(backupMutex_);
    void sendBackup(const Context& ctx, DataStructures::BackupResult archive, std::string requestId)
        EXCLUDES(backupSendMutex_);
    void failSend(const std::string& id, const std::string& requestId, const std::string& reason,
                  const Error& err) EXCLUDES(backupSendMutex_);
    std::optional<DataStructures::BackupResult> findBackup(const std::string& id);

    Runtime& runtime_;
    PanelOperations& panel_;
    DiagnosticsOptions opts_;

    // The bundles under way, by id.
    Mutex bundlesMutex_;
    std::map<std::string, Time> making_ GUARDED_BY(bundlesMutex_);

    Mutex backupMutex_;
    Mutex backupSendMutex_;
    std::map<std::string, DataStructures::BackupResult> backupSends_ GUARDED_BY(backupSendMutex_);

    // The backup sends under way.
    Tasks sends_;
};

// "backup-" and 32 lower-case hexadecimal characters.
Result<std::string> NewBackupRequestId();

}  // namespace Logic
