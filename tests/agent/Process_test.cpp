// The agent program from the outside: command line, configuration refusals,
// and a start and stop as the service manager sees them, with fake system
// tools first on PATH and every path in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Store.h"
#include "base/Exec.h"
#include "proto/command.pb.h"
#include "tests/agent/AgentProcess.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeHTTPServer.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/FileMode.h"
#include "tests/support/Testing.h"

namespace {

using namespace AgentTest;
using Clock = std::chrono::steady_clock;

using TestSupport::ModeOf;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

const std::string kVersion = KESTOVA_VERSION_TEXT;

TEST(AgentCommandLine, VersionHelpAndUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stdoutText;
        std::string stderrHas;  // "" for an empty standard error
    };
    const std::string usage = "Usage of " + std::string(KESTOVA_AGENT_BIN) +
                              ":\n  -version\n    \tprint the agent version and exit\n";
    for (const auto& c : std::vector<Case>{
             {{"-version"}, 0, kVersion + "\n", ""},
             {{"--version"}, 0, kVersion + "\n", ""},
             {{"-version=true"}, 0, kVersion + "\n", ""},
             {{"-version", "-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
             {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
             {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version"},
             {{"---version"}, 2, "", "bad flag syntax: ---version"},
             {{"-h"}, 0, "", usage},
             {{"-help"}, 0, "", usage},
             {{"--help"}, 0, "", usage},
         }) {
        TestSupport::TempDir dir;
        AgentProcess p(dir, c.args, {});
        std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(p.Wait(), c.status) << name;
        EXPECT_EQ(p.Stdout(), c.stdoutText) << name;
        if (c.stderrHas.empty()) {
            EXPECT_EQ(p.Stderr(), "") << name;
        } else {
            EXPECT_NE(p.Stderr().find(c.stderrHas), std::string::npos) << name << p.Stderr();
        }
        if (c.stderrHas == usage) {
            EXPECT_EQ(p.Stderr(), usage) << name;
        }
    }
}

TEST(AgentConfiguration, RefusalsEndWithTheConfigurationStatusAndTheMessage) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{}, {}, "SERVER_ADDR must be set"},
             {{},
              {{"HEARTBEAT_SECONDS", "0"}},
              "HEARTBEAT_SECONDS must be a positive integer, got \"0\"; SERVER_ADDR must be set"},
             {{},
              {{"SERVER_ADDR", "x:1"}, {"HEARTBEAT_SECONDS", ""}},
              "HEARTBEAT_SECONDS must be a positive integer, got \"\""},
             {{},
              {{"ENVIRONMENT", "qa"}},
              "ENVIRONMENT must be one of [dev stg prod], got \"qa\"; SERVER_ADDR must be set"},
             // Every invalid setting at once, the state directory's too.
             {{},
              {{"SERVER_ADDR", "x:1"},
               {"CLAIM_POLL_SECONDS", "x"},
               {"BACKUP_MAX_MB", "-1"},
               {"STATE_DIR", "/"}},
              "CLAIM_POLL_SECONDS must be a positive integer, got \"x\"; BACKUP_MAX_MB must be a "
              "positive integer, got \"-1\"; STATE_DIR must be an absolute path other than \"/\" "
              "and not a symlink, got \"/\": the state directory is the root directory"},
             {{},
              {{"SERVER_ADDR", "x:1"}, {"HTTP_PORT", ":65536"}},
              "HTTP_PORT must be a valid TCP port, got \"65536\""},
             {{}, {{"SERVER_ADDR", "x:1"}, {"STATE_DIR", ""}}, "STATE_DIR must be set"},
             // A decommission wipes the state directory.
             {{},
              {{"SERVER_ADDR", "x:1"}, {"STATE_DIR", "var/lib/kestova-agent"}},
              "STATE_DIR must be an absolute path other than \"/\" and not a symlink, got "
              "\"var/lib/kestova-agent\": the state directory is not an absolute path"},
             {{},
              {{"SERVER_ADDR", "x:1"}, {"STATE_DIR", "/"}},
              "STATE_DIR must be an absolute path other than \"/\" and not a symlink, got "
              "\"/\": the state directory is the root directory"},
             {{},
              {{"SERVER_ADDR", "x:1"}, {"STATE_DIR", "@link/"}},
              "STATE_DIR must be an absolute path other than \"/\" and not a symlink, got "
              "\"@link/\": the state directory is a symlink"},
             {{},
              {{"SERVER_ADDR", "x:1"}, {"STATE_DIR", "@link/."}},
              "STATE_DIR must be an absolute path other than \"/\" and not a symlink, got "
              "\"@link/.\": the state directory holds a \".\" or \"..\" component"},
             {{},
              {{"SERVER_ADDR", "x:1"}, {"STATE_DIR", "@link/state"}},
              "STATE_DIR must be an absolute path other than \"/\" and not a symlink, got "
              "\"@link/state\": the state directory lies behind the symlink @link"},
             // Not the version: the agent goes on and reads its configuration.
             {{"-version=false"}, {}, "SERVER_ADDR must be set"},
             // Arguments after the first non-option are ignored.
             {{"serve", "-bogus"}, {}, "SERVER_ADDR must be set"},
         }) {
        TestSupport::TempDir dir;
        // "@link" names a link in the test's directory to a real directory.
        auto env = c.env;
        std::string message = c.message;
        if (auto it = env.find("STATE_DIR"); it != env.end() && it->second.starts_with("@link")) {
            std::string real = dir.Join("real-state"), link = dir.Join("state-link");
            ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
            ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
            it->second = link + it->second.substr(5);
            for (size_t at; (at = message.find("@link")) != std::string::npos;)
                message.replace(at, 5, link);
        }
        AgentProcess p(dir, c.args, env);
        // EX_CONFIG, which the unit does not restart.
        EXPECT_EQ(p.Wait(), 78) << message;
        std::string err = p.Stderr();
        EXPECT_NE(err.find(" INFO Starting kestova-pos-agent version=" + kVersion + "\n"),
                  std::string::npos)
            << err;
        // One line in the log's form, the last one.
        std::string want =
            " ERROR invalid configuration, refusing to boot error=" + Quote(message) + "\n";
        ASSERT_GE(err.size(), want.size()) << err;
        EXPECT_EQ(err.substr(err.size() - want.size()), want) << err;
        EXPECT_EQ(err.find(" ERROR "), err.rfind(" ERROR ")) << err;
    }
}

TEST(AgentService, StartsNotifiesAndStopsOnInterrupt) {
    Trial t;
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();

    // Both sockets are up with their modes before "READY=1".
    EXPECT_EQ(ModeOf(t.dir.Join("state")) & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_socket(t.env["EVENT_SOCKET"]));
    EXPECT_EQ(ModeOf(t.env["EVENT_SOCKET"]) & 0777, 0660u);
    EXPECT_TRUE(std::filesystem::is_socket(t.env["PUBLIC_SOCKET"]));
    EXPECT_EQ(ModeOf(t.env["PUBLIC_SOCKET"]) & 0777, 0666u);

    auto t0 = Clock::now();
    p.Signal(SIGINT);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_LT(Clock::now() - t0, 30s);
    EXPECT_FALSE(exists(t.env["EVENT_SOCKET"]));
    EXPECT_FALSE(exists(t.env["PUBLIC_SOCKET"]));
    // The start-up steps after "READY=1" recorded the boot id.
    std::string boot = ReadFile("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && boot.back() == '\n') boot.pop_back();
    EXPECT_EQ(ReadFile(t.dir.Join("state/boot-id")).substr(0, boot.size()), boot);
    EXPECT_EQ(p.Stderr().find("refusing to boot"), std::string::npos) << p.Stderr();
}

TEST(AgentService, AnInterruptDuringStartUpStillEndsInAnOrderlyStop) {
    Trial t;
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    // The interrupt is caught from before the first log line on.
    ASSERT_TRUE(p.WaitForLog("Starting kestova-pos-agent"));
    p.Signal(SIGINT);
    EXPECT_EQ(notify.Next(), "READY=1");
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_FALSE(exists(t.env["EVENT_SOCKET"]));
}

// The stop ends with status 0 whatever is under way when the interrupt
// comes: a tool that does not end, a heartbeat the server holds, a request
// held half sent, a service manager that does not read its socket; the
// command stream is open in each.
TEST(AgentService, TheStopEndsWhateverIsInFlight) {
    struct Case {
        const char* name;
        // Sets the work up before the start.
        std::function<void(Trial&)> arrange;
        // Waits until it is under way; answers false when it never came.
        std::function<bool(Trial&, int& held)> underWay;
    };
    const Case cases[] = {
        {"nothing", [](Trial&) {}, [](Trial& t, int&) { return t.server.WaitForOpenStreams(1); }},
        {"a tool that does not end",
         [](Trial& t) {
             // Until the test lets it go; the agent's stop must not wait for it.
             t.bin.OnAny("timedatectl",
                         {.script = "while [ ! -e \"$KESTOVA_FAKE_DIR/release\" ]; do sleep 0.1; "
                                    "done"});
         },
         [](Trial& t, int&) {
             return TestSupport::WaitFor([&] { return !t.bin.Calls("timedatectl").empty(); });
         }},
        {"a heartbeat the server holds",
         [](Trial& t) { t.server.heartbeat.SetDefault({.delay = kHour}); },
         [](Trial& t, int&) { return t.server.WaitForCalls("Heartbeat", 1); }},
        {"a request held half sent", [](Trial&) {},
         [](Trial& t, int& held) {
             held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_port = htons(uint16_t(t.port));
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             const std::string part =
                 "GET /api/kestova-pos-agent/v1/status HTTP/1.1\r\nHost: x\r\n";
             return ::connect(held, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::send(held, part.data(), part.size(), MSG_NOSIGNAL) == ssize_t(part.size()) &&
                    t.server.WaitForOpenStreams(1);
         }},
        {"a service manager that does not read its socket", [](Trial&) {},
         [](Trial& t, int& held) {
             // Its queue filled, so that one more message finds no room.
             held = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, t.notify.c_str(), sizeof addr.sun_path - 1);
             if (::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                 return false;
             int sent = 0;
             while (::send(held, "X=1", 3, MSG_DONTWAIT) == 3) sent++;
             return sent > 0 && errno == EAGAIN && t.server.WaitForOpenStreams(1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trial t;
        seedDeviceToken(t);
        c.arrange(t);
        NotifyReceiver notify(t.notify);
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
        int held = -1;
        EXPECT_TRUE(c.underWay(t, held)) << p.Stderr();
        p.Signal(SIGINT);
        EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
        EXPECT_EQ(p.Stderr().find("the orderly stop did not end in time"), std::string::npos)
            << p.Stderr();
        if (held >= 0) ::close(held);
        std::ofstream(t.bin.Dir() + "/release") << "";
    }
}

// Idle with its stream open and its heartbeat answered, the agent runs at
// most 16 threads, the RPC library's among them, however many CPUs the
// machine has.
TEST(AgentService, AnIdleAgentRunsAtMostSixteenThreads) {
    Trial t;
    seedDeviceToken(t);
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    ASSERT_TRUE(t.server.WaitForOpenStreams(1)) << p.Stderr();
    ASSERT_TRUE(t.server.WaitForCalls("Heartbeat", 1)) << p.Stderr();
    const std::string status = "/proc/" + std::to_string(p.Pid()) + "/status";
    auto threads = [&] {
        std::istringstream in(ReadFile(status));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
        return -1;
    };
    // Work under way may hold a few more for a moment.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return threads() > 0 && threads() <= 16; }))
        << threads() << " threads";
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
}

TEST(AgentService, RunsOfflineWhenTheServerAddressCannotBeUsed) {
    Trial t;
    t.env["SERVER_ADDR"] = "not a server address";
    t.env["NOTIFY_SOCKET"] = "@kestova-agent-test-" + std::to_string(::getpid());
    // The abstract address: the name after a zero byte.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = t.env["NOTIFY_SOCKET"];
    std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                     offsetof(sockaddr_un, sun_path) + name.size()),
              0);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto next = [&] {
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, n);
    };

    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(next(), "READY=1") << p.Stderr();
    EXPECT_NE(p.Stderr().find("ERROR management server unreachable, continuing offline: "),
              std::string::npos)
        << p.Stderr();
    p.Signal(SIGINT);
    EXPECT_EQ(next(), "STOPPING=1");
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    ::close(fd);
}

TEST(AgentService, ATakenPortRefusesToBoot) {
    Trial t;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = ":" + std::to_string(ntohs(a.sin6_port));
    t.env["HTTP_PORT"] = port;
    t.env.erase("NOTIFY_SOCKET");

    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    EXPECT_EQ(p.Wait(), 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find("ERROR could not bind " + port + ", refusing to boot: "),
              std::string::npos)
        << p.Stderr();
    ::close(fd);
}

// A terminal that holds a device token; more adds to its state.
// A terminal with a device token: results queued while the server was away
// go first, oldest first, then the commands of the open stream; an
// interrupt while a command runs still ends in an orderly stop.
TEST(AgentCommandChannel, QueuedResultsFirstThenCommandsAndAnOrderlyStop) {
    Trial t;
    seedDeviceToken(t, [](StateStore::FileStore& store, const Context& ctx) {
        for (const char* id : {"queued-1", "queued-2"})
            ASSERT_FALSE(store.EnqueueResult(
                ctx, {.RequestId = id, .Success = true, .FinishedAt = Time::FromUnix(1765000000)}));
    });
    device::Command cmd;
    cmd.set_request_id("live-1");
    cmd.set_type(device::COMMAND_TYPE_PRINTER_LIST_USB);
    t.server.PushCommand(cmd);

    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    ASSERT_TRUE(t.server.WaitForResults(3)) << p.Stderr();
    auto results = t.server.Results();
    EXPECT_EQ(results[0].request_id(), "queued-1");
    EXPECT_EQ(results[1].request_id(), "queued-2");
    EXPECT_EQ(results[2].request_id(), "live-1");
    auto streams = t.server.Calls("OpenCommandChannel");
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams[0].authorization, "device-token");
    EXPECT_TRUE(p.WaitForLog("INFO command channel open"));
    EXPECT_TRUE(p.WaitForLog("INFO command finished request_id=live-1"));
    // Neither the token nor a payload reaches the log.
    EXPECT_EQ(p.Stderr().find("device-token"), std::string::npos);

    // An interrupt with the next command just delivered.
    cmd.set_request_id("live-2");
    t.server.PushCommand(cmd);
    ASSERT_TRUE(p.WaitForLog("command received request_id=live-2"));
    p.Signal(SIGINT);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

// Results queued while the server was away survive streams that the server
// refused and a kill while they were on the wire: they leave the queue only
// once a stream that carried them stayed open long enough after them.
TEST(AgentCommandChannel, QueuedResultsSurviveRefusedStreamsAndAKill) {
    Trial t;
    const std::vector<std::string> ids = {"queued-1", "queued-2", "queued-3"};
    seedDeviceToken(t, [&](StateStore::FileStore& store, const Context& ctx) {
        for (const auto& id : ids)
            ASSERT_FALSE(store.EnqueueResult(
                ctx, {.RequestId = id, .Success = true, .FinishedAt = Time::FromUnix(1765000000)}));
    });
    auto queued = [&] {
        StateStore::FileStore store(t.dir.Join("state"));
        std::vector<std::string> out;
        if (auto list = store.ListQueuedResults(Context::Background()))
            for (const auto& q : *list) out.push_back(q.RequestId);
        return out;
    };
    auto received = [&] {
        std::vector<std::string> out;
        for (const auto& r : t.server.Results()) out.push_back(r.request_id());
        return out;
    };
    t.server.RefuseNextStream(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yet"));
    t.server.RefuseNextStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
    {
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        // The third stream opens after waits of 5 s and 10 s, each +-20 %.
        ASSERT_TRUE(t.server.WaitForResults(3, 40 * kSecond)) << p.Stderr();
        EXPECT_EQ(received(), ids);
        EXPECT_GE(t.server.StreamsOpened(), 3);
        // Held without a command: nothing is known to have arrived.
        EXPECT_EQ(queued(), ids);
        p.Signal(SIGKILL);
        p.Wait();
    }
    EXPECT_EQ(queued(), ids);

    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_TRUE(t.server.WaitForResults(6, 60 * kSecond)) << p.Stderr();
    device::Command cmd;
    cmd.set_request_id("live-1");
    cmd.set_type(device::COMMAND_TYPE_PRINTER_LIST_USB);
    t.server.PushCommand(cmd);
    ASSERT_TRUE(t.server.WaitForResults(7)) << p.Stderr();
    auto all = received();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.begin() + 6), ids);
    EXPECT_EQ(all[6], "live-1");
    // A command shows nothing of what the server read: all of it stays
    // queued until the stream stayed open 30 s after it, then leaves.
    std::vector<std::string> all4 = ids;
    all4.push_back("live-1");
    EXPECT_EQ(queued(), all4) << p.Stderr();
    auto until = Clock::now() + 120s;
    while (!queued().empty() && Clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(queued().empty()) << p.Stderr();
    EXPECT_EQ(t.server.Results().size(), 7u) << "sent once on the stream that stayed open";
}

// A push from a heartbeat and from a configuration command, each with
// values that their users would refuse: those are logged by their field (not
// their text) and kept out of "config.json", the rest applies, and the
// command's result names the refused fields.
TEST(AgentConfigPush, RefusedValuesAreNamedAndTheRestApplies) {
    Trial t;
    seedDeviceToken(t, [](StateStore::FileStore& store, const Context& ctx) {
        DataStructures::AgentConfig cfg;
        cfg.ConfigVersion = 1;
        cfg.PortalOrigin = "https://portal.example";
        cfg.TOTPSecret = "JBSWY3DPEHPK3PXP";
        ASSERT_FALSE(store.SaveConfig(ctx, cfg));
        // An enrolled terminal: the heartbeat carries the first push.
        ASSERT_FALSE(store.SetEnrolled(ctx, true));
    });
    auto hostile = [](int64_t version) {
        device::AgentConfig c;
        c.set_config_version(version);
        c.set_portal_origin("http://a\r\nX-Injected: 1");
        c.set_apt_suite("-oAPT::x=y");
        c.set_apt_uri("file:///etc");
        c.set_maintenance_window("-1");
        c.add_network_test_targets("-c99999");
        c.add_network_test_targets("x;id");
        c.set_heartbeat_interval_s(INT64_MAX);
        c.set_disk_full_percent_threshold(90 + version);
        return c;
    };
    device::HeartbeatResponse beat;
    *beat.mutable_config() = hostile(2);
    t.server.heartbeat.Push(beat);
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    ASSERT_TRUE(p.WaitForLog("INFO agent config applied config_version=2", 30s)) << p.Stderr();

    device::ConfigApplyPayload payload;
    *payload.mutable_config() = hostile(3);
    device::Command cmd;
    cmd.set_request_id("config-3");
    cmd.set_type(device::COMMAND_TYPE_CONFIG_APPLY);
    cmd.set_payload(payload.SerializeAsString());
    t.server.PushCommand(cmd);
    ASSERT_TRUE(t.server.WaitForResults(1, 30 * kSecond)) << p.Stderr();
    auto r = t.server.Results()[0];
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.message(),
              "invalid data: refused fields: maintenance_window,apt_suite,portal_origin,"
              "network_test_targets,heartbeat_interval_s");
    device::SSHKeysAppliedResult keys;
    EXPECT_TRUE(keys.ParseFromString(r.payload()));

    StateStore::FileStore store(t.dir.Join("state"));
    auto [cfg, err] = store.Get(Context::Background(), StateStore::records::kConfig);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.ConfigVersion, 3);
    EXPECT_EQ(cfg.DiskFullPercentThreshold, 93);
    EXPECT_EQ(cfg.PortalOrigin, "https://portal.example");
    EXPECT_EQ(cfg.AptSuite, "");
    EXPECT_EQ(cfg.MaintenanceWindow, "");
    EXPECT_TRUE(cfg.NetworkTestTargets.empty());
    EXPECT_EQ(cfg.HeartbeatIntervalSeconds, 0);
    // The sources writer takes a file archive.
    EXPECT_EQ(cfg.AptURI, "file:///etc");
    std::string stored = ReadFile(t.dir.Join("state/config.json"));
    std::string log = p.Stderr();
    for (const char* text : {"X-Injected", "-oAPT", "-c99999", "x;id"}) {
        EXPECT_EQ(stored.find(text), std::string::npos) << text;
        EXPECT_EQ(log.find(text), std::string::npos) << text;
    }
    for (const char* field : {"maintenance_window", "apt_suite", "portal_origin",
                              "network_test_targets", "heartbeat_interval_s"}) {
        std::string line =
            std::string("WARN a pushed configuration value was refused field=") + field + "\n";
        size_t n = 0;
        for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) n++;
        EXPECT_EQ(n, 2u) << field;
    }

    // A push whose only refusals are its keys, or its login secret, is no
    // success: the result names them.
    struct Refusal {
        const char* id;
        int64_t version;
        std::function<void(device::AgentConfig&)> push;
        std::string message;
    };
    for (const auto& c : std::vector<Refusal>{
             {"config-4", 4,
              [](device::AgentConfig& c) {
                  c.add_ssh_authorized_keys("ssh-ed25519 AAAA2 b");
                  c.add_ssh_authorized_keys("not a key");
              },
              "invalid data: refused fields: ssh_authorized_keys[0],ssh_authorized_keys[1]"},
             {"config-5", 5,
              [](device::AgentConfig& c) { c.set_totp_secret("not base32 at all !!"); },
              "invalid data: refused fields: totp_secret"},
         }) {
        device::ConfigApplyPayload only;
        only.mutable_config()->set_config_version(c.version);
        c.push(*only.mutable_config());
        device::Command next;
        next.set_request_id(c.id);
        next.set_type(device::COMMAND_TYPE_CONFIG_APPLY);
        next.set_payload(only.SerializeAsString());
        t.server.PushCommand(next);
        std::optional<device::CommandResult> answer;
        ASSERT_TRUE(t.server.WaitUntil(
            [&] {
                for (const auto& r : t.server.Results())
                    if (r.request_id() == c.id) answer = r;
                return answer.has_value();
            },
            30 * kSecond))
            << c.id << p.Stderr();
        EXPECT_FALSE(answer->success()) << c.id;
        EXPECT_EQ(answer->message(), c.message) << c.id;
    }
    auto [now, nowErr] = store.Get(Context::Background(), StateStore::records::kConfig);
    ASSERT_FALSE(nowErr) << nowErr.Text();
    EXPECT_EQ(now.ConfigVersion, 5);
    EXPECT_TRUE(now.SSHAuthorizedKeys.empty());
    EXPECT_EQ(now.TOTPSecret, "JBSWY3DPEHPK3PXP");
    EXPECT_EQ(p.Stderr().find("not base32"), std::string::npos) << "the secret was logged";

    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
}

// A service restart from the server reaches the service manager as the
// service table says: a system unit, the till session, a user unit of the
// till user; a service without a key runs nothing.
TEST(AgentCommandChannel, ServiceRestartsRunTheToolsOfTheirUnits) {
    Trial t;
    seedDeviceToken(t);
    struct Case {
        device::ServiceName service;
        std::string tool;
        std::vector<std::string> args;  // none: nothing runs
        bool success;
    } cases[] = {
        {device::SERVICE_NAME_POS, "systemctl", {"restart", "kestova-pos.service"}, true},
        {device::SERVICE_NAME_GNOME_SESSION, "loginctl", {"terminate-user", "pos"}, true},
        {device::SERVICE_NAME_POS_FRONTEND,
         "systemctl",
         {"--user", "-M", "pos@", "restart", "pos-frontend.service"},
         true},
        {device::SERVICE_NAME_UNSPECIFIED, "", {}, false},
    };
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(device::ServiceName_Name(c.service));
        t.bin.ClearCalls();
        device::ServiceRestartPayload payload;
        payload.set_service(c.service);
        device::Command cmd;
        cmd.set_request_id("restart-" + std::to_string(n));
        cmd.set_type(device::COMMAND_TYPE_SERVICE_RESTART);
        cmd.set_payload(payload.SerializeAsString());
        t.server.PushCommand(cmd);
        ASSERT_TRUE(t.server.WaitForResults(++n)) << p.Stderr();
        auto result = t.server.Results().back();
        EXPECT_EQ(result.request_id(), cmd.request_id());
        EXPECT_EQ(result.success(), c.success) << result.message();
        if (!c.success) {
            EXPECT_EQ(result.message(), "invalid data");
        }
        std::vector<std::vector<std::string>> restarts;
        for (const auto& call : t.bin.Calls()) {
            bool restart =
                std::find(call.args.begin(), call.args.end(), "restart") != call.args.end() ||
                (call.tool == "loginctl" && !call.args.empty() && call.args[0] == "terminate-user");
            if (restart) restarts.push_back(call.args);
            if (restart && !c.tool.empty()) {
                EXPECT_EQ(call.tool, c.tool);
            }
        }
        if (c.args.empty()) {
            EXPECT_TRUE(restarts.empty());
        } else {
            EXPECT_EQ(restarts, std::vector<std::vector<std::string>>{c.args});
        }
    }
}

// A reboot from the server: its result reaches the server first, the reboot
// follows after the 5 s grace; an interrupt within the grace drops it, with
// a warning, and the agent still stops in order.
TEST(AgentPower, TheRebootFollowsItsResultAndAnInterruptWithinTheGraceDropsIt) {
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "carried out");
        Trial t;
        seedDeviceToken(t);
        device::Command cmd;
        cmd.set_request_id("reboot-1");
        cmd.set_type(device::COMMAND_TYPE_REBOOT);
        t.server.PushCommand(cmd);
        auto reboots = [&] {
            int n = 0;
            for (const auto& c : t.bin.Calls("systemctl"))
                n += c.args == std::vector<std::string>{"reboot"};
            return n;
        };

        NotifyReceiver notify(t.notify);
        TestSupport::TempDir out;
        // The grace starts once the command is in, before its result is
        // written and sent: only the start bounds it from below.
        auto started = Clock::now();
        AgentProcess p(out, {}, t.env);
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
        ASSERT_TRUE(t.server.WaitForResults(1)) << p.Stderr();
        auto answered = Clock::now();
        EXPECT_EQ(t.server.Results()[0].request_id(), "reboot-1");
        EXPECT_TRUE(t.server.Results()[0].success()) << t.server.Results()[0].message();
        EXPECT_EQ(reboots(), 0);
        EXPECT_TRUE(p.WaitForLog("WARN rebooting on request grace=5s")) << p.Stderr();

        if (interrupt) {
            p.Signal(SIGINT);
            EXPECT_EQ(p.Wait(), 0) << p.Stderr();
            EXPECT_NE(p.Stderr().find("WARN the agent stopped within the grace; the requested "
                                      "action is dropped action=reboot"),
                      std::string::npos)
                << p.Stderr();
            EXPECT_EQ(reboots(), 0);
            continue;
        }
        while (reboots() == 0 && Clock::now() - answered < 120s) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(reboots(), 1) << p.Stderr();
        EXPECT_GE(Clock::now() - started, 5s);
        EXPECT_LT(Clock::now() - answered, 120s);
        EXPECT_EQ(p.Stderr().find("reboot failed"), std::string::npos) << p.Stderr();
        p.Signal(SIGINT);
        EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    }
}

// The heartbeat of the built agent carries the seven services as systemctl
// reads them and the screen cast as the till user's session bus answers.
TEST(AgentSupervision, TheHeartbeatCarriesTheServicesAndTheScreenCast) {
    Trial t;
    seedDeviceToken(t);
    const std::vector<std::string> show = {
        "show",     "-p", "LoadState", "-p", "ActiveState",         "-p",
        "SubState", "-p", "NRestarts", "-p", "ActiveEnterTimestamp"};
    auto withUnit = [&](std::vector<std::string> prefix, const std::string& unit) {
        prefix.insert(prefix.end(), show.begin(), show.end());
        prefix.push_back(unit);
        return prefix;
    };
    t.bin.On("systemctl", withUnit({}, "kestova-pos.service"),
             {.out = "LoadState=loaded\nActiveState=failed\nSubState=failed\nNRestarts=3\n"
                     "ActiveEnterTimestamp=\n"});
    t.bin.On("systemctl", withUnit({"--user", "-M", "pos@"}, "pos-frontend.service"),
             {.out = "LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=0\n"
                     "ActiveEnterTimestamp=Tue 2025-03-04 10:20:30 UTC\n"});
    // The others as systemctl prints a unit that runs, and one not installed.
    const std::string running =
        "LoadState=loaded\nActiveState=active\nSubState=running\n"
        "NRestarts=0\nActiveEnterTimestamp=Tue 2025-03-04 10:00:00 UTC\n";
    for (const char* unit : {"cups.service", "ssh.service", "kestova-rustdesk.service"})
        t.bin.On("systemctl", withUnit({}, unit), {.out = running});
    t.bin.On("systemctl", withUnit({}, "teleport.service"),
             {.out = "LoadState=not-found\nActiveState=inactive\nSubState=dead\nNRestarts=0\n"
                     "ActiveEnterTimestamp=\n"});
    t.bin.On("systemctl", withUnit({"--user", "-M", "pos@"}, "graphical-session.target"),
             {.out = "LoadState=loaded\nActiveState=active\nSubState=active\nNRestarts=0\n"
                     "ActiveEnterTimestamp=Tue 2025-03-04 10:20:00 UTC\n"});
    const std::vector<std::string> call = {"--user", "-M", "pos@", "--auto-start=no", "call"};
    auto bus = [&](std::vector<std::string> rest) {
        std::vector<std::string> a = call;
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    };
    const std::vector<std::string> dbus = {"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus"};
    auto onBus = [&](std::vector<std::string> method) {
        std::vector<std::string> a = dbus;
        a.insert(a.end(), method.begin(), method.end());
        return bus(a);
    };
    t.bin.On("busctl", onBus({"GetId"}), {.out = "s \"0123456789abcdef0123456789abcdef\"\n"});
    t.bin.On("busctl", onBus({"NameHasOwner", "s", "*"}), {.out = "b true\n"});
    t.bin.On("busctl",
             bus({"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                  "org.freedesktop.DBus.Properties", "Get", "ss",
                  "org.freedesktop.portal.ScreenCast", "version"}),
             {.out = "v u 4\n"});

    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    ASSERT_TRUE(t.server.WaitForCalls("Heartbeat", 1, 60 * kSecond)) << p.Stderr();
    auto hb = t.server.Requests<device::HeartbeatRequest>("Heartbeat")[0];
    ASSERT_TRUE(hb.has_screen_cast());
    EXPECT_TRUE(hb.screen_cast().backend_active());
    EXPECT_TRUE(hb.screen_cast().portal_screen_cast());
    std::vector<std::string> names;
    for (const auto& s : hb.services()) names.push_back(s.name());
    EXPECT_EQ(names, (std::vector<std::string>{"pos", "cups", "teleport", "rustdesk", "ssh",
                                               "gnome-session", "pos-frontend"}));
    ASSERT_EQ(hb.services_size(), 7);
    EXPECT_EQ(hb.services(0).state(), "failed");
    EXPECT_FALSE(hb.services(0).healthy());
    EXPECT_EQ(hb.services(0).n_restarts(), 3);
    EXPECT_EQ(hb.services(6).active_since(), 1741083630);
    // The bus is asked in the C locale.
    auto calls = t.bin.Calls("busctl");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].Getenv("LC_ALL"), "C");
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

// ---- The terminal's lifecycle, with the image's fixed paths kept private ----

// The terminal image's fixed paths (/opt, /etc, /var/lib, /root, /home, /run)
// as the agent sees them: overlays in a mount namespace of its own, their
// upper layers on a tmpfs there, so nothing the agent writes or removes
// under them reaches this machine. Files are planted before the agent
// starts; the test looks into that namespace while the agent runs.
class PrivateImage {
  public:
    explicit PrivateImage(const TestSupport::TempDir& dir) : scratch_(dir.Join("image")) {
        ::mkdir(scratch_.c_str(), 0700);
    }

    // Whether this machine can do it; the reason when not.
    static std::optional<std::string> Unavailable(const TestSupport::TempDir& dir) {
        PrivateImage probe(dir);
        auto out =
            Exec::Run(Context::Background(), Exec::Command{.argv = probe.wrapper({"/bin/true"})});
        if (out.exitCode == 0) return std::nullopt;
        return "no private mounts here: " + out.out;
    }

    PrivateImage& Plant(const std::string& path, const std::string& content,
                        const char* mode = "0644") {
        setup_ += "mkdir -p \"$(dirname '" + path + "')\"\nprintf %s '" + content + "' > '" + path +
                  "'\nchmod " + mode + " '" + path + "'\n";
        return *this;
    }
    PrivateImage& Remove(const std::string& path) {
        setup_ += "rm -rf '" + path + "'\n";
        return *this;
    }

    // The agent's command line, wrapped.
    std::vector<std::string> Wrapper() const { return wrapper({}); }

    // Runs sh code in the running agent's mount namespace; its exit status.
    static int InNamespace(pid_t pid, const std::string& code) {
        auto out = Exec::Run(Context::Background(),
                             Exec::Command{.argv = {"nsenter", "-t", std::to_string(pid), "-m",
                                                    "--", "/bin/sh", "-c", code}});
        return out.exitCode;
    }
    static bool Exists(pid_t pid, const std::string& path) {
        return InNamespace(pid, "test -e '" + path + "' || test -L '" + path + "'") == 0;
    }

  private:
    std::vector<std::string> wrapper(std::vector<std::string> command) const {
        // Any failure ends the script before the agent could touch a real path.
        std::string script = "set -eu\ns='" + scratch_ +
                             "'\nmount -t tmpfs tmpfs \"$s\"\n"
                             "for d in /opt /etc /var/lib /root /home \"$(readlink -f /var/run)\"; "
                             "do\n"
                             "  n=$(echo \"$d\" | tr / _)\n"
                             "  mkdir -p \"$s/u$n\" \"$s/w$n\"\n"
                             "  mount -t overlay overlay -o "
                             "\"lowerdir=$d,upperdir=$s/u$n,workdir=$s/w$n\" \"$d\"\n"
                             "done\n" +
                             setup_ + "exec \"$@\"\n";
        std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "--",
                                         "/bin/sh",          "-c", script,          "sh"};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    std::string scratch_;
    std::string setup_;
};

// The systemctl lines run, the status reads left out.
std::vector<std::string> systemctlActions(const TestSupport::FakeBin& bin) {
    std::vector<std::string> out;
    for (const auto& c : bin.Calls("systemctl")) {
        if (c.args.empty() || c.args[0] == "show" || c.args[0] == "is-active" ||
            c.args[0] == "is-enabled" || c.args[0] == "--user" || c.args[0] == "--failed" ||
            c.args[0] == "list-units")
            continue;
        std::string line;
        for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
        out.push_back(line);
    }
    return out;
}

ptrdiff_t indexOf(const std::vector<std::string>& v, const std::string& s) {
    auto it = std::find(v.begin(), v.end(), s);
    return it == v.end() ? -1 : it - v.begin();
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
    auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A fresh terminal claimed with nothing else to install completes its
// enrollment: the kiosk is stopped, then the display manager started, or on a
// first completion that needs one the reboot asked for; a reboot that fails
// starts the display manager, so the panel is not left blank.
TEST(AgentLifecycle, AClaimEndsInTheDisplayManagerOrTheReboot) {
    TestSupport::TempDir probe;
    if (auto why = PrivateImage::Unavailable(probe)) GTEST_SKIP() << *why;
    enum class Ending { DisplayManager, Reboot, FailedReboot };
    for (Ending ending : {Ending::DisplayManager, Ending::Reboot, Ending::FailedReboot}) {
        SCOPED_TRACE(ending == Ending::DisplayManager ? "display manager"
                     : ending == Ending::Reboot       ? "reboot"
                                                      : "failed reboot");
        Trial t;
        t.env["PRE_ENROLL_UPGRADE"] = "false";
        t.env["CLAIM_POLL_SECONDS"] = "1";
        device::RequestJoinCodeResponse code;
        code.set_join_code("JOIN42");
        code.set_claim_url("https://portal.example.com/claim/JOIN42");
        code.set_bootstrap_token("bootstrap-42");
        code.set_poll_interval_s(1);
        t.server.requestJoinCode.SetDefault(
            TestSupport::RPCReply<device::RequestJoinCodeResponse>::Ok(code));
        device::PollClaimResponse claimed;
        claimed.set_state(device::CLAIM_STATE_CLAIMED);
        claimed.set_claimed(true);
        claimed.set_device_jwt("device-token");
        claimed.mutable_provisioning()->add_ssh_authorized_keys(
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBx3pXk6zNCd3bWv1o5gQh6cTQm5G0bQwJH1p3Yy0n0a "
            "tech@kestova");
        t.server.pollClaim.SetDefault(
            TestSupport::RPCReply<device::PollClaimResponse>::Ok(claimed));
        if (ending == Ending::FailedReboot)
            t.bin.On("systemctl", {"reboot"}, {.err = "Failed to connect to bus\n", .exit = 1});

        PrivateImage image(t.dir);
        if (ending == Ending::DisplayManager)
            image.Remove("/var/run/reboot-required");
        else
            image.Plant("/var/run/reboot-required", "*** System restart required ***\n");
        NotifyReceiver notify(t.notify);
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env, image.Wrapper());
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();

        if (ending == Ending::Reboot) {
            ASSERT_TRUE(eventually([&] { return indexOf(systemctlActions(t.bin), "reboot") >= 0; }))
                << p.Stderr();
        } else {
            ASSERT_TRUE(
                p.WaitForLog("INFO enrolment complete marker=/var/lib/kestova-agent/enrolled "
                             "display_manager=gdm.service",
                             60s))
                << p.Stderr();
        }
        auto actions = systemctlActions(t.bin);
        ptrdiff_t stop = indexOf(actions, "stop kestova-enrollment.service");
        ptrdiff_t reboot = indexOf(actions, "reboot");
        ptrdiff_t dm = indexOf(actions, "start gdm.service");
        ASSERT_GE(stop, 0) << p.Stderr();
        switch (ending) {
            case Ending::DisplayManager:
                EXPECT_GT(dm, stop);
                EXPECT_EQ(reboot, -1);
                break;
            case Ending::Reboot:
                EXPECT_GT(reboot, stop);
                EXPECT_EQ(dm, -1) << "the display manager is not started before the reboot";
                EXPECT_EQ(p.Stderr().find("enrolment complete"), std::string::npos);
                break;
            case Ending::FailedReboot:
                EXPECT_GT(reboot, stop);
                EXPECT_GT(dm, reboot);
                break;
        }
        // The terminal is enrolled with the claim's token and keys.
        EXPECT_TRUE(exists(t.dir.Join("state/enrolled")));
        EXPECT_NE(ReadFile(t.dir.Join("authorized_keys")).find("tech@kestova"), std::string::npos);
        p.Signal(SIGINT);
        EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
    }
}

// An enrolled terminal with what provisioning installed, and one key.
void seedEnrolled(Trial& t, const std::string& publicKey) {
    StateStore::FileStore store(t.dir.Join("state"));
    auto ctx = Context::Background();
    ASSERT_FALSE(store.Init(ctx));
    ASSERT_FALSE(store.Save(ctx, StateStore::records::kIdentity,
                            {.Serial = "S1",
                             .Hostname = "till-1",
                             .DevicePublicKey = publicKey,
                             .DeviceJWT = "device-token"}));
    ASSERT_FALSE(store.Save(ctx, StateStore::records::kDeviceKey, {'o', 'l', 'd'}));
    ASSERT_FALSE(store.SetEnrolled(ctx, true));
    DataStructures::AgentConfig cfg;
    cfg.TOTPSecret = "NNSXG5DPOZQS2ZJSMUWXGZLDOJSXIIJB";
    ASSERT_FALSE(store.SaveConfig(ctx, cfg));
    std::ofstream(t.dir.Join("authorized_keys"))
        << "# kestova-managed \xe2\x80\x94 written by kestova-pos-agent, do not edit\n"
        << "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBx3pXk6zNCd3bWv1o5gQh6cTQm5G0bQwJH1p3Yy0n0a "
           "tech@kestova\n";
}

// The decommission from the server: the PoS program runs its own stop and
// uninstall, the managed keys keep only their header, every path the image
// got from provisioning goes; after the grace the state directory is wiped
// (a link in it to a file outside removed, its target kept) and a new
// identity asks for a join code with a new key.
TEST(AgentLifecycle, ADecommissionWipesTheTerminalAndStartsOver) {
    TestSupport::TempDir probe;
    if (auto why = PrivateImage::Unavailable(probe)) GTEST_SKIP() << *why;
    Trial t;
    t.env["PRE_ENROLL_UPGRADE"] = "false";
    seedEnrolled(t, "old-public-key");
    std::string outside = t.dir.Join("outside.txt");
    std::ofstream(outside) << "precious";
    ASSERT_EQ(::symlink(outside.c_str(), t.dir.Join("state/link").c_str()), 0);
    device::RequestJoinCodeResponse code;
    code.set_join_code("JOIN43");
    code.set_bootstrap_token("bootstrap-43");
    t.server.requestJoinCode.SetDefault(
        TestSupport::RPCReply<device::RequestJoinCodeResponse>::Ok(code));

    const std::string posCalls = t.dir.Join("pos-calls");
    PrivateImage image(t.dir);
    image
        .Plant("/opt/kestova/pos/KestovaPoS", "#!/bin/sh\necho \"$PWD $*\" >> " + posCalls + "\n",
               "0755")
        .Plant("/opt/kestova/pos/data/till.db", "rows")
        .Plant("/var/lib/teleport/host_uuid", "u")
        .Plant("/etc/teleport.yaml", "version: v3\n")
        .Plant("/etc/udev/rules.d/99-kestova-calibration.rules", "r")
        .Plant("/etc/udev/rules.d/10-kestova-other.rules", "keep")
        .Plant("/root/.config/kestova-rustdesk/RustDesk2.toml", "x")
        .Plant("/home/pos/.profile", "x");
    device::DecommissionPayload payload;
    payload.set_confirm_hostname("till-1");
    device::Command cmd;
    cmd.set_request_id("decommission-1");
    cmd.set_type(device::COMMAND_TYPE_DECOMMISSION);
    cmd.set_payload(payload.SerializeAsString());
    t.server.PushCommand(cmd);

    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    // The grace may start before the result is sent: the start bounds it.
    auto started = Clock::now();
    AgentProcess p(out, {}, t.env, image.Wrapper());
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    ASSERT_TRUE(t.server.WaitForResults(1, 30 * kSecond)) << p.Stderr();
    EXPECT_TRUE(t.server.Results()[0].success()) << t.server.Results()[0].message();

    // The heartbeat's telemetry may ask for the program's version meanwhile.
    std::string decommissionCalls;
    std::istringstream calls(ReadFile(posCalls));
    for (std::string line; std::getline(calls, line);)
        if (!line.ends_with(" version")) decommissionCalls += line + "\n";
    EXPECT_EQ(decommissionCalls, "/opt/kestova/pos -service=stop\n/opt/kestova/pos uninstall\n");
    EXPECT_EQ(ReadFile(t.dir.Join("authorized_keys")),
              "# kestova-managed \xe2\x80\x94 written by kestova-pos-agent, do not edit\n");
    for (const char* path : {"/opt/kestova/pos", "/var/lib/teleport", "/etc/teleport.yaml",
                             "/etc/udev/rules.d/99-kestova-calibration.rules",
                             "/root/.config/kestova-rustdesk", "/home/pos"})
        EXPECT_FALSE(PrivateImage::Exists(p.Pid(), path)) << path;
    EXPECT_TRUE(PrivateImage::Exists(p.Pid(), "/etc/udev/rules.d/10-kestova-other.rules"));
    EXPECT_TRUE(PrivateImage::Exists(p.Pid(), "/etc/hostname"));

    // After the grace the directory is wiped, then the kiosk is back.
    ASSERT_TRUE(
        p.WaitForLog("WARN decommission complete, the terminal is on the enrolment kiosk "
                     "awaiting the server's verdict unit=kestova-enrollment.service",
                     60s))
        << p.Stderr();
    EXPECT_GE(Clock::now() - started, 5s);
    EXPECT_FALSE(exists(t.dir.Join("state/enrolled")));
    EXPECT_FALSE(exists(t.dir.Join("state/link")));
    EXPECT_FALSE(exists(t.dir.Join("state/config.json")));
    EXPECT_EQ(ReadFile(outside), "precious");
    EXPECT_EQ(ModeOf(t.dir.Join("state")) & 0777, 0700u);
    // A new identity, made after the wipe, asks for a join code with its key.
    StateStore::FileStore store(t.dir.Join("state"));
    std::string key;
    auto askedWithNewKey = [&] {
        key = store.GetIdentity(Context::Background()).value.DevicePublicKey;
        if (key.empty() || key == "old-public-key") return false;
        for (const auto& r : t.server.Requests<device::RequestJoinCodeRequest>("RequestJoinCode"))
            if (r.device_public_key() == key) return true;
        return false;
    };
    ASSERT_TRUE(eventually(askedWithNewKey)) << p.Stderr();
    EXPECT_NE(key.find("BEGIN PUBLIC KEY"), std::string::npos) << key;
    auto actions = systemctlActions(t.bin);
    EXPECT_GE(indexOf(actions, "start kestova-enrollment.service"), 0) << p.Stderr();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
}

std::string curlJSON(int port, const std::string& path, const std::string& token,
                     const std::string& body) {
    std::vector<std::string> argv = {
        "curl", "-s", "-m", "60", "-X", "POST", "-H", "Content-Type: application/json", "-d", body};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    argv.push_back("-w");
    argv.push_back(" %{http_code}");
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/kestova-pos-agent/v1" + path);
    return Exec::Run(Context::Background(), Exec::Command{.argv = argv}).out;
}

// The agent's command line with this machine's display cards and input
// nodes out of its sight: empty directories over /dev/dri and /dev/input in a
// private mount namespace. Where that cannot be made, a machine without
// /dev/dri runs the agent as it is; why not otherwise.
std::variant<std::vector<std::string>, std::string> withoutDisplayOrPanel() {
    std::vector<std::string> wrapper = {
        "/usr/bin/unshare",
        "-m",
        "--propagation",
        "private",
        "--",
        "/bin/sh",
        "-c",
        "set -eu\nfor d in /dev/dri /dev/input; do\n"
        "  if [ -d \"$d\" ]; then mount -t tmpfs -o mode=0755 tmpfs \"$d\"; fi\n"
        "done\nexec \"$@\"\n",
        "sh"};
    std::vector<std::string> probe = wrapper;
    probe.push_back("/bin/true");
    auto out = Exec::Run(Context::Background(), Exec::Command{.argv = probe});
    if (out.exitCode == 0) return wrapper;
    struct stat st {};
    if (::stat("/dev/dri", &st) != 0) return std::vector<std::string>{};
    return "this machine has a display driver and no private mounts to hide it: " + out.out +
           out.err;
}

// Without a display driver or a touch panel: the screen capture command
// fails with the grab's own sentence and nothing is uploaded; the
// calibration view is idle and says no panel is there.
TEST(AgentPanel, WithoutADisplayOrATouchDeviceTheCaptureFailsAndTheViewIsIdle) {
    auto hidden = withoutDisplayOrPanel();
    if (auto* why = std::get_if<std::string>(&hidden)) GTEST_SKIP() << *why;
    Trial t;
    seedDeviceToken(t, [](StateStore::FileStore& store, const Context& ctx) {
        DataStructures::AgentConfig cfg;
        cfg.TOTPSecret = "NNSXG5DPOZQS2ZJSMUWXGZLDOJSXIIJB";
        ASSERT_FALSE(store.SaveConfig(ctx, cfg));
    });
    TestSupport::FakeHTTPServer uploads;
    device::ScreenCapturePayload payload;
    payload.set_upload_url(uploads.URL("/shot"));
    device::Command cmd;
    cmd.set_request_id("shot-1");
    cmd.set_type(device::COMMAND_TYPE_SCREEN_CAPTURE);
    cmd.set_payload(payload.SerializeAsString());
    t.server.PushCommand(cmd);

    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env, std::get<std::vector<std::string>>(hidden));
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    ASSERT_TRUE(t.server.WaitForResults(1)) << p.Stderr();
    auto r = t.server.Results()[0];
    EXPECT_EQ(r.request_id(), "shot-1");
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.message(), "no active display");
    EXPECT_TRUE(uploads.Requests().empty());
    EXPECT_TRUE(p.WaitForLog("WARN screen capture failed error=\"no active display\""));

    auto view = Exec::Run(Context::Background(),
                          {.argv = {"curl", "-s", "-m", "30",
                                    "http://127.0.0.1:" + std::to_string(t.port) +
                                        "/api/kestova-pos-agent/v1/touch/calibration"},
                           .timeout = 60 * kSecond});
    EXPECT_NE(view.out.find("\"state\":\"idle\""), std::string::npos) << view.out;
    EXPECT_NE(view.out.find("\"available\":false"), std::string::npos) << view.out;
    EXPECT_NE(view.out.find("\"targets\":[]"), std::string::npos) << view.out;

    // A technician's start: refused for the missing panel, and for a bad count.
    auto code = Exec::Run(
        Context::Background(),
        Exec::Command{.argv = {"oathtool", "--totp", "-b", "NNSXG5DPOZQS2ZJSMUWXGZLDOJSXIIJB"}});
    ASSERT_EQ(code.exitCode, 0) << code.out;
    while (!code.out.empty() && code.out.back() == '\n') code.out.pop_back();
    std::string login = curlJSON(t.port, "/login", "", "{\"code\":\"" + code.out + "\"}");
    auto at = login.find("\"token\":\"");
    ASSERT_NE(at, std::string::npos) << login << p.Stderr();
    std::string token = login.substr(at + 9, login.find('"', at + 9) - at - 9);
    std::string start = curlJSON(t.port, "/touch/calibrate", token, "{}");
    EXPECT_NE(start.find("incorrect status: no touch device on this terminal: no touch device "
                         "found"),
              std::string::npos)
        << start;
    EXPECT_NE(start.find(" 409"), std::string::npos) << start;
    std::string five = curlJSON(t.port, "/touch/calibrate", token, "{\"targets\":5}");
    EXPECT_NE(five.find("targets must be 9, and the device path at most 128 characters"),
              std::string::npos)
        << five;
    EXPECT_NE(five.find(" 400"), std::string::npos) << five;
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

// From the maintenance interface of an enrolled terminal: a re-adoption is
// refused; a de-enrolment with the server down still clears the identity and
// brings the enrollment kiosk back.
TEST(AgentLifecycle, ReadoptionIsRefusedWhileEnrolledAndDeEnrolmentNeedsNoServer) {
    Trial t;
    t.env["PRE_ENROLL_UPGRADE"] = "false";
    seedEnrolled(t, "old-public-key");
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();

    auto code = Exec::Run(
        Context::Background(),
        Exec::Command{.argv = {"oathtool", "--totp", "-b", "NNSXG5DPOZQS2ZJSMUWXGZLDOJSXIIJB"}});
    ASSERT_EQ(code.exitCode, 0) << code.out;
    while (!code.out.empty() && code.out.back() == '\n') code.out.pop_back();
    std::string login = curlJSON(t.port, "/login", "", "{\"code\":\"" + code.out + "\"}");
    ASSERT_NE(login.find(" 200"), std::string::npos) << login << p.Stderr();
    auto at = login.find("\"token\":\"");
    ASSERT_NE(at, std::string::npos) << login;
    std::string token = login.substr(at + 9, login.find('"', at + 9) - at - 9);

    std::string readopt = curlJSON(t.port, "/enrollment/readopt", token, "{}");
    EXPECT_NE(readopt.find("terminal already enrolled"), std::string::npos) << readopt;
    EXPECT_EQ(readopt.find(" 202"), std::string::npos) << readopt;
    EXPECT_TRUE(exists(t.dir.Join("state/enrolled")));
    EXPECT_TRUE(t.server.Calls("RequestJoinCode").empty());

    t.server.Stop();
    std::string deEnrol = curlJSON(t.port, "/enrollment/de-enroll", token, "{}");
    EXPECT_NE(deEnrol.find(" 200"), std::string::npos) << deEnrol << p.Stderr();
    EXPECT_FALSE(exists(t.dir.Join("state/enrolled")));
    EXPECT_FALSE(exists(t.dir.Join("state/identity.json")) &&
                 ReadFile(t.dir.Join("state/identity.json")).find("device-token") !=
                     std::string::npos);
    EXPECT_TRUE(p.WaitForLog(
        "WARN the de-enrol could not be reported; the server will revoke on JWT expiry instead"));
    auto actions = systemctlActions(t.bin);
    ptrdiff_t gdm = indexOf(actions, "stop gdm.service");
    ptrdiff_t kiosk = indexOf(actions, "start kestova-enrollment.service");
    EXPECT_GE(gdm, 0);
    EXPECT_GT(kiosk, gdm);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
}

}  // namespace

// The rollback guard's breadcrumb: while the server refuses the event it
// stays on disk, also across a restart; the restarted agent's first good
// heartbeat sends it and removes it.
TEST(AgentUpdates, AGuardActivationIsReportedOnceTheServerTakesIt) {
    Trial t;
    t.env["HEARTBEAT_SECONDS"] = "1";
    const std::string crumb = t.dir.Join("state/guard-activated");
    seedDeviceToken(t, [&](StateStore::FileStore&, const Context&) {
        std::ofstream(crumb) << R"({"occurred_at":"2026-12-01T03:00:00Z","from_version":"1.4.0",)"
                                R"("to_version":"1.3.2","reason":"health"})";
    });
    auto guardEvents = [&] {
        std::vector<device::ReportEventRequest> out;
        for (const auto& r : t.server.Requests<device::ReportEventRequest>("ReportEvent"))
            if (r.event_type() == "guard_activated") out.push_back(r);
        return out;
    };
    t.server.reportEvent.SetDefault(TestSupport::RPCReply<common::Empty>::Error(
        grpc::StatusCode::UNAVAILABLE, "events are down"));
    NotifyReceiver notify(t.notify);
    {
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
        // Every good heartbeat tries again.
        ASSERT_TRUE(t.server.WaitUntil([&] { return guardEvents().size() >= 2; }, 60 * kSecond))
            << p.Stderr();
        p.Signal(SIGINT);
        EXPECT_EQ(notify.Next(), "STOPPING=1");
        EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    }
    EXPECT_TRUE(exists(crumb));

    t.server.reportEvent.SetDefault(TestSupport::RPCReply<common::Empty>::Ok({}));
    const size_t refused = guardEvents().size();
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    ASSERT_TRUE(t.server.WaitUntil([&] { return guardEvents().size() > refused; }, 60 * kSecond))
        << p.Stderr();
    ASSERT_TRUE(
        t.server.WaitForCalls("Heartbeat", t.server.Calls("Heartbeat").size() + 2, 60 * kSecond))
        << p.Stderr();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_FALSE(exists(crumb));
    auto sent = guardEvents();
    ASSERT_EQ(sent.size(), refused + 1) << "exactly one accepted report";
    device::VersionReport v;
    ASSERT_TRUE(v.ParseFromString(sent.back().payload()));
    EXPECT_EQ(v.agent(), "1.3.2");
    EXPECT_EQ(v.last_apply_result(), "guard restored 1.4.0 -> 1.3.2: health");
    EXPECT_NE(p.Stderr().find("WARN reporting a guard activation from=1.4.0 to=1.3.2"),
              std::string::npos);
}
