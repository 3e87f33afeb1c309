#include "agent/Logic/Printing/Printing.h"

#include <gtest/gtest.h>

#include "tests/support/FakeRoot.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

// The printer area over a hardware reader on a fake root.
struct Fixture {
    TestSupport::FakeRoot root;
    Runtime runtime;
    TelemetryCache telemetry;
    Printing printing;

    explicit Fixture(SleepFn sleep = {})
        : runtime({}, std::move(sleep)),
          printing(runtime, telemetry,
                   {.hardware = std::make_shared<Hardware::Reader>(
                        Hardware::Reader::Options{.root = root.Path()})}) {}
};

TEST(Printing, SignatureIsSortedAndChangesAreSeenOnce) {
    using DataStructures::Printer;
    std::vector<Printer> two = {
        {.Name = "b", .DeviceURI = "usb://B", .State = "idle"},
        {.Name = "a", .DeviceURI = "serial:/dev/ttyS0", .State = "stopped"}};
    EXPECT_EQ(printerSignature(two), "a|serial:/dev/ttyS0|stopped\nb|usb://B|idle");
    EXPECT_EQ(printerSignature({}), "");

    Fixture f;
    EXPECT_FALSE(f.printing.printerListChanged({})) << "the stored signature starts empty";
    EXPECT_TRUE(f.printing.printerListChanged(two));
    EXPECT_FALSE(f.printing.printerListChanged({two[1], two[0]}));
    f.printing.rememberPrinterSignature({});
    EXPECT_TRUE(f.printing.printerListChanged(two));
}

TEST(Printing, ReconcileDoesNothingWhenStoppedWithinItsDelay) {
    std::vector<Duration> waits;
    Runtime* runtime = nullptr;
    Fixture f([&](const Context& ctx, Duration d) {
        waits.push_back(d);
        runtime->Stop();  // the agent stops during the wait
        return !ctx.Done();
    });
    runtime = &f.runtime;
    TestSupport::LogCapture logs;
    f.printing.reconcilePrintersAtStart();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], 10 * kSecond);
    EXPECT_EQ(logs.Count("not implemented"), 0);
}

}  // namespace
}  // namespace Logic
