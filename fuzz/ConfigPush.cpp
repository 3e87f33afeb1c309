// A configuration push as the server sends it, merged into a stored one.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/Logic/Configuration/Configuration.h"
#include "base/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto v = Json::Parse(std::string(reinterpret_cast<const char*>(data), size));
    if (!v) return 0;
    DataStructures::AgentConfig pushed;
    if (Json::FromValue(*v, pushed)) return 0;
    DataStructures::AgentConfig old{.TOTPSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"};
    std::vector<std::string> changed;
    auto merged = Logic::mergeConfig(changed, old, pushed);
    // A push never leaves the terminal without a technician secret.
    if (merged.TOTPSecret.empty()) __builtin_trap();
    (void)Json::ToValue(merged);
    return 0;
}
