// Diagnostics bundles and backups of the PoS data.
#pragma once

#include <memory>
#include <string>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Runtime.h"
#include "agent/pkg/HTTPServer/Content.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

struct DiagnosticsOptions {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<ManagementServer::Client> managementServer;
    std::string bundleDir;
    std::string posDataDir;
    std::string backupDir;
    int64_t backupMaxMB = 0;
};

class Diagnostics {
  public:
    Diagnostics(Runtime& runtime, DiagnosticsOptions opts);

    Result<DataStructures::DiagnosticsBundle> CollectDiagnosticsBundle(const Context& ctx,
                                                                       int64_t since,
                                                                       const std::string& url);
    Result<DataStructures::BackupResult> BackupPoSData(const Context& ctx);
    Error UploadBackup(const Context& ctx, const std::string& id, const std::string& url);
    DataStructures::BackupSummary BackupSummary(const Context& ctx);
    Result<std::vector<DataStructures::BackupResult>> ListBackups(const Context& ctx);
    // The archive's bytes, read as a download goes.
    Result<std::shared_ptr<HTTPServer::File>> OpenBackup(const Context& ctx, const std::string& id);
    // Sends an archive to the server from the web interface, in the background.
    Result<DataStructures::BackupSendResult> SendBackupToServer(const Context& ctx,
                                                                const std::string& id);

    Result<std::vector<std::string>> GetJournal(const Context& ctx, const std::string& unit,
                                                int64_t sinceS, int64_t maxLines);
    Result<std::vector<DataStructures::DiagnosticsBundle>> ListDiagnosticsBundles(
        const Context& ctx);
    Result<DataStructures::DiagnosticsBundle> GetDiagnosticsBundle(const Context& ctx,
                                                                   const std::string& id);
    Result<std::shared_ptr<HTTPServer::File>> OpenDiagnosticsBundle(const Context& ctx,
                                                                    const std::string& id);

  private:
    Runtime& runtime_;
    DiagnosticsOptions opts_;
};

}  // namespace Logic
