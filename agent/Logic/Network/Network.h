// Network settings, the rollback watch and the network test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Network.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/NetworkOperations.h"
#include "agent/Logic/Shared/SharedRead.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/NetworkManager/NetworkManager.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Required.h"

namespace Logic {

// At most this many network-test targets per run.
inline constexpr size_t kMaxNetworkTestTargets = 16;

// What the area reaches; it outlives the area.
struct NetworkAreas {
    // Whether the server answered lately, and one heartbeat now (the
    // rollback watch's probe).
    LinkOperations& link;
};

struct NetworkOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<NetworkManager::Client>> networkManager;
    Required<std::shared_ptr<Hardware::Reader>> hardware;
    // The rollback window; the network code's own default when 0.
    int64_t rollbackSeconds = 0;
    // How long a reader of the network state waits for a read under way
    // (longer than one tool cut at its 10 s limit); past it the answer is
    // "still collecting" while the read goes on.
    Duration readLimit = 15 * kSecond;
    // How long one reading of the network state serves every reader; a
    // second when zero.
    Duration stateReuse{};
};

class Network : public NetworkOperations {
  public:
    Network(Runtime& runtime, NetworkAreas others, NetworkOptions opts);
    // Waits for the rollback watches; they end at the stop between probes.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // The kiosk pages and the sockets poll it: concurrent readers share one
    // read of the system's tools, and a read younger than a second answers.
    Result<DataStructures::NetworkState> GetNetworkState(const Context& ctx) override;
    // The kiosk's enrolment view: on a loaded terminal a read takes longer
    // than the second between its polls, so only its very first poll waits.
    Result<DataStructures::NetworkState> GetNetworkStateOrLast(const Context& ctx) override;
    Result<std::vector<std::string>> RunNetworkTest(
        const Context& ctx, const std::vector<std::string>& targets) override;
    // The network page: the picture with each device's profile, IPv4 method,
    // gateway and DNS merged in.
    Result<DataStructures::NetworkState> GetNetworkSettings(const Context& ctx) override;
    // A device's IPv4 settings; the active link re-applied when device is
    // empty.
    Error ConfigureInterface(const Context& ctx, const std::string& device,
                             const std::string& method, const std::string& address,
                             const std::string& gateway,
                             const std::vector<std::string>& dns) override;
    Result<std::vector<DataStructures::WiFiNetwork>> ScanWiFi(const Context& ctx) override;
    // The key is a secret: it reaches nmcli only on its standard input.
    Error JoinWiFi(const Context& ctx, const std::string& ssid, const std::string& psk) override;

  private:
    // The shared network read, the last finished one when orLast; with the
    // server's reachability.
    Result<DataStructures::NetworkState> readState(const Context& ctx, bool orLast);
    // The controller stops the area and waits for its tasks; so do the
    // tests, through their peer.
    friend class Controller;
    friend struct NetworkTestPeer;

    // Waits for every rollback watch started so far.
    void Join() { watches_.Join(); }

    using Change = std::function<Error(const Context&)>;

    Error reapplyNetwork(const Context& ctx);
    // Under networkMutex: snapshot, change, then the watch when the server was
    // reachable and the snapshot was taken.
    Error applyNetworkChange(const Context& ctx, const std::string& device, const Change& change)
        EXCLUDES(networkMutex_);
    void watchNetworkRollback(const Context& ctx, const NetworkManager::Snapshot& snap);
    Duration window() const;

    Runtime& runtime_;
    LinkOperations& link_;
    NetworkOptions opts_;
    Mutex networkMutex_;

    // The rollback watches under way.
    Tasks watches_;
    // Last, so that a read in flight ends before what it reads.
    SharedRead<DataStructures::NetworkState> state_;
};

// An IPv4 address in dotted form, with a prefix length 0 to 32 after "/"
// when withPrefix.
bool ValidIPv4(const std::string& text, bool withPrefix);
// What a network-test target may be: an IP literal or a host name, never an
// option.
bool ValidNetworkTestTarget(const std::string& target);

}  // namespace Logic
