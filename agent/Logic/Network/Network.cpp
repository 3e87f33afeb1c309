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

}  // namespace Logic
