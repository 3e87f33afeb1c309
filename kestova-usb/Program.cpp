/*
 * Connects the backend to the real process: arguments, environment, standard streams, signals and
 * usbfs. Main installs the signal handling first, then fills in the backend's callbacks and runs
 * it. Cancellation travels through one flag, set by the SIGTERM handler and polled by the stdin
 * reader, the sleep, the backend and the usbfs code.
 */
#include "kestova-usb/Program.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kestova-usb/Backend.h"

namespace KestovaUSB {

namespace {

// Of a type that a signal handler may write while the main flow reads it.
volatile sig_atomic_t gTerminated = 0;

// The spooler cancels a job with SIGTERM. The job stops at its next step and
// gives the interface back to the kernel driver before the process ends.
void onTerminate(int) { gTerminated = 1; }

void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read or sleep returns early
    sigaction(SIGTERM, &sa, nullptr);
    // A spooler that went away must not kill the job through a status line.
    signal(SIGPIPE, SIG_IGN);
}

// Continues after partial writes and interruptions, SIGTERM included, so a status line is not cut
// short by a cancel. A result of zero counts as failure, which avoids looping without progress.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

Result<std::string> readStdin() {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            // Only SIGTERM ends the read; after another signal it is tried again.
            if (gTerminated) return std::unexpected(USBFS::ErrCancelled);
            continue;
        }
        if (n < 0) return std::unexpected(Error::FromErrno(errno, "read"));
        if (n == 0) return out;
        out.append(buf, size_t(n));
    }
}

// Sleeps the full time despite other signals by going on with the remainder, but returns early
// once SIGTERM has arrived. 2.5 s is split into 2 s and 500000000 ns.
void sleepFor(Duration d) {
    struct timespec req {
        time_t(d.Nanoseconds() / 1000000000), long(d.Nanoseconds() % 1000000000)
    };
    struct timespec rem {};
    while (!gTerminated && nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Owns the opened usbfs device and passes the backend's transport calls on to it.
class USBFSTransport : public Transport {
  public:
    explicit USBFSTransport(std::unique_ptr<USBFS::Device> d) : d_(std::move(d)) {}
    void Close() override { d_->Close(); }
    uint8_t Endpoint() const override { return d_->Endpoint(); }
    Error Write(std::string_view data) override { return d_->Write(data); }

  private:
    std::unique_ptr<USBFS::Device> d_;
};

}  // namespace

int Main(int argc, char** argv, ProgramOptions options) {
    installSignals();
    Backend b;
    b.Devices = SysFS::New(options.sysfsRoot);
    for (int i = 0; i < argc; i++) b.Arguments.emplace_back(argv[i]);
    b.Environment = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    b.Input = readStdin;
    b.Output = [](std::string_view s) { return writeAll(1, s); };
    b.Messages = [](std::string_view s) { return writeAll(2, s); };
    // A copy, so the cancel callback set next replaces the caller's without touching options. The
    // Open lambda keeps its own copy in turn.
    USBFS::Options usbfs = options.usbfs;
    usbfs.cancelled = [] { return gTerminated != 0; };
    b.Open = [usbfs](const USBFS::Target& target,
                     USBFS::Log log) -> Result<std::unique_ptr<Transport>> {
        auto d = USBFS::Open(target, std::move(log), usbfs);
        if (!d) return std::unexpected(d.error());
        return std::make_unique<USBFSTransport>(std::move(*d));
    };
    b.Sleep = sleepFor;
    b.Cancelled = [] { return gTerminated != 0; };
    return b.Run();
}

}  // namespace KestovaUSB
