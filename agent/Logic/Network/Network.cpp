#include "agent/Logic/Network/Network.h"

#include "base/Trace.h"

namespace Logic {

Network::Network(Runtime& runtime, NetworkOptions opts)
    : runtime_(runtime), opts_(std::move(opts)) {}

Result<DataStructures::NetworkState> Network::GetNetworkState(const Context&) {
    return std::unexpected(runtime_.notImplemented("GetNetworkState"));
}

Result<std::vector<std::string>> Network::RunNetworkTest(const Context& ctx,
                                                         const std::vector<std::string>&) {
    auto span = Trace::Start(ctx, "Logic/RunNetworkTest");
    return std::unexpected(runtime_.notImplemented("RunNetworkTest"));
}

Result<DataStructures::NetworkState> Network::GetNetworkSettings(const Context&) {
    return std::unexpected(runtime_.notImplemented("GetNetworkSettings"));
}

Error Network::ConfigureInterface(const Context& ctx, const std::string&, const std::string&,
                                  const std::string&, const std::string&,
                                  const std::vector<std::string>&) {
    auto span = Trace::Start(ctx, "Logic/ConfigureInterface");
    return runtime_.notImplemented("ConfigureInterface");
}

Result<std::vector<DataStructures::WiFiNetwork>> Network::ScanWiFi(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/ScanWiFi");
    return std::unexpected(runtime_.notImplemented("ScanWiFi"));
}

Error Network::JoinWiFi(const Context& ctx, const std::string&, const std::string&) {
    auto span = Trace::Start(ctx, "Logic/JoinWiFi");
    return runtime_.notImplemented("JoinWiFi");
}

}  // namespace Logic
