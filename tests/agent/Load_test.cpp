// The built agent on a terminal under load: every tool it runs flooding its
// output at once, and reads held past what their readers wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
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
    NotifyReceiver notify(t.notify);
    TestSupport::TempDir out;
    AgentProcess p(out, {}, t.env);
    ASSERT_EQ(notify.Next(), "READY=1") << p.Stderr();
    std::string token = signIn(t.port);
    ASSERT_FALSE(token.empty()) << p.Stderr();
    int64_t before = memoryOf(p.Pid(), "VmRSS");
    ASSERT_GT(before, 0);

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
            replies[i] = request(t.port, asks[i].method, asks[i].path, token, asks[i].body);
        });
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < asks.size(); i++)
        EXPECT_GT(replies[i].status, 0) << asks[i].path << " got no answer\n"
                                        << p.Stderr().substr(0, 4000);

    int64_t peak = memoryOf(p.Pid(), "VmHWM");
    std::cout << "agent memory: " << (before >> 20) << " MiB before the flood, peak "
              << (peak >> 20) << " MiB\n";
    // The budget of buffered output and the streamed journal extracts, with
    // room for the parsers' and the bundle's own copies; unbounded, seven
    // calls keep 16 to 32 MiB each.
    EXPECT_LT(peak - before, int64_t(48) << 20) << "peak " << peak << " before " << before;
#if !defined(__SANITIZE_ADDRESS__) && !__has_feature(address_sanitizer)
    EXPECT_LE(peak, int64_t(64) << 20);
#endif
    // No handler threw on what the floods left of the tools' answers.
    EXPECT_EQ(p.Stderr().find("panic"), std::string::npos);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(60s), 0) << p.Stderr().substr(0, 4000);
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

}  // namespace
