// What the network area offers: the state, the settings and the tests.
#pragma once

#include <string>
#include <vector>

#include "agent/DataStructures/Network.h"
#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

class NetworkOperations {
  public:
    virtual ~NetworkOperations() = default;
    virtual Result<DataStructures::NetworkState> GetNetworkState(const Context& ctx) = 0;
    // As GetNetworkState, except that once a read has ended, a reader takes
    // the last one at once while a newer read runs.
    virtual Result<DataStructures::NetworkState> GetNetworkStateOrLast(const Context& ctx) = 0;
    virtual Result<DataStructures::NetworkState> GetNetworkSettings(const Context& ctx) = 0;
    // An empty device brings the active link up again and ignores the rest.
    virtual Error ConfigureInterface(const Context& ctx, const std::string& device,
                                     const std::string& method, const std::string& address,
                                     const std::string& gateway,
                                     const std::vector<std::string>& dns) = 0;
    virtual Result<std::vector<DataStructures::WiFiNetwork>> ScanWiFi(const Context& ctx) = 0;
    virtual Error JoinWiFi(const Context& ctx, const std::string& ssid, const std::string& psk) = 0;
    virtual Result<std::vector<std::string>> RunNetworkTest(
        const Context& ctx, const std::vector<std::string>& targets) = 0;
};

}  // namespace Logic
