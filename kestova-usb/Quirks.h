// Hooks for printer models that need more than claim-and-write.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "kestova-usb/pkg/SysFS/SysFS.h"

namespace KestovaUSB {

class Transport;

struct Quirk {
    std::function<Error(const SysFS::Device&, const SysFS::Choice&)> BeforeClaim;
    std::function<Error(Transport&)> AfterClaim;
    std::function<Error(Transport&, std::string_view data)> BeforeWrite;
};

// By "vid:pid" in lower-case hex; a Quirk without hooks for every other model.
Quirk QuirkFor(const std::string& vidpid);

}  // namespace KestovaUSB
