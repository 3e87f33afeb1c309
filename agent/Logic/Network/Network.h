// Network settings, the rollback watch and the network test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/DataStructures.h"
#include "agent/Logic/Runtime.h"
#include "agent/pkg/NetworkManager/NetworkManager.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

struct NetworkOptions {
    std::shared_ptr<DB::StateStore> stateStore;
    std::shared_ptr<NetworkManager::Client> networkManager;
    // The rollback window; the network code's own default when 0.
    int64_t rollbackSeconds = 0;
};

class Network {
  public:
    Network(Runtime& runtime, NetworkOptions opts);

    Result<DataStructures::NetworkState> GetNetworkState(const Context& ctx);
    Result<std::vector<std::string>> RunNetworkTest(const Context& ctx,
                                                    const std::vector<std::string>& targets);
    // The network page: the picture with each device's profile, a device's
    // IPv4 settings (the active link again when device is empty), Wi-Fi.
    Result<DataStructures::NetworkState> GetNetworkSettings(const Context& ctx);
    Error ConfigureInterface(const Context& ctx, const std::string& device,
                             const std::string& method, const std::string& address,
                             const std::string& gateway, const std::vector<std::string>& dns);
    Result<std::vector<DataStructures::WiFiNetwork>> ScanWiFi(const Context& ctx);
    Error JoinWiFi(const Context& ctx, const std::string& ssid, const std::string& psk);

  private:
    Runtime& runtime_;
    NetworkOptions opts_;
};

}  // namespace Logic
