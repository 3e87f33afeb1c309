// The printer area against Debian's real cupsd in a private tree: printers
// on a fake sysfs tree, a fake usb backend offering their URIs, a serial
// printer on a pty, the manual printer list and the registry in a real state
// store; the reports land in a recording event reporter.
#include "agent/DataStructures/Printing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "agent/DB/StateStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Printing/PrintingTest.h"
#include "agent/pkg/CUPS/DeviceURI.h"
#include "agent/pkg/CUPS/Naming.h"
#include "agent/pkg/CUPS/TestTicket.h"
#include "agent/pkg/enums/error.h"
#include "base/Exec.h"
#include "proto/command.pb.h"
#include "tests/cupsd/CupsdSuite.h"
#include "tests/support/FakeEvents.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

using DataStructures::Printer;

using RecordingEvents = TestSupport::RecordingEvents<device::PrinterListResult>;

bool listHas(const device::PrinterListResult& r, const std::string& queue) {
    for (const auto& p : r.printers())
        if (p.name() == queue) return true;
    return false;
}

const Time kNow = Time::FromCivilUTC(2025, 3, 5, 7, 4, 9);

class PrintingArea : public TestSupport::CupsdSuite {
  protected:
    void SetUp() override {
        CupsdSuite::SetUp();
        if (IsSkipped()) return;
        cupsd_->SetUSBDevices({});
        // The backend the spooler runs for "kestova-usb://" queues.
        cupsd_->AddBackend("kestova-usb", "#!/bin/sh\n[ $# -eq 0 ] && exit 0\ncat >/dev/null\n");
        root_.File("etc/hostname", "till-01\n");
        ASSERT_FALSE(store_->Init(ctx_));
    }
    void TearDown() override {
        if (!cupsd_) return;
        area_.reset();
        for (const auto& q : cups_->QueueNames(ctx_).value())
            EXPECT_FALSE(cups_->Remove(ctx_, q)) << q;
    }

    PrintingTestPeer& area() {
        if (!area_)
            area_ = std::make_unique<PrintingTestPeer>(
                runtime_, PrintingAreas{.link = events_, .telemetry = telemetry_}, opts_);
        return *area_;
    }
    std::map<std::string, Printer> queues() {
        std::map<std::string, Printer> m;
        for (auto& p : cups_->ListQueues(ctx_).value()) m[p.Name] = p;
        return m;
    }
    Context ctx_ = Context::Background();
    TestSupport::FakeRoot root_;
    TestSupport::TempDir dir_;
    Time now_ = kNow;
    Runtime runtime_{[this] { return now_; },
                     [](const Context& ctx, Duration) { return !ctx.Done(); }};
    RecordingEvents events_;
    TelemetryCache telemetry_;
    std::shared_ptr<StateStore::FileStore> store_ =
        std::make_shared<StateStore::FileStore>(dir_.Join("state"));
    // The spooler's tools as they are, but lpmove fails while failMove_ is
    // set, a queue's removal (lpadmin -x) while failRemove_ is, and lpinfo
    // offers nothing at once while noDevices_ is.
    std::atomic<bool> failMove_{false}, failRemove_{false}, noDevices_{false};
    // lpstat -d fails while failDefault_ is set.
    std::atomic<bool> failDefault_{false};
    // The tools point at a scheduler socket nobody serves while spoolerGone_ is set.
    std::atomic<bool> spoolerGone_{false};
    Exec::Output tools(const Context& ctx, const Exec::Command& cmd) {
        const std::string tool = cmd.argv.empty() ? "" : cmd.argv[0];
        if (spoolerGone_) {
            Exec::Command gone = cmd;
            gone.env.push_back("CUPS_SERVER=" + cupsd_->Root() + "/nobody.sock");
            // ipptool asks localhost:631, which the private scheduler serves.
            if (tool == "ipptool") gone.argv[0] = "/bin/false";
            return Exec::Run(ctx, gone);
        }
        if ((failMove_ && tool == "lpmove") ||
            (failRemove_ && tool == "lpadmin" && cmd.argv.size() > 1 && cmd.argv[1] == "-x"))
            return {.err = tool + ": Unable to do it",
                    .exitCode = 1,
                    .error = Error::New("exit status 1")};
        if (noDevices_ && tool == "lpinfo") return {.exitCode = 0};
        if (failDefault_ && tool == "lpstat" && cmd.argv.back() == "-d")
            return {.err = "lpstat: Bad file descriptor",
                    .exitCode = 1,
                    .error = Error::New("exit status 1")};
        return Exec::Run(ctx, cmd);
    }
    std::shared_ptr<CUPS::Client> cups_ = std::make_shared<CUPS::Client>(CUPS::Client::Options{
        .runner = [this](const Context& ctx, const Exec::Command& cmd) { return tools(ctx, cmd); },
        .sleep = [](const Context& ctx, Duration) { return !ctx.Done(); },
        .serialDevicePattern = "^/dev/pts/[0-9]+$"});
    PrintingOptions opts_{.stateStore = store_,
                          .cups = cups_,
                          .hardware = std::make_shared<Hardware::Reader>(
                              Hardware::Reader::Options{.root = root_.Path()})};
    std::unique_ptr<PrintingTestPeer> area_;
};

const TestSupport::FakeRoot::USBInterfaceSpec kPrinterClass{
    .cls = "07", .endpoints = {{"01", "out", "Bulk"}, {"82", "in", "Bulk"}}};

// A printer-class printer's hot-plug: its queue on the usb:// URI, the
// default, reported; the unplug keeps it; a repeated plug-in finds it again.
TEST_F(PrintingArea, PrinterClassEventsAddAndKeepTheQueue) {
    const std::string uri = "usb://EPSON/TM-T88V?serial=J3FK012345";
    cupsd_->SetUSBDevices({"direct " + uri + " \"EPSON TM-T88V\" \"EPSON TM-T88V\" \"\" \"\""});
    root_.USBDevice("1-3", {.vendor = "04b8",
                            .product = "0202",
                            .serial = "J3FK012345",
                            .model = "TM-T88V",
                            .interfaces = {kPrinterClass}});
    const std::string queue = CUPS::QueueName("TM-T88V", "J3FK012345", "04b8", "0202", "1-3").name;

    for (const char* bad : {"ADD", "plug"})
        EXPECT_TRUE(Is(area().AcceptPrinterEvent(ctx_, bad, "1-3"), error::kInvalidData)) << bad;
    for (const std::string& dev : {std::string(), std::string(65, '1')})
        EXPECT_TRUE(Is(area().AcceptPrinterEvent(ctx_, "add", dev), error::kInvalidData));
    ASSERT_FALSE(area().AcceptPrinterEvent(ctx_, "add", "/sys/bus/usb/devices/1-3:1.0"));
    area().Join();
    auto q = queues();
    ASSERT_EQ(q.size(), 1u) << cupsd_->ErrorLog();
    ASSERT_TRUE(q.contains(queue));
    EXPECT_EQ(q[queue].DeviceURI, uri);
    EXPECT_EQ(q[queue].State, "idle");
    EXPECT_FALSE(q[queue].Rejecting);
    EXPECT_TRUE(q[queue].IsDefault);
    auto sent = events_.sent();
    ASSERT_EQ(sent.size(), 1u) << "malformed events start nothing";
    EXPECT_EQ(sent[0].name, "printer_added");
    EXPECT_TRUE(sent[0].payload.printers_reported());
    ASSERT_TRUE(listHas(sent[0].payload, queue));
    EXPECT_TRUE(sent[0].payload.printers(0).certified());
    auto listed = area().ListPrinters(ctx_);
    ASSERT_TRUE(listed.has_value());
    EXPECT_FALSE(area().PrinterListChanged(*listed)) << "the report remembered the list";

    // Unplugged: the queue stays, and so does its certified flag.
    root_.Remove("sys/bus/usb/devices/1-3").Remove("sys/bus/usb/devices/1-3:1.0");
    ASSERT_FALSE(area().HandlePrinterEvent(ctx_, "remove", "1-3"));
    EXPECT_TRUE(queues().contains(queue));
    sent = events_.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].name, "printer_removed");
    ASSERT_TRUE(listHas(sent[1].payload, queue));
    EXPECT_TRUE(sent[1].payload.printers(0).certified());
    // An add for a device gone from the bus changes nothing.
    ASSERT_FALSE(area().HandlePrinterEvent(ctx_, "add", "1-3"));
    EXPECT_EQ(events_.sent().size(), 2u);

    // Back, on a stopped queue: the same queue, enabled again, reported.
    root_.USBDevice("1-3", {.vendor = "04b8",
                            .product = "0202",
                            .serial = "J3FK012345",
                            .model = "TM-T88V",
                            .interfaces = {kPrinterClass}});
    tool({"cupsdisable", queue});
    ASSERT_FALSE(area().HandlePrinterEvent(ctx_, "add", "1-3"));
    q = queues();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[queue].State, "idle");
    EXPECT_EQ(events_.sent().back().name, "printer_added");
}

// An operator's queue under another name on the printer's URI serves it; a
// second printer of the model without serials gets the numbered name.
TEST_F(PrintingArea, AnExistingQueueServesAndNamesAreNumbered) {
    const std::string a = "usb://EPSON/TM-T20III?serial=AAA1", b = "usb://EPSON/TM-T20III";
    cupsd_->SetUSBDevices({"direct " + a + " \"EPSON TM-T20III\" \"EPSON TM-T20III\" \"\" \"\""});
    root_.USBDevice("1-1", {.vendor = "04b8",
                            .product = "0e28",
                            .serial = "AAA1",
                            .model = "TM-T20III",
                            .interfaces = {kPrinterClass}});
    ASSERT_FALSE(cups_->CreateRaw(ctx_, "front_desk", a));
    tool({"cupsdisable", "front_desk"});
    ASSERT_FALSE(area().AddUSBPrinter(ctx_, "1-1"));
    auto q = queues();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q["front_desk"].State, "idle");
    EXPECT_EQ(events_.sent().back().name, "printer_added");

    // usb_04b8_0e28 is held by a queue on another URI.
    ASSERT_FALSE(cups_->CreateRaw(ctx_, "usb_04b8_0e28", "usb://EPSON/Other"));
    cupsd_->SetUSBDevices({"direct " + b + " \"EPSON TM-T20III\" \"EPSON TM-T20III\" \"\" \"\""});
    root_.USBDevice(
        "1-2",
        {.vendor = "04b8", .product = "0e28", .model = "TM-T20III", .interfaces = {kPrinterClass}});
    ASSERT_FALSE(area().AddUSBPrinter(ctx_, "1-2"));
    q = queues();
    ASSERT_TRUE(q.contains("usb_04b8_0e28-2"));
    EXPECT_EQ(q["usb_04b8_0e28-2"].DeviceURI, b);
    EXPECT_EQ(q["usb_04b8_0e28"].DeviceURI, "usb://EPSON/Other");
}

// A serial printer on a pty: created, the default, and the test ticket's
// bytes reach the line unchanged; then the operator's other actions.
TEST_F(PrintingArea, SerialPrinterAndOperatorActions) {
    int master = -1, slave = -1;
    char name[64] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);

    auto none = area().PrintTestTicket(ctx_, "");
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error(), error::kPrinterNotFound));
    EXPECT_TRUE(Is(area().AddSerialPrinter(ctx_, "!!!", name, 9600), error::kInvalidData));
    EXPECT_TRUE(Is(area().AddSerialPrinter(ctx_, "Kitchen", name, 0), error::kInvalidData));
    EXPECT_TRUE(
        Is(area().AddSerialPrinter(ctx_, std::string(65, 'a'), name, 9600), error::kInvalidData));
    EXPECT_TRUE(events_.sent().empty());

    ASSERT_FALSE(area().AddSerialPrinter(ctx_, "Kitchen Printer", name, 9600))
        << cupsd_->ErrorLog();
    auto q = queues();
    ASSERT_TRUE(q.contains("kitchen_printer"));
    EXPECT_EQ(q["kitchen_printer"].DeviceURI, std::string("serial:") + name + "?baud=9600");
    EXPECT_TRUE(q["kitchen_printer"].IsDefault);
    ASSERT_EQ(events_.sent().size(), 1u);
    EXPECT_EQ(events_.sent()[0].name, "printer_added");

    auto page = area().PrintTestTicket(ctx_, "");
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    std::string ticket = CUPS::TestTicket("kitchen_printer", "till-01", kNow);
    EXPECT_EQ(page->Printer, "kitchen_printer");
    EXPECT_EQ(page->Bytes, int64_t(ticket.size()));
    EXPECT_TRUE(page->IsDefault);
    EXPECT_EQ(TestSupport::ReadAtLeast(master, ticket.size()), ticket) << cupsd_->ErrorLog();
    ::close(master);
    ::close(slave);

    // A second queue; the default moves to it; a stopped, rejecting queue
    // is cleared, enabled and accepting again.
    ASSERT_FALSE(cups_->CreateRaw(ctx_, "bar", "usb://EPSON/Bar"));
    EXPECT_TRUE(Is(area().SetDefaultPrinter(ctx_, "nope"), error::kPrinterNotFound));
    Error setDefault = area().SetDefaultPrinter(ctx_, "bar");
    ASSERT_FALSE(setDefault) << setDefault.Text() << cupsd_->ErrorLog();
    EXPECT_TRUE(queues()["bar"].IsDefault);
    tool({"cupsdisable", "bar"});
    tool({"cupsreject", "bar"});
    EXPECT_FALSE(area().PrintTestTicket(ctx_, "bar").has_value()) << "the lp failure is answered";
    ASSERT_FALSE(area().ClearPrinterJobs(ctx_, ""));
    EXPECT_EQ(queues()["bar"].State, "idle");
    EXPECT_FALSE(queues()["bar"].Rejecting);

    // Removing: reported without the queue; the next heartbeat sees no change.
    ASSERT_FALSE(area().RemovePrinter(ctx_, "bar"));
    EXPECT_FALSE(queues().contains("bar"));
    auto last = events_.sent().back();
    EXPECT_EQ(last.name, "printer_removed");
    EXPECT_TRUE(last.payload.printers_reported());
    EXPECT_FALSE(listHas(last.payload, "bar"));
    EXPECT_TRUE(listHas(last.payload, "kitchen_printer"));
    EXPECT_FALSE(area().PrinterListChanged(*area().ListPrinters(ctx_)));
}

// At start a default queue of the old port naming holding a waiting job
// becomes the printer's present queue, the default, with the job.
TEST_F(PrintingArea, LegacyPortQueueMovesWithItsJobAtStart) {
    const std::string uri = "usb://EPSON/TM-T88V";
    root_.USBDevice(
        "1-2",
        {.vendor = "04b8", .product = "0202", .model = "TM-T88V", .interfaces = {kPrinterClass}});
    // Not offered by the backend: the add after the migration finds no URI
    // and leaves the queue as the migration made it.
    ASSERT_FALSE(cups_->CreateRaw(ctx_, "usb_04b8_0202-port_1-2", uri));
    ASSERT_FALSE(cups_->SetDefault(ctx_, "usb_04b8_0202-port_1-2"));
    tool({"cupsdisable", "usb_04b8_0202-port_1-2"});
    ASSERT_FALSE(cups_->PrintRaw(ctx_, "usb_04b8_0202-port_1-2", "receipt 17\n"));
    ASSERT_EQ(queues()["usb_04b8_0202-port_1-2"].QueuedJobs, 1);

    TestSupport::LogCapture logs;
    area().reconcilePrintersAtStart();
    auto q = queues();
    ASSERT_EQ(q.size(), 1u) << cupsd_->ErrorLog();
    ASSERT_TRUE(q.contains("usb_04b8_0202"));
    EXPECT_EQ(q["usb_04b8_0202"].DeviceURI, uri);
    EXPECT_TRUE(q["usb_04b8_0202"].IsDefault);
    EXPECT_EQ(logs.Count("printer queue renamed off its USB socket"), 1);
    EXPECT_EQ(logs.Count("printer reconcile failed"), 1);
    // The new queue is enabled, so the moved job prints.
    EXPECT_EQ(cupsd_->WaitForJobBytes(11), "receipt 17\n") << cupsd_->ErrorLog();
}

// A move of the waiting jobs that fails leaves the old queue alone and no
// second queue on its device, however often the agent starts; an earlier
// start's leftover on the device is taken up, not numbered past.
TEST_F(PrintingArea, FailedJobMoveMakesNoDuplicateQueues) {
    const std::string uri = "usb://EPSON/TM-T88V", old = "usb_04b8_0202-port_1-2";
    root_.USBDevice(
        "1-2",
        {.vendor = "04b8", .product = "0202", .model = "TM-T88V", .interfaces = {kPrinterClass}});
    ASSERT_FALSE(cups_->CreateRaw(ctx_, old, uri));
    tool({"cupsdisable", old});
    ASSERT_FALSE(cups_->PrintRaw(ctx_, old, "receipt 18\n"));

    // The add after each migration finds no URI and changes nothing.
    noDevices_ = true;
    failMove_ = true;
    for (int start = 1; start <= 2; start++) {
        TestSupport::LogCapture logs;
        area_.reset();
        area().reconcilePrintersAtStart();
        auto q = queues();
        EXPECT_EQ(q.size(), 1u) << "start " << start << ": " << cupsd_->ErrorLog();
        ASSERT_TRUE(q.contains(old)) << start;
        EXPECT_EQ(q[old].QueuedJobs, 1) << start;
        // Tried by the start's migration and again by the add's.
        EXPECT_EQ(logs.Count("the waiting jobs could not be moved"), 2) << start;
    }

    // A queue of the present name on the device, as an earlier version left
    // it: the move goes there once lpmove works.
    ASSERT_FALSE(cups_->CreateRaw(ctx_, "usb_04b8_0202", uri));
    failMove_ = false;
    area_.reset();
    area().reconcilePrintersAtStart();
    auto q = queues();
    EXPECT_EQ(q.size(), 1u) << cupsd_->ErrorLog();
    EXPECT_TRUE(q.contains("usb_04b8_0202"));
    EXPECT_EQ(cupsd_->WaitForJobBytes(11), "receipt 18\n") << cupsd_->ErrorLog();
}

// The queue made for a move of jobs that failed, whose own removal failed
// too, is an orphan beside the old queue on its device: the next start
// removes it, and the old queue keeps its job and the default.
TEST_F(PrintingArea, AnOrphanOfAFailedMoveGoesAtTheNextStart) {
    const std::string uri = "usb://EPSON/TM-T88V", old = "usb_04b8_0202-port_1-2";
    root_.USBDevice(
        "1-2",
        {.vendor = "04b8", .product = "0202", .model = "TM-T88V", .interfaces = {kPrinterClass}});
    ASSERT_FALSE(cups_->CreateRaw(ctx_, old, uri));
    ASSERT_FALSE(cups_->SetDefault(ctx_, old));
    tool({"cupsdisable", old});
    ASSERT_FALSE(cups_->PrintRaw(ctx_, old, "receipt 19\n"));
    noDevices_ = true;
    failMove_ = true;
    failRemove_ = true;
    area().reconcilePrintersAtStart();
    auto q = queues();
    ASSERT_EQ(q.size(), 2u) << "the orphan this test is about";
    ASSERT_TRUE(q.contains("usb_04b8_0202"));

    failRemove_ = false;
    TestSupport::LogCapture logs;
    area_.reset();
    area().reconcilePrintersAtStart();
    q = queues();
    EXPECT_EQ(q.size(), 1u) << cupsd_->ErrorLog();
    ASSERT_TRUE(q.contains(old));
    EXPECT_TRUE(q[old].IsDefault);
    EXPECT_EQ(q[old].QueuedJobs, 1);
    EXPECT_EQ(logs.Count("the new queue could not be removed"), 0);
}

// A printer added while the default cannot be read leaves the default
// where it was.
TEST_F(PrintingArea, ADefaultThatCannotBeReadIsNotTaken) {
    int master = -1, slave = -1;
    char name[64] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_FALSE(cups_->CreateRaw(ctx_, "kitchen", "serial:/dev/ttyS0?baud=9600"));
    ASSERT_FALSE(cups_->SetDefault(ctx_, "kitchen"));
    failDefault_ = true;
    TestSupport::LogCapture logs;
    EXPECT_FALSE(area().AddSerialPrinter(ctx_, "Bar", name, 9600));
    failDefault_ = false;
    ::close(master);
    ::close(slave);
    auto q = queues();
    ASSERT_TRUE(q.contains("bar")) << cupsd_->ErrorLog();
    EXPECT_TRUE(q["kitchen"].IsDefault);
    EXPECT_FALSE(q["bar"].IsDefault);
    EXPECT_EQ(logs.Count("serial printer: the system default could not be read"), 1) << logs.Text();
}

// A start whose move of the waiting jobs fails keeps the queue that an
// earlier migration made the default: the terminal prints to the default.
TEST_F(PrintingArea, AFailedMoveKeepsTheDefaultQueue) {
    const std::string uri = "usb://EPSON/TM-T88V", old = "usb_04b8_0202-port_1-2",
                      present = "usb_04b8_0202";
    root_.USBDevice(
        "1-2",
        {.vendor = "04b8", .product = "0202", .model = "TM-T88V", .interfaces = {kPrinterClass}});
    ASSERT_FALSE(cups_->CreateRaw(ctx_, present, uri));
    ASSERT_FALSE(cups_->SetDefault(ctx_, present));
    ASSERT_FALSE(cups_->CreateRaw(ctx_, old, uri));
    tool({"cupsdisable", old});
    ASSERT_FALSE(cups_->PrintRaw(ctx_, old, "receipt 20\n"));
    noDevices_ = true;
    failMove_ = true;
    area().reconcilePrintersAtStart();
    auto q = queues();
    ASSERT_TRUE(q.contains(present)) << cupsd_->ErrorLog();
    EXPECT_TRUE(q[present].IsDefault);
    ASSERT_TRUE(q.contains(old));
    EXPECT_EQ(q[old].QueuedJobs, 1);
}

// A spooler that does not answer: the list, the unknown devices and an
// operator's action answer its error, and no report tells the server of an
// empty list.
TEST_F(PrintingArea, ASpoolerThatDoesNotAnswerIsNoEmptyList) {
    ASSERT_FALSE(cups_->CreateRaw(ctx_, "kitchen", "serial:/dev/ttyS0?baud=9600"));
    root_.USBDevice("1-4", {.vendor = "0fe6",
                            .product = "811e",
                            .interfaces = {{.cls = "ff", .endpoints = {{"02", "out", "Bulk"}}}}});
    spoolerGone_ = true;
    auto listed = area().ListPrinters(ctx_);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(Is(listed.error(), error::kSpoolerUnavailable)) << listed.error().Text();
    EXPECT_NE(listed.error().Text().find("Scheduler is not running"), std::string::npos)
        << listed.error().Text();
    auto unknown = area().ListUnknownUSBDevices(ctx_);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(Is(unknown.error(), error::kSpoolerUnavailable));
    Error set = area().SetDefaultPrinter(ctx_, "kitchen");
    EXPECT_TRUE(Is(set, error::kSpoolerUnavailable)) << set.Text();
    EXPECT_FALSE(Is(set, error::kPrinterNotFound));
    TestSupport::LogCapture logs;
    ASSERT_FALSE(area().HandlePrinterEvent(ctx_, "remove", "1-3"));
    EXPECT_TRUE(events_.sent().empty());
    EXPECT_EQ(logs.Count("printer event not sent, the queues could not be listed"), 1);
    spoolerGone_ = false;
    ASSERT_TRUE(area().ListPrinters(ctx_));
    EXPECT_TRUE(area().PrinterListChanged(*area().ListPrinters(ctx_)))
        << "nothing was remembered of the failed listing";
}

// A serial printer is never migrated.
TEST_F(PrintingArea, ADeviceWithASerialIsNotMigrated) {
    root_.USBDevice("1-2", {.vendor = "04b8",
                            .product = "0202",
                            .serial = "S1",
                            .model = "TM-T88V",
                            .interfaces = {kPrinterClass}});
    ASSERT_FALSE(cups_->CreateRaw(ctx_, "usb_04b8_0202-port_1-2", "usb://EPSON/TM-T88V"));
    area().reconcilePrintersAtStart();
    EXPECT_TRUE(queues().contains("usb_04b8_0202-port_1-2"));
}

// A vendor-class printer that the registry permits is added on its event,
// on the backend's URI, with one manual record; a repeat changes nothing.
TEST_F(PrintingArea, VendorEventAutoAddsFromTheRegistry) {
    root_.USBDevice(
        "1-4", {.vendor = "0fe6",
                .product = "811e",
                .model = "POS Printer",
                .manufacturer = "ICS",
                .interfaces = {
                    {.cls = "ff", .endpoints = {{"81", "in", "Bulk"}, {"02", "out", "Bulk"}}}}});
    root_.USBDevice("1-3", {.vendor = "04b8", .product = "0202", .interfaces = {kPrinterClass}});
    auto unknown = area().ListUnknownUSBDevices(ctx_);
    ASSERT_TRUE(unknown.has_value());
    ASSERT_EQ(unknown->size(), 1u) << "the printer-class device is not listed";
    EXPECT_EQ((*unknown)[0].Device, "1-4");
    EXPECT_EQ((*unknown)[0].Endpoint, "0x02");
    EXPECT_TRUE((*unknown)[0].HasBulkOut);
    EXPECT_FALSE((*unknown)[0].InRegistry);
    EXPECT_EQ((*unknown)[0].SuggestedName, "usb_0fe6_811e");

    // Without a permitting entry nothing happens.
    ASSERT_FALSE(area().HandlePrinterEvent(ctx_, "vendor", "1-4"));
    EXPECT_TRUE(queues().empty());

    // An interface past one byte makes no queue that would refuse its jobs.
    DataStructures::AgentConfig cfg;
    cfg.PrinterRegistry = {{.VendorId = "0fe6",
                            .ProductId = "811e",
                            .AutoAdd = true,
                            .InterfaceNumber = "99999999999"}};
    ASSERT_FALSE(store_->Save(ctx_, StateStore::records::kConfig, cfg));
    EXPECT_TRUE(Is(area().HandlePrinterEvent(ctx_, "vendor", "1-4"), error::kInvalidData));
    EXPECT_TRUE(queues().empty());

    cfg.PrinterRegistry = {
        {.VendorId = "0FE6", .ProductId = "811E", .Name = "ICS POS", .AutoAdd = true}};
    ASSERT_FALSE(store_->Save(ctx_, StateStore::records::kConfig, cfg));
    ASSERT_FALSE(area().HandlePrinterEvent(ctx_, "vendor", "/sys/bus/usb/devices/1-4:1.0"));
    const std::string uri = CUPS::KestovaUSBURI("0fe6", "811e", "", "1-4", "", "", "0x02");
    auto q = queues();
    ASSERT_EQ(q.size(), 1u) << cupsd_->ErrorLog();
    EXPECT_EQ(q["usb_0fe6_811e"].DeviceURI, uri);
    EXPECT_EQ(q["usb_0fe6_811e"].Transport, "kestova-usb");
    EXPECT_TRUE(q["usb_0fe6_811e"].IsDefault);
    auto manual = store_->Get(ctx_, StateStore::records::kPrinters);
    ASSERT_FALSE(manual.err);
    ASSERT_EQ(manual.value.size(), 1u);
    EXPECT_EQ(manual.value[0].QueueName, "usb_0fe6_811e");
    EXPECT_EQ(manual.value[0].DeviceURI, uri);
    EXPECT_EQ(manual.value[0].InterfaceClass, "ff");
    EXPECT_EQ(manual.value[0].AddedAt, kNow);
    EXPECT_EQ(events_.sent().back().name, "printer_added");
    EXPECT_TRUE(area().ListUnknownUSBDevices(ctx_)->empty()) << "it has its queue now";

    now_ = kNow.Add(kHour);
    ASSERT_FALSE(area().HandlePrinterEvent(ctx_, "vendor", "1-4"));
    EXPECT_EQ(queues().size(), 1u);
    EXPECT_EQ(queues()["usb_0fe6_811e"].DeviceURI, uri);
    manual = store_->Get(ctx_, StateStore::records::kPrinters);
    ASSERT_EQ(manual.value.size(), 1u);
    EXPECT_EQ(manual.value[0].AddedAt, kNow) << "the first addition's time is kept";
}

// An operator's add through an interface without a bulk-OUT endpoint; the
// checks that refuse before anything runs.
TEST_F(PrintingArea, OperatorAddsAVendorDevice) {
    root_.USBDevice(
        "1-5",
        {.vendor = "0dd4",
         .product = "0186",
         .model = "Kiosk",
         .interfaces = {{.cls = "ff", .endpoints = {{"01", "out", "Bulk"}}},
                        {.cls = "ff", .endpoints = {{"83", "in", "Interrupt"}}, .number = "01"}}});
    root_.USBDevice("1-6", {.vendor = "0dd4",
                            .product = "0187",
                            .interfaces = {{.cls = "03", .endpoints = {{"81", "in", "Bulk"}}}}});
    TestSupport::LogCapture logs;
    EXPECT_TRUE(Is(area().AddOtherPrinter(ctx_, "1-9", "", "", "", "", ""), error::kInvalidData));
    EXPECT_EQ(logs.Count("add other printer: no such device on the bus"), 1);
    EXPECT_TRUE(Is(area().AddOtherPrinter(ctx_, "1-5", "", "", "x", "", ""), error::kInvalidData));
    EXPECT_TRUE(Is(area().AddOtherPrinter(ctx_, "1-5", "!!", "", "", "", ""), error::kInvalidData));
    EXPECT_TRUE(
        Is(area().AddOtherPrinter(ctx_, "1-5", "", "lpd", "", "", ""), error::kInvalidData));
    EXPECT_TRUE(Is(area().AddOtherPrinter(ctx_, "1-6", "", "", "", "", ""), error::kInvalidData));
    EXPECT_EQ(logs.Count("interface_class=03"), 1);
    EXPECT_TRUE(queues().empty());

    ASSERT_FALSE(area().AddOtherPrinter(ctx_, "1-5", "Kiosk Printer", "", "1", "", ""));
    auto q = queues();
    ASSERT_TRUE(q.contains("kiosk_printer"));
    EXPECT_EQ(q["kiosk_printer"].DeviceURI,
              CUPS::KestovaUSBURI("0dd4", "0186", "", "1-5", "1", "", ""));
}

}  // namespace
}  // namespace Logic
