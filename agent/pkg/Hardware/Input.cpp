// Identities of the touch devices, from the kernel's input device list.
#include <algorithm>

#include "agent/pkg/Hardware/Internal.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Format.h"

namespace Hardware {
namespace {

// "vvvv:pppp" from the block's "I:" lines, or "".
std::string parseInputIdentity(std::string_view block) {
    // "I: Bus=0003 Vendor=0ABC Product=0012" gives "0abc:0012". The leading "I:" has no equals
    // sign, and CutAt then returns it whole as the key, which matches neither name.
    std::string vendor, product;
    for (std::string_view line : parse::Lines(block)) {
        if (!line.starts_with("I:")) continue;
        for (const std::string& w : Fields(line)) {
            auto [k, v, found] = parse::CutAt(w, '=');
            if (k == "Vendor") vendor = ToLower(v);
            if (k == "Product") product = ToLower(v);
        }
    }
    // Half an identity is useless for a comparison, so both parts are required.
    if (vendor.empty() || product.empty()) return "";
    return vendor + ":" + product;
}

}  // namespace

std::vector<std::string> Reader::TouchDeviceIds() const {
    std::vector<std::string> out;
    std::string text = readFile("proc/bus/input/devices");
    std::string_view rest = text;
    while (!rest.empty()) {
        // A blank line ends a block. The last block may lack one: the search then finds nothing,
        // the block takes all that is left and the loop ends.
        size_t end = rest.find("\n\n");
        std::string_view block = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (block.find("Handlers=") == std::string_view::npos) continue;
        // The word may stand anywhere in the block, not just in the device's name.
        if (ToLower(block).find("touch") == std::string::npos) continue;
        if (std::string id = parseInputIdentity(block); !id.empty()) out.push_back(id);
    }
    // Sorting makes the list independent of the order in which the kernel found the devices. Two
    // equal devices stay as two entries.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace Hardware
