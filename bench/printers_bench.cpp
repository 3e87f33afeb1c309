// The printer list (ListPrinters) on a private cupsd holding many queues:
// the median time and the processes started per call, beside the spooler's
// own full listing (lpstat -t, one process). Prints figures; not a test.
//   printers_bench [queues] [calls]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Printing/Printing.h"
#include "base/Exec.h"
#include "tests/cupsd/Cupsd.h"
#include "tests/support/StubAreas.h"

namespace {

using Steady = std::chrono::steady_clock;

// Stands in for the link that Printing requires: every reported event is dropped and answered with
// an empty Error, so reporting counts as a success.
class NoEvents final : public TestSupport::StubLink {
  public:
    Error ReportEvent(const Context&, std::string_view, const google::protobuf::Message*) override {
        return {};
    }
};

// Times each call of f on the steady clock and sorts the samples. The calls count must be at least
// 1, or the index below has no element to read.
template <class F>
double medianMs(int calls, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < calls; i++) {
        auto t0 = Steady::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // For an even count this is the upper of the two middle samples, not their mean: 20 calls give
    // index 10, the eleventh smallest.
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int queues = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    // Text that is not a number reads as 0 and is raised to 1, which keeps both the median and the
    // division for perCall valid.
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    std::string why;
    auto cupsd = TestSupport::Cupsd::Start(&why);
    if (!cupsd) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    auto ctx = Context::Background();
    std::atomic<int> started{0};
    Exec::Runner base = Exec::DefaultRunner();
    // Every command of this client passes through the lambda, which counts it before handing it to
    // the default runner. It holds started and base by reference, so both must outlive the client.
    auto cups = std::make_shared<CUPS::Client>(
        CUPS::Client::Options{.runner = [&](const Context& c, const Exec::Command& cmd) {
            started++;
            return base(c, cmd);
        }});
    for (int i = 0; i < queues; i++) {
        std::string name = "q" + std::to_string(i);
        if (Error err = cups->CreateRaw(ctx, name, "usb://Kestova/Model?serial=S" + name)) {
            std::printf("creating %s: %s\n", name.c_str(), err.Text().c_str());
            return 1;
        }
    }
    Logic::Runtime runtime({}, {});
    NoEvents events;
    Logic::TelemetryCache telemetry;
    Logic::Printing printing(
        runtime, {.link = events, .telemetry = telemetry},
        {.stateStore = std::make_shared<StateStore::FileStore>(cupsd->Root() + "/state"),
         .cups = cups,
         .hardware = std::make_shared<Hardware::Reader>()});
    size_t listed = 0;
    // Creating the queues went through the same counting runner, so the count restarts here; 40
    // starts over 20 calls then print as 2.0.
    started = 0;
    double ms = medianMs(calls, [&] { listed = printing.ListPrinters(ctx)->size(); });
    double perCall = double(started.load()) / calls;
    double peer = medianMs(calls, [&] {
        // Run directly rather than through the client, so these processes never reach started.
        Exec::Command cmd{
            .argv = {"lpstat", "-t"}, .env = Exec::CLocale(), .timeout = kSecond * 10};
        (void)Exec::Run(ctx, cmd);
    });
    std::printf(
        "ListPrinters: %zu queues, median %.1f ms, %.1f processes per call; "
        "lpstat -t: median %.1f ms, 1 process\n",
        listed, ms, perCall, peer);
    if (auto names = cups->QueueNames(ctx))
        for (const auto& q : *names) (void)cups->Remove(ctx, q);
    return 0;
}
