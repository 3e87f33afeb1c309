// nmcli's terse listings, Wi-Fi scans among them (SSIDs are radio input):
// whatever nmcli prints, the client parses it, and nothing it read reaches
// the next nmcli call's argv with a NUL inside.
#include <cstdint>
#include <set>
#include <string>

#include "agent/pkg/NetworkManager/NetworkManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string out(reinterpret_cast<const char*>(data), size);
    NetworkManager::Client c({.runner = [&](const Context&, const Exec::Command& cmd) {
        for (const auto& a : cmd.argv)
            if (a.find('\0') != std::string::npos) __builtin_trap();
        Exec::Output o;
        o.out = out;
        o.exitCode = 0;
        return o;
    }});
    auto ctx = Context::Background();

    for (const auto& line : NetworkManager::Lines(out)) {
        if (NetworkManager::SplitEscaped(line).empty()) __builtin_trap();
    }
    if (auto rows = c.ScanWiFi(ctx)) {
        std::set<std::string> seen;
        for (const auto& r : *rows)
            if (r.SSID.empty() || r.SSID == "--" || !seen.insert(r.SSID).second) __builtin_trap();
    }
    (void)c.Interfaces(ctx);
    if (auto profile = c.ConnectionFor(ctx, "wlan0")) (void)c.Up(ctx, *profile);
    if (auto snap = c.TakeSnapshot(ctx, "eth0")) (void)c.Restore(ctx, *snap);
    return 0;
}
