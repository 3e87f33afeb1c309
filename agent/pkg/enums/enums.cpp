/*
 * Translates between the agent's names and the protocol's numbers for event types, services,
 * update waves and claim states. Events and services are found by scanning a constant table, waves
 * and claim states by a switch. An input with no entry is no error: depending on the function it
 * gives 0, the empty text or nullopt.
 */
#include <array>
#include <utility>

#include "agent/pkg/enums/ClaimState.h"
#include "agent/pkg/enums/EventType.h"
#include "agent/pkg/enums/ServiceName.h"
#include "agent/pkg/enums/Wave.h"

namespace EventType {

namespace {
constexpr std::array<std::pair<std::string_view, int32_t>, 10> kTable = {{
    {kPrinterAdded, 1},
    {kPrinterRemoved, 2},
    {kUpdateApplied, 3},
    {kGuardActivated, 4},
    {kServiceFailed, 5},
    {kCalibrationFinished, 6},
    {kRebootScheduled, 7},
    {kProvisioningStep, 8},
    {kDeEnrolled, 9},
    {kRustDeskDrift, 10},
}};
}  // namespace

// The match is exact, case included, so "Printer_Added" gives 0.
int32_t ToProto(std::string_view name) {
    for (const auto& [n, number] : kTable)
        if (n == name) return number;
    return 0;
}

}  // namespace EventType

namespace ServiceName {

namespace {
struct Row {
    std::string_view key;
    int32_t number;
    std::string_view unit;
    bool user;
};
// Lookups go by key or number and not by position, so rows may be reordered, but keys and numbers
// must stay unique because the first match wins.
constexpr std::array<Row, 7> kTable = {{
    {kPoS, 1, "kestova-pos.service", false},
    {kCUPS, 2, "cups.service", false},
    {kTeleport, 3, "teleport.service", false},
    {kRustDesk, 4, "kestova-rustdesk.service", false},
    {kSSH, 5, "ssh.service", false},
    {kGnomeSession, 6, "graphical-session.target", true},
    {kPoSFrontend, 7, "pos-frontend.service", true},
}};

// The pointer leads into the constant table and stays valid for the whole run; null means an
// unknown key.
const Row* find(std::string_view key) {
    for (const auto& r : kTable)
        if (r.key == key) return &r;
    return nullptr;
}
}  // namespace

std::optional<int32_t> ToProto(std::string_view key) {
    const Row* r = find(key);
    if (!r) return std::nullopt;
    return r->number;
}

std::string FromProto(int32_t number) {
    for (const auto& r : kTable)
        if (r.number == number) return std::string(r.key);
    return "";
}

std::optional<UnitInfo> Unit(std::string_view key) {
    const Row* r = find(key);
    if (!r) return std::nullopt;
    return UnitInfo{std::string(r->unit), r->user};
}

std::vector<std::string> All() {
    std::vector<std::string> keys;
    for (const auto& r : kTable) keys.emplace_back(r.key);
    return keys;
}

}  // namespace ServiceName

namespace Wave {

std::string FromProto(int32_t number) {
    switch (number) {
        case 1:
            return std::string(kStable);
        case 2:
            return std::string(kCanary);
        default:
            return "";
    }
}

}  // namespace Wave

namespace ClaimState {

// Unlike the wave lookup, an unknown number gives nullopt and not an empty text.
std::optional<std::string> FromProto(int32_t number) {
    switch (number) {
        case 1:
            return std::string(kPending);
        case 2:
            return std::string(kClaimed);
        case 3:
            return std::string(kExpired);
        case 4:
            return std::string(kRejected);
        default:
            return std::nullopt;
    }
}

}  // namespace ClaimState
