// The agent's paths for a test: every one of them at its own place below a
// throwaway root, the files of the state directory included.
#pragma once

#include <optional>
#include <string>

#include "agent/pkg/config/Paths.h"
#include "agent/pkg/config/config.h"

namespace TestSupport {

inline config::Paths PathsUnder(const std::string& root) {
    // The settings' defaults: only the paths are taken, whatever else is unset.
    auto loaded = config::load([](const std::string&) { return std::optional<std::string>(); });
    config::Paths p = config::PathsFrom(loaded.value);
    auto under = [&](const char*, std::string& path) { path = root + path; };
    p.visit(under);
    return p;
}

}  // namespace TestSupport
