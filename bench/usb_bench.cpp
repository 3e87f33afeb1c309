// Throughput of the job flow into a fake usbfs, and discovery time over a
// fake sysfs with many devices. Prints figures for comparison; not a test.
//   usb_bench [job MiB] [devices]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kestova-usb/Backend.h"
#include "kestova-usb/testing/FakeSysFS.h"

namespace {

using Steady = std::chrono::steady_clock;

double seconds(Steady::time_point since) {
    return std::chrono::duration<double>(Steady::now() - since).count();
}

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
    // The kernel's side: every transfer is taken whole.
    options.ioctl = [](int, unsigned long request, void* arg) -> Result<int> {
        if (request == USBFS::kBulk) return int(static_cast<USBFS::BulkTransfer*>(arg)->Length);
        return 0;
    };
    struct Adapter : KestovaUSB::Transport {
        std::unique_ptr<USBFS::Device> d;
        void Close() override { d->Close(); }
        uint8_t Endpoint() const override { return d->Endpoint(); }
        Error Write(std::string_view data) override { return d->Write(data); }
    };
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

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 256;
    const int devices = argc > 2 ? std::atoi(argv[2]) : 500;

    FakeSysFS::Root root;
    root.Add(FakeSysFS::Printer("1-1"));
    std::filesystem::create_directories(root.Path() + "/dev/bus/usb/001");
    std::ofstream(root.Path() + "/dev/bus/usb/001/002");
    const std::string job = root.Path() + "/job";
    {
        std::ofstream f(job, std::ios::binary);
        std::string block(1 << 20, 'p');
        for (size_t i = 0; i < mib; i++) f << block;
    }
    auto b = backend(root, {"kestova-usb://0fe6/811e", "1", "u", "t", "1", "", job});
    auto start = Steady::now();
    int code = b.Run();
    double s = seconds(start);
    std::printf("job: %zu MiB in %.3f s, %.1f MiB/s (exit %d)\n", mib, s, double(mib) / s, code);

    for (int i = 2; i <= devices; i++) {
        FakeSysFS::Device d =
            FakeSysFS::Printer(fmt::format("{}-{}.{}", 1 + i / 100, 1 + i / 10 % 10, i % 10 + 1));
        d.serial = fmt::format("S{}", i);
        d.descriptors = FakeSysFS::Descriptors(d.interfaces);
        root.Add(d);
    }
    std::string listing;
    auto discover = backend(root, {"kestova-usb"});
    discover.Output = [&](std::string_view line) {
        listing += line;
        return true;
    };
    start = Steady::now();
    discover.Run();
    s = seconds(start);
    size_t lines = size_t(std::count(listing.begin(), listing.end(), '\n'));
    std::printf("discovery: %zu devices listed in %.3f s, %.2f ms per device\n", lines, s,
                s * 1000 / double(lines ? lines : 1));
    return 0;
}
