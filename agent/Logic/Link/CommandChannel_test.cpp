/*
 * Drives the command channel from a device command to the fake operations and back to the stored
 * outcome. Tests that need a channel build a Fixture, whose fake areas write down the calls they
 * receive as text, so a test can compare both the answer and the exact order of work. The command
 * tests cover routing, result payloads, refusals and failures, and the dispatch tests then look at
 * what the state store remembers under a request id. That id is the shared state to watch: once an
 * outcome is stored, the same id is answered from the store and runs nothing. The closing tests
 * check the jitter and the telemetry cache with plain values and need no channel.
 */
#include "agent/Logic/Link/CommandChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Store.h"
#include "agent/Logic/Link/Handlers.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/InternalErrors/InternalErrors.h"
#include "agent/pkg/enums/error.h"
#include "tests/support/FakeAreas.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

// Gives the wire form that a command carries in its payload field. A message with no field set
// serialises to an empty string, so it is the same as sending no payload.
template <class M>
std::string bytes(const M& m) {
    return m.SerializeAsString();
}

// An expiresAt of 0 means the command has no expiry: most cases leave it at 0 and still run with
// the clock at 1765000000.
device::Command command(std::string id, device::CommandType type, std::string payload = {},
                        int64_t expiresAt = 0) {
    device::Command c;
    c.set_request_id(std::move(id));
    c.set_type(type);
    c.set_payload(std::move(payload));
    c.set_expires_at(expiresAt);
    c.set_issued_by("operator@example.com");
    return c;
}

// Member order matters, because members are built from top to bottom: the store needs the
// directory, and the channel needs everything above it. They are destroyed in reverse, so the
// channel goes first and the directory last.
struct Fixture {
    TestSupport::TempDir dir;
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(dir.Join("state"));
    // The clock the channel sees. The runtime's lambda reads it through this, so assigning to it
    // moves time for the channel at once, and a Fixture must stay where it was built rather than
    // be copied or moved.
    Time now = Time::FromUnix(1765000000);
    Runtime runtime{[this] { return now; }, {}};
    TelemetryCache telemetry;
    WakeUp heartbeatNow;
    TestSupport::FakeAreas ops;
    // The tests call the channel's methods directly and expect nothing of a server; the clients
    // only fill the required dependencies. The credentials share the channel's store.
    CommandChannel channel{runtime,
                           telemetry,
                           heartbeatNow,
                           ops.areas,
                           {.stateStore = store,
                            .managementServer = ManagementServer::Client::New("127.0.0.1:1", true),
                            .credentials = std::make_shared<DeviceCredentials>(
                                store, ManagementServer::Client::New("127.0.0.1:1", true)),
                            .drainEvery = 50 * kMillisecond}};

    Fixture() {
        // An Error tests true when it holds a failure, so EXPECT_FALSE on a call reads as "it
        // succeeded" throughout these tests.
        EXPECT_FALSE(store->Init(Context::Background()));
        ops.printers =
            std::vector<DataStructures::Printer>{{.Name = "kestova_receipt", .State = "idle"}};
        ops.fingerprints = std::vector<std::string>{"SHA256:abc"};
    }

    // For commands that must produce a result, successful or refused. A missing result fails the
    // test but yields an empty message, so the test carries on. Tests that expect no result call
    // ExecuteCommand themselves.
    device::CommandResult run(const device::Command& c) {
        auto [r, err] = channel.ExecuteCommand(Context::Background(), c);
        EXPECT_TRUE(r.has_value()) << err.Text();
        return r.value_or(device::CommandResult{});
    }
};

// Pairs each command type with the full list of calls it must cause. The lists are compared whole,
// so a missing, extra or reordered call fails as well as a wrong argument.
TEST(CommandHandlers, EveryCommandTypeReachesItsOperation) {
    device::PrinterAddSerialPayload serial;
    // Display names: the operation makes the queue name of them.
    serial.set_name("Kitchen Printer");
    serial.set_tty("/dev/ttyS0");
    serial.set_baud(9600);
    device::PrinterAddUSBPayload usb;
    usb.set_device("1-2");
    // Blanks, a slash and a two-byte UTF-8 letter must reach AddOtherPrinter unchanged. A slash is
    // fine in a display name, though the queue name "a/b" is refused in the Refusals test.
    usb.set_name("Kiosk Printer / Bar \xc3\xbc");
    // The USB numbers travel as text and are handed on as written: "0", "1" and "0x02" end the
    // expected call.
    usb.set_interface_number("0");
    usb.set_alternate_setting("1");
    usb.set_out_endpoint("0x02");
    device::ServiceRestartPayload restart;
    restart.set_service(device::SERVICE_NAME_POS_FRONTEND);
    device::DiagnosticsBundlePayload bundle;
    bundle.set_since_s(3600);
    bundle.set_upload_url("https://up.example.com/b");
    device::NetworkTestPayload net;
    net.add_targets("deb.debian.org");
    device::ConfigApplyPayload cfg;
    cfg.mutable_config()->set_config_version(7);
    device::UpdateApplyPayload upd;
    upd.set_security_only(true);
    upd.add_package_names("kestova-pos");
    device::PosBackupPayload backup;
    backup.set_upload_url("https://up.example.com/z");
    device::ScreenCapturePayload cap;
    cap.set_upload_url("https://up.example.com/s");
    cap.set_max_width(640);
    device::MaintenanceTicketPayload ticket;
    ticket.set_ticket_sha256("ab12");
    ticket.set_expires_at(1765000300);
    device::PrinterTestPagePayload page;
    page.set_printer_name("kestova_receipt");
    device::PrinterRemovePayload remove;
    remove.set_printer_name("old");
    device::DecommissionPayload decom;
    decom.set_confirm_hostname("till-1");

    // Commands that change or test a printer end with ListPrinters, because their answer carries
    // the list as it stands afterwards. An empty payload is valid for many types: the call then
    // shows an empty argument, as in "SetDefaultPrinter " with its trailing blank.
    struct Case {
        device::CommandType type;
        std::string payload;
        std::vector<std::string> calls;
    } cases[] = {
        {device::COMMAND_TYPE_PRINTER_TEST_PAGE,
         bytes(page),
         {"PrintTestTicket kestova_receipt", "ListPrinters"}},
        {device::COMMAND_TYPE_PRINTER_SET_DEFAULT, "", {"SetDefaultPrinter ", "ListPrinters"}},
        {device::COMMAND_TYPE_PRINTER_REMOVE, bytes(remove), {"RemovePrinter old", "ListPrinters"}},
        {device::COMMAND_TYPE_PRINTER_CLEAR_JOBS, "", {"ClearPrinterJobs ", "ListPrinters"}},
        {device::COMMAND_TYPE_PRINTER_ADD_SERIAL,
         bytes(serial),
         {"AddSerialPrinter Kitchen Printer /dev/ttyS0 9600", "ListPrinters"}},
        {device::COMMAND_TYPE_PRINTER_LIST_USB, "", {"ListUnknownUSBDevices"}},
        {device::COMMAND_TYPE_PRINTER_ADD_USB,
         bytes(usb),
         {"AddOtherPrinter 1-2 Kiosk Printer / Bar \xc3\xbc [] 0 1 0x02", "ListPrinters"}},
        {device::COMMAND_TYPE_CALIBRATION_START, "", {"RunCalibration 0 []"}},
        {device::COMMAND_TYPE_SERVICE_RESTART, bytes(restart), {"RestartService pos-frontend"}},
        {device::COMMAND_TYPE_REBOOT, "", {"Reboot"}},
        {device::COMMAND_TYPE_SHUTDOWN, "", {"Shutdown"}},
        {device::COMMAND_TYPE_DIAGNOSTICS_BUNDLE,
         bytes(bundle),
         {"CollectDiagnosticsBundle 3600 https://up.example.com/b"}},
        {device::COMMAND_TYPE_NETWORK_TEST, bytes(net), {"RunNetworkTest 1"}},
        {device::COMMAND_TYPE_CONFIG_APPLY,
         bytes(cfg),
         {"ApplyConfig 7", "AppliedSSHKeyFingerprints"}},
        {device::COMMAND_TYPE_UPDATE_APPLY, bytes(upd), {"ApplyUpdates req command sec 1"}},
        {device::COMMAND_TYPE_DE_ENROLL, "", {"DeEnroll"}},
        {device::COMMAND_TYPE_DECOMMISSION, bytes(decom), {"Decommission till-1"}},
        {device::COMMAND_TYPE_POS_BACKUP,
         bytes(backup),
         {"BackupPoSData", "UploadBackup b1 https://up.example.com/z"}},
        {device::COMMAND_TYPE_SCREEN_CAPTURE,
         bytes(cap),
         {"CaptureScreen https://up.example.com/s 640"}},
        {device::COMMAND_TYPE_MAINTENANCE_TICKET,
         bytes(ticket),
         {"AcceptMaintenanceTicket ab12 1765000300"}},
    };
    TestSupport::FakeAreas probe;
    // Ties the table of handlers to the cases: a handler added without a case makes the sizes
    // differ. The unnamed Fixture lives until the end of this statement, so its store is still
    // there while the table is built and counted.
    ASSERT_EQ(CommandHandlers(probe.areas, *Fixture().store).size(), std::size(cases));
    for (const auto& c : cases) {
        // A fresh fixture for each case, since they share the id "req". With one fixture the
        // second case would be answered from the first one's stored outcome, and the recorded
        // calls would pile up.
        Fixture f;
        auto r = f.run(command("req", c.type, c.payload));
        EXPECT_TRUE(r.success()) << device::CommandType_Name(c.type) << ": " << r.message();
        EXPECT_EQ(f.ops.Calls(), c.calls) << device::CommandType_Name(c.type);
    }
}

// Checks how the operations' results are turned into payload messages. The blocks share one
// fixture, so each needs its own request id: a repeated id is answered without a payload and the
// field checks would fail.
TEST(CommandHandlers, ResultMessages) {
    Fixture f;
    {
        device::PrinterTestPageResult r;
        device::PrinterTestPagePayload p;
        p.set_printer_name("kestova_receipt");
        ASSERT_TRUE(r.ParseFromString(
            f.run(command("a", device::COMMAND_TYPE_PRINTER_TEST_PAGE, bytes(p))).payload()));
        EXPECT_EQ(r.printer(), "kestova_receipt");
        EXPECT_EQ(r.bytes(), 321);
        // The single printer the Fixture set up, read by the listing that follows the test page.
        ASSERT_EQ(r.printers_size(), 1);
        EXPECT_EQ(r.printers(0).name(), "kestova_receipt");
    }
    {
        device::PrinterListResult r;
        ASSERT_TRUE(r.ParseFromString(
            f.run(command("b", device::COMMAND_TYPE_PRINTER_CLEAR_JOBS)).payload()));
        // This flag separates "there are no printers" from "the list is unknown". Both have a size
        // of 0, so a reader must look at the flag first.
        EXPECT_TRUE(r.printers_reported());
        EXPECT_EQ(r.printers_size(), 1);
    }
    {  // Done, but the list after it could not be read: not reported, not empty.
        Fixture g;
        // Only the listing fails, not the clearing of jobs. The command still succeeds, because
        // its work is already done and a failure would report otherwise.
        g.ops.printers = std::unexpected(Error::New("the print spooler did not answer"));
        auto res = g.run(command("b2", device::COMMAND_TYPE_PRINTER_CLEAR_JOBS));
        EXPECT_TRUE(res.success()) << res.message();
        device::PrinterListResult r;
        ASSERT_TRUE(r.ParseFromString(res.payload()));
        EXPECT_FALSE(r.printers_reported());
        EXPECT_EQ(r.printers_size(), 0);
    }
    {
        device::PrinterListUSBResult r;
        ASSERT_TRUE(r.ParseFromString(
            f.run(command("c", device::COMMAND_TYPE_PRINTER_LIST_USB)).payload()));
        ASSERT_EQ(r.devices_size(), 1);
        EXPECT_EQ(r.devices(0).vendor_id(), "0fe6");
        ASSERT_EQ(r.devices(0).interfaces_size(), 1);
        // A number in this result, while the payload that adds a USB printer takes the same
        // setting as text.
        EXPECT_EQ(r.devices(0).interfaces(0).alternate_setting(), 2);
        EXPECT_EQ(r.devices(0).interfaces(0).endpoints(0).max_packet_size(), 64);
    }
    {
        device::DiagnosticsBundleResult r;
        ASSERT_TRUE(r.ParseFromString(
            f.run(command("d", device::COMMAND_TYPE_DIAGNOSTICS_BUNDLE)).payload()));
        EXPECT_EQ(r.bytes(), 4096);
        // The result repeats the id of the command that asked for it.
        EXPECT_EQ(r.request_id(), "d");
        // The field must be left unset, not merely be ignored by this test. It is looked up by
        // name at run time, so renaming it in the message still compiles and hands HasField a null
        // descriptor.
        EXPECT_FALSE(
            r.GetReflection()->HasField(r, r.GetDescriptor()->FindFieldByName("object_key")));
    }
    {
        device::PosBackupResult r;
        ASSERT_TRUE(
            r.ParseFromString(f.run(command("e", device::COMMAND_TYPE_POS_BACKUP)).payload()));
        EXPECT_EQ(r.bytes(), 77);
        EXPECT_EQ(r.request_id(), "e");
        // Whole seconds here, whereas the screen capture below reports 1765000000123, the same
        // second plus 123 milliseconds.
        EXPECT_EQ(r.snapshot_at(), 1765000000);
        EXPECT_EQ(std::vector<std::string>(r.files().begin(), r.files().end()),
                  (std::vector<std::string>{"db", "logs"}));
    }
    {
        device::ScreenCaptureResult r;
        ASSERT_TRUE(
            r.ParseFromString(f.run(command("f", device::COMMAND_TYPE_SCREEN_CAPTURE)).payload()));
        EXPECT_EQ(r.captured_at(), 1765000000123);  // milliseconds
        EXPECT_EQ(r.source_width(), 1280);
        EXPECT_EQ(r.pixel_format(), "XR24");
    }
    {
        device::CalibrationResult r;
        ASSERT_TRUE(r.ParseFromString(
            f.run(command("g", device::COMMAND_TYPE_CALIBRATION_START)).payload()));
        EXPECT_TRUE(r.passed());
        EXPECT_EQ(r.matrix_size(), 6);
        EXPECT_EQ(r.vid_pid(), "222a:0001");
    }
    {
        device::UpdateApplyResult r;
        ASSERT_TRUE(
            r.ParseFromString(f.run(command("h", device::COMMAND_TYPE_UPDATE_APPLY)).payload()));
        EXPECT_TRUE(r.reboot_required());
        EXPECT_EQ(r.applied_size(), 1);
    }
}

// Input that must be turned down before any operation is called. A refusal is still a result, with
// success false and a message, and it is stored like any other outcome.
TEST(CommandHandlers, Refusals) {
    auto invalid = error::kInvalidData.Text();
    // Nothing is set, so the service reads back as enum value 0, which names no service to
    // restart.
    device::ServiceRestartPayload noKey;
    device::ServiceRestartPayload unknownKey;
    // An enum field can hold a number that has no name, so the handler has to check the value and
    // cannot rely on the type.
    unknownKey.set_service(static_cast<device::ServiceName>(42));
    device::UpdateApplyPayload badPackage;
    // A name that starts with a dash would be read as an option on a command line, so it is
    // refused as a package name. The same holds for the network target "-f" below.
    badPackage.add_package_names("-o APT::Get::Foo=1");
    device::DiagnosticsBundlePayload fileURL;
    // The first test's https URLs are accepted; the file and ftp schemes are refused before
    // anything is collected or captured.
    fileURL.set_upload_url("file:///etc/shadow");
    device::ScreenCapturePayload ftpURL;
    ftpURL.set_upload_url("ftp://host/x");
    device::NetworkTestPayload optionTarget;
    optionTarget.add_targets("-f");
    device::PrinterRemovePayload badQueue;
    badQueue.set_printer_name("a/b");
    device::DecommissionPayload decom;
    device::PrinterAddSerialPayload noTTY;
    noTTY.set_name("kitchen");
    noTTY.set_baud(9600);
    // The serial payloads are built from each other so that each breaks one rule: noTTY lacks the
    // device, noBaud has the device but speed 0, and longName has both but a name of 65 bytes.
    device::PrinterAddSerialPayload noBaud = noTTY;
    noBaud.set_tty("/dev/ttyS0");
    noBaud.set_baud(0);
    device::PrinterAddSerialPayload longName = noBaud;
    longName.set_baud(9600);
    longName.set_name(std::string(65, 'k'));
    device::PrinterAddUSBPayload usb;
    usb.set_device("1-2");
    usb.set_name("bar");
    // Changes a copy, so one case's edit does not leak into the next. Examples are an interface
    // number of "99999999999", too large even for 32 bits, and an alternate setting of "256", one
    // more than a byte can hold.
    auto usbWith = [&](auto change) {
        device::PrinterAddUSBPayload p = usb;
        change(p);
        return bytes(p);
    };

    // The payload of three 0xff bytes cannot be decoded: each byte announces that another follows,
    // and then the input ends. The expired case lies one second before the fixture's clock.
    struct Case {
        const char* what;
        device::Command cmd;
        std::string message;
        // False only for the decommission without a hostname. For that case the loop skips the
        // outcome and the calls, and checks just that a repetition gives the same answer.
        bool callsNothing = true;
    } cases[] = {
        {"service 0", command("1", device::COMMAND_TYPE_SERVICE_RESTART, bytes(noKey)), invalid},
        {"unknown service", command("2", device::COMMAND_TYPE_SERVICE_RESTART, bytes(unknownKey)),
         invalid},
        {"package option", command("3", device::COMMAND_TYPE_UPDATE_APPLY, bytes(badPackage)),
         invalid},
        {"file upload", command("4", device::COMMAND_TYPE_DIAGNOSTICS_BUNDLE, bytes(fileURL)),
         invalid},
        {"ftp upload", command("5", device::COMMAND_TYPE_SCREEN_CAPTURE, bytes(ftpURL)), invalid},
        {"option target", command("6", device::COMMAND_TYPE_NETWORK_TEST, bytes(optionTarget)),
         invalid},
        {"queue name", command("7", device::COMMAND_TYPE_PRINTER_REMOVE, bytes(badQueue)), invalid},
        {"undecodable", command("8", device::COMMAND_TYPE_REBOOT, "\xff\xff\xff"), invalid},
        {"type 14", command("9", static_cast<device::CommandType>(14)),
         error::kUnsupportedCommandType.Text()},
        {"type 0", command("10", device::COMMAND_TYPE_UNSPECIFIED),
         error::kUnsupportedCommandType.Text()},
        {"type 99", command("11", static_cast<device::CommandType>(99)),
         error::kUnsupportedCommandType.Text()},
        {"expired", command("12", device::COMMAND_TYPE_REBOOT, "", 1765000000 - 1),
         error::kCommandExpired.Text()},
        {"decommission without hostname",
         command("13", device::COMMAND_TYPE_DECOMMISSION, bytes(decom)), "", false},
        {"serial device", command("14", device::COMMAND_TYPE_PRINTER_ADD_SERIAL, bytes(noTTY)),
         invalid},
        {"serial name of 65 bytes",
         command("21", device::COMMAND_TYPE_PRINTER_ADD_SERIAL, bytes(longName)), invalid},
        {"serial speed", command("15", device::COMMAND_TYPE_PRINTER_ADD_SERIAL, bytes(noBaud)),
         invalid},
        {"usb without device",
         command("16", device::COMMAND_TYPE_PRINTER_ADD_USB,
                 usbWith([](auto& p) { p.set_device(""); })),
         invalid},
        {"usb device too long",
         command("17", device::COMMAND_TYPE_PRINTER_ADD_USB,
                 usbWith([](auto& p) { p.set_device(std::string(65, '1')); })),
         invalid},
        {"usb interface with a sign",
         command("18", device::COMMAND_TYPE_PRINTER_ADD_USB,
                 usbWith([](auto& p) { p.set_interface_number("+1"); })),
         invalid},
        {"usb alternate setting with a blank",
         command("19", device::COMMAND_TYPE_PRINTER_ADD_USB,
                 usbWith([](auto& p) { p.set_alternate_setting(" 0"); })),
         invalid},
        {"usb interface past one byte",
         command("22", device::COMMAND_TYPE_PRINTER_ADD_USB,
                 usbWith([](auto& p) { p.set_interface_number("99999999999"); })),
         invalid},
        {"usb alternate setting past one byte",
         command("23", device::COMMAND_TYPE_PRINTER_ADD_USB,
                 usbWith([](auto& p) { p.set_alternate_setting("256"); })),
         invalid},
        {"usb endpoint with a capital X",
         command("20", device::COMMAND_TYPE_PRINTER_ADD_USB,
                 usbWith([](auto& p) { p.set_out_endpoint("0X02"); })),
         invalid},
    };
    for (auto& c : cases) {
        // Each case starts with an empty store and no recorded calls, so the first run is really
        // executed and only the second is a repetition.
        Fixture f;
        auto r = f.run(c.cmd);
        if (c.callsNothing) {
            EXPECT_FALSE(r.success()) << c.what;
            EXPECT_EQ(r.message(), c.message) << c.what;
            EXPECT_TRUE(f.ops.Calls().empty()) << c.what;
        }
        // Every outcome is recorded, so a repetition answers the same.
        auto again = f.run(c.cmd);
        EXPECT_EQ(again.success(), r.success()) << c.what;
        EXPECT_EQ(again.message(), r.message()) << c.what;
        EXPECT_EQ(again.finished_at(), r.finished_at()) << c.what;
    }

    // Network targets are judged trimmed, without the empty ones.
    {
        Fixture f;
        device::NetworkTestPayload padded;
        padded.add_targets("  localhost  ");
        padded.add_targets("");
        auto r = f.run(command("n", device::COMMAND_TYPE_NETWORK_TEST, bytes(padded)));
        EXPECT_TRUE(r.success()) << r.message();
        // Both targets arrive, the blank one included: trimming and dropping serve only the check,
        // and the operation gets the list at its full length of 2.
        EXPECT_EQ(f.ops.Calls(), std::vector<std::string>{"RunNetworkTest 2"});
    }

    // A handler fed a payload of another type refuses it.
    Fixture f;
    // Calling the table directly skips the channel's decoding, which is what lets a handler
    // receive a message of the wrong type.
    auto table = CommandHandlers(f.ops.areas, *f.store);
    device::PrinterRemovePayload other;
    auto [msg, err] = table.at(device::COMMAND_TYPE_SERVICE_RESTART)(Context::Background(), other);
    EXPECT_TRUE(Is(err, error::kInvalidData));
    EXPECT_TRUE(f.ops.Calls().empty());
}

TEST(CommandHandlers, OperationOutcomes) {
    {
        // An operation's error is the command's failure, and no listing follows.
        Fixture f;
        // Makes the fake's operation fail. The error's text becomes the result's message, and the
        // error itself does not come out of ExecuteCommand.
        f.ops.opErr = error::kPrinterNotFound;
        auto r = f.run(command("a", device::COMMAND_TYPE_PRINTER_SET_DEFAULT));
        EXPECT_FALSE(r.success());
        EXPECT_EQ(r.message(), "printer not found");
        EXPECT_EQ(f.ops.Calls(), std::vector<std::string>{"SetDefaultPrinter "});
    }
    {
        Fixture f;
        // A calibration that did not pass is a failed command, and the message carries the reason.
        f.ops.calibrationPassed = false;
        auto r = f.run(command("b", device::COMMAND_TYPE_CALIBRATION_START));
        EXPECT_FALSE(r.success());
        EXPECT_EQ(r.message(), "incorrect status: taps too far apart");
    }
    {
        // Nothing staged: a success that says so, with its empty result.
        Fixture f;
        // Wrapped with extra text on purpose: the handler must recognise the error by identity,
        // not by comparing its whole text. The added "all held" does not appear in the message.
        f.ops.applyUpdatesErr = Wrap(Apt::kNoPackagesSelected, "all held");
        // Must exist before the command runs, or the log line counted below would not be captured.
        TestSupport::LogCapture logs;
        auto r = f.run(command("c", device::COMMAND_TYPE_UPDATE_APPLY));
        EXPECT_TRUE(r.success());
        EXPECT_EQ(r.message(), "nothing to apply");
        device::UpdateApplyResult u;
        EXPECT_TRUE(u.ParseFromString(r.payload()));
        EXPECT_EQ(u.exit_code(), 0);
        EXPECT_EQ(logs.Count("update apply had nothing staged"), 1);
    }
    {
        // De-enrolment: a given hostname must match the identity's.
        Fixture f;
        DataStructures::Identity id{.Serial = "S1", .Hostname = "till-1"};
        // The handler compares against the identity in this store, so it has to be saved first.
        // The comparison is case-sensitive: "TILL-1" does not match "till-1".
        ASSERT_FALSE(f.store->Save(Context::Background(), StateStore::records::kIdentity, id));
        device::DeEnrollPayload wrong;
        wrong.set_confirm_hostname("TILL-1");
        auto r = f.run(command("d", device::COMMAND_TYPE_DE_ENROLL, bytes(wrong)));
        EXPECT_FALSE(r.success());
        EXPECT_EQ(r.message(), "hostname confirmation does not match");
        EXPECT_TRUE(f.ops.Calls().empty());
        device::DeEnrollPayload right;
        right.set_confirm_hostname("till-1");
        // A new id is needed here, because "d" already has its refusal stored and would be
        // answered with it again.
        EXPECT_TRUE(f.run(command("e", device::COMMAND_TYPE_DE_ENROLL, bytes(right))).success());
        EXPECT_EQ(f.ops.Calls(), std::vector<std::string>{"DeEnroll"});
    }
}

TEST(CommandChannelDispatch, SeenAndInFlight) {
    Fixture f;
    // No request id: rejected, nothing recorded.
    auto [none, err] =
        f.channel.ExecuteCommand(Context::Background(), command("", device::COMMAND_TYPE_REBOOT));
    // Unlike a refusal, this gives an error and no result, as there is no id to record an outcome
    // under.
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(Is(err, error::kInvalidData));

    // Executed once; a repetition gets the stored outcome without payload.
    auto first = f.run(command("r1", device::COMMAND_TYPE_PRINTER_CLEAR_JOBS));
    EXPECT_FALSE(first.payload().empty());
    // Moves the clock so that the equal finishing times below show a stored value; a second
    // execution would be stamped a minute later.
    f.now = f.now.Add(kMinute);
    auto second = f.run(command("r1", device::COMMAND_TYPE_PRINTER_CLEAR_JOBS));
    EXPECT_EQ(second.success(), first.success());
    EXPECT_EQ(second.finished_at(), first.finished_at());
    // The record of a seen request keeps the outcome but not the payload, so only the first answer
    // carries the printer list.
    EXPECT_TRUE(second.payload().empty());
    EXPECT_EQ(f.ops.Calls().size(), 2u);  // clear + list, once

    // The same id while it runs: dropped as a duplicate.
    device::ServiceRestartPayload p;
    p.set_service(device::SERVICE_NAME_CUPS);
    // Set before the thread starts, so that r2 stays inside RestartService. Two calls are already
    // recorded, so the wait for a third one ends only when r2 has reached the operation.
    f.ops.holdRestart = true;
    std::thread running(
        [&] { f.run(command("r2", device::COMMAND_TYPE_SERVICE_RESTART, bytes(p))); });
    while (f.ops.Calls().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TestSupport::LogCapture logs;
    auto [dup, dupErr] = f.channel.ExecuteCommand(
        Context::Background(), command("r2", device::COMMAND_TYPE_SERVICE_RESTART, bytes(p)));
    // Has to come before the join, which would otherwise wait forever for the held restart. The
    // duplicate above must return at once for the same reason: nothing releases r2 until then.
    f.ops.holdRestart = false;
    running.join();
    EXPECT_FALSE(dup.has_value());
    EXPECT_TRUE(Is(dupErr, error::kCommandAlreadyInFlight));
    EXPECT_EQ(logs.Count("a command already in flight was delivered again"), 1);
    EXPECT_EQ(f.ops.Calls().size(), 3u);

    // A command that expires is answered expired, also when repeated with a
    // later expiry.
    auto expired = f.run(command("r3", device::COMMAND_TYPE_REBOOT, "", f.now.Unix() - 1));
    EXPECT_EQ(expired.message(), "command expired");
    // The stored outcome is consulted before the expiry, so a later expiry under the same id does
    // not revive the command.
    auto repeated = f.run(command("r3", device::COMMAND_TYPE_REBOOT, "", f.now.Unix() + 3600));
    EXPECT_EQ(repeated.message(), "command expired");
    // A command expiring exactly now still runs; one second earlier, as for r3, it is expired.
    EXPECT_TRUE(f.run(command("r4", device::COMMAND_TYPE_REBOOT, "", f.now.Unix())).success());
    // A finished request sent again after its expiry gets its outcome back.
    f.now = f.now.Add(kHour);
    // The clock went forward by 3600 seconds, so this is r4 with its first expiry, now an hour
    // past. The stored success wins over the expiry.
    auto late = f.run(command("r4", device::COMMAND_TYPE_REBOOT, "", f.now.Unix() - 3600));
    EXPECT_TRUE(late.success());
    EXPECT_EQ(late.message(), "");
}

// A stream whose sends fail.
// A handler that leaves its command unfinished (the agent stopped while its
// transaction ran): no result and nothing seen, so a redelivery runs it (and
// joins its work); its later end is seen and queued once.
TEST(CommandChannelDispatch, AnUnfinishedCommandIsAnsweredOnceAtItsEnd) {
    Fixture f;
    const Context bg = Context::Background();
    // This error is special: other operation errors become a failed result, while this one comes
    // out of ExecuteCommand as an error and leaves no outcome behind.
    f.ops.applyUpdatesErr = InternalErrors::kCommandUnfinished;
    auto [none, err] =
        f.channel.ExecuteCommand(bg, command("u1", device::COMMAND_TYPE_UPDATE_APPLY));
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(Is(err, InternalErrors::kCommandUnfinished));
    // The lookup itself succeeds, hence value(), and finds nothing. An outcome stored here would
    // stop a redelivery from reaching the running work.
    EXPECT_FALSE(f.store->GetSeenRequest(bg, "u1").value().has_value());
    EXPECT_TRUE(f.store->ListQueuedResults(bg).value().empty());

    device::UpdateApplyResult end;
    end.set_exit_code(0);
    end.add_applied("kold=2.0");
    // Stores the outcome as seen and queues it for sending. With an empty last argument the
    // outcome is a success. Calling it again for the same id is no error and queues nothing.
    ASSERT_FALSE(f.channel.FinishCommandLater(bg, "u1", &end, {}));
    ASSERT_FALSE(f.channel.FinishCommandLater(bg, "u1", &end, {})) << "once only";
    auto queued = f.store->ListQueuedResults(bg).value();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].RequestId, "u1");
    EXPECT_TRUE(queued[0].Success);
    device::UpdateApplyResult sent;
    ASSERT_TRUE(
        sent.ParseFromString(std::string(queued[0].Payload.begin(), queued[0].Payload.end())));
    EXPECT_EQ(sent.exit_code(), 0);
    ASSERT_EQ(sent.applied_size(), 1);
    EXPECT_EQ(sent.applied(0), "kold=2.0");

    // A redelivery now gets the stored outcome and runs nothing.
    f.ops.applyUpdatesErr = {};
    EXPECT_TRUE(f.run(command("u1", device::COMMAND_TYPE_UPDATE_APPLY)).success());
    EXPECT_EQ(f.ops.Calls().size(), 1u);

    // A kill fell between the queueing and the seen record: the end read
    // again after the restart keeps the queued answer and its time.
    ASSERT_FALSE(f.store->EnqueueResult(bg, {.RequestId = "u2",
                                             .Success = false,
                                             .Message = "guard restored 2.0 -> 1.0: crash",
                                             .FinishedAt = f.now.Add(-kMinute)}));
    // The queued answer for u2 is now two minutes old, so a newly stamped time could not be
    // mistaken for it.
    f.now = f.now.Add(kMinute);
    ASSERT_FALSE(f.channel.FinishCommandLater(bg, "u2", &end, {}));
    queued = f.store->ListQueuedResults(bg).value();
    ASSERT_EQ(queued.size(), 2u) << "nothing queued twice";
    auto seen = f.store->GetSeenRequest(bg, "u2").value();
    ASSERT_TRUE(seen.has_value());
    // The call offered a success, but the answer already queued is a failure and wins. What is
    // remembered must agree with what the server will be sent.
    EXPECT_FALSE(seen->Success);
    EXPECT_EQ(seen->Message, "guard restored 2.0 -> 1.0: crash");
    EXPECT_EQ(seen->FinishedAt, queued[1].FinishedAt);

    // The work answered while its handler ran, which then read the end
    // later: the handler's copy is the queued one, payload and all.
    device::UpdateApplyResult early;
    early.set_exit_code(0);
    early.add_applied("kestova-pos");
    early.set_reboot_required(false);
    // Runs inside ApplyUpdates, while u3 is still in flight. The clock moves after the end is
    // queued, so a time taken by the handler itself would be a minute later than the queued one.
    f.ops.duringApplyUpdates = [&](const std::string& id) {
        EXPECT_FALSE(f.channel.FinishCommandLater(bg, id, &early, {}));
        f.now = f.now.Add(kMinute);
    };
    auto answered = f.run(command("u3", device::COMMAND_TYPE_UPDATE_APPLY));
    queued = f.store->ListQueuedResults(bg).value();
    // One entry each for u1, u2 and u3: the handler's return adds no second one.
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(answered.payload(), std::string(queued[2].Payload.begin(), queued[2].Payload.end()));
    EXPECT_EQ(answered.finished_at(), queued[2].FinishedAt.Unix());
    EXPECT_TRUE(answered.success());
}

// Fails in both directions with the closed-stream error, to stand for a connection that is lost
// before a result goes out.
class BrokenStream : public ManagementServer::CommandStream {
  public:
    Error Send(const device::CommandResult&) override { return ManagementServer::kStreamClosed; }
    Result<device::Command> Recv() override {
        return std::unexpected(ManagementServer::kStreamClosed);
    }
};

TEST(CommandChannelQueue, AResultThatCouldNotBeSentStaysQueued) {
    Fixture f;
    device::CommandResult r;
    r.set_request_id("q1");
    ASSERT_FALSE(f.channel.QueueResult(Context::Background(), r));
    BrokenStream stream;
    // The flush must report the failed send and keep the entry. Removing it before the send has
    // succeeded would lose the result.
    EXPECT_TRUE(f.channel.FlushResultQueue(Context::Background(), stream));
    auto queued = f.store->ListQueuedResults(Context::Background());
    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(queued->size(), 1u);
    EXPECT_EQ(queued->front().RequestId, "q1");
}

TEST(CommandChannelJitter, StaysWithinTwentyPercentAndAboveOneSecond) {
    // r is the random draw, passed in so that the outcome is fixed. The factor is 0.8 + 0.4 * r: 0
    // gives 4 s of 5 s, 0.5 leaves 5 s, and 0.999999 gives 5 s * 1.1999996 = 5999998000 ns.
    // Anything below a second is raised to one, so 100 ms with 0.9, which would be 116 ms, becomes
    // 1 s.
    struct Case {
        Duration d;
        double r;
        Duration want;
    } cases[] = {
        {5 * kSecond, 0.0, 4 * kSecond},
        {5 * kSecond, 0.5, 5 * kSecond},
        {5 * kSecond, 0.999999, Duration(5999998000)},
        {kSecond, 0.0, kSecond},
        {300 * kSecond, 0.0, 240 * kSecond},
        {100 * kMillisecond, 0.9, kSecond},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withJitter(c.d, c.r), c.want) << c.d.String() << " " << c.r;
}

TEST(TelemetryCacheReach, LastExchangeWithinThreeHundredSeconds) {
    TelemetryCache t;
    Time at = Time::FromUnix(1765000000);
    // Before the first exchange there is no time to measure from, so the answer is no.
    EXPECT_FALSE(t.Reachable(at));
    t.MarkReachable(at);
    EXPECT_TRUE(t.Reachable(at.Add(299 * kSecond)));
    // The limit itself is outside: 299 seconds still count, 300 do not.
    EXPECT_FALSE(t.Reachable(at.Add(300 * kSecond)));
    // A clock stepped back: no longer known to be reachable, nor fresh.
    EXPECT_FALSE(t.Reachable(at.Add(-kSecond)));
    // Even an empty set of versions counts as stored. Whether it is returned depends on its age,
    // not on its content.
    t.StoreVersions({}, at);
    EXPECT_TRUE(t.Versions(at.Add(kSecond)).has_value());
    EXPECT_FALSE(t.Versions(at.Add(-kSecond)).has_value());
}

}  // namespace
}  // namespace Logic
