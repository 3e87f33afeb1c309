// The RustDesk configuration files the agent edits in place.
#include <cstdint>
#include <string>

#include "agent/pkg/RustDeskConfig/RustDeskConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    auto fields = RustDeskConfig::topLevelFields(content);
    // The password value holds a double quote, which would end a TOML basic string early unless
    // escaped.
    std::string edited =
        RustDeskConfig::setTopLevelFields(content, {{"password", "p\"w"}, {"salt", "s"}});
    // The edited text is parsed again, so a salt that was lost or misplaced shows up here.
    auto after = RustDeskConfig::topLevelFields(edited);
    if (after["salt"] != "s") __builtin_trap();
    std::string bare = RustDeskConfig::withoutSocks(content);
    if (RustDeskConfig::hasSocks(bare)) __builtin_trap();
    (void)RustDeskConfig::unquote(content);
    return 0;
}
