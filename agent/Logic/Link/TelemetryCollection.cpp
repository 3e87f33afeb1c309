// The telemetry record, its cached readings, and the telemetry of one
// heartbeat.
#include <atomic>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/DataStructures/Printing.h"
#include "agent/Logic/Link/ServerLink.h"
#include "agent/Logic/Shared/Areas.h"
#include "agent/pkg/ManagementServer/Converters.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/enums/EventType.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Log.h"
#include "base/Trace.h"
#include "proto/command.pb.h"

namespace Logic {

namespace {

// A list read from an area whose operation is not built yet stays empty and
// does not fail the collection; any other failure does.
template <class T>
Error takeList(Result<std::vector<T>> got, std::vector<T>& into, bool& read) {
    read = false;
    if (got) {
        into = std::move(*got);
        read = true;
        return {};
    }
    return got.error();
}

// Threads that one collection's reads share, the caller's included.
constexpr size_t kReadThreads = 4;

// Runs every read and returns once all have ended; the helper threads are
// joined here. Without a helper thread the caller runs them all.
void runSideBySide(std::span<const std::function<void()>> reads) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < reads.size();) reads[i]();
    };
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < std::min(kReadThreads, reads.size()); i++) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
}

}  // namespace

Result<DataStructures::Telemetry> ServerLink::CollectTelemetry(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/CollectTelemetry");
    auto [limited, cancel] = WithTimeout(ctx, opts_.statusReadLimit);
    auto t = collection_.GetOrLast(limited, opts_.telemetryPatience);
    cancel();
    if (!t) span.RecordError(t.error());
    // A busy terminal: the collection outlived what a reader waits, or one of
    // its tools was cut at its limit. Asked again, a finished one answers.
    if (!t && !ctx.Err() && Is(t.error(), kDeadlineExceeded))
        return std::unexpected(
            Wrap(error::kStillCollecting, "the terminal is busy and its status is being read"));
    return t;
}

Result<DataStructures::Telemetry> ServerLink::collectTelemetry(const Context& ctx) {
    DataStructures::Telemetry t;
    Result<std::vector<DataStructures::Printer>> printers;
    Result<std::vector<std::string>> keys;
    Hardware::Reader& hw = *opts_.hardware;
    Hardware::ByteUsage mem, disk;
    Hardware::SMARTReading smart;
    Hardware::TimeSyncReading clock;
    DataStructures::NetworkState net;
    DataStructures::HardwareInventory inventory;
    t.OccurredAt = runtime_.now();

    // The reads do not depend on each other; the slowest come first, so that
    // the quick ones fill the other threads meanwhile.
    const std::function<void()> reads[] = {
        [&] { t.Versions = versionReport(ctx); },
        [&] { net = networkState(ctx); },
        [&] { clock = hw.TimeSync(ctx); },
        [&] {
            t.PrintersListing = areas_.printing->BeginPrinterListing();
            printers = areas_.printing->ListPrinters(ctx);
        },
        [&] { t.Services = areas_.supervision->ServiceHealth(ctx); },
        [&] { t.UpdateStatus = areas_.updates->UpdateStatusNow(ctx); },
        [&] { smart = smartReading(ctx); },
        [&] { t.ScreenCast = screenCastHealth(ctx); },
        [&] { inventory = hw.Inventory(); },
        [&] { keys = areas_.remoteAccess->AppliedSSHKeyFingerprints(ctx); },
        [&] { t.Backups = areas_.diagnostics->BackupSummary(ctx); },
        [&] {
            if (auto [manual, err] = opts_.stateStore->Get(ctx, StateStore::records::kPrinters);
                !err) {
                t.ManualPrinters = std::move(manual);
                t.ManualPrintersReported = true;
            } else {
                Log::Debug("the manual printer list could not be read", "error", err);
            }
            t.Wave = opts_.apt->Sources().suite;
            t.TeleportHostUUID = readTeleportHostUUID(opts_.teleportHostUUIDPath);
        },
        [&] {
            mem = hw.Memory();
            disk = hw.DiskUsage();
            t.CPUPercent = hw.CPUPercent();
            t.Load1m = hw.LoadAverage1m();
            t.DiskWearPercent = hw.DiskWearPercent();
            t.TemperatureC = hw.Temperature();
            t.UptimeSeconds = hw.UptimeSeconds();
            t.BootId = hw.BootId();
        },
    };
    runSideBySide(reads);

    bool printersRead = false, keysRead = false;
    // A spooler that does not answer costs no heartbeat: the server is told
    // that no list was read, never an empty one.
    if (Error err = takeList(std::move(printers), t.Printers, printersRead))
        Log::Warn("the printer list could not be read, the heartbeat carries none", "error", err);
    if (Error err = takeList(std::move(keys), t.SSHKeyFingerprints, keysRead))
        return std::unexpected(err);
    t.BackendReachable = BackendReachable();
    t.BackendKnown = BackendReachabilityKnown();
    t.AgentUptimeS = t.OccurredAt.Sub(startedAt_).Seconds();
    t.PendingUpdates = t.UpdateStatus.PendingNames();
    t.RAMTotalBytes = mem.total;
    t.RAMUsedBytes = mem.used;
    t.DiskTotalBytes = disk.total;
    t.DiskUsedBytes = disk.used;
    t.TimeDriftMs = clock.offsetMs;
    t.TimeSynced = clock.synchronised;
    t.LinkUp = net.LinkUp;
    t.InterfaceName = net.InterfaceName;
    t.WiFiSignalDbm = net.WiFiSignalDbm;
    t.DNSOK = net.DNSOK;
    t.SmartReallocated = smart.reallocatedSectors;
    t.SmartHealth = smart.health;
    // Not reported when the printer area could not list its queues at all.
    t.PrintersReported = printersRead;
    t.AgentVersion = opts_.agentVersion;
    t.Hardware = std::move(inventory);
    // Reachability travels at the top level only.
    net.BackendReachable = false;
    net.MaintenancePort = opts_.maintenancePort;
    t.Network = std::move(net);
    return t;
}

DataStructures::Telemetry ServerLink::telemetryAtHand() {
    if (auto last = collection_.Last()) return std::move(*last);
    DataStructures::Telemetry t;
    t.AgentVersion = opts_.agentVersion;
    t.Versions.Agent = opts_.agentVersion;
    t.AgentUptimeS = runtime_.now().Sub(startedAt_).Seconds();
    t.BackendReachable = BackendReachable();
    t.Network.MaintenancePort = opts_.maintenancePort;
    return t;
}

Result<HeartbeatTelemetry> ServerLink::heartbeatTelemetry(const Context& ctx, bool atHand) {
    // A collection in flight is shared, a finished one is not: the heartbeat
    // reports the terminal as it is now, when its tools answer in time.
    auto span = Trace::Start(ctx, "Logic/CollectTelemetry");
    Result<DataStructures::Telemetry> t = std::unexpected(kDeadlineExceeded);
    if (!atHand) {
        auto [limited, cancel] = WithTimeout(ctx, opts_.heartbeatPatience);
        t = collection_.Get(limited, false);
        cancel();
        if (!t) span.RecordError(t.error());
        if (Error err = ctx.Err()) return std::unexpected(err);
        // The collection goes on for the next heartbeat; this one goes out on
        // time with what is known, and the record's collection time says how
        // old it is.
        if (!t && !heartbeatBehind_.exchange(true))
            Log::Warn("the telemetry could not be collected, the heartbeat carries the last one",
                      "error", t.error());
        if (t && heartbeatBehind_.exchange(false)) Log::Info("the telemetry is collected again");
    }
    if (!t) t = telemetryAtHand();
    HeartbeatTelemetry out{.telemetry = std::move(*t)};
    // Nothing was collected yet: no inventory, which the next collection
    // sends.
    if (out.telemetry.OccurredAt.IsZero()) return out;
    std::string hash = Hardware::InventoryHash(out.telemetry.Hardware);
    if (telemetry_.InventoryChanged(hash))
        out.inventoryHash = std::move(hash);
    else
        out.telemetry.Hardware = {};

    PrinterListChange printers = out.telemetry.PrintersReported
                                     ? areas_.printing->PrinterListChanged(
                                           out.telemetry.Printers, out.telemetry.PrintersListing)
                                     : PrinterListChange::kUnchanged;
    if (printers == PrinterListChange::kOlder) {
        // A report sent a list read after this one: the server keeps that.
        Log::Debug("the collected printer list predates the last report, not sent");
        out.telemetry.Printers.clear();
        out.telemetry.PrintersReported = false;
    } else if (printers == PrinterListChange::kChanged) {
        device::PrinterListResult list;
        for (const auto& p : out.telemetry.Printers)
            *list.add_printers() = ManagementServer::ToGRPC(p);
        list.set_printers_reported(true);
        if (Error err = ReportEvent(ctx, EventType::kPrinterAdded, &list))
            Log::Debug("printer-change event not delivered, this heartbeat carries it anyway",
                       "error", err);
    }
    return out;
}

DataStructures::VersionReport ServerLink::versionReport(const Context& ctx) {
    if (auto cached = telemetry_.Versions(runtime_.now())) return *cached;
    bool whole = true;
    DataStructures::VersionReport v = readVersions(ctx, whole);
    // A report with a version that could not be read is not kept: the next
    // one reads again.
    if (whole) telemetry_.StoreVersions(v, runtime_.now());
    return v;
}

Result<std::string> ServerLink::AgentVersion(const Context& ctx) {
    const DataStructures::VersionReport v = versionReport(ctx);
    // Only a report read whole is stored.
    if (!telemetry_.Versions(runtime_.now()))
        return std::unexpected(Error::New("the agent's package version could not be read"));
    return v.Agent;
}

DataStructures::VersionReport ServerLink::readVersions(const Context& ctx, bool& whole) {
    DataStructures::VersionReport v;
    // A version that could not be read keeps the one last reported: it is
    // not "not installed" for the server.
    const DataStructures::VersionReport last = telemetry_.LastVersions();
    // absent: the error that means "not installed", none when no error does.
    auto kept = [&](const char* name, const Result<std::string>& got, const Error& absent,
                    const std::string& before) -> std::string {
        if (got) return *got;
        if (Is(got.error(), absent)) return "";
        whole = false;
        Log::Debug("a version could not be read, the last one is reported", "of", name, "error",
                   got.error());
        return before;
    };
    auto pkg = [&](const char* name, const std::string& before) {
        return kept(name, opts_.apt->InstalledVersion(ctx, name), Apt::kNotInstalled, before);
    };
    v.KestovaRelease = opts_.hardware->KestovaRelease();
    v.Metapackage = pkg("kestova-pos", last.Metapackage);
    v.PoS = kept("pos", areas_.provisioning->PoSVersion(ctx), {}, last.PoS);
    v.Teleport = kept("teleport", opts_.apt->BinaryVersion(ctx, "teleport", {"version"}), kNotExist,
                      last.Teleport);
    v.RustDesk = pkg("kestova-rustdesk", last.RustDesk);
    v.JRE = pkg("default-jre-headless", last.JRE);
    v.Kernel = opts_.hardware->KernelVersion();
    v.Base = pkg("kestova-pos-base", last.Base);
    v.Guard = pkg("kestova-pos-agent-guard", last.Guard);
    v.Agent = pkg("kestova-pos-agent", last.Agent);
    if (v.Agent.empty()) v.Agent = opts_.agentVersion;
    return v;
}

DataStructures::NetworkState ServerLink::networkState(const Context& ctx) {
    if (!areas_.network) return opts_.hardware->NetworkState(ctx);
    // The reading the other readers share; past their wait, the last one
    // (or the one under way when there is none yet).
    auto read = areas_.network->GetNetworkState(ctx);
    // An area whose reading is not built yet leaves it to the collection.
    if (!read && Is(read.error(), error::kNotImplemented)) return opts_.hardware->NetworkState(ctx);
    if (!read) read = areas_.network->GetNetworkStateOrLast(ctx);
    if (!read) {
        Log::Debug("the network state could not be read", "error", read.error());
        return {};
    }
    return std::move(*read);
}

Hardware::SMARTReading ServerLink::smartReading(const Context& ctx) {
    if (auto cached = telemetry_.SMART(runtime_.now())) return *cached;
    Hardware::SMARTReading r = opts_.hardware->SMART(ctx);
    telemetry_.StoreSMART(r, runtime_.now());
    return r;
}

std::optional<DataStructures::ScreenCastHealth> ServerLink::screenCastHealth(const Context& ctx) {
    if (!opts_.screenCast) return std::nullopt;
    if (auto cached = telemetry_.ScreenCast(runtime_.now())) return *cached;
    auto h = opts_.screenCast->ScreenCastHealth(ctx);
    telemetry_.StoreScreenCast(h, runtime_.now());
    return h;
}

std::string readTeleportHostUUID(const std::string& path) {
    auto got = File::Read(path);
    return got ? TrimSpace(*got) : std::string();
}

}  // namespace Logic
