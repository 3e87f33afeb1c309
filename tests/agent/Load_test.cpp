// The built agent on a terminal under load: every tool it runs flooding its
// output at once, and reads held past what their readers wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Provisioning.h"
#include "base/Exec.h"
#include "base/Format.h"
#include "tests/agent/AgentProcess.h"
#include "tests/support/FakeBin.h"
#include "tests/support/Testing.h"

namespace {

using namespace AgentTest;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "NNSXG5DPOZQS2ZJSMUWXGZLDOJSXIIJB";

void seedSecret(Trial& t) {
    StateStore::FileStore store(t.dir.Join("state"));
    auto ctx = Context::Background();
    ASSERT_FALSE(store.Init(ctx));
    DataStructures::AgentConfig cfg;
    cfg.TOTPSecret = kSecret;
    ASSERT_FALSE(store.SaveConfig(ctx, cfg));
}

struct Reply {
    int status = 0;
    std::string head, body;
};

// One request through curl: the status, the head and the body apart.
Reply request(int port, const std::string& method, const std::string& path,
              const std::string& token, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-s", "-i", "-m", "170", "-X", method};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty())
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/kestova-pos-agent/v1" + path);
    auto out = Exec::Run(Context::Background(), {.argv = argv, .timeout = 180 * kSecond});
    Reply r;
    size_t split = out.out.find("\r\n\r\n");
    r.head = out.out.substr(0, split);
    if (split != std::string::npos) r.body = out.out.substr(split + 4);
    if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.head.c_str() + 9);
    return r;
}

std::string signIn(int port) {
    auto code = Exec::Run(Context::Background(),
                          Exec::Command{.argv = {"oathtool", "--totp", "-b", kSecret}});
    EXPECT_EQ(code.exitCode, 0) << code.out;
    Reply login = request(port, "POST", "/login", "", "{\"code\":\"" + TrimSpace(code.out) + "\"}");
    auto at = login.body.find("\"token\":\"");
    EXPECT_NE(at, std::string::npos) << login.head << login.body;
    if (at == std::string::npos) return "";
    return login.body.substr(at + 9, login.body.find('"', at + 9) - at - 9);
}

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS").
int64_t memoryOf(pid_t pid, const std::string& field) {
    for (const auto& line : Split(ReadFile("/proc/" + std::to_string(pid) + "/status"), "\n"))
        if (line.rfind(field + ":", 0) == 0)
            return std::atoll(line.c_str() + field.size() + 1) << 10;
    return -1;
}

// The agent started, signed in to, and its memory before the load.
struct LoadedAgent {
    explicit LoadedAgent(Trial& t) : t(t), notify(t.notify), p(out, {}, t.env) {}

    // Fatal failures inside: called under ASSERT_NO_FATAL_FAILURE.
    void SignIn() {
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
        token = signIn(t.port);
        ASSERT_FALSE(token.empty()) << p.Stderr();
        before = memoryOf(p.Pid(), "VmRSS");
        ASSERT_GT(before, 0);
    }

    // The budget of buffered output and the streamed journal extracts, with
    // room for the parsers', the replies' and the bundle's own copies and
    // what the allocator keeps of them.
    void ExpectPeakWithinBudget() {
        int64_t peak = memoryOf(p.Pid(), "VmHWM");
        std::cout << "agent memory: " << (before >> 20) << " MiB before the load, peak "
                  << (peak >> 20) << " MiB\n";
#if !defined(__SANITIZE_ADDRESS__) && !__has_feature(address_sanitizer)
        EXPECT_LT(peak - before, int64_t(48) << 20) << "peak " << peak << " before " << before;
        EXPECT_LE(peak, int64_t(64) << 20);
#else
        // The sanitizer's shadow of every block and its redzones come on top,
        // and its allocator ignores the agent's mmap threshold.
        EXPECT_LT(peak - before, int64_t(72) << 20) << "peak " << peak << " before " << before;
#endif
    }

    Trial& t;
    NotifyReceiver notify;
    TestSupport::TempDir out;
    AgentProcess p;
    std::string token;
    int64_t before = 0;
};

// Every tool the requests below start prints without end, all at once: the
// agent's memory stays within what its caps and the runner's budget allow,
// every request is answered, and the agent stops in order afterwards.
TEST(AgentLoad, EveryToolFloodingAtOnceKeepsTheMemoryBounded) {
    Trial t;
    seedSecret(t);
    const std::vector<std::string> flooding = {"nmcli",      "lpstat", "journalctl", "apt-get",
                                               "dpkg-query", "dpkg",   "systemctl"};
    // Ended at each call's limit by the agent; a minute and a half at most.
    for (const auto& tool : flooding)
        t.bin.OnAny(tool,
                    {.script = "exec timeout 90 yes 'kestova flood line: the same text again'"});
    // Freed at once by the sanitizers' allocator, so what is held shows.
    t.env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=0";
    LoadedAgent a(t);
    ASSERT_NO_FATAL_FAILURE(a.SignIn());

    struct Ask {
        std::string method, path, body;
    };
    const std::vector<Ask> asks = {
        {"GET", "/status", ""},
        {"GET", "/network", ""},
        {"GET", "/printers", ""},
        {"GET", "/updates", ""},
        {"GET", "/diagnostics/journal?lines=10000", ""},
        {"POST", "/diagnostics/bundle", "{}"},
        {"GET", "/network/wifi", ""},
    };
    std::vector<Reply> replies(asks.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < asks.size(); i++)
        threads.emplace_back([&, i] {
            replies[i] = request(t.port, asks[i].method, asks[i].path, a.token, asks[i].body);
        });
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < asks.size(); i++)
        EXPECT_GT(replies[i].status, 0) << asks[i].path << " got no answer\n"
                                        << a.p.Stderr().substr(0, 4000);

    // Unbounded, seven calls keep 16 to 32 MiB each.
    a.ExpectPeakWithinBudget();
    // No handler threw on what the floods left of the tools' answers.
    EXPECT_EQ(a.p.Stderr().find("panic"), std::string::npos);
    a.p.Signal(SIGINT);
    EXPECT_EQ(a.p.Wait(60s), 0) << a.p.Stderr().substr(0, 4000);
}

// Four tools flooding at about 20 MB/s while five readers ask for the
// journal again and again: what the parsers, the replies and the allocator
// keep beside the runner's budget stays bounded.
TEST(AgentLoad, JournalReadersBesideFloodingToolsKeepTheMemoryBounded) {
    Trial t;
    seedSecret(t);
    // 2 MB of lines every 0.1 s: the journal's 60 MB of them and an end, so
    // that each reader gets its newest lines; the others until the agent's
    // limit ends them.
    const std::string block = t.dir.Join("flood.txt");
    std::string lines;
    while (lines.size() < 2000000) lines += "kestova flood line: the same text again and again\n";
    ASSERT_FALSE(File::WriteAtomic(block, lines, {.mode = 0644}));
    auto flood = [&](int blocks) {
        return "n=" + std::to_string(blocks) + "; while [ $n -gt 0 ] && cat '" + block +
               "'; do n=$((n - 1)); sleep 0.1; done";
    };
    t.bin.OnAny("journalctl", {.script = flood(30)});
    for (const char* tool : {"systemctl", "nmcli", "lpstat"})
        t.bin.OnAny(tool, {.script = flood(900)});
    t.env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=0";
    LoadedAgent a(t);
    ASSERT_NO_FATAL_FAILURE(a.SignIn());

    // Rounds, not a span of time: each reader's next request follows its
    // answer.
    constexpr int kReaders = 5, kRounds = 12;
    std::vector<int> answered(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++)
        readers.emplace_back([&, i] {
            for (int n = 0; n < kRounds; n++)
                answered[i] +=
                    request(t.port, "GET", "/diagnostics/journal", a.token).status == 200;
        });
    for (auto& r : readers) r.join();
    for (int i = 0; i < kReaders; i++) EXPECT_EQ(answered[i], kRounds) << "reader " << i;
    a.ExpectPeakWithinBudget();
    a.p.Signal(SIGINT);
    EXPECT_EQ(a.p.Wait(60s), 0) << a.p.Stderr().substr(0, 4000);
}

// A status or network read held past what its reader waits answers a clear
// "still collecting" (503, Retry-After, the message), not a failure; asked
// again after the wait, once the read has ended, the answer is there.
TEST(AgentLoad, AReadHeldPastItsLimitAnswersStillCollectingThenTheAnswer) {
    struct Case {
        std::vector<std::string> tools;
        std::string path, what, answered;
    } cases[] = {
        // The printer list, which every collection reads.
        {{"ipptool", "lpstat"}, "/status", "its status is being read", "\"agent_version\""},
        {{"nmcli"}, "/network", "its network state is being read", "\"interfaces\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Trial t;
        seedSecret(t);
        // Held while the file is there, up to the tool's own limit.
        std::string hold = t.dir.Join("hold");
        for (const auto& tool : c.tools)
            t.bin.OnAny(tool, {.script = "while [ -e '" + hold + "' ]; do sleep 0.1; done"});
        NotifyReceiver notify(t.notify);
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
        std::string token = signIn(t.port);
        ASSERT_FALSE(token.empty()) << p.Stderr();

        ASSERT_FALSE(File::WriteAtomic(hold, "", {.mode = 0644}));
        Reply first = request(t.port, "GET", c.path, token);
        EXPECT_EQ(first.status, 503) << first.head << first.body;
        EXPECT_NE(ToLower(first.head).find("retry-after: 3"), std::string::npos) << first.head;
        EXPECT_NE(first.body.find("\"code\":15"), std::string::npos) << first.body;
        EXPECT_NE(first.body.find("still collecting: the terminal is busy and " + c.what),
                  std::string::npos)
            << first.body;
        ::unlink(hold.c_str());

        // As the page does: again after each Retry-After, until it answers.
        Reply again;
        for (int i = 0; i < 20; i++) {
            again = request(t.port, "GET", c.path, token);
            if (again.status != 503) break;
            std::this_thread::sleep_for(3s);
        }
        EXPECT_EQ(again.status, 200) << again.head << again.body;
        EXPECT_NE(again.body.find(c.answered), std::string::npos) << again.body.substr(0, 400);
        p.Signal(SIGINT);
        EXPECT_EQ(p.Wait(60s), 0) << p.Stderr().substr(0, 4000);
    }
}

// A terminal enrolled with a device token and a sign-in secret.
void seedEnrolled(Trial& t) {
    seedSecret(t);
    seedDeviceToken(t, [](StateStore::FileStore& store, const Context& ctx) {
        ASSERT_FALSE(store.SetEnrolled(ctx, true));
    });
}

// Every tool that the telemetry reads takes 20 s, past most of their limits:
// the heartbeat still goes out on its interval, once the collection has had
// its patience, with what is known and the rest marked unread.
TEST(AgentLoad, HeartbeatsKeepTheirIntervalWhileEveryToolIsSlow) {
    Trial t;
    seedEnrolled(t);
    for (const auto& tool : Trial::kAllTools) t.bin.OnAny(tool, {.sleep = 20 * kSecond});
    t.env["HEARTBEAT_SECONDS"] = "2";
    std::mutex mu;
    std::vector<Clock::time_point> arrived;
    t.server.heartbeat.SetHandler(
        [&](const device::HeartbeatRequest&, const TestSupport::RecordedCall&) {
            std::lock_guard l(mu);
            arrived.push_back(Clock::now());
            return TestSupport::RPCReply<device::HeartbeatResponse>::Ok({});
        });
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    const auto ready = Clock::now();
    constexpr size_t kBeats = 5;
    ASSERT_TRUE(t.server.WaitForCalls("Heartbeat", kBeats, 180 * kSecond))
        << p.Stderr().substr(0, 4000);
    // The server counts a call before its handler has run.
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        std::lock_guard l(mu);
        return arrived.size() >= kBeats;
    }));

    // The interval and the heartbeat's patience, with room for a loaded
    // machine; one tool run alone takes 20 s.
    constexpr auto kWithin = 2s + 5s + 6s;
    {
        std::lock_guard l(mu);
        auto previous = ready;
        for (size_t i = 0; i < kBeats; i++) {
            EXPECT_LE(arrived[i] - previous, kWithin)
                << "heartbeat " << i << " came "
                << std::chrono::duration_cast<std::chrono::milliseconds>(arrived[i] - previous)
                       .count()
                << " ms after the one before";
            previous = arrived[i];
        }
    }
    auto calls = t.server.Calls("Heartbeat");
    for (const auto& c : calls) EXPECT_EQ(c.authorization, "device-token");
    // Before any collection ended: no collection time, no list taken as read.
    const auto& first = calls[0].As<device::HeartbeatRequest>();
    EXPECT_EQ(first.occurred_at(), 0);
    EXPECT_FALSE(first.printers_reported());
    EXPECT_FALSE(first.manual_printers_reported());
    EXPECT_FALSE(first.agent_version().empty());
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(90s), 0) << p.Stderr().substr(0, 4000);
}

// A network change on a terminal whose every tool takes 15 s is judged by
// whether the server answers, not by how fast the tools are: confirmed at the
// first check while it answers, rolled back after the window when the
// change really cut it.
TEST(AgentLoad, ANetworkChangeIsJudgedByTheServerNotByTheTools) {
    struct Case {
        const char* what;
        bool cut;
    } cases[] = {{"the server answers", false}, {"the change cut the server", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Trial t;
        seedEnrolled(t);
        // The change's own nmcli calls answer at once; every other tool run,
        // the telemetry's and the network state's, takes 15 s.
        t.bin.On("nmcli", {"-t", "-f", "NAME,DEVICE", "connection", "show", "--active"},
                 {.out = "wired:eth0\n"});
        t.bin.On("nmcli",
                 {"-t", "-f", "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns", "connection",
                  "show", "id", "wired"},
                 {.out = "ipv4.method:manual\nipv4.addresses:10.0.0.5/24\nipv4.gateway:10.0.0.1\n"
                         "ipv4.dns:10.0.0.1\n"});
        t.bin.OnPrefix("nmcli", {"connection", "modify", "id", "wired"}, {});
        t.bin.OnPrefix("nmcli", {"connection", "up", "id", "wired"}, {});
        for (const auto& tool : Trial::kAllTools) t.bin.OnAny(tool, {.sleep = 15 * kSecond});
        NotifyReceiver notify(t.notify);
        TestSupport::TempDir out;
        AgentProcess p(out, {}, t.env);
        ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
        // The open command stream is the server's last answer, so the change
        // gets its watch.
        ASSERT_TRUE(t.server.WaitForStreams(1)) << p.Stderr().substr(0, 4000);
        std::string token = signIn(t.port);
        ASSERT_FALSE(token.empty()) << p.Stderr();

        Reply changed =
            request(t.port, "POST", "/network/interfaces/eth0", token, "{\"method\":\"dhcp\"}");
        ASSERT_EQ(changed.status, 200) << changed.head << changed.body;
        ASSERT_TRUE(p.WaitForLog("network rollback armed")) << p.Stderr().substr(0, 4000);
        if (c.cut) t.server.Stop();

        if (!c.cut) {
            ASSERT_TRUE(p.WaitForLog("network change confirmed, rollback disarmed", 120s))
                << p.Stderr().substr(0, 8000);
            EXPECT_EQ(p.Stderr().find("after a network change"), std::string::npos)
                << p.Stderr().substr(0, 8000);
        } else {
            ASSERT_TRUE(p.WaitForLog("network change rolled back", 180s))
                << p.Stderr().substr(0, 8000);
            EXPECT_NE(p.Stderr().find("the management server is not reachable after a network "
                                      "change"),
                      std::string::npos);
            // The snapshot's settings written back, then the profile brought up.
            std::vector<std::vector<std::string>> changes;
            for (const auto& call : t.bin.Calls("nmcli"))
                if (call.args.size() > 1 && call.args[0] == "connection" &&
                    (call.args[1] == "modify" || call.args[1] == "up"))
                    changes.push_back(call.args);
            const std::vector<std::vector<std::string>> want = {
                {"connection", "modify", "id", "wired", "ipv4.method", "auto", "ipv4.addresses", "",
                 "ipv4.gateway", "", "ipv4.dns", ""},
                {"connection", "up", "id", "wired"},
                {"connection", "modify", "id", "wired", "ipv4.method", "manual", "ipv4.addresses",
                 "10.0.0.5/24", "ipv4.gateway", "10.0.0.1", "ipv4.dns", "10.0.0.1"},
                {"connection", "up", "id", "wired"},
            };
            EXPECT_EQ(changes, want);
        }
        EXPECT_EQ(p.Stderr().find("rolling the network change back") != std::string::npos, c.cut);
        p.Signal(SIGINT);
        EXPECT_EQ(p.Wait(90s), 0) << p.Stderr().substr(0, 4000);
    }
}

}  // namespace
