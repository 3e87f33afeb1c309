// Serial, host name, image release and boot id.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>

#include "agent/pkg/Hardware/Internal.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Format.h"
#include "base/Sha256.h"

namespace Hardware {
namespace {

// Values firmware writes where no serial was set, in normalised form.
const std::set<std::string, std::less<>> kPlaceholderSerials = {
    "",
    "none",
    "null",
    "na",
    "nil",
    "empty",
    "invalid",
    "unknown",
    "oem",
    "default",
    "defaultstring",
    "systemserialnumber",
    "chassisserialnumber",
    "baseboardserialnumber",
    "tobefilledbyoem",
    "tobefilledbyoem1",
    "tobefilledbyoem2",
    "notspecified",
    "notapplicable",
    "notavailable",
    "serialnumber",
    "serial",
    "0123456789",
    "123456789",
    "1234567890",
};

// Keeps ASCII letters and digits only, in lower case, so "To Be Filled By O.E.M." becomes
// "tobefilledbyoem". Entries of kPlaceholderSerials have to be written in this form or they can
// never match.
std::string normalise(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

// The normalised form serves only to judge the value. What is returned is the trimmed original,
// with its case and punctuation.
std::string sanitiseSerial(std::string_view raw) {
    std::string trimmed = TrimSpace(raw);
    std::string n = normalise(trimmed);
    // The empty string is in the set, so n has at least four characters when the next line reads
    // n[0].
    if (kPlaceholderSerials.contains(n) || n.size() < 4) return "";
    // One repeated character is a filler: "ff:ff:ff:ff" normalises to "ffffffff" and is refused.
    if (n.find_first_not_of(n[0]) == std::string::npos) return "";
    return trimmed;
}

}  // namespace

// The first source that answers decides. Reordering them would give a machine with several sources
// another serial. The "mac-" and "mid-" prefixes show which fallback was used.
std::string Reader::Serial() const {
    if (std::string s = sanitiseSerial(readFile("sys/class/dmi/id/product_serial")); !s.empty())
        return s;
    if (std::string mac = firstPhysicalMAC(); !mac.empty()) return "mac-" + normalise(mac);
    // Only 12 digits of a hash are used, so the machine id itself does not appear in the serial.
    if (std::string mid = TrimSpace(readFile("etc/machine-id")); !mid.empty())
        return "mid-" + Sha256::Hex("kestova-serial:" + mid).substr(0, 12);
    return "";
}

std::string Reader::firstPhysicalMAC() const {
    for (const std::string& name : listDir("sys/class/net")) {
        if (name == "lo") continue;
        std::string dir = "sys/class/net/" + name;
        struct stat st {};
        // Only interfaces that sit on a device: bridges, tunnels and virtual
        // links have no "device" entry.
        if (::stat(path(dir + "/device").c_str(), &st) != 0) continue;
        std::string addr = TrimSpace(readFile(dir + "/address"));
        // An interface without a usable address does not end the search.
        if (!addr.empty() && addr != "00:00:00:00:00:00") return addr;
    }
    return "";
}

std::string Reader::Hostname() const {
    if (std::string h = TrimSpace(readFile("etc/hostname")); !h.empty()) return h;
    // One byte is held back from a zeroed buffer, so the text ends in a NUL even if the name was
    // cut.
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
    return buf.data();
}

// The first line with one of the three keys decides, whichever key it is. Keys match whole, so
// VERSION_ID does not count.
std::string Reader::KestovaRelease() const {
    const std::string text = readFile("etc/kestova-release");
    for (std::string_view line : parse::Lines(text)) {
        std::string trimmed = TrimSpace(line);
        auto [k, v, found] = parse::CutAt(trimmed, '=');
        if (!found) continue;
        std::string key = TrimSpace(k);
        if (key != "VERSION" && key != "KESTOVA_RELEASE" && key != "KESTOVA_VERSION") continue;
        std::string val = TrimSpace(v);
        size_t b = val.find_first_not_of('"');
        // A value that is empty or made of quotes alone ends the search, and later lines are not
        // tried.
        if (b == std::string::npos) return "";
        size_t e = val.find_last_not_of('"');
        // Any number of double quotes is stripped at either end. Single quotes stay part of the
        // value.
        return val.substr(b, e - b + 1);
    }
    return "";
}

std::string Reader::BootId() const { return TrimSpace(readFile("proc/sys/kernel/random/boot_id")); }

}  // namespace Hardware
