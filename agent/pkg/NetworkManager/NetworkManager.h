// The terminal's network configuration through nmcli in terse mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/DataStructures/Network.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"

namespace NetworkManager {

inline const Error kNoConnection = Error::New("no NetworkManager connection for that interface");
inline const Error kNoInterface = Error::New("no such network interface");
// A profile name nmcli would read as one of its own words or options.
inline const Error kInvalidProfileName = Error::New("invalid NetworkManager profile name");
inline const Error kInvalidSSID = Error::New("invalid Wi-Fi network name");
// A value that argv cannot carry whole (a NUL would end it early).
inline const Error kUnpassableValue = Error::New("nmcli value holds a NUL");

// What the rollback restores: the profile's IPv4 settings before a change.
struct Snapshot {
    std::string Connection, Interface;
    DataStructures::InterfaceConfigRequest IPv4;
    bool Taken = false;
    // The profile's "ipv4.method" as nmcli printed it, so a restore writes
    // back "disabled", "shared" or "link-local" rather than a manual setting.
    std::string NMMethod;
};

class Client {
  public:
    struct Options {
        // nmcli from the search path, 45 s, the agent's own locale (its
        // messages reach the operator), both streams together.
        Exec::Runner runner = Exec::DefaultRunner();
    };
    explicit Client(Options o) : o_(std::move(o)) {}

    // The devices but the loopback, with the name, type, state, connection,
    // IPv4 address, gateway and method filled.
    Result<std::vector<DataStructures::NetworkInterface>> Interfaces(const Context& ctx);
    Result<std::string> ConnectionFor(const Context& ctx, const std::string& device);
    Result<DataStructures::InterfaceConfigRequest> IPv4(const Context& ctx,
                                                        const std::string& profile);
    Error ConfigureIPv4(const Context& ctx, const std::string& profile,
                        const DataStructures::InterfaceConfigRequest& s);
    Error Up(const Context& ctx, const std::string& profile);
    Result<Snapshot> TakeSnapshot(const Context& ctx, const std::string& device);
    Error Restore(const Context& ctx, const Snapshot& snap);
    Result<std::vector<DataStructures::WiFiNetwork>> ScanWiFi(const Context& ctx);
    Error JoinWiFi(const Context& ctx, const std::string& device, const std::string& ssid,
                   const std::string& key);
    Result<std::string> WiFiInterface(const Context& ctx);

  private:
    std::string deviceAddress(const Context& ctx, const std::string& device);
    // IPv4, with the method as nmcli printed it in nmMethod when not null.
    Result<DataStructures::InterfaceConfigRequest> readIPv4(const Context& ctx,
                                                            const std::string& profile,
                                                            std::string* nmMethod);
    Error configure(const Context& ctx, const std::string& profile,
                    const DataStructures::InterfaceConfigRequest& s, bool keepDNS);
    // nmcli with these arguments; an error names the call and carries what
    // nmcli printed.
    Exec::Output run(const Context& ctx, std::vector<std::string> args,
                     std::optional<std::string> input = std::nullopt);
    Options o_;
};

// Refuses an empty name, one that begins with "-" (an option) and one that
// nmcli takes for "help" (any leading part of it, as "h"): nmcli would print
// its help and succeed without touching the profile.
// Also refuses control characters: a NUL would cut the argument short.
Error CheckProfileName(const std::string& name);
// The same rule for an SSID that goes to "device wifi connect".
Error CheckSSID(const std::string& ssid);

// Terse-format parsing.
std::vector<std::string> Lines(const std::string& output);
std::vector<std::string> SplitEscaped(const std::string& line);
std::string Unescape(const std::string& value);

}  // namespace NetworkManager
