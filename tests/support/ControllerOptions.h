// The options of a whole controller for its tests: the given store, paths and
// systemd, a management server that answers nothing, and every other client
// idle or over the given paths. A test sets the clients it drives.
#pragma once

#include <memory>
#include <string>

#include "agent/Logic/Controller.h"
#include "base/Context.h"
#include "tests/support/IdleClients.h"

namespace TestSupport {

inline Logic::Options ControllerOptions(std::shared_ptr<StateStore::FileStore> store,
                                        const config::Paths& paths,
                                        std::shared_ptr<Systemd::Client> systemd,
                                        const std::string& dir) {
    return {
        .stateStore = std::move(store),
        .managementServer = ManagementServer::Client::New("127.0.0.1:1", true),
        .systemd = std::move(systemd),
        .hardware = IdleHardware(dir),
        .apt = IdleApt(dir),
        .cups = IdleCUPS(),
        .udev = IdleUdev(dir),
        .networkManager = std::make_shared<NetworkManager::Client>(
            NetworkManager::Client::Options{.runner = NoTools()}),
        .touch = std::make_shared<Logic::EvdevPanel>(paths.TouchInputDir),
        .screen = std::make_shared<Logic::KernelScreen>(),
        .rustDeskConfig = std::make_shared<RustDeskConfig::Store>(paths.RustDeskConfigFile),
        .artifacts = std::make_shared<const Artifact::Client>(),
        .runner = Exec::DefaultRunner(),
        .paths = paths,
        .sleep = ::Sleep,
    };
}

}  // namespace TestSupport
