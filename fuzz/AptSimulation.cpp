// apt-get's simulation output: every line that parses names a package and
// its candidate, and a security origin is judged the same way as its text.
#include <cstdint>
#include <string_view>

#include "agent/pkg/Apt/Apt.h"
#include "base/Format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const auto& raw : Split(in, "\n")) {
        Apt::InstLine line;
        if (!Apt::parseInstLine(TrimSpace(raw), line)) continue;
        if (line.pkg.Name.empty() || line.pkg.CandidateVersion.empty()) __builtin_trap();
        if (line.pkg.Security != Apt::IsSecurityOrigin(line.pkg.Origin)) __builtin_trap();
    }
    (void)Apt::ValidPackageSpec(in);
    return 0;
}
