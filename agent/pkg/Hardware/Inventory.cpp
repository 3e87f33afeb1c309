// The hardware inventory, its hash and the power-diagnostics report.
#include <sys/stat.h>

#include "agent/pkg/Hardware/Internal.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Format.h"
#include "base/Sha256.h"

namespace Hardware {

// The first "model name" line wins, so a listing with one block per processor answers with its
// first block. The key ends in a tab before the colon, hence the trim before comparing.
std::string Reader::cpuModel() const {
    const std::string text = readFile("proc/cpuinfo");
    for (std::string_view line : parse::Lines(text)) {
        auto [key, value, found] = parse::CutAt(line, ':');
        if (found && TrimSpace(key) == "model name") return TrimSpace(value);
    }
    return "";
}

DataStructures::HardwareInventory Reader::Inventory() const {
    DataStructures::HardwareInventory inv;
    inv.CPUModel = cpuModel();
    inv.BIOSVersion = TrimSpace(readFile("sys/class/dmi/id/bios_version"));
    std::tie(inv.DiskModel, inv.DiskSerial) = rootDisk();
    inv.TouchDeviceIds = TouchDeviceIds();
    inv.PrinterDeviceIds = PrinterDeviceIds();
    inv.DisplayEDID = DisplayEDID();
    inv.RAMBytes = Memory().total;
    return inv;
}

// The order of the fields, the comma between list entries and the RAM as decimal text all feed the
// digest, so changing one of them changes the hash of unchanged hardware.
std::string InventoryHash(const DataStructures::HardwareInventory& inv) {
    auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (size_t i = 0; i < v.size(); i++) {
            if (i) out += ',';
            out += v[i];
        }
        return out;
    };
    const std::string parts[] = {
        inv.CPUModel,   inv.BIOSVersion,          std::to_string(inv.RAMBytes), inv.DiskModel,
        inv.DiskSerial, join(inv.TouchDeviceIds), join(inv.PrinterDeviceIds),   inv.DisplayEDID,
    };
    std::string data;
    for (size_t i = 0; i < std::size(parts); i++) {
        // The zero byte keeps neighbours apart: disk model "ab" with no serial gives "ab\0", model
        // "a" with serial "b" gives "a\0b".
        if (i) data += '\0';
        data += parts[i];
    }
    return Sha256::Hex(data);
}

std::string Reader::PowerMenuReport(const Context& ctx) const {
    const std::string prog = path(kPowerDiagnosticsPath);
    struct stat st {};
    if (::stat(prog.c_str(), &st) != 0) {
        Error e = Error::FromErrno(errno, "stat " + prog);
        return fmt::format(
            "no {} on this terminal: {}\n"
            "(the base package {} on this terminal is older than the release that brought this "
            "program)\n",
            kPowerDiagnosticsPath, e.Text(), kBasePackage);
    }
    Exec::Output r = run(ctx, {prog});
    // Whatever the program printed wins over its exit status: exit 3 with "partial" returns
    // "partial", and only a failure without output becomes an error line.
    if (!r.error || !r.out.empty()) return r.out;
    return fmt::format("{}: {}\n", kPowerDiagnosticsPath, r.error.Text());
}

}  // namespace Hardware
