// The device key: an Ed25519 key pair whose public half is sent with the
// join-code request. Nothing in the agent signs with it.
#pragma once

#include <string>

#include "base/Error.h"

namespace Logic {

struct DeviceKeyPair {
    std::string privatePEM;  // PKCS#8 "PRIVATE KEY"
    std::string publicPEM;   // PKIX "PUBLIC KEY"
};

// A new key pair from the system's random source.
Result<DeviceKeyPair> generateDeviceKey();
// The public key (PKIX PEM) of a stored private key (PKCS#8 PEM).
Result<std::string> publicKeyOf(const std::string& privatePEM);

}  // namespace Logic
