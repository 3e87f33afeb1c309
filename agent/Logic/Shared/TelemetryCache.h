// The telemetry caches that the heartbeat reads and other areas update: the
// printer-list signature that tells the heartbeat when to announce a changed
// printer list, the time of the last successful exchange with the server
// (the agent's one notion of whether the server is reachable), the readings
// too slow to take on every heartbeat or status request, the hash of the
// hardware inventory the server last received, and each supervised
// service's last seen state.
//
// Everything here is guarded by the one telemetry mutex, held only around
// these fields and never across a read of the system or a server call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/DataStructures/System.h"
#include "agent/DataStructures/Telemetry.h"
#include "agent/Logic/Shared/PrinterListChange.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace Logic {

class TelemetryCache {
  public:
    // How long a reading is answered from the cache.
    static constexpr Duration kVersionsAge = 600 * kSecond;
    static constexpr Duration kSMARTAge = 1800 * kSecond;
    static constexpr Duration kScreenCastAge = 60 * kSecond;

    // Printer listings are numbered as they begin, so that a list read
    // before the one whose signature is recorded is known as the older one:
    // a heartbeat's list can be read before a report that lands first.
    uint64_t BeginPrinterListing() EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        return ++printerListings_;
    }
    // Records sig of the listing numbered listing, unless a later listing's
    // is recorded already (kOlder; nothing recorded).
    PrinterListChange RecordPrinterSignature(std::string sig, uint64_t listing)
        EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        if (listing < signatureListing_) return PrinterListChange::kOlder;
        signatureListing_ = listing;
        bool changed = sig != lastPrinterSignature_;
        lastPrinterSignature_ = std::move(sig);
        return changed ? PrinterListChange::kChanged : PrinterListChange::kUnchanged;
    }
    // Records sig as the list of now; true when it differs from the one
    // recorded before.
    bool SwapPrinterSignature(std::string sig) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        signatureListing_ = ++printerListings_;
        bool changed = sig != lastPrinterSignature_;
        lastPrinterSignature_ = std::move(sig);
        return changed;
    }

    // The certified flag last computed for a queue whose printer was
    // attached; kept for every queue ever seen, so an unplugged certified
    // printer stays certified.
    void RememberCertification(const std::string& queue, bool certified) EXCLUDES(telemetryMutex_) {
        if (queue.empty()) return;
        MutexLock l(telemetryMutex_);
        lastCertified_[queue] = certified;
    }
    bool RememberedCertification(const std::string& queue) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        auto it = lastCertified_.find(queue);
        return it != lastCertified_.end() && it->second;
    }

    // The server answered at now.
    void MarkReachable(Time now) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        lastRPCOK_ = now;
    }
    // An exchange with the server failed at now.
    void MarkUnanswered(Time now) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        lastRPCFailed_ = now;
    }
    // Whether any exchange with the server has ended, answered or not.
    bool ReachabilityKnown() EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        return !lastRPCOK_.IsZero() || !lastRPCFailed_.IsZero();
    }
    // Whether the server answered less than 300 s before now.
    bool Reachable(Time now) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        // A clock stepped back makes no exchange younger than it was.
        Duration since = now.Sub(lastRPCOK_);
        return !lastRPCOK_.IsZero() && since >= Duration() && since < kReachableFor;
    }

    // Each cached reading: the value while it is fresh at now, else none;
    // Store keeps a fresh read with the time it was taken.
    std::optional<DataStructures::VersionReport> Versions(Time now) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        return fresh(versions_, now, kVersionsAge);
    }
    void StoreVersions(DataStructures::VersionReport v, Time at) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        versions_ = {std::move(v), at};
    }
    // The last report stored, whatever its age: what a reading that failed
    // keeps of it.
    DataStructures::VersionReport LastVersions() EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        return versions_.value;
    }
    // The next version report reads afresh.
    void InvalidateVersions() EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        versions_.at = Time();
    }

    std::optional<Hardware::SMARTReading> SMART(Time now) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        return fresh(smart_, now, kSMARTAge);
    }
    void StoreSMART(Hardware::SMARTReading r, Time at) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        smart_ = {std::move(r), at};
    }

    // A probe that answered none is cached as none: the outer optional says
    // whether the cache answers, the inner one is the probe's answer.
    std::optional<std::optional<DataStructures::ScreenCastHealth>> ScreenCast(Time now)
        EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        return fresh(screenCast_, now, kScreenCastAge);
    }
    void StoreScreenCast(std::optional<DataStructures::ScreenCastHealth> h, Time at)
        EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        screenCast_ = {std::move(h), at};
    }

    // Whether hash differs from that of the inventory the server last
    // received (true before any). Remember it once a heartbeat carrying the
    // inventory was accepted, so that a change is reported until it arrives.
    bool InventoryChanged(const std::string& hash) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        return hash != lastInventoryHash_;
    }
    void RememberInventory(std::string hash) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        lastInventoryHash_ = std::move(hash);
    }

    // Records a service's state as last seen; true when the service is
    // unhealthy now and its state differs from one seen before by this run
    // of the agent.
    bool serviceStateChangedToUnhealthy(const std::string& name, const std::string& state,
                                        bool healthy) EXCLUDES(telemetryMutex_) {
        MutexLock l(telemetryMutex_);
        auto it = lastServiceStates_.find(name);
        bool changed = it != lastServiceStates_.end() && it->second != state;
        lastServiceStates_[name] = state;
        return !healthy && changed;
    }

  private:
    static constexpr Duration kReachableFor = 300 * kSecond;

    template <class T>
    struct Timed {
        T value{};
        Time at;  // the zero time: no valid value
    };
    template <class T>
    static std::optional<T> fresh(const Timed<T>& c, Time now, Duration age) {
        Duration since = now.Sub(c.at);
        if (c.at.IsZero() || since < Duration() || since >= age) return std::nullopt;
        return c.value;
    }

    Mutex telemetryMutex_;
    Time lastRPCOK_ GUARDED_BY(telemetryMutex_);
    Time lastRPCFailed_ GUARDED_BY(telemetryMutex_);
    std::string lastPrinterSignature_ GUARDED_BY(telemetryMutex_);
    uint64_t printerListings_ GUARDED_BY(telemetryMutex_) = 0;
    // The number of the listing lastPrinterSignature_ was made of.
    uint64_t signatureListing_ GUARDED_BY(telemetryMutex_) = 0;
    std::map<std::string, bool> lastCertified_ GUARDED_BY(telemetryMutex_);
    Timed<DataStructures::VersionReport> versions_ GUARDED_BY(telemetryMutex_);
    Timed<Hardware::SMARTReading> smart_ GUARDED_BY(telemetryMutex_);
    Timed<std::optional<DataStructures::ScreenCastHealth>> screenCast_ GUARDED_BY(telemetryMutex_);
    std::string lastInventoryHash_ GUARDED_BY(telemetryMutex_);
    std::map<std::string, std::string> lastServiceStates_ GUARDED_BY(telemetryMutex_);
};

}  // namespace Logic
