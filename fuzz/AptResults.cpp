// What the transaction unit and the boot installer leave in their result and
// log files: the readers never fail on what lies there, a result is a whole
// number or none, and the boot installer's error text stays bounded.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pkg/Apt/Apt.h"
#include "base/Fsync.h"

namespace {

const std::string& dir() {
    static const std::string d = [] {
        char tmpl[] = "/tmp/kestova-fuzz-apt-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The first line is the result file, the rest the log.
    size_t nl = in.find('\n');
    std::string_view result = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
    std::string_view log = in.substr(result.size());

    const std::string& d = dir();
    (void)File::WriteAtomic(d + "/apt-result", result, {.flushDir = false});
    (void)File::WriteAtomic(d + "/apt.log", log, {.flushDir = false});
    (void)File::WriteAtomic(d + "/result", in, {.flushDir = false});
    (void)File::WriteAtomic(d + "/log", log, {.flushDir = false});
    Apt::Client client({.bootUpdateDataDir = d});
    Apt::TransactionResult r = client.Result(
        {.Unit = "kestova-apt-fuzz", .ResultPath = d + "/apt-result", .LogPath = d + "/apt.log"});
    if (r.error) __builtin_trap();
    if (!r.done && (r.exitCode != 0 || !r.applied.empty())) __builtin_trap();
    if (r.logTail.size() > 8192) __builtin_trap();

    auto boot = client.PendingBootUpdateResult();
    if (!boot || !boot->Found) __builtin_trap();
    if (boot->Error.size() > 4096 || boot->LogTail.size() > 8192) __builtin_trap();
    if (boot->ExitCode != 0 && boot->Error.empty()) __builtin_trap();

    for (const auto& entry : Apt::ParseApplied(in))
        if (entry.empty() || entry.find('\n') != std::string::npos) __builtin_trap();
    (void)Apt::ParseBootUpdateResult(in);
    return 0;
}
