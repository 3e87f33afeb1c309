// The deb822 package sources file as the terminal may hold it: the reader
// never fails, and a rewrite that succeeds reads back as the values written.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pkg/Apt/Apt.h"
#include "base/Fsync.h"

namespace {

const std::string& dir() {
    static const std::string d = [] {
        char tmpl[] = "/tmp/kestova-fuzz-aptsources-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string path = dir() + "/kestova.sources";
    if (File::WriteAtomic(path, in, {.flushDir = false})) return 0;
    Apt::Client client({.sourcesPath = path});
    (void)client.Sources();
    const std::string uri = "https://packages.kestova.invalid/debian";
    const std::string suite = "wave-2";
    Apt::SetResult set = client.SetSources(uri, suite);
    if (!set.error) {
        Apt::Sources back = client.Sources();
        if (back.uri != uri || back.suite != suite) __builtin_trap();
        // A second rewrite with the same values changes nothing.
        if (client.SetSources(uri, suite).changed) __builtin_trap();
    }
    return 0;
}
