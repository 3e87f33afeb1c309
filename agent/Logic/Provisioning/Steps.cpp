/*
 * Reduces a provisioning payload to the digest that tells one from another, and lists the error
 * texts that mark it as stale.
 */
#include "agent/Logic/Provisioning/Steps.h"

#include "agent/pkg/Artifact/Artifact.h"
#include "base/Sha256.h"

namespace Logic {

std::string provisioningPayloadHash(const DataStructures::Provisioning& p) {
    std::string bytes;
    auto item = [&](std::string_view s) {
        // The NUL ends the item, so "ab", "c" and "a", "bc" give different bytes.
        bytes.append(s);
        bytes.push_back('\0');
    };
    // The order is part of the digest: moving or adding an entry changes the hash of every payload
    // and so restarts provisioning.
    for (const std::string* s :
         {&p.Hostname, &p.Wave, &p.TeleportInstallScriptURL, &p.TeleportProxyAddr, &p.TeleportCAPin,
          &p.TeleportVersion, &p.PoSDownloadURL, &p.PoSVersion, &p.PoSChecksum, &p.RustDeskPassword,
          &p.MaintenanceUITOTPSecret, &p.ClientName, &p.SiteName})
        item(*s);
    for (const auto& key : p.SSHAuthorizedKeys) item(key);
    // std::map orders its keys by byte value already.
    for (const auto& [k, v] : p.TeleportLabels) item(k + "=" + v);
    return Sha256::Hex(bytes);
}

const std::array<std::string, 4>& staleTexts() {
    static const std::array<std::string, 4> texts = {Artifact::kUnexpectedContent.Text(),
                                                     "HTTP 404", "HTTP 410", "no such host"};
    return texts;
}

}  // namespace Logic
