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
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/pkg/CUPS/Client.h"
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
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                      "Connection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

class AgentPrinting : public testing::Test {
  protected:
    static void SetUpTestSuite() { cupsd_ = TestSupport::Cupsd::Start(&why_).release(); }
    static void TearDownTestSuite() {
        delete cupsd_;
        cupsd_ = nullptr;
    }
    static inline TestSupport::Cupsd* cupsd_ = nullptr;
    static inline std::string why_;
};

// A printer-class "add" on the privileged socket: 202, then an enabled,
// accepting queue and "printer_added" at the server with the list; a
// "remove" keeps the queue and reports it; a malformed event is refused.
TEST_F(AgentPrinting, APrinterClassEventGetsItsQueueAndIsReported) {
    if (!cupsd_) GTEST_SKIP() << why_;
    TestSupport::FakeRoot sys;
    sys.USBDevice("1-3", {.vendor = "04b8",
                          .product = "0202",
                          .serial = "J3FK012345",
                          .model = "TM-T88V",
                          .interfaces = {{.cls = "07", .endpoints = {{"01", "out", "Bulk"}}}}});
    const std::string uri = "usb://EPSON/TM-T88V?serial=J3FK012345";
    cupsd_->SetUSBDevices({"direct " + uri + " \"EPSON TM-T88V\" \"EPSON TM-T88V\" \"\" \"\""});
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

    std::string bad = post(socket, "/events/printer", R"({"action":"ADD","device":"1-3"})");
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400")) << bad;
    EXPECT_NE(bad.find("invalid data"), std::string::npos) << bad;
    std::string ok = post(socket, "/events/printer",
                          R"({"action":"add","device":"/sys/bus/usb/devices/1-3:1.0"})");
    ASSERT_TRUE(ok.starts_with("HTTP/1.1 202")) << ok << agent.Stderr();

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
    for (auto& p : cups.ListQueues(ctx)) q[p.Name] = p;
    ASSERT_TRUE(q.contains(queue)) << agent.Stderr();
    EXPECT_EQ(q[queue].DeviceURI, uri);
    EXPECT_EQ(q[queue].State, "idle");
    EXPECT_FALSE(q[queue].Rejecting);
    EXPECT_TRUE(agent.WaitForLog("printer event accepted action=add device=1-3", 20s));

    ok = post(socket, "/events/printer", R"({"action":"remove","device":"1-3"})");
    ASSERT_TRUE(ok.starts_with("HTTP/1.1 202")) << ok;
    ASSERT_TRUE(server.WaitUntil([&] { return added("printer_removed"); }, 30 * kSecond))
        << agent.Stderr();
    EXPECT_TRUE(cups.URIForQueue(ctx, queue).has_value()) << "the queue is kept";

    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
    EXPECT_EQ(agent.Stderr().find("device-token"), std::string::npos);
    for (const auto& name : cups.QueueNames(ctx)) EXPECT_FALSE(cups.Remove(ctx, name));
}

}  // namespace
