// Remote desktop: the RustDesk client of the terminal image carries the
// permanent password the management server assigned, and keeps it. The
// provisioning step sets it and starts the client, a configuration push
// rotates it, and after every heartbeat a drift check compares the client's
// files with what the agent set, repairs them and reports the drift.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/RemoteDesktopOperations.h"
#include "agent/pkg/RustDeskConfig/RustDeskConfig.h"
#include "agent/pkg/Systemd/Client.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"
#include "base/Mutex.h"
#include "base/Required.h"
#include "base/Time.h"
#include "proto/device.pb.h"

namespace Logic {

// How long a drift is given to go away by itself before it is repaired.
inline constexpr Duration kRustDeskDriftConfirm = 2 * kSecond;
// Drift checks pause this long after a failed repair.
inline constexpr Duration kRustDeskRepairPause = 600 * kSecond;

using RustDeskIdReader = std::function<Result<std::string>(const Context&)>;

// What the area reaches; it outlives the area.
struct RemoteDesktopAreas {
    // Sends the drift reports.
    LinkOperations& link;
};

struct RemoteDesktopOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<Systemd::Client>> systemd;
    // The client's configuration files.
    Required<std::shared_ptr<RustDeskConfig::RustDeskPasswordStore>> rustDeskConfig;
    // Runs the client to read its id.
    Required<Exec::Runner> runner;
    // Reads the client's id; getRustDeskId through runner when empty.
    RustDeskIdReader rustDeskIdReader;
    // Whether the client is installed; rustDeskOnPath when empty.
    std::function<bool()> rustDeskPresent;
    Duration rustDeskDriftConfirm = kRustDeskDriftConfirm;
    // The confirmation wait, which a stop does not cut short; a plain sleep
    // when empty (tests change the files during it).
    std::function<void(Duration)> confirmWait;
};

// Whether the client's program is found on the search path.
bool rustDeskOnPath();
// The client's id as it prints it with "--get-id", trimmed.
Result<std::string> getRustDeskId(const Context& ctx, const Exec::Runner& runner);

// The drifted items of a reading made with the configured password against
// the record, in the order "password", "salt", "id", "proxy".
std::vector<std::string> rustDeskDrift(const DataStructures::RustDeskRecord& recorded,
                                       const RustDeskConfig::Reading& reading);

class RemoteDesktop final : public RemoteDesktopOperations {
  public:
    RemoteDesktop(Runtime& runtime, RemoteDesktopAreas others, RemoteDesktopOptions opts);

    Result<bool> ConfigureRustDesk(const Context& ctx,
                                   const DataStructures::Provisioning& payload) override
        EXCLUDES(rustDeskMutex_);
    Error SetRustDeskPassword(const Context& ctx, const std::string& password) override
        EXCLUDES(rustDeskMutex_);
    std::string LastRustDeskId() override EXCLUDES(rustDeskMutex_);

    // After each heartbeat the server accepted: sends a pending drift
    // report, then compares and repairs.
    Error CheckRustDeskDrift(const Context& ctx) override EXCLUDES(rustDeskMutex_);

  private:
    bool rustDeskInstalled() const;

    Error setRustDeskPassword(const Context& ctx, const std::string& password)
        REQUIRES(rustDeskMutex_);
    Result<std::string> readRustDeskId(const Context& ctx) REQUIRES(rustDeskMutex_);
    void recordRustDesk(const Context& ctx, const std::string& password) REQUIRES(rustDeskMutex_);
    Error repairRustDeskDrift(const Context& ctx, const std::string& password,
                              const std::string& recordedSalt, const std::string& recordedId,
                              const RustDeskConfig::Reading& reading,
                              const std::vector<std::string>& fields) REQUIRES(rustDeskMutex_);
    Error restoreRustDesk(const Context& ctx, const std::string& password, const std::string& salt,
                          const std::vector<std::string>& fields) REQUIRES(rustDeskMutex_);
    Error completeRustDeskRecord(const Context& ctx, const std::string& recordedSalt,
                                 const std::string& recordedId,
                                 const RustDeskConfig::Reading& reading) REQUIRES(rustDeskMutex_);
    void deliverPendingRustDeskDrift(const Context& ctx) REQUIRES(rustDeskMutex_);
    void saveRecord(const Context& ctx, const DataStructures::RustDeskRecord& rec)
        REQUIRES(rustDeskMutex_);

    Runtime& runtime_;
    LinkOperations& link_;
    RemoteDesktopOptions opts_;

    // Serialises every operation on the client, its files and the record.
    Mutex rustDeskMutex_;
    std::string lastRustDeskId_ GUARDED_BY(rustDeskMutex_);
    // The last drift report not delivered yet; lost on restart.
    std::optional<device::RustDeskDrift> pendingRustDeskDrift_ GUARDED_BY(rustDeskMutex_);
    // Drift checks are skipped until then.
    Time rustDeskDriftRetryAt_ GUARDED_BY(rustDeskMutex_);
};

}  // namespace Logic
