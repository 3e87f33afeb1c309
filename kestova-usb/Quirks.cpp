#include "kestova-usb/Quirks.h"

#include <map>

namespace KestovaUSB {

namespace {
// No model needs a hook yet.
const std::map<std::string, Quirk>& table() {
    static const std::map<std::string, Quirk> quirks;
    return quirks;
}
}  // namespace

Quirk QuirkFor(const std::string& vidpid) {
    auto it = table().find(vidpid);
    return it == table().end() ? Quirk{} : it->second;
}

}  // namespace KestovaUSB
