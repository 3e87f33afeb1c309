// Builds readers over a fake root and a fake runner for the tests.
#pragma once

#include "agent/pkg/Hardware/Reader.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/FakeRunner.h"

namespace Hardware::testing {

using TestSupport::FakeRoot;
using TestSupport::FakeRunner;

inline Reader::Options FakeOptions(const FakeRoot& root, const FakeRunner& runner = {}) {
    Reader::Options o;
    o.root = root.Path();
    o.runner = runner.Runner();
    o.interfaces = [] { return std::vector<OSInterface>{}; };
    o.resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
        return std::unexpected(Error::New("lookup " + host + ": no such host"));
    };
    return o;
}

}  // namespace Hardware::testing
