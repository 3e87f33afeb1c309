/*
 * Creates clients and replaces their device token; construction only stores the settings, and a
 * client stays unconnected until Connect.
 */
#include "agent/pkg/ManagementServer/Client.h"

namespace ManagementServer {

Client::Client(std::string address, bool insecure, Settings settings)
    : addr_(std::move(address)), insecure_(insecure), settings_(settings) {}

Client::~Client() = default;

std::unique_ptr<Client> Client::New(std::string address, bool insecure) {
    return New(std::move(address), insecure, Settings{});
}

std::unique_ptr<Client> Client::New(std::string address, bool insecure, Settings settings) {
    // std::make_unique cannot reach the private constructor.
    return std::unique_ptr<Client>(new Client(std::move(address), insecure, settings));
}

void Client::SetDeviceJWT(std::string token) {
    MutexLock lock(jwtMutex_);
    // unary copies the token before its call, so a running call keeps the old one.
    deviceJWT_ = std::move(token);
}

}  // namespace ManagementServer
