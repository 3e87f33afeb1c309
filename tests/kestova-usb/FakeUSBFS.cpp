// kestova-usb over a fake sysfs root and a fake usbfs, for tests that run the
// backend as the spooler does. Everything comes from the environment:
//   KESTOVA_TEST_SYSFS_ROOT  root under which sys/bus/usb/devices is read
//   KESTOVA_TEST_DEV_ROOT    prefix of /dev/bus/usb/BBB/DDD (plain files)
//   KESTOVA_TEST_IOCTL_LOG   every request is appended here, one per line
//   KESTOVA_TEST_PRINTED     the bytes of every bulk transfer are appended here
//   KESTOVA_TEST_SCRIPT      answers, such as "BULK=-110,-110,5;CLAIM=-16":
//                            per request a list of byte counts or -errno
//   KESTOVA_TEST_BULK_GATE   a FIFO opened for reading at the first transfer,
//                            so a test can hold the job inside a transfer
//   KESTOVA_TEST_PIDFILE     the process id is written here at start
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>

#include "base/Format.h"
#include "kestova-usb/Program.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void append(const std::string& path, std::string_view data) {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) break;
        data.remove_prefix(size_t(n));
    }
    ::close(fd);
}

std::map<std::string, std::deque<int>> parseScript(const std::string& text) {
    std::map<std::string, std::deque<int>> out;
    for (const auto& item : Split(text, ";")) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        auto& q = out[item.substr(0, eq)];
        for (const auto& v : Split(item.substr(eq + 1), ",")) q.push_back(std::atoi(v.c_str()));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string log = env("KESTOVA_TEST_IOCTL_LOG");
    const std::string printed = env("KESTOVA_TEST_PRINTED");
    const std::string gate = env("KESTOVA_TEST_BULK_GATE");
    auto script = parseScript(env("KESTOVA_TEST_SCRIPT"));
    bool gated = false;
    if (std::string pidFile = env("KESTOVA_TEST_PIDFILE"); !pidFile.empty()) {
        append(pidFile, std::to_string(::getpid()));
    }

    KestovaUSB::ProgramOptions options;
    options.sysfsRoot = env("KESTOVA_TEST_SYSFS_ROOT");
    options.usbfs.root = env("KESTOVA_TEST_DEV_ROOT");
    options.usbfs.ioctl = [&](int, unsigned long request, void* arg) -> Result<int> {
        std::string name, line;
        int full = 0;
        if (request == USBFS::kIoctl) {
            auto* w = static_cast<USBFS::IoctlWrapper*>(arg);
            name = w->IoctlCode == USBFS::kDisconnect ? "DISCONNECT" : "CONNECT";
            line = fmt::format("{} {}", name, w->InterfaceNumber);
        } else if (request == USBFS::kClaimInterface || request == USBFS::kReleaseInterface) {
            name = request == USBFS::kClaimInterface ? "CLAIM" : "RELEASE";
            line = fmt::format("{} {}", name, *static_cast<unsigned*>(arg));
        } else if (request == USBFS::kSetInterface) {
            auto* s = static_cast<USBFS::SetInterface*>(arg);
            name = "SETINTERFACE";
            line = fmt::format("{} {} {}", name, s->InterfaceNumber, s->AlternateSetting);
        } else if (request == USBFS::kClearHalt) {
            name = "CLEAR_HALT";
            line = fmt::format("{} 0x{:02x}", name, *static_cast<unsigned*>(arg));
        } else if (request == USBFS::kBulk) {
            auto* t = static_cast<USBFS::BulkTransfer*>(arg);
            name = "BULK";
            full = int(t->Length);
            line = fmt::format("{} 0x{:02x} {}", name, t->Endpoint, t->Length);
        } else {
            return std::unexpected(Error::FromErrno(ENOTTY));
        }
        append(log, line + "\n");
        int answer = full;
        if (auto& q = script[name]; !q.empty()) {
            answer = q.front();
            q.pop_front();
        }
        if (answer < 0) return std::unexpected(Error::FromErrno(-answer));
        if (name == "BULK") {
            auto* t = static_cast<USBFS::BulkTransfer*>(arg);
            answer = std::min(answer, full);
            append(printed, std::string_view(static_cast<const char*>(t->Data), size_t(answer)));
            if (!gate.empty() && !gated) {
                gated = true;
                // Held until the test closes its end; a signal ends the wait
                // early, as the kernel completes a transfer regardless.
                int fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    char c;
                    while (::read(fd, &c, 1) > 0) {
                    }
                    ::close(fd);
                }
            }
        }
        return answer;
    };
    return KestovaUSB::Main(argc, argv, options);
}
