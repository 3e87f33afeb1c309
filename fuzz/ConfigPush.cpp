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
    // A second merge of the same push changes nothing more.
    std::vector<std::string> again;
    auto twice = Logic::mergeConfig(again, merged, pushed);
    if (Json::ToValue(twice) != Json::ToValue(merged)) __builtin_trap();
    return 0;
}
