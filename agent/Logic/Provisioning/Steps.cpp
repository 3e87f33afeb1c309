#include "agent/Logic/Provisioning/Steps.h"

#include <openssl/sha.h>

#include "agent/pkg/Artifact/Artifact.h"
#include "base/Format.h"

namespace Logic {

std::string provisioningPayloadHash(const DataStructures::Provisioning& p) {
    std::string bytes;
    auto item = [&](std::string_view s) {
        bytes.append(s);
        bytes.push_back('\0');
    };
    for (const std::string* s :
         {&p.Hostname, &p.Wave, &p.TeleportInstallScriptURL, &p.TeleportProxyAddr, &p.TeleportCAPin,
          &p.TeleportVersion, &p.PoSDownloadURL, &p.PoSVersion, &p.PoSChecksum, &p.RustDeskPassword,
          &p.MaintenanceUITOTPSecret, &p.ClientName, &p.SiteName})
        item(*s);
    for (const auto& key : p.SSHAuthorizedKeys) item(key);
    // std::map orders its keys by byte value already.
    for (const auto& [k, v] : p.TeleportLabels) item(k + "=" + v);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string stepState(bool found, const DataStructures::ProvisioningStep& row) {
    if (!found) return "pending";
    if (!row.CompletedAt.IsZero()) return row.Skipped ? "skipped" : "done";
    if (!row.LastError.empty()) return "failed";
    return "running";
}

const std::array<std::string, 4>& staleTexts() {
    static const std::array<std::string, 4> texts = {Artifact::kUnexpectedContent.Text(),
                                                     "HTTP 404", "HTTP 410", "no such host"};
    return texts;
}

}  // namespace Logic
