// Clients for the tests of an area that must be handed one it never calls, or
// calls only to find nothing: every tool they run fails as a missing program
// does, and every file they read or write lies below the given directory,
// where none of them exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/Udev/Udev.h"
#include "base/Exec.h"
#include "tests/support/FakeRunner.h"

namespace TestSupport {

// A runner that finds no program.
inline Exec::Runner NoTools() { return FakeRunner().Runner(); }

inline std::shared_ptr<Systemd::Client> IdleSystemd() {
    return std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = NoTools()});
}

inline std::shared_ptr<Apt::Client> IdleApt(const std::string& dir) {
    const std::string d = dir + "/idle-apt/";
    return std::make_shared<Apt::Client>(
        Apt::Client::Options{.runner = NoTools(),
                             .systemd = IdleSystemd(),
                             .sourcesPath = d + "kestova.sources",
                             .rebootPath = d + "reboot-required",
                             .progressPath = d + "pre-enroll-upgrade.status",
                             .archivesDir = d + "archives",
                             .refreshStampPath = d + "kestova-update-success-stamp",
                             .systemRefreshStampPath = d + "update-success-stamp",
                             .bootUpdateRunDir = d + "boot-run",
                             .bootUpdateDataDir = d + "boot-data",
                             .policyRcPath = d + "policy-rc.d",
                             .dpkgLockPaths = {d + "lock-frontend", d + "lock"}});
}

inline std::shared_ptr<CUPS::Client> IdleCUPS() {
    return std::make_shared<CUPS::Client>(CUPS::Client::Options{.runner = NoTools()});
}

// No network interface and no name that resolves.
inline std::shared_ptr<Hardware::Reader> IdleHardware(const std::string& dir) {
    return std::make_shared<Hardware::Reader>(Hardware::Reader::Options{
        .root = dir + "/idle-root",
        .runner = NoTools(),
        .interfaces = [] { return std::vector<Hardware::OSInterface>{}; },
        .resolver = [](const std::string&) -> Result<std::vector<std::string>> {
            return std::unexpected(Error::New("no lookups in tests"));
        }});
}

inline std::shared_ptr<Udev::Writer> IdleUdev(const std::string& dir) {
    return std::make_shared<Udev::Writer>(Udev::Writer::Options{
        .rulesPath = dir + "/idle-udev/99-kestova-calibration.rules", .runner = NoTools()});
}

}  // namespace TestSupport
