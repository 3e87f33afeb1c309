// apt's status lines (APT::Status-Fd) and the progress files of the
// pre-enrolment upgrade and the boot installer: any text gives a percentage
// and counts that fit, and only the known phases.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pkg/Apt/Apt.h"
#include "base/Fsync.h"

namespace {

const std::string& dir() {
    static const std::string d = [] {
        char tmpl[] = "/tmp/kestova-fuzz-aptprogress-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Apt::Progress p;
    Apt::parseUpgradeStatus(in, p);
    int done = 0, total = 0;
    (void)Apt::parseRetrievingCount(in, done, total);
    if (done < 0 || total < 0) __builtin_trap();

    // The same text as the status file and, cut at its first line, as the
    // phase and reason files.
    const std::string& d = dir();
    const std::string status = d + "/status";
    std::string_view word =
        in.substr(0, in.find('\n') == std::string_view::npos ? in.size() : in.find('\n'));
    (void)File::WriteAtomic(status, in, {.flushDir = false});
    (void)File::WriteAtomic(status + ".phase", word, {.flushDir = false});
    (void)File::WriteAtomic(status + ".reason", word, {.flushDir = false});
    Apt::Client client({.progressPath = status});
    Apt::Progress up = client.UpgradeProgress();
    if (!up.Phase.empty() && up.Phase != "index" && up.Phase != "upgrade" && up.Phase != "done" &&
        up.Phase != "failed")
        __builtin_trap();
    if (!up.Reason.empty() && up.Reason != "index" && up.Reason != "upgrade") __builtin_trap();
    (void)Apt::parseUnixSeconds(in);
    return 0;
}
