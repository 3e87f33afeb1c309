// What the store keeps in each file of the state directory: the file's name,
// its mode, how its value becomes bytes and back and what a damaged file
// means. The generic Get, Save, Clear and Update of FileStore work from
// these, so a file's form is stated once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Json.h"
#include "base/Time.h"

// The records are only named here; their codecs are in Records.cpp, and a
// source that reads a record includes its header.
namespace DataStructures {
struct AgentConfig;
struct CalibrationRecord;
struct EnrollmentState;
struct GuardActivation;
struct Identity;
struct LegacyHolds;
struct ManualPrinter;
struct PreEnrollUpgradeRecord;
struct ProvisioningState;
struct QueuedResult;
struct RustDeskRecord;
struct SeenRequest;
struct UpdateState;
}  // namespace DataStructures

namespace StateStore {

// What a file that cannot be decoded gives.
enum class Damage {
    // The file is moved aside under the lock ("<name>.corrupt-<time>", logged
    // at ERROR with its name) and the value is that of a missing file, so one
    // bad write never disables what hangs on the file for good.
    kMoveAside,
    // The error, with what was decoded before it: for a file the store does
    // not own, whose reader decides.
    kKeepDecoded,
};

template <class T>
struct Record {
    using Value = T;
    const char* name;  // in the state directory
    mode_t mode;
    // The file's bytes for a value; on an error nothing is written.
    Result<std::string> (*encode)(const T&);
    // Fills the value from the bytes; on an error it keeps what was decoded.
    Error (*decode)(std::string_view, T&);
    Damage damaged = Damage::kMoveAside;
};

namespace codec {

// A record as two-space indented JSON and a line feed.
template <class T, unsigned Flags = Json::kNone>
struct JSONCodec {
    static Result<std::string> encode(const T& v);
    static Error decode(std::string_view text, T& v);
};

// Markers: the text and a line feed; read back with trailing line feeds,
// carriage returns and blanks cut.
Result<std::string> encodeMarker(const std::string& s);
Error decodeMarker(std::string_view text, std::string& s);

// A time to the whole second in UTC and a line feed.
Result<std::string> encodeSeconds(const Time& t);
Error decodeSeconds(std::string_view text, Time& t);

// Bytes as they are.
Result<std::string> encodeBytes(const std::vector<uint8_t>& b);
Error decodeBytes(std::string_view text, std::vector<uint8_t>& b);

// A fresh record shows its empty step list as [], not null.
Result<std::string> encodeProvisioning(const DataStructures::ProvisioningState& st);

// A JSON object as its members' texts, by member name: each value is written
// back token for token (numbers and literals as they were, strings in the
// store's escapes), only re-indented, so rewriting the object changes no value.
using RawMembers = std::map<std::string, std::string>;
Result<std::string> encodeMembers(const RawMembers& members);
Error decodeMembers(std::string_view text, RawMembers& members);

}  // namespace codec

template <class T, unsigned Flags = Json::kNone>
constexpr Record<T> JSONRecord(const char* name, Damage damaged = Damage::kMoveAside) {
    return {name, 0600, &codec::JSONCodec<T, Flags>::encode, &codec::JSONCodec<T, Flags>::decode,
            damaged};
}
constexpr Record<std::string> MarkerRecord(const char* name, mode_t mode) {
    return {name, mode, &codec::encodeMarker, &codec::decodeMarker};
}
constexpr Record<Time> TimeRecord(const char* name, mode_t mode) {
    return {name, mode, &codec::encodeSeconds, &codec::decodeSeconds};
}

namespace records {
using namespace DataStructures;

inline constexpr auto kIdentity = JSONRecord<Identity>("identity.json");
inline constexpr auto kEnrolled = MarkerRecord("enrolled", 0600);
inline constexpr Record<std::vector<uint8_t>> kDeviceKey{"device.key", 0600, &codec::encodeBytes,
                                                         &codec::decodeBytes};
inline constexpr auto kEnrollment = JSONRecord<EnrollmentState>("enrollment.json");
inline constexpr auto kConfig = JSONRecord<AgentConfig>("config.json");
// The same file as raw members, for moving a legacy member out of it.
inline constexpr Record<codec::RawMembers> kConfigMembers{
    "config.json", 0600, &codec::encodeMembers, &codec::decodeMembers};
inline constexpr Record<ProvisioningState> kProvisioning{
    "provisioning.json", 0600, &codec::encodeProvisioning,
    &codec::JSONCodec<ProvisioningState>::decode};
inline constexpr auto kPreEnrollUpgrade =
    JSONRecord<PreEnrollUpgradeRecord>("pre-enroll-upgrade.json");
inline constexpr auto kPreEnrollUpgradeDone = TimeRecord("pre-enroll-upgrade-done", 0600);
inline constexpr auto kCalibration = JSONRecord<CalibrationRecord>("calibration.json");
inline constexpr auto kPrinters =
    JSONRecord<std::vector<ManualPrinter>, Json::kEmptyArray>("printers.json");
inline constexpr auto kRustDesk = JSONRecord<RustDeskRecord>("rustdesk.json");
inline constexpr auto kUpdate = JSONRecord<UpdateState>("update.json");
inline constexpr auto kLegacyHolds = JSONRecord<LegacyHolds>("legacy-holds.json");
// Shared by several writers: every change goes through Update.
inline constexpr auto kQueue =
    JSONRecord<std::vector<QueuedResult>, Json::kEmptyArray>("queue.json");
inline constexpr auto kSeenRequests =
    JSONRecord<std::vector<SeenRequest>, Json::kEmptyArray>("seen-requests.json");
inline constexpr auto kBootId = MarkerRecord("boot-id", 0644);
inline constexpr auto kHeartbeatOK = TimeRecord("heartbeat-ok", 0644);
inline constexpr auto kLastGoodAgentVersion = MarkerRecord("last-good-agent-version", 0644);
inline constexpr auto kRanAgentVersion = MarkerRecord("ran-agent-version", 0644);
// Left by the outside rollback guard; the agent only reads and removes it,
// and a file it cannot read still tells of a rollback.
inline constexpr auto kGuardActivated =
    JSONRecord<GuardActivation>("guard-activated", Damage::kKeepDecoded);

// Every file the store replaces, whose temporary names it may leave behind.
inline constexpr const char* kWritten[] = {
    kIdentity.name,         kEnrolled.name,
    kDeviceKey.name,        kEnrollment.name,
    kConfig.name,           kProvisioning.name,
    kPreEnrollUpgrade.name, kPreEnrollUpgradeDone.name,
    kCalibration.name,      kPrinters.name,
    kRustDesk.name,         kUpdate.name,
    kLegacyHolds.name,      kQueue.name,
    kSeenRequests.name,     kBootId.name,
    kHeartbeatOK.name,      kLastGoodAgentVersion.name,
    kRanAgentVersion.name,
};
}  // namespace records

// Written by the package units; the store only hands out their paths.
inline constexpr const char* kAptResultFile = "apt-result";
inline constexpr const char* kAptLogFile = "apt.log";

}  // namespace StateStore
