// The built agent's printer events: a hot-plug program posts to the
// privileged socket, the agent creates the printer's queue in a private
// cupsd and reports the list to the fake management server. The agent sees
// a fake sysfs tree in a mount namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/CUPS/DeviceURI.h"
#include "agent/pkg/CUPS/Naming.h"
#include "base/Exec.h"
#include "proto/command.pb.h"
#include "proto/device.pb.h"
#include "tests/agent/AgentProcess.h"
#include "tests/cupsd/Cupsd.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/Testing.h"

namespace {

using namespace AgentTest;

// One HTTP request on a Unix socket; the status line and body as received.
std::string post(const std::string& socket, const std::string& path, const std::string& body) {
    // Close-on-exec keeps this descriptor out of programs that the test process starts while the
    // request is open.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the copy stops one byte short of the array, so the path stays terminated.
    // On Linux sun_path has 108 bytes, so a path beyond 107 is cut.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    // "Connection: close" is what ends the read loop below: the answer's own length is not parsed,
    // the end of the connection marks its end. Content-Length is the body's size in bytes.
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                      "Connection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    // The limit holds for a single read, not for the whole answer. When 10 s pass without data,
    // read answers -1, the loop ends and the caller gets what has arrived so far.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Collects the raw answer, headers included, so callers test it with starts_with for the
    // status and find for text in the body.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

// One cupsd serves the whole suite, while a test gets its own fixture object and with it a new
// sysfs tree, Trial and agent. A test plants its devices and queues first, calls startAgent(),
// then drives the agent through post() or a pushed command and watches it through reported(),
// result() and queues(). The last test builds the same setup from locals instead.
class AgentPrinting : public testing::Test {
  protected:
    // release() hands the ownership to the static pointer, so TearDownTestSuite has to delete it.
    // If Start gives null, SetUp skips the tests with the text in why_.
    static void SetUpTestSuite() { cupsd_ = TestSupport::Cupsd::Start(&why_).release(); }
    static void TearDownTestSuite() {
        // Deleting null does nothing, so this also holds when no cupsd was started.
        delete cupsd_;
        cupsd_ = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but googletest still calls TearDown,
        // which therefore checks cupsd_ again.
        if (!cupsd_) GTEST_SKIP() << why_;
        // The daemon outlives a single test, so jobs and USB devices of the one before are cleared
        // here; its queues are removed in TearDown.
        cupsd_->ClearJobs();
        cupsd_->SetUSBDevices({});
        // The backend the spooler runs for "kestova-usb://" queues.
        cupsd_->AddBackend("kestova-usb", "#!/bin/sh\n[ $# -eq 0 ] && exit 0\ncat >/dev/null\n");
    }
    void TearDown() override {
        if (!cupsd_) return;
        // The agent object goes before the queues, so that the cleanup does not run beside an
        // agent the fixture still holds.
        agent_.reset();
        // Queues live in the shared cupsd. One left behind would show up in the next test's list
        // and break its exact counts, such as the single queue expected after the rename.
        for (const auto& name : cups_.QueueNames(ctx_).value())
            EXPECT_FALSE(cups_.Remove(ctx_, name));
    }

    // The built agent with a device token, the spooler's real tools (the
    // others faked) and sys_ as its USB bus; answers once its event socket is
    // there.
    void startAgent(const std::function<void(StateStore::FileStore&)>& seed = {}) {
        // Trial fakes the tools it is given. Names that start with "lp", as lpadmin does, and
        // ipptool are left out, so these are looked up further along PATH and the real ones talk
        // to the private cupsd. The function returns void because the ASSERT macros in it return
        // without a value.
        std::vector<std::string> tools;
        for (const auto& t : Trial::kAllTools)
            if (!t.starts_with("lp") && t != "ipptool") tools.push_back(t);
        trial_ = std::make_unique<Trial>(tools);
        // Appended, not prepended: directories already on PATH keep their precedence, so a fake
        // wins over a system tool of the same name.
        trial_->env["PATH"] += ":/usr/sbin:/sbin";
        // The CUPS tools and library read this variable; it points them at the private daemon
        // instead of the machine's own spooler.
        trial_->env["CUPS_SERVER"] = cupsd_->Socket();
        // Printing is the point; no pre-enrolment upgrade beside it.
        trial_->env["PRE_ENROLL_UPGRADE"] = "false";
        // Nothing here receives service manager messages; the event socket's appearance below is
        // the sign of readiness instead.
        trial_->env.erase("NOTIFY_SOCKET");
        {
            // The state has to be on disk before the agent starts. The block ends this store's
            // life before the agent opens the same directory.
            StateStore::FileStore store(trial_->dir.Join("state"));
            // The store's calls answer an error that tests true when something failed, so
            // ASSERT_FALSE means the call went well. The same holds for the CUPS client's Remove,
            // CreateRaw and SetDefault.
            ASSERT_FALSE(store.Init(ctx_));
            ASSERT_FALSE(
                store.Save(ctx_, StateStore::records::kIdentity,
                           {.Serial = "S1", .Hostname = "till-1", .DeviceJWT = "device-token"}));
            // Runs after the identity is saved and while the store is open, so a test can add
            // records such as a configuration. The default, an empty function, is skipped.
            if (seed) seed(store);
        }
        // sysfs has no USB bus here: a tmpfs over /sys/bus carries the fake one.
        std::string script =
            "set -eu\nmount -t tmpfs tmpfs /sys/bus\nmkdir -p /sys/bus/usb/devices\n"
            "mount --bind '" +
            sys_.Abs("sys/bus/usb/devices") + "' /sys/bus/usb/devices\nexec \"$@\"\n";
        // The final "sh" becomes the script's $0 and the agent's command line its "$@". unshare
        // and the script both exec what follows, so the process keeps its pid and Signal() reaches
        // the agent, not a shell. With "set -eu" a failed mount ends the script before the agent
        // runs, which shows as a missing socket below.
        agent_ = std::make_unique<AgentProcess>(
            trial_->dir, std::vector<std::string>{}, trial_->env,
            std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "--",
                                     "/bin/sh", "-c", script, "sh"});
        socket_ = trial_->dir.Join("events.sock");
        // Polls for up to 400 times 50 ms, 20 s, and stops as soon as the socket file exists.
        for (int i = 0; i < 400 && ::access(socket_.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::access(socket_.c_str(), F_OK), 0) << agent_->Stderr();
    }

    // A report of the event whose list holds queue on uri and none of gone.
    bool reported(const char* event, const std::string& queue, const std::string& uri,
                  const std::string& gone = "") {
        // Goes through the reports received so far on each call, which makes it fit as a WaitUntil
        // predicate. A report is judged by itself: queue and URI must stand in the same list.
        for (const auto& r : trial_->server.Requests<device::ReportEventRequest>("ReportEvent")) {
            if (r.event_type() != event) continue;
            device::PrinterListResult list;
            // A payload that does not parse, or a list not marked as reported, says nothing about
            // the queues and is passed over.
            if (!list.ParseFromString(r.payload()) || !list.printers_reported()) continue;
            bool has = false, old = false;
            for (const auto& p : list.printers()) {
                has |= p.name() == queue && p.device_uri() == uri;
                // Counts only when the caller names a queue that must be gone. After a rename, a
                // list that holds both "usb_04b8_0202" and "usb_04b8_0202-port_1-2" does not
                // match, and the wait goes on to a later report.
                old |= !gone.empty() && p.name() == gone;
            }
            if (has && !old) return true;
        }
        return false;
    }

    // The result of the command, once the server has it.
    std::optional<device::CommandResult> result(const std::string& requestId) {
        // Filled by the predicate while it waits. It stays without a value if 60 s pass with no
        // result for this id, so callers assert on the optional before they read it.
        std::optional<device::CommandResult> found;
        trial_->server.WaitUntil(
            [&] {
                for (const auto& r : trial_->server.Results())
                    if (r.request_id() == requestId) found = r;
                return found.has_value();
            },
            60 * kSecond);
        return found;
    }

    // Takes a new snapshot from the spooler on each call, keyed by queue name. Indexing a name
    // that is missing creates a default Printer, so tests check contains() first where the
    // difference matters.
    std::map<std::string, DataStructures::Printer> queues() {
        std::map<std::string, DataStructures::Printer> q;
        for (auto& p : cups_.ListQueues(ctx_).value()) q[p.Name] = p;
        return q;
    }

    static inline TestSupport::Cupsd* cupsd_ = nullptr;
    static inline std::string why_;
    Context ctx_ = Context::Background();
    CUPS::Client cups_{{}};
    // Must outlive the agent, whose namespace has this tree bind-mounted. Members are destroyed in
    // reverse order, so agent_ goes before trial_ and sys_ even without the reset in TearDown.
    TestSupport::FakeRoot sys_;
    std::unique_ptr<Trial> trial_;
    std::unique_ptr<AgentProcess> agent_;
    std::string socket_;
};

// At start a queue of the old port naming, the default, becomes the
// printer's present queue on the same device, still the default; the add
// that follows reports it to the server.
TEST_F(AgentPrinting, LegacyPortQueueIsRenamedAtStart) {
    const std::string uri = "usb://EPSON/TM-T88V", old = "usb_04b8_0202-port_1-2";
    // Class 07 is the USB printer class. The device has no serial, so the expected queue name is
    // made of vendor and product alone: the old name without "-port_1-2".
    sys_.USBDevice("1-2", {.vendor = "04b8",
                           .product = "0202",
                           .model = "TM-T88V",
                           .interfaces = {{.cls = "07", .endpoints = {{"01", "out", "Bulk"}}}}});
    // A line as a CUPS backend lists a device: class, URI, make and model, info, device id and
    // location, the last two left empty here.
    cupsd_->SetUSBDevices({"direct " + uri + " \"EPSON TM-T88V\" \"EPSON TM-T88V\" \"\" \"\""});
    // The queue and its default mark have to exist before startAgent(), since the rename is part
    // of the agent's start.
    ASSERT_FALSE(cups_.CreateRaw(ctx_, old, uri));
    ASSERT_FALSE(cups_.SetDefault(ctx_, old));

    startAgent();
    ASSERT_TRUE(trial_->server.WaitUntil(
        [&] { return reported("printer_added", "usb_04b8_0202", uri, old); }, 60 * kSecond))
        << agent_->Stderr();
    EXPECT_TRUE(agent_->WaitForLog("printer queue renamed off its USB socket", 60s));
    auto q = queues();
    // Exactly one queue shows that the old one was replaced, not that a second was added beside
    // it.
    EXPECT_EQ(q.size(), 1u);
    ASSERT_TRUE(q.contains("usb_04b8_0202")) << agent_->Stderr();
    EXPECT_EQ(q["usb_04b8_0202"].DeviceURI, uri);
    EXPECT_TRUE(q["usb_04b8_0202"].IsDefault);
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(30s), 0) << agent_->Stderr();
}

// A registry pushed by the server, with printer_registry_reported, lets a
// "vendor" event add its printer on the backend's URI. An operator's add
// by command takes a display name; an interface past one byte is refused
// before any queue is made.
TEST_F(AgentPrinting, VendorPrinterFromAPushedRegistryAndOperatorAdds) {
    // Class ff is vendor-specific, so neither device presents itself as a printer. Only 1-4 gets a
    // registry entry below; 1-5 is left for the operator's command.
    sys_.USBDevice(
        "1-4", {.vendor = "0fe6",
                .product = "811e",
                .model = "POS Printer",
                .interfaces = {
                    {.cls = "ff", .endpoints = {{"81", "in", "Bulk"}, {"02", "out", "Bulk"}}}}});
    sys_.USBDevice("1-5", {.vendor = "0dd4",
                           .product = "0186",
                           .model = "Kiosk",
                           .interfaces = {{.cls = "ff", .endpoints = {{"01", "out", "Bulk"}}}}});
    startAgent();

    device::ConfigApplyPayload push;
    push.mutable_config()->set_config_version(1);
    auto* entry = push.mutable_config()->add_printer_registry();
    // Written in upper case on purpose to this check: the device and the expected URI have "0fe6"
    // and "811e", so the match must not depend on case. The entry's name does not enter the
    // queue's name, which stays "usb_0fe6_811e".
    entry->set_vendor_id("0FE6");
    entry->set_product_id("811E");
    entry->set_name("ICS POS");
    entry->set_auto_add(true);
    push.mutable_config()->set_printer_registry_reported(true);
    device::Command cmd;
    cmd.set_request_id("config-1");
    cmd.set_type(device::COMMAND_TYPE_CONFIG_APPLY);
    cmd.set_payload(push.SerializeAsString());
    trial_->server.PushCommand(cmd);
    // The result is awaited before the event is posted; otherwise the event could be judged before
    // the registry has arrived.
    ASSERT_TRUE(result("config-1")) << agent_->Stderr();
    {
        // A second store on the running agent's directory reads what was really written to disk,
        // not what the agent holds in memory.
        StateStore::FileStore store(trial_->dir.Join("state"));
        auto cfg = store.Get(ctx_, StateStore::records::kConfig);
        ASSERT_FALSE(cfg.err);
        ASSERT_EQ(cfg.value.PrinterRegistry.size(), 1u) << agent_->Stderr();
        EXPECT_TRUE(cfg.value.PrinterRegistry[0].AutoAdd);
    }

    std::string ok = post(socket_, "/events/printer",
                          R"({"action":"vendor","device":"/sys/bus/usb/devices/1-4:1.0"})");
    // 202 says only that the event was accepted. The queue is made afterwards, so the test waits
    // for the report before it looks at the spooler.
    ASSERT_TRUE(ok.starts_with("HTTP/1.1 202")) << ok << agent_->Stderr();
    // The registry entry names no endpoint, so the expected "0x02" comes from the device: of its
    // endpoints 81 (in) and 02 (out), the out one is taken. The event's path ends in "1-4:1.0",
    // while the URI carries just "1-4".
    const std::string vendorURI = CUPS::KestovaUSBURI("0fe6", "811e", "", "1-4", "", "", "0x02");
    ASSERT_TRUE(trial_->server.WaitUntil(
        [&] { return reported("printer_added", "usb_0fe6_811e", vendorURI); }, 60 * kSecond))
        << agent_->Stderr();
    EXPECT_EQ(queues()["usb_0fe6_811e"].Transport, "kestova-usb");

    // Pushes one add command for device 1-5 and blocks until its result is in or the wait runs
    // out, so the two calls below cannot overlap.
    auto addUSB = [&](const std::string& id, const std::string& name, const std::string& iface) {
        device::PrinterAddUSBPayload p;
        p.set_device("1-5");
        p.set_name(name);
        p.set_interface_number(iface);
        device::Command c;
        c.set_request_id(id);
        c.set_type(device::COMMAND_TYPE_PRINTER_ADD_USB);
        c.set_payload(p.SerializeAsString());
        trial_->server.PushCommand(c);
        return result(id);
    };
    // This number exceeds not only a byte but also 32 bits, so a parser that wraps around would
    // not pass either.
    auto refused = addUSB("add-1", "Kiosk Printer", "99999999999");
    ASSERT_TRUE(refused) << agent_->Stderr();
    EXPECT_FALSE(refused->success());
    EXPECT_EQ(refused->message(), "invalid data");
    EXPECT_FALSE(queues().contains("kiosk_printer"));
    // The same display name is used again, so the refused attempt must have left nothing in its
    // way. "Kiosk Printer" becomes the queue "kiosk_printer".
    auto added = addUSB("add-2", "Kiosk Printer", "0");
    ASSERT_TRUE(added) << agent_->Stderr();
    EXPECT_TRUE(added->success()) << added->message();
    auto q = queues();
    ASSERT_TRUE(q.contains("kiosk_printer")) << agent_->Stderr();
    EXPECT_EQ(q["kiosk_printer"].DeviceURI,
              CUPS::KestovaUSBURI("0dd4", "0186", "", "1-5", "0", "", "0x01"));
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(30s), 0) << agent_->Stderr();
}

// Registry entries are judged as the backend reads its URI: stored by an
// older agent, one whose endpoint is written "0X02" gets its queue and one
// whose endpoint is no byte ("0x1ff") makes none. Pushed, an entry the
// backend would refuse is named in the result by its place and field and
// left out, while the others land, their endpoints written as the backend
// writes them.
TEST_F(AgentPrinting, RegistryEntriesAreJudgedAsTheBackendReadsThem) {
    // The three devices differ in their out endpoint: 1-4 and 1-5 match the two stored entries,
    // 1-6 has none until the push below.
    for (const auto& [device, vendor, product, endpoint] :
         {std::tuple{"1-4", "0fe6", "811e", "02"}, std::tuple{"1-5", "0dd4", "0186", "01"},
          std::tuple{"1-6", "1d90", "2060", "03"}})
        sys_.USBDevice(
            device,
            {.vendor = vendor,
             .product = product,
             .model = "POS Printer",
             .interfaces = {
                 {.cls = "ff", .endpoints = {{"81", "in", "Bulk"}, {endpoint, "out", "Bulk"}}}}});
    startAgent([&](StateStore::FileStore& store) {
        DataStructures::AgentConfig cfg;
        cfg.ConfigVersion = 1;
        cfg.PrinterRegistry = {
            {.VendorId = "0fe6", .ProductId = "811e", .OutEndpoint = "0X02", .AutoAdd = true},
            {.VendorId = "0dd4", .ProductId = "0186", .OutEndpoint = "0x1ff", .AutoAdd = true}};
        // Saved straight into the store, past the checks a push goes through. That is how "0x1ff",
        // 511 and so more than a byte, can be in the registry when the agent starts.
        ASSERT_FALSE(store.Save(ctx_, StateStore::records::kConfig, cfg));
    });
    // Joins the pieces to a body such as {"action":"vendor","device":"1-4"}: the bare device name
    // here, where the other tests also send a full sysfs path.
    auto vendorEvent = [&](const std::string& device) {
        std::string ok =
            post(socket_, "/events/printer", R"({"action":"vendor","device":")" + device + R"("})");
        EXPECT_TRUE(ok.starts_with("HTTP/1.1 202")) << ok << agent_->Stderr();
    };

    vendorEvent("1-4");
    const std::string stored = CUPS::KestovaUSBURI("0fe6", "811e", "", "1-4", "", "", "0x02");
    ASSERT_TRUE(trial_->server.WaitUntil(
        [&] { return reported("printer_added", "usb_0fe6_811e", stored); }, 60 * kSecond))
        << agent_->Stderr();
    // This event is accepted with 202 as well; that no queue comes of it shows only in the log
    // lines awaited next.
    vendorEvent("1-5");
    EXPECT_TRUE(agent_->WaitForLog(
        "add printer: the out endpoint is not a hex byte, no queue created device=1-5", 60s))
        << agent_->Stderr();
    EXPECT_TRUE(agent_->WaitForLog("printer event failed action=vendor", 60s));

    device::ConfigApplyPayload push;
    push.mutable_config()->set_config_version(2);
    // The order of the two entries matters: this one is at index 0, which the refusal text names
    // as printer_registry[0].
    auto* refused = push.mutable_config()->add_printer_registry();
    refused->set_vendor_id("0dd4");
    refused->set_product_id("0186");
    refused->set_out_endpoint("0x1ff");
    refused->set_auto_add(true);
    auto* added = push.mutable_config()->add_printer_registry();
    added->set_vendor_id("1d90");
    added->set_product_id("2060");
    added->set_name(std::string(71, 'M'));
    // A single digit without prefix is accepted and stored as "0x03". The name of 71 characters
    // set above does not keep the entry out.
    added->set_out_endpoint("3");
    added->set_auto_add(true);
    push.mutable_config()->set_printer_registry_reported(true);
    device::Command cmd;
    cmd.set_request_id("config-registry");
    cmd.set_type(device::COMMAND_TYPE_CONFIG_APPLY);
    cmd.set_payload(push.SerializeAsString());
    trial_->server.PushCommand(cmd);
    auto r = result("config-registry");
    ASSERT_TRUE(r) << agent_->Stderr();
    // The command counts as failed although part of it was applied; the store below shows version
    // 2 and the entry that was good.
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->message(), "invalid data: refused fields: printer_registry[0].out_endpoint");
    {
        StateStore::FileStore store(trial_->dir.Join("state"));
        auto cfg = store.Get(ctx_, StateStore::records::kConfig);
        ASSERT_FALSE(cfg.err);
        EXPECT_EQ(cfg.value.ConfigVersion, 2);
        // The pushed registry replaces the stored one instead of being merged: both earlier
        // entries are gone and just the accepted new one is left.
        ASSERT_EQ(cfg.value.PrinterRegistry.size(), 1u) << agent_->Stderr();
        EXPECT_EQ(cfg.value.PrinterRegistry[0].VendorId, "1d90");
        EXPECT_EQ(cfg.value.PrinterRegistry[0].OutEndpoint, "0x03");
    }

    vendorEvent("1-6");
    const std::string pushed = CUPS::KestovaUSBURI("1d90", "2060", "", "1-6", "", "", "0x03");
    ASSERT_TRUE(trial_->server.WaitUntil(
        [&] { return reported("printer_added", "usb_1d90_2060", pushed); }, 60 * kSecond))
        << agent_->Stderr();
    auto q = queues();
    EXPECT_FALSE(q.contains("usb_0dd4_0186")) << agent_->Stderr();
    // The queues of 1-4 and 1-6. The first one stays although the push took its registry entry
    // away.
    EXPECT_EQ(q.size(), 2u);
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(30s), 0) << agent_->Stderr();
}

// A printer-class "add" on the privileged socket: 202, then an enabled,
// accepting queue and "printer_added" at the server with the list; a
// "remove" keeps the queue and reports it; a malformed event is refused.
TEST_F(AgentPrinting, APrinterClassEventGetsItsQueueAndIsReported) {
    if (!cupsd_) GTEST_SKIP() << why_;
    // Tree, Trial and agent are locals in this test. The agent is declared after them and so is
    // destroyed first, also when an ASSERT returns early; TearDown then removes the queues that
    // are left.
    TestSupport::FakeRoot sys;
    sys.USBDevice("1-3", {.vendor = "04b8",
                          .product = "0202",
                          .serial = "J3FK012345",
                          .model = "TM-T88V",
                          .interfaces = {{.cls = "07", .endpoints = {{"01", "out", "Bulk"}}}}});
    const std::string uri = "usb://EPSON/TM-T88V?serial=J3FK012345";
    cupsd_->SetUSBDevices({"direct " + uri + " \"EPSON TM-T88V\" \"EPSON TM-T88V\" \"\" \"\""});
    // Computed with CUPS::QueueName from the same device data instead of being written out, so the
    // checks below follow a change of the naming rule.
    const std::string queue = CUPS::QueueName("TM-T88V", "J3FK012345", "04b8", "0202", "1-3").name;

    // The system's tools but the spooler's are fakes.
    std::vector<std::string> tools;
    for (const auto& t : Trial::kAllTools)
        if (!t.starts_with("lp") && t != "ipptool") tools.push_back(t);
    Trial t(tools);
    const TestSupport::TempDir& dir = t.dir;
    auto& server = t.server;
    t.env["PATH"] += ":/usr/sbin:/sbin";
    t.env["CUPS_SERVER"] = cupsd_->Socket();
    t.env["PRE_ENROLL_UPGRADE"] = "false";
    t.env.erase("NOTIFY_SOCKET");
    {
        StateStore::FileStore store(dir.Join("state"));
        auto ctx = Context::Background();
        ASSERT_FALSE(store.Init(ctx));
        ASSERT_FALSE(
            store.Save(ctx, StateStore::records::kIdentity,
                       {.Serial = "S1", .Hostname = "till-1", .DeviceJWT = "device-token"}));
    }
    // sysfs has no USB bus here: a tmpfs over /sys/bus carries the fake one.
    std::string script =
        "set -eu\nmount -t tmpfs tmpfs /sys/bus\nmkdir -p /sys/bus/usb/devices\n"
        "mount --bind '" +
        sys.Abs("sys/bus/usb/devices") + "' /sys/bus/usb/devices\nexec \"$@\"\n";
    AgentProcess agent(dir, {}, t.env,
                       {"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                        script, "sh"});
    std::string socket = dir.Join("events.sock");
    for (int i = 0; i < 400 && ::access(socket.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << agent.Stderr();

    // The action is matched with its case: "ADD" is refused with 400 where "add" is accepted
    // below.
    std::string bad = post(socket, "/events/printer", R"({"action":"ADD","device":"1-3"})");
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400")) << bad;
    EXPECT_NE(bad.find("invalid data"), std::string::npos) << bad;
    std::string ok = post(socket, "/events/printer",
                          R"({"action":"add","device":"/sys/bus/usb/devices/1-3:1.0"})");
    ASSERT_TRUE(ok.starts_with("HTTP/1.1 202")) << ok << agent.Stderr();

    // Takes the event's name and serves both events. For "printer_removed" it also demands the
    // queue in the list, which proves that unplugging did not drop it.
    auto added = [&](const char* name) {
        for (const auto& r : server.Requests<device::ReportEventRequest>("ReportEvent")) {
            if (r.event_type() != name) continue;
            device::PrinterListResult list;
            if (!list.ParseFromString(r.payload()) || !list.printers_reported()) continue;
            for (const auto& p : list.printers())
                if (p.name() == queue && p.device_uri() == uri) return true;
        }
        return false;
    };
    ASSERT_TRUE(server.WaitUntil([&] { return added("printer_added"); }, 30 * kSecond))
        << agent.Stderr();
    CUPS::Client cups({});
    auto ctx = Context::Background();
    std::map<std::string, DataStructures::Printer> q;
    for (auto& p : cups.ListQueues(ctx).value()) q[p.Name] = p;
    ASSERT_TRUE(q.contains(queue)) << agent.Stderr();
    EXPECT_EQ(q[queue].DeviceURI, uri);
    EXPECT_EQ(q[queue].State, "idle");
    EXPECT_FALSE(q[queue].Rejecting);
    // The event gave the path "/sys/bus/usb/devices/1-3:1.0"; the log shows it reduced to the
    // device "1-3".
    EXPECT_TRUE(agent.WaitForLog("printer event accepted action=add device=1-3", 60s));

    ok = post(socket, "/events/printer", R"({"action":"remove","device":"1-3"})");
    ASSERT_TRUE(ok.starts_with("HTTP/1.1 202")) << ok;
    ASSERT_TRUE(server.WaitUntil([&] { return added("printer_removed"); }, 30 * kSecond))
        << agent.Stderr();
    // value() unwraps the call's outcome, and the optional inside it tells whether the queue still
    // has a URI. Asked after the report, when the remove event has been handled.
    EXPECT_TRUE(cups.URIForQueue(ctx, queue).value().has_value()) << "the queue is kept";

    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
    // Checked after the agent has ended, so that the lines of its stop are searched for the token
    // too.
    EXPECT_EQ(agent.Stderr().find("device-token"), std::string::npos);
    for (const auto& name : cups.QueueNames(ctx).value()) EXPECT_FALSE(cups.Remove(ctx, name));
}

}  // namespace
