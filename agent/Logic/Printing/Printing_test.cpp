/*
 * Exercises the printer area without a real USB bus or spooler: a fake root supplies the devices,
 * a fake runner answers the spooler commands and records them, and a stub link takes the reports.
 * Fixture ties these together, and PrintingTestPeer opens the private steps. Some tests check free
 * functions on plain values; others look at the commands run or the captured log lines. The
 * threaded ones keep the scheduler wait open, which holds the printer lock or the event worker at
 * a known point.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Printing/PrintingTest.h"
#include "agent/pkg/CUPS/DeviceURI.h"
#include "agent/pkg/enums/error.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

using DataStructures::Printer;

class NoEvents final : public TestSupport::StubLink {
  public:
    Error ReportEvent(const Context&, std::string_view, const google::protobuf::Message*) override {
        return {};
    }
};

// The printer area over a hardware reader on a fake root and a spooler
// client over a fake runner that lists `lpstat -v`.
struct Fixture {
    TestSupport::FakeRoot root;
    TestSupport::FakeRunner runner;
    Runtime runtime;
    NoEvents events;
    TelemetryCache telemetry;
    // Declared last, so it is destroyed first: it keeps references to the runtime, the link and
    // the telemetry cache, and its destructor still waits for tasks that may use them.
    PrintingTestPeer printing;

    // sleep: the runtime's; spoolerSleep: the spooler client's between its
    // checks.
    explicit Fixture(SleepFn sleep = {}, SleepFn spoolerSleep = ::Sleep)
        : runtime({}, std::move(sleep)),
          printing(
              runtime, {.link = events, .telemetry = telemetry},
              {.stateStore = std::make_shared<StateStore::FileStore>(root.Path() + "/state"),
               .cups = std::make_shared<CUPS::Client>(CUPS::Client::Options{
                   .runner = runner.Runner(), .ipptoolPath = "", .sleep = std::move(spoolerSleep)}),
               .hardware = std::make_shared<Hardware::Reader>(
                   Hardware::Reader::Options{.root = root.Path()})}) {}
};

TEST(Printing, SignatureIsSortedAndChangesAreSeenOnce) {
    std::vector<Printer> two = {
        {.Name = "b", .DeviceURI = "usb://B", .State = "idle"},
        {.Name = "a", .DeviceURI = "serial:/dev/ttyS0", .State = "stopped"}};
    EXPECT_EQ(printerSignature(two), "a|serial:/dev/ttyS0|stopped\nb|usb://B|idle");
    EXPECT_EQ(printerSignature({}), "");
    // Jobs, reason and default flag differ from two here, yet the signature must not; only the
    // state set further down makes it a new one.
    auto counted = two;
    counted[0].QueuedJobs = 3;
    counted[1].Reason = "Paper out";
    counted[1].IsDefault = true;
    EXPECT_EQ(printerSignature({counted[1], counted[0]}), printerSignature(two));
    counted[0].State = "stopped";
    EXPECT_NE(printerSignature(counted), printerSignature(two));

    Fixture f;
    EXPECT_FALSE(f.printing.PrinterListChanged({})) << "the stored signature starts empty";
    EXPECT_TRUE(f.printing.PrinterListChanged(two));
    EXPECT_FALSE(f.printing.PrinterListChanged({two[1], two[0]}));
    // Puts "" back as the remembered signature, which is why the same two queues count as a change
    // again.
    f.printing.RememberPrinterSignature({});
    EXPECT_TRUE(f.printing.PrinterListChanged(two));
}

TEST(Printing, ReconcileDoesNothingWhenStoppedWithinItsDelay) {
    std::vector<Duration> waits;
    // The sleep function needs the runtime that Fixture is about to build, so it goes through this
    // pointer, which is set before the first wait.
    Runtime* runtime = nullptr;
    Fixture f([&](const Context& ctx, Duration d) {
        waits.push_back(d);
        runtime->Stop();  // the agent stops during the wait
        return !ctx.Done();
    });
    runtime = &f.runtime;
    TestSupport::LogCapture logs;
    f.printing.reconcilePrintersAtStart();
    // One wait of 10 s and no spooler command: the task has to notice the stop after its delay and
    // before it touches the queues.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], 10 * kSecond);
    EXPECT_EQ(logs.Count("not implemented"), 0);
    EXPECT_TRUE(f.runner.Lines().empty());
}

TEST(Printing, QueuesFindTheirDevices) {
    std::vector<Hardware::USBDevice> devices = {
        {.Device = "1-1", .VendorId = "04b8", .ProductId = "0202", .Serial = "S1", .Model = "A"},
        {.Device = "1-2", .VendorId = "0fe6", .ProductId = "811e"},
        {.Device = "1-3", .VendorId = "04b8", .ProductId = "0e28", .Model = "TM"},
    };
    struct Case {
        Printer queue;
        const char* device;  // nullptr: none
    };
    // One case for each pass of matchDevice, then a miss. S1 is found by serial; the second URI
    // has upper-case ids and port 1-9, yet identifies the serial-less 1-2; usb_04b8_0e28 fits 1-3
    // by queue name alone. S2 belongs to no device here, and "other" is no name built from one.
    for (const auto& tc : std::vector<Case>{
             {{.Name = "x", .DeviceURI = "usb://EPSON/A?serial=S1"}, "1-1"},
             {{.Name = "x",
             .DeviceURI = CUPS::KestovaUSBURI("0FE6", "811E", "", "1-9", "", "", "")},
              "1-2"},
             {{.Name = "usb_04b8_0e28", .DeviceURI = "usb://EPSON/Gone"}, "1-3"},
             {{.Name = "other", .DeviceURI = "usb://EPSON/A?serial=S2"}, nullptr},
         }) {
        const Hardware::USBDevice* d = matchDevice(tc.queue, devices);
        if (!tc.device) {
            EXPECT_EQ(d, nullptr) << tc.queue.DeviceURI;
        } else {
            ASSERT_NE(d, nullptr) << tc.queue.DeviceURI;
            EXPECT_EQ(d->Device, tc.device) << tc.queue.DeviceURI;
        }
    }
}

// A certified printer's queue stays certified once unplugged; a queue whose
// printer was never seen is not.
TEST(Printing, CertifiedFlagsOutliveTheDevice) {
    Fixture f;
    f.runner.On("lpstat -v",
                "device for seen: usb://EPSON/TM?serial=S1\n"
                "device for never: usb://EPSON/TM?serial=S2\n");
    for (const char* listing : {"lpstat -p", "lpstat -d", "lpstat -o", "lpstat -a"})
        f.runner.On(listing, "");
    // Class 07 is the USB printer class. The serial S1 ties this device to the queue "seen";
    // "never" asks for S2, which is not on the bus.
    f.root.USBDevice(
        "1-1",
        {.vendor = "04b8", .product = "0202", .serial = "S1", .interfaces = {{.cls = "07"}}});
    auto certified = [&] {
        std::map<std::string, bool> m;
        auto list = f.printing.ListPrinters(Context::Background());
        EXPECT_TRUE(list.has_value());
        for (const auto& p : list.value_or(std::vector<Printer>{})) m[p.Name] = p.Certified;
        return m;
    };
    // This first listing also stores the flag, so the second, with the device and its interface
    // gone, can only get true from the telemetry cache.
    EXPECT_EQ(certified(), (std::map<std::string, bool>{{"never", false}, {"seen", true}}));
    f.root.Remove("sys/bus/usb/devices/1-1").Remove("sys/bus/usb/devices/1-1:1.0");
    EXPECT_EQ(certified(), (std::map<std::string, bool>{{"never", false}, {"seen", true}}));
}

TEST(Printing, InterfaceChoiceAndRegistry) {
    using I = Hardware::USBInterface;
    // Sorted, these run 00, then 00 with alternate setting 01, then 01, then 02. Only the second
    // in that order has a bulk-OUT endpoint.
    Hardware::USBDevice d{
        .Device = "1-5",
        .VendorId = "0dd4",
        .ProductId = "0186",
        .Interfaces = {I{.Number = "02", .Class = "ff"}, I{.Number = "01", .Class = "ff"},
                       I{.Number = "00",
                         .AlternateSetting = "01",
                         .Class = "ff",
                         .BulkOutEndpoint = "0x01",
                         .HasBulkOut = true},
                       I{.Number = "00", .Class = "fe"}}};
    auto ordered = orderedInterfaces(d);
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0].Class + ordered[0].AlternateSetting, "fe");
    EXPECT_EQ(ordered[1].AlternateSetting, "01");
    EXPECT_EQ(ordered[3].Number, "02");
    struct Case {
        const char* number;
        const char* chosen;
        bool hasBulkOut;
    };
    // "1" selects "01" because the numbers are compared, not the text, and it wins even without a
    // bulk-OUT endpoint. An empty, absent or non-numeric number falls back to the first interface
    // that has one, the alternate setting of 00.
    for (const auto& tc : std::vector<Case>{
             {"1", "01", false}, {"", "00", true}, {"7", "00", true}, {"x", "00", true}}) {
        auto c = chooseUSBInterfaceFor(tc.number, d);
        ASSERT_TRUE(c.chosen) << tc.number;
        EXPECT_EQ(c.chosen->Number, tc.chosen) << tc.number;
        EXPECT_EQ(c.hasBulkOut, tc.hasBulkOut) << tc.number;
    }
    // With no bulk-OUT endpoint at all the first interface is still chosen, and hasBulkOut tells
    // the caller so.
    d.Interfaces = {I{.Number = "00", .Class = "03"}};
    EXPECT_EQ(chooseUSBInterfaceFor("", d).chosen->Class, "03");
    EXPECT_FALSE(chooseUSBInterfaceFor("", d).hasBulkOut);
    d.Interfaces.clear();
    EXPECT_FALSE(chooseUSBInterfaceFor("", d).chosen);

    std::vector<DataStructures::PrinterRegistryEntry> registry = {
        {.VendorId = "0DD4", .ProductId = "0186", .Name = "first"},
        {.VendorId = "0dd4", .ProductId = "0186", .Name = "second"}};
    EXPECT_EQ(registryEntryFor(registry, "0dd4", "0186")->Name, "first");
    EXPECT_FALSE(registryEntryFor(registry, "0dd4", ""));
    EXPECT_FALSE(registryEntryFor(registry, "0dd4", "0187"));

    std::vector<Hardware::USBDevice> bus = {
        {.Device = "1-1", .VendorId = "0DD4", .ProductId = "0186", .Present = true},
        {.Device = "1-2", .VendorId = "0dd4", .ProductId = "0186", .Serial = "S", .Present = true},
        {.Device = "1-3", .VendorId = "0dd4", .ProductId = "0186", .Present = true},
        {.Device = "1-4", .VendorId = "0dd4", .ProductId = "0187", .Present = true}};
    // The device asked about is in its own answer. 1-1 counts although its vendor id is in upper
    // case; 1-2 drops out for its serial and 1-4 for its product id.
    EXPECT_EQ(siblingPortsAmong(bus[2], bus), (std::vector<std::string>{"1-1", "1-3"}));
}

// A malformed event is refused before anything runs or starts.
TEST(Printing, MalformedEventsAreRefused) {
    Fixture f;
    for (const auto& [action, device] : std::vector<std::pair<std::string, std::string>>{
             {"ADD", "1-1"}, {"add", ""}, {"add", std::string(65, '1')}, {"", "1-1"}}) {
        EXPECT_TRUE(Is(f.printing.AcceptPrinterEvent(Context::Background(), action, device),
                       error::kInvalidData))
            << action << " " << device.size();
        EXPECT_TRUE(Is(f.printing.HandlePrinterEvent(Context::Background(), action, device),
                       error::kInvalidData));
    }
    // Waits for any worker a refused event might have started, so that the check below cannot pass
    // just by being early.
    f.printing.Join();
    EXPECT_TRUE(f.runner.Lines().empty());
}

// The printer lock is taken with the caller's deadline.
TEST(Printing, EventsGiveUpWhenTheCallerEnds) {
    Fixture f;
    f.root.USBDevice("1-1", {.vendor = "04b8", .product = "0202", .interfaces = {{.cls = "07"}}});
    // The scheduler never answers; the add waits for it under the lock.
    f.runner.On("lpstat -r", "scheduler is not running\n");
    auto [first, cancelFirst] = WithCancel(Context::Background());
    std::thread holder([&, ctx = first] { (void)f.printing.AddUSBPrinter(ctx, "1-1"); });
    while (f.runner.Lines().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The holder has run a command by now, so it is inside the add that keeps the lock. With 300
    // ms to go, lockPrinters tries for 200 ms, then for the 100 or so that remain, and gives up.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300 * kMillisecond);
    auto t0 = std::chrono::steady_clock::now();
    Error err = f.printing.RemoveUSBPrinter(ctx, "1-1");
    EXPECT_TRUE(Is(err, kDeadlineExceeded));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    // Without this the join would sit out the add's whole scheduler wait.
    cancelFirst();
    holder.join();
    cancel();
}

size_t threadsOfThisProcess() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        n++;
    return n;
}

// A burst of events is handled by one worker in turn, an event that a waiting
// one repeats only once, beyond a bound the oldest dropped; the stop ends the
// worker and drops what waits.
TEST(Printing, EventBurstsShareOneWorker) {
    std::mutex mu;
    std::condition_variable cv;
    bool held = true;
    int waits = 0;
    // The scheduler never answers; its first wait lasts while held.
    Fixture f({}, [&](const Context& ctx, Duration) {
        std::unique_lock l(mu);
        // Counted before blocking, so that a test waiting for this number knows the worker is
        // inside the wait. The loop below wakes every 10 ms because the end of a context does not
        // signal cv.
        waits++;
        cv.notify_all();
        while (held && !ctx.Done()) cv.wait_for(l, std::chrono::milliseconds(10));
        return !ctx.Done();
    });
    f.runner.On("lpstat -r", "scheduler is not running\n");
    f.root.USBDevice("1-1", {.vendor = "04b8", .product = "0202", .interfaces = {{.cls = "07"}}});
    auto hold = [&] {
        std::unique_lock l(mu);
        held = true;
        int seen = waits;
        return seen;
    };
    auto waitForWaits = [&](int n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return waits >= n; });
    };
    auto release = [&] {
        std::unique_lock l(mu);
        held = false;
    };
    const Context bg = Context::Background();
    TestSupport::LogCapture logs;

    ASSERT_FALSE(f.printing.AcceptPrinterEvent(bg, "add", "1-1"));
    ASSERT_TRUE(waitForWaits(1)) << "the first event is being handled";
    size_t threads = threadsOfThisProcess();
    // A hundred events shrink to two waiting ones, an add and a remove: the sysfs path names the
    // same device as 1-1, and repeats are merged. The 20 adds that follow make it 22, below the 32
    // of kMaxPendingEvents, so none is dropped.
    for (int i = 0; i < 50; i++) {
        ASSERT_FALSE(f.printing.AcceptPrinterEvent(bg, "add", "/sys/bus/usb/devices/1-1:1.0"));
        ASSERT_FALSE(f.printing.AcceptPrinterEvent(bg, "remove", "1-1"));
    }
    for (int i = 0; i < 20; i++)
        ASSERT_FALSE(f.printing.AcceptPrinterEvent(bg, "add", "2-" + std::to_string(i)));
    EXPECT_LE(threadsOfThisProcess(), threads) << "no thread per event";
    release();
    f.printing.Join();
    EXPECT_EQ(logs.Count("printer add device=1-1"), 2) << "the one running, then the repeat";
    EXPECT_EQ(logs.Count("printer remove: queue kept"), 1);
    EXPECT_EQ(logs.Count("printer add: device already gone"), 20);
    EXPECT_EQ(logs.Count("too many waiting"), 0);

    // Held again: 40 more devices overflow the queue by 8.
    int seen = hold();
    ASSERT_FALSE(f.printing.AcceptPrinterEvent(bg, "add", "1-1"));
    // The worker must have taken this event first, or it would fill one of the 32 places. The 40
    // adds then leave 3-8 to 3-39 waiting and push out 3-0 to 3-7.
    ASSERT_TRUE(waitForWaits(seen + 1));
    for (int i = 0; i < 40; i++)
        ASSERT_FALSE(f.printing.AcceptPrinterEvent(bg, "add", "3-" + std::to_string(i)));
    EXPECT_EQ(logs.Count("printer event dropped, too many waiting"), 8);
    EXPECT_EQ(logs.Count("printer event dropped, too many waiting action=add device=3-7"), 1);
    // The stop ends the running event; the waiting ones are not handled.
    f.runtime.Stop();
    f.printing.Join();
    // Log counts run on from the first half: still 20 means no 3-x device was handled, and the 3
    // below is the earlier two plus the event the stop cut short.
    EXPECT_EQ(logs.Count("printer add: device already gone"), 20);
    EXPECT_EQ(logs.Count("printer add device=1-1"), 3);
}

}  // namespace
}  // namespace Logic
