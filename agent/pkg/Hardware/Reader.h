// The agent's one reader of the terminal's own facts: identity, load, disks,
// inventory, network, clock and peripherals. Files are read under a root
// directory ("/" in production) and tools run through an injected runner.
// Every read is best effort: what cannot be read gives an empty text, 0,
// false or an empty list, never an error (name resolution excepted).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/DataStructures/Network.h"
#include "agent/DataStructures/System.h"
#include "agent/pkg/config/Image.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace Hardware {

// Programs of the terminal image that the reader runs or names.
inline constexpr std::string_view kPowerDiagnosticsPath = config::kPowerDiagnosticsProgram;
inline constexpr std::string_view kBasePackage = config::kBasePackage;
inline constexpr std::string_view kDRMOutputsUnit = config::kDRMOutputsUnit;

// A public host that is expected to resolve: the distribution's package
// mirror, also the network test's second default target.
inline constexpr std::string_view kDNSProbeHost = "deb.debian.org";

inline constexpr Duration kCommandTimeout = kSecond * 10;
inline constexpr Duration kLsblkTimeout = kSecond * 5;
inline constexpr Duration kResolveTimeout = kSecond * 3;
// getaddrinfo cannot be cancelled: a lookup past its limit keeps running in
// its own thread, at most this many at once; the Reader joins them when it
// goes.
inline constexpr int kMaxLookupsRunning = 8;

// One address of an operating-system interface: 4 or 16 bytes.
struct IPAddress {
    std::string bytes;
    bool IsIPv4() const;  // IPv4, or IPv4 in IPv6 form
    std::string String() const;
};

// One entry of the operating system's interface list.
struct OSInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::string hardwareAddr;  // raw bytes
    // Empty and false when the addresses could not be listed.
    std::vector<IPAddress> addrs;
    bool addrsListed = true;
};

using InterfaceLister = std::function<std::vector<OSInterface>()>;
// Host name to addresses as texts; blocking.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The operating system's interface list (getifaddrs), in its order.
std::vector<OSInterface> SystemInterfaces();
// getaddrinfo.
Result<std::vector<std::string>> SystemResolve(const std::string& host);

struct ByteUsage {
    uint64_t total = 0;
    uint64_t used = 0;
};

struct SMARTReading {
    std::string health;  // "PASSED", "FAILED" or ""
    int64_t reallocatedSectors = 0;
};

struct InterfaceAddrs {
    std::string ipv4;
    std::string ipv6;
    std::string mac;
};

struct TimeSyncReading {
    bool synchronised = false;
    int64_t offsetMs = 0;
};

struct LANChoice {
    std::string interface;
    std::string ipv4;
};

struct USBEndpoint {
    std::string Address;
    std::string Direction;
    std::string Type;
    int MaxPacketSize = 0;
};

struct USBInterface {
    std::string Number;
    std::string AlternateSetting;
    std::string Class;
    std::string SubClass;
    std::string Protocol;
    std::vector<USBEndpoint> Endpoints;
    std::string BulkOutEndpoint;
    bool HasBulkOut = false;
};

struct USBDevice {
    std::string Device;
    std::string VendorId;
    std::string ProductId;
    std::string Serial;
    std::string Model;
    std::string Manufacturer;
    bool Present = false;
    std::vector<USBInterface> Interfaces;

    // "vvvv:pppp", or "" when either id is missing.
    std::string VIDPID() const;
};

struct DRMConnector {
    std::string Name;
    std::string ConnectorID;
    std::string Status;
    std::string Enabled;
    int64_t EDIDBytes = 0;
    std::string Force;
    std::vector<std::string> Modes;
};

class Reader {
  public:
    struct Options {
        std::string root = "/";
        Exec::Runner runner = Exec::DefaultRunner();
        InterfaceLister interfaces = SystemInterfaces;
        Resolver resolver = SystemResolve;
        std::string dnsProbeHost = std::string(kDNSProbeHost);
        Duration resolveTimeout = kResolveTimeout;
    };

    Reader();
    explicit Reader(Options opts);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Identity.
    std::string Serial() const;
    std::string Hostname() const;
    std::string KestovaRelease() const;
    std::string BootId() const;

    // Load.
    int64_t UptimeSeconds() const;
    double LoadAverage1m() const;
    ByteUsage Memory() const;
    // Busy share since the previous call by any caller; 0 on the first.
    double CPUPercent();
    double Temperature() const;

    // Disks.
    ByteUsage DiskUsage() const;
    SMARTReading SMART(const Context& ctx) const;
    int64_t DiskWearPercent() const;

    // Inventory.
    DataStructures::HardwareInventory Inventory() const;
    std::string PowerMenuReport(const Context& ctx) const;

    // Network and time.
    DataStructures::NetworkState NetworkState(const Context& ctx) const;
    InterfaceAddrs InterfaceAddresses(const std::string& name) const;
    bool DNSHealthy(const Context& ctx, const std::string& host = "") const;
    TimeSyncReading TimeSync(const Context& ctx) const;
    std::string FirewallReport(const Context& ctx) const;
    // What "ip a" prints; empty when it fails.
    std::string AddressReport(const Context& ctx) const;
    std::string KernelVersion() const;
    std::string Ping(const Context& ctx, const std::string& host) const;
    std::string Traceroute(const Context& ctx, const std::string& host) const;
    Result<std::vector<std::string>> ResolveHost(const Context& ctx, const std::string& host) const;

    // Peripherals.
    // A name that is not a USB device's (after normalising) reads as absent.
    Hardware::USBDevice USBDevice(const std::string& name) const;
    std::vector<Hardware::USBDevice> USBDevices() const;
    std::vector<Hardware::USBDevice> USBPrinters() const;
    std::vector<std::string> PrinterDeviceIds() const;
    std::vector<std::string> TouchDeviceIds() const;
    std::string DisplayEDID() const;
    std::vector<DRMConnector> DRMConnectors() const;
    std::string DRMConnectorReport() const;

  private:
    // The reader's tools: the time limit (the earlier deadline wins), the C
    // locale, standard output only.
    Exec::Output run(const Context& ctx, std::vector<std::string> argv,
                     Duration limit = kCommandTimeout) const;
    std::string path(std::string_view rel) const;
    std::string readFile(std::string_view rel) const;
    // Matches of a glob pattern relative to the root, sorted.
    std::vector<std::string> glob(std::string_view relPattern) const;
    // Entry names of a directory under the root, sorted; empty when unreadable.
    std::vector<std::string> listDir(std::string_view rel) const;

    std::string firstPhysicalMAC() const;
    std::string rootDiskNode() const;
    std::pair<std::string, std::string> rootDisk() const;
    std::string diskModelFallback(const std::string& name) const;
    std::string lsblkModel(const std::string& name) const;
    std::string blockDriver(const std::string& name) const;
    std::string cpuModel() const;

    std::pair<std::string, int32_t> wifi(const Context& ctx) const;
    std::string defaultGateway(const Context& ctx, const char* family) const;
    // The gateway of the first default route of an "ip route" listing.
    static std::string gatewayIn(std::string_view routes);
    // The LAN of the default routes listed in routes.
    LANChoice activeLAN(const Context& ctx, const std::string& routes) const;
    std::vector<std::string> dnsServers(const Context& ctx) const;
    std::string interfaceIPv4(const std::string& name) const;
    bool firstRoutableIPv4(std::string& name, std::string& ipv4) const;
    std::string probe(const Context& ctx, std::string_view tool, std::vector<std::string> argv,
                      const std::string& host) const;

    std::vector<USBInterface> usbInterfaces(const std::string& name) const;
    std::vector<USBEndpoint> usbEndpoints(const std::string& dir) const;
    bool hasPrinterInterface(const std::string& name) const;
    std::string drmForce(const std::string& name) const;

    std::string root_;
    Exec::Runner runner_;
    InterfaceLister interfaces_;
    Resolver resolver_;
    std::string dnsProbeHost_;
    Duration resolveTimeout_;
    struct Lookup;
    void reapLookups() const REQUIRES(lookupsMutex_);
    mutable Mutex lookupsMutex_;
    mutable std::vector<std::pair<std::thread, std::shared_ptr<Lookup>>> lookups_
        GUARDED_BY(lookupsMutex_);

    Mutex mutex_;
    struct CPUSample {
        uint64_t total = 0;
        uint64_t idle = 0;
    };
    CPUSample lastCPU_ GUARDED_BY(mutex_);
    bool haveLast_ GUARDED_BY(mutex_) = false;
};

// SHA-256 over the inventory's fields, 64 lower-case hex digits.
std::string InventoryHash(const DataStructures::HardwareInventory& inv);

// The LAN interface of the best usable default route, from the texts of
// "ip -4 route show default" and "ip -4 -o addr show".
LANChoice ActiveLAN(std::string_view routes, std::string_view addresses);

}  // namespace Hardware
