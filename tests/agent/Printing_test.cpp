// The built agent's printer events: a hot-plug program posts to the
// privileged socket, the agent creates the printer's queue in a private
// cupsd and reports the list to the fake management server. The agent sees
// a fake sysfs tree in a mount namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/CUPS/Naming.h"
#include "base/Exec.h"
#include "proto/command.pb.h"
#include "proto/device.pb.h"
#include "tests/cupsd/Cupsd.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/Testing.h"

namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The agent under argv with exactly env; killed at the end if still running.
class Agent {
  public:
    Agent(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          std::string err)
        : err_(std::move(err)) {
        std::vector<std::string> envs;
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, a[0], &fa, &attr, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status after an interrupt.
    int Stop() {
        ::kill(pid_, SIGINT);
        int st = 0;
        for (int i = 0; i < 600 && ::waitpid(pid_, &st, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(50ms);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    bool WaitForLog(const std::string& text, std::chrono::seconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string Log() const { return slurp(err_); }

  private:
    std::string err_;
    pid_t pid_ = -1;
};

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
    TestSupport::TempDir dir;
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
    TestSupport::FakeBin bin{{"systemctl", "systemd-run", "loginctl", "journalctl", "busctl",
                              "nmcli", "udevadm", "apt-get", "dpkg-query", "dpkg", "apt-mark",
                              "needrestart", "smartctl", "lsblk", "timedatectl", "chronyc"}};
    TestSupport::FakeManagementServer server;
    std::string path = "/usr/bin:/bin";
    std::map<std::string, std::string> env;
    for (const auto& e : bin.Env()) {
        auto eq = e.find('=');
        env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    env["PATH"] = env["PATH"] + ":/usr/sbin:/sbin";
    env.merge(std::map<std::string, std::string>{
        {"SERVER_ADDR", server.Address()},
        {"SERVER_INSECURE", "true"},
        {"HTTP_PORT", ":" + std::to_string(TestSupport::ListenPort())},
        {"STATE_DIR", dir.Join("state")},
        {"EVENT_SOCKET", dir.Join("events.sock")},
        {"PUBLIC_SOCKET", dir.Join("public.sock")},
        {"APT_SOURCES_PATH", dir.Join("kestova.sources")},
        {"AUTHORIZED_KEYS_PATH", dir.Join("authorized_keys")},
        {"BUNDLE_DIR", dir.Join("bundles")},
        {"DEB_CACHE_DIR", dir.Join("debs")},
        {"POS_DATA_DIR", dir.Join("pos-data")},
        {"BACKUP_DIR", dir.Join("backups")},
        {"CUPS_SERVER", cupsd_->Socket()},
    });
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
    Agent agent({"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                 script, "sh", KESTOVA_AGENT_BIN},
                env, dir.Join("stderr"));
    std::string socket = dir.Join("events.sock");
    for (int i = 0; i < 400 && ::access(socket.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << agent.Log();

    std::string bad = post(socket, "/events/printer", R"({"action":"ADD","device":"1-3"})");
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400")) << bad;
    EXPECT_NE(bad.find("invalid data"), std::string::npos) << bad;
    std::string ok = post(socket, "/events/printer",
                          R"({"action":"add","device":"/sys/bus/usb/devices/1-3:1.0"})");
    ASSERT_TRUE(ok.starts_with("HTTP/1.1 202")) << ok << agent.Log();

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
        << agent.Log();
    CUPS::Client cups({});
    auto ctx = Context::Background();
    std::map<std::string, DataStructures::Printer> q;
    for (auto& p : cups.ListQueues(ctx)) q[p.Name] = p;
    ASSERT_TRUE(q.contains(queue)) << agent.Log();
    EXPECT_EQ(q[queue].DeviceURI, uri);
    EXPECT_EQ(q[queue].State, "idle");
    EXPECT_FALSE(q[queue].Rejecting);
    EXPECT_TRUE(agent.WaitForLog("printer event accepted action=add device=1-3"));

    ok = post(socket, "/events/printer", R"({"action":"remove","device":"1-3"})");
    ASSERT_TRUE(ok.starts_with("HTTP/1.1 202")) << ok;
    ASSERT_TRUE(server.WaitUntil([&] { return added("printer_removed"); }, 30 * kSecond))
        << agent.Log();
    EXPECT_TRUE(cups.URIForQueue(ctx, queue).has_value()) << "the queue is kept";

    EXPECT_EQ(agent.Stop(), 0) << agent.Log();
    EXPECT_EQ(agent.Log().find("device-token"), std::string::npos);
    for (const auto& name : cups.QueueNames(ctx)) EXPECT_FALSE(cups.Remove(ctx, name));
}

}  // namespace
