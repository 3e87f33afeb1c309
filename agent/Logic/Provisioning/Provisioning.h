// Provisioning: the runner that brings a claimed terminal to what its payload
// describes through nine recorded steps, and the PoS software install with
// its progress record. The steps owned by other areas (package sources, SSH
// keys, Teleport, RustDesk, the enrollment's completion) are those areas'
// operations.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Store.h"
#include "agent/Logic/Provisioning/Steps.h"
#include "agent/Logic/Provisioning/Unpack.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/ConfigurationOperations.h"
#include "agent/Logic/Shared/DeviceCredentials.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/ProvisioningOperations.h"
#include "agent/Logic/Shared/RemoteAccessOperations.h"
#include "agent/Logic/Shared/RemoteDesktopOperations.h"
#include "agent/Logic/Shared/UpdateOperations.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Artifact/Artifact.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/config/Image.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"
#include "base/Mutex.h"
#include "base/Required.h"

namespace Logic {

inline constexpr std::string_view kPoSUnit = "kestova-pos.service";

struct Areas;

// The areas that own some of the steps and the link the steps are reported
// on; each outlives the area.
struct ProvisioningAreas {
    // The step reports.
    LinkOperations& link;
    // The package sources.
    UpdateOperations& updates;
    // The SSH keys and Teleport.
    RemoteAccessOperations& remoteAccess;
    // The TOTP secret.
    ConfigurationOperations& configuration;
    // The RustDesk password and id.
    RemoteDesktopOperations& remoteDesktop;
    // The enrollment, whose completion is the last step, built after this
    // area: read only once the tasks run.
    const Areas& areas;
};

struct ProvisioningOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<ManagementServer::Client>> managementServer;
    // The device token's holder, which the claim's token goes to.
    Required<std::shared_ptr<DeviceCredentials>> credentials;
    Required<std::shared_ptr<Systemd::Client>> systemd;
    Required<std::shared_ptr<Apt::Client>> apt;
    Required<std::shared_ptr<const Artifact::Client>> artifacts;
    // Runs the PoS program (tar is not run: the archive is unpacked here).
    Required<Exec::Runner> runner;
    std::string posInstallDir;
    std::string systemdUnitDir;
    std::string aptSourcesPath;
    std::string authorizedKeysPath;
    std::string teleportConfigPath;
    // The bound of one PoS install, download included.
    Duration posInstallTimeout = 30 * kMinute;
    // The bound of the PoS program's own "install".
    Duration posInstallerTimeout = 5 * kMinute;
    // What the PoS archive may unpack to: four times the download's cap.
    UnpackLimits posUnpackLimits{.maxBytes = int64_t(4) * (512 << 20), .maxEntries = 100000};
    // The file calls of the PoS unpack; nullptr: the OS.
    File::Env* env = nullptr;
};

class Provisioning : public ProvisioningOperations {
  public:
    Provisioning(Runtime& runtime, ProvisioningAreas others, ProvisioningOptions opts);

    // One provisioning pass for a claim: a stale payload rebuilt by the
    // server, the steps recorded under the payload's hash, then run in order
    // until the first failure. A rebuilt payload stands in for the claim
    // poll's one until the poll brings another. Runs under the enrollment lock.
    Error ApplyProvisioning(const Context& ctx, const std::string& deviceJWT,
                            DataStructures::Provisioning payload) override
        EXCLUDES(refreshedMutex_);

    // Records "marker" done and reports it (the enrollment's completion calls it).
    void RecordMarkerStep(const Context& ctx) override;
    // Start-up repair of a "marker" row left running by a stop.
    void AssertMarkerStepRecorded(const Context& ctx) override;

    // The installed PoS version; empty when no PoS is installed or it printed
    // none, an error when its version run failed.
    Result<std::string> PoSVersion(const Context& ctx) override;

    // The record as the enrollment screen's "pos" row shows it; none outside
    // an install.
    std::optional<DataStructures::StepProgress> PoSProgress() override EXCLUDES(posProgressMutex_);

  private:
    // Tests reach the steps below through their peer.
    friend struct ProvisioningTestPeer;

    // The nine steps, bound to this area and the claim's token.
    std::vector<StepDefinition> provisioningSteps(const std::string& deviceJWT);
    // One step with its records and events.
    Error runProvisioningStep(const Context& ctx, const StepDefinition& step,
                              const DataStructures::Provisioning& payload);
    // Sends one "provisioning_step" event; a failed send is only logged.
    void reportProvisioningStep(const Context& ctx, const std::string& name,
                                const std::string& state, const std::string& detail,
                                const std::string& rustDeskId);

    // The server's rebuilt payload when a step keeps failing on a download
    // that no longer exists; otherwise payload.
    DataStructures::Provisioning refreshStalePayload(const Context& ctx,
                                                     DataStructures::Provisioning payload);
    std::optional<DataStructures::ProvisioningStep> stalePayloadStep(const Context& ctx);

    // ---- The PoS software ----

    StepResult installPoS(const Context& ctx, const DataStructures::Provisioning& payload);
    // The program is there, its unit loaded and enabled, and it reports the
    // payload's version (when the payload names one).
    Result<bool> posInstalled(const Context& ctx, const DataStructures::Provisioning& payload);
    Result<std::string> downloadPoS(const Context& ctx,
                                    const DataStructures::Provisioning& payload);
    Error unpackPoS(const Context& ctx, const std::string& archive);
    Error registerPoSUnit(const Context& ctx, const std::string& program);

    void setPoSProgress(const std::string& phase, int64_t done, int64_t total)
        EXCLUDES(posProgressMutex_);
    void clearPoSProgress() EXCLUDES(posProgressMutex_);

    // The server's rebuilt payload and what it replaces: the claim's token
    // and the hash of the claim poll's payload.
    struct RefreshedPayload {
        std::string deviceJWT;
        std::string pollHash;
        DataStructures::Provisioning payload;
    };
    struct PoSProgressState {
        std::string phase;
        int64_t doneBytes = 0;
        int64_t totalBytes = 0;
        Time startedAt;
    };

    std::string posProgram() const;
    std::string posUnitFile() const;

    Runtime& runtime_;
    ProvisioningAreas others_;
    ProvisioningOptions opts_;

    // Taken under the enrollment lock; holds nothing else.
    Mutex refreshedMutex_;
    std::optional<RefreshedPayload> refreshed_ GUARDED_BY(refreshedMutex_);

    SharedMutex posProgressMutex_;
    std::optional<PoSProgressState> posProgress_ GUARDED_BY(posProgressMutex_);
    // The first empty version of the agent's life is warned about, later ones not.
    std::atomic<bool> posVersionSilentOnce_{false};
};

// Removes `to` with all it holds (nothing there is no error), then renames
// `from` to `to`.
Error replacePath(const std::string& from, const std::string& to);

}  // namespace Logic
