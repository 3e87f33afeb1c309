// Throughput of the job flow into a fake usbfs whose kernel side copies
// every transfer, beside a plain read-and-copy of the same file; discovery
// time over a fake sysfs with many devices. Prints figures for comparison;
// not a test.
//   usb_bench [job MiB] [devices] [runs]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestova-usb/Backend.h"
#include "kestova-usb/testing/FakeSysFS.h"

namespace {

using Steady = std::chrono::steady_clock;

// The steady clock does not jump when the wall clock is set, so a run cannot come out negative or
// stretched.
double seconds(Steady::time_point since) {
    return std::chrono::duration<double>(Steady::now() - since).count();
}

// Both figures come from getrusage, which on Linux gives the resident peak in KiB. The peak never
// falls while the process lives, and the fault count only grows, so a single run is measured by a
// difference.
struct Usage {
    long maxRSSKiB = 0;
    long minorFaults = 0;
};

// The process's resident memory by kind, from /proc/self/status.
struct Resident {
    long anonKiB = 0;
    long fileKiB = 0;
};
// Overwritten before each device write, so after a run it holds the sample taken just before that
// run's last write.
Resident whileWriting;

// Both labels are eight characters long, so the number is looked for from offset 8; atol skips the
// blanks and stops at the unit. A label that is not found leaves its figure at 0.
Resident resident() {
    Resident r;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) r.anonKiB = std::atol(line.c_str() + 8);
        if (line.starts_with("RssFile:")) r.fileKiB = std::atol(line.c_str() + 8);
    }
    return r;
}

// Sorts its own copy, so the caller's order stays. The vector must not be empty. {3, 1, 2} gives
// 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_maxrss, u.ru_minflt};
}

// Builds a backend whose environment, output, messages, sleep and device access are all replaced,
// so that a run depends on the fake root and the arguments alone.
KestovaUSB::Backend backend(const FakeSysFS::Root& root, std::vector<std::string> args) {
    KestovaUSB::Backend b;
    b.Arguments = std::move(args);
    b.Environment = [](const std::string&) { return std::nullopt; };
    b.Output = [](std::string_view) { return true; };
    b.Messages = [](std::string_view) { return true; };
    b.Devices = SysFS::New(root.Path());
    b.Sleep = [](Duration) {};
    USBFS::Options options;
    options.root = root.Path();
    // The kernel's side: every transfer is taken whole, copied out as the
    // kernel copies it from user space.
    options.ioctl = [](int, unsigned long request, void* arg) -> Result<int> {
        // Any other request succeeds at once and does nothing, so only bulk transfers cost time
        // here.
        if (request != USBFS::kBulk) return 0;
        static char sink[USBFS::kChunkSize];
        auto* t = static_cast<USBFS::BulkTransfer*>(arg);
        // Keeps the copy inside sink, whatever length the transfer claims.
        size_t n = std::min<size_t>(t->Length, sizeof sink);
        std::memcpy(sink, t->Data, n);
        // Tells the compiler that sink may be read here; otherwise it could drop the copy as dead
        // and the figures would leave it out.
        asm volatile("" : : "r"(sink) : "memory");
        return int(t->Length);
    };
    // Owns the opened device and passes each call on to it. The memory sample in Write is taken
    // within the timed run, once per write.
    struct Adapter : KestovaUSB::Transport {
        std::unique_ptr<USBFS::Device> d;
        void Close() override { d->Close(); }
        uint8_t Endpoint() const override { return d->Endpoint(); }
        Error Write(std::string_view data) override {
            whileWriting = resident();
            return d->Write(data);
        }
    };
    // The options are captured by value because this function's local is gone by the time the
    // backend opens the device.
    b.Open = [options](const USBFS::Target& t,
                       USBFS::Log log) -> Result<std::unique_ptr<KestovaUSB::Transport>> {
        auto d = USBFS::Open(t, std::move(log), options);
        if (!d) return std::unexpected(d.error());
        auto a = std::make_unique<Adapter>();
        a->d = std::move(*d);
        return a;
    };
    return b;
}

// The peer: the file read in chunks of the transfer size, each copied once.
double plainCopy(const std::string& path, size_t bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    static char buf[USBFS::kChunkSize], sink[USBFS::kChunkSize];
    auto start = Steady::now();
    ssize_t n;
    size_t total = 0;
    // End of file (0) and an error (-1) both end the loop; the byte count after it tells a full
    // read from a short one.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::memcpy(sink, buf, size_t(n));
        asm volatile("" : : "r"(sink) : "memory");
        total += size_t(n);
    }
    ::close(fd);
    double s = seconds(start);
    return total == bytes ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 256;
    const int devices = argc > 2 ? std::atoi(argv[2]) : 500;
    // At least one run, since the median needs a value.
    const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);

    FakeSysFS::Root root;
    root.Add(FakeSysFS::Printer("1-1"));
    std::filesystem::create_directories(root.Path() + "/dev/bus/usb/001");
    // An empty regular file stands where usbfs would have the device node; the bulk transfers go
    // to the replaced ioctl.
    std::ofstream(root.Path() + "/dev/bus/usb/001/002");
    const std::string job = root.Path() + "/job";
    {
        // The stream's scope ends before the runs start, so the job is flushed and closed when it
        // is first read.
        std::ofstream f(job, std::ios::binary);
        std::string block(1 << 20, 'p');
        for (size_t i = 0; i < mib; i++) f << block;
    }
    // Alternately, so both see the same page cache and machine load.
    std::vector<double> jobs, peers;
    int code = 0;
    long faults = 0;
    Resident writing;
    for (int i = 0; i < runs; i++) {
        peers.push_back(plainCopy(job, mib << 20));
        // The order CUPS gives a backend: device URI, job id, user, title, copies, options and
        // file. The backend is built before the clock starts.
        auto b = backend(root, {"kestova-usb://0fe6/811e", "1", "u", "t", "1", "", job});
        Usage before = usage();
        auto start = Steady::now();
        // A nonzero code from any run stays visible, but codes mix: 1 and 4 print as 5.
        code |= b.Run();
        jobs.push_back(seconds(start));
        faults = std::max(faults, usage().minorFaults - before.minorFaults);
        writing = whileWriting;
    }
    double s = median(jobs), peer = median(peers);
    std::printf(
        "job: %zu MiB, median of %d runs %.3f s, %.1f MiB/s (exit %d); plain read and copy: "
        "%.1f MiB/s; job/plain time %.2f\n",
        mib, runs, s, double(mib) / s, code, double(mib) / peer, s / peer);
    // Printed before the many devices are added, so the peak does not include the discovery part.
    std::printf(
        "job: peak resident %.1f MiB for a job of %zu MiB; while writing %.1f MiB anonymous, "
        "%.1f MiB file pages; at most %ld page faults per run\n",
        double(usage().maxRSSKiB) / 1024, mib, double(writing.anonKiB) / 1024,
        double(writing.fileKiB) / 1024, faults);

    // Starts at 2 because the printer at 1-1 is the first device. The digits of i make the port
    // path: 137 gives 2-4.8 and 100 gives 2-1.1.
    for (int i = 2; i <= devices; i++) {
        FakeSysFS::Device d =
            FakeSysFS::Printer(fmt::format("{}-{}.{}", 1 + i / 100, 1 + i / 10 % 10, i % 10 + 1));
        d.serial = fmt::format("S{}", i);
        d.descriptors = FakeSysFS::Descriptors(d.interfaces);
        root.Add(d);
    }
    std::string listing;
    auto discover = backend(root, {"kestova-usb"});
    // Replaces the discarding output so that the listed lines can be counted, one line feed per
    // device.
    discover.Output = [&](std::string_view line) {
        listing += line;
        return true;
    };
    auto start = Steady::now();
    discover.Run();
    s = seconds(start);
    size_t lines = size_t(std::count(listing.begin(), listing.end(), '\n'));
    std::printf("discovery: %zu devices listed in %.3f s, %.2f ms per device\n", lines, s,
                s * 1000 / double(lines ? lines : 1));
    return 0;
}
