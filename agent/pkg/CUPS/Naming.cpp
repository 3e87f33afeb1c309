/*
 * Turns printer details into queue names and recognises names made by an earlier scheme. Text
 * passes through Sanitise before it becomes part of a name, and device paths pass through
 * NormaliseDeviceName first, so the same printer and socket are spelt alike wherever names are
 * made or compared. QueueName gives the preferred name, and AllocateQueueName numbers it when the
 * caller's predicate says it is taken. ValidQueueName is a separate check with wider rules than
 * Sanitise applies.
 */
#include "agent/pkg/CUPS/Naming.h"

#include <algorithm>
#include <cstdint>

#include "base/Format.h"
#include "kestova-usb/pkg/DeviceURI/DeviceURI.h"

namespace CUPS {
namespace {

// Lower case of one code point where it lands in ASCII; everything else
// leaves the alphabet anyway. Two non-ASCII letters map into it: the Kelvin
// sign and the dotted capital I.
char lowerASCII(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return char(cp - 'A' + 'a');
    if (cp < 0x80) return char(cp);
    if (cp == 0x212A) return 'k';
    if (cp == 0x0130) return 'i';
    return '_';
}

// "_" is not listed, but it survives all the same, because Sanitise replaces whatever is rejected
// here with "_".
bool inAlphabet(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

struct CertifiedEntry {
    std::string_view key;
    std::string_view model;
};
// Keys must be written in lower case as vendor:product, since Certified lowers its arguments and
// then compares exactly.
constexpr CertifiedEntry kCertified[] = {
    {"04b8:0202", "Epson TM-T88V"},
    {"04b8:0e28", "Epson TM-T20III"},
};

}  // namespace

std::string Sanitise(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = DecodeRune(text, i, cp);
        // Undecodable input becomes "_" and is skipped one byte at a time below, so the loop
        // always moves forward.
        char c = n == 0 ? '_' : lowerASCII(cp);
        if (!inAlphabet(c)) c = '_';
        // Merging while writing gives the same text as replacing "__" until
        // none is left.
        if (!(c == '_' && !out.empty() && out.back() == '_')) out += c;
        i += n == 0 ? 1 : n;
    }
    // Text with no usable character, such as "!!!", has shrunk to a single "_" and gives an empty
    // name. Callers test for that to pick another source.
    size_t b = out.find_first_not_of('_');
    if (b == std::string::npos) return "";
    size_t e = out.find_last_not_of('_');
    return out.substr(b, e - b + 1);
}

std::string IdentityName(std::string_view vendorId, std::string_view productId) {
    if (vendorId.empty() || productId.empty()) return "";
    return Sanitise("usb_" + std::string(vendorId) + "_" + std::string(productId));
}

// The directory part goes first, so a colon in it cannot cut the name short. "3-2.4.1:1.0" gives
// "3-2.4.1".
std::string NormaliseDeviceName(std::string_view device) {
    auto slash = device.rfind('/');
    if (slash != std::string_view::npos) device.remove_prefix(slash + 1);
    auto colon = device.find(':');
    if (colon != std::string_view::npos) device = device.substr(0, colon);
    return std::string(device);
}

// Counts bytes. Names from Sanitise are pure ASCII, so the cut cannot split a character in them.
std::string truncateQueueName(std::string_view name) {
    return std::string(name.substr(0, std::min(name.size(), kMaxQueueNameBytes)));
}

QueueNameResult QueueName(std::string_view model, std::string_view serial,
                          std::string_view vendorId, std::string_view productId,
                          std::string_view device) {
    std::string identity = IdentityName(vendorId, productId);
    std::string cleanModel = Sanitise(model);
    if (!serial.empty()) {
        // Only the last seven bytes of the serial are used: "J3FK012345" gives "k012345". A serial
        // like "___" cleans to nothing, and the name then falls through to the ids as if there
        // were no serial.
        std::string suffix = Sanitise(serial.substr(serial.size() > 7 ? serial.size() - 7 : 0));
        if (!suffix.empty()) {
            std::string prefix = !cleanModel.empty() ? cleanModel
                                 : !identity.empty() ? identity
                                                     : "usb_printer";
            return {truncateQueueName(prefix + "-" + suffix), false};
        }
    }
    // The model text is ignored once both ids are known, so a different model string does not
    // change the name. Two printers with the same ids and no serial get the same name here.
    if (!identity.empty()) return {truncateQueueName(identity), false};
    std::string prefix = cleanModel.empty() ? "usb_printer" : cleanModel;
    // The dot of a hub path is outside the alphabet, so 3-1.4 ends up as "port_3-1_4".
    std::string port = Sanitise("port_" + NormaliseDeviceName(device));
    return {truncateQueueName(prefix + "-" + port), true};
}

std::string AllocateQueueName(std::string_view base,
                              const std::function<bool(const std::string&)>& taken) {
    if (base.empty()) return "";
    std::string name(base);
    if (!taken(name)) return name;
    // The stem is cut before the number is added, so the number is never lost. The longest
    // numbered name is 100 bytes plus "-99", 103 in all, within the 127 that ValidQueueName
    // allows.
    std::string stem = truncateQueueName(base);
    for (int n = 2; n <= 99; n++) {
        std::string candidate = stem + "-" + std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
    return "";
}

bool portBound(std::string_view name, std::string_view deviceURI) {
    // The URI is checked as well because a queue on another transport may have "-port_" in its
    // name.
    bool usb = deviceURI.starts_with("usb://") || DeviceURI::HasScheme(deviceURI);
    return usb && name.find("-port_") != std::string_view::npos;
}

bool Certified(std::string_view vendorId, std::string_view productId) {
    if (vendorId.empty() || productId.empty()) return false;
    std::string key = ToLower(vendorId) + ":" + ToLower(productId);
    return std::any_of(std::begin(kCertified), std::end(kCertified),
                       [&](const CertifiedEntry& e) { return e.key == key; });
}

std::vector<std::string> LegacyPortQueuePrefixes(std::string_view model, std::string_view vendorId,
                                                 std::string_view productId) {
    std::vector<std::string> out;
    std::string identity = IdentityName(vendorId, productId);
    if (!identity.empty()) out.push_back(identity + "-port_");
    std::string cleanModel = Sanitise(model);
    // A model text such as "usb 04b8 0202" cleans to the identity itself, and its prefix must not
    // be listed twice.
    if (!cleanModel.empty() && (out.empty() || out[0] != cleanModel + "-port_"))
        out.push_back(cleanModel + "-port_");
    return out;
}

std::vector<std::string> LegacyPortQueues(const std::vector<DataStructures::Printer>& queues,
                                          std::string_view model, std::string_view vendorId,
                                          std::string_view productId, std::string_view device) {
    auto prefixes = LegacyPortQueuePrefixes(model, vendorId, productId);
    std::vector<std::string> names;
    for (const auto& q : queues) {
        bool usb = q.DeviceURI.starts_with("usb://") || q.DeviceURI.starts_with("kestova-usb://");
        if (!usb) continue;
        for (const auto& p : prefixes) {
            if (q.Name.starts_with(p)) {
                names.push_back(q.Name);
                // One matching prefix is enough; going on could add the same queue twice.
                break;
            }
        }
    }
    std::sort(names.begin(), names.end());
    // Built the same way as in QueueName, so the spelling agrees. The leading "-port_" makes the
    // whole socket count: 1-2 does not match a name ending in "-port_1-12".
    std::string here = "-" + Sanitise("port_" + NormaliseDeviceName(device));
    // The stable form keeps the alphabetical order from the sort within both groups.
    std::stable_partition(names.begin(), names.end(),
                          [&](const std::string& n) { return n.ends_with(here); });
    return names;
}

bool ValidQueueName(std::string_view name) {
    // The spooler's own limits: 1 to 127 bytes, no blanks or control
    // characters, none of / \ ? ' " # and no "@" (which the tools read as a
    // server part). A leading "-" would turn the operand into an option.
    if (name.empty() || name.size() > 127 || name.front() == '-') return false;
    // Bytes are taken as unsigned, because as negative values the bytes of a UTF-8 letter would
    // fall below the blank and be refused.
    for (unsigned char c : name) {
        if (c <= ' ' || c == 0x7F) return false;
        switch (c) {
            case '/':
            case '\\':
            case '?':
            case '\'':
            case '"':
            case '#':
            case '@':
                return false;
            default:
                break;
        }
    }
    return true;
}

}  // namespace CUPS
