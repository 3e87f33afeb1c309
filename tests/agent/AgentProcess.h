// The built agent as a process: started with exactly the given environment
// (as env -i would), with fake system tools first on PATH and every path in
// a temporary directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/Testing.h"

namespace AgentTest {

using namespace std::chrono_literals;
using TestSupport::ReadFile;

// One run of the agent with exactly the given environment.
class AgentProcess {
  public:
    // wrapper: the program and arguments that start the agent (its path and
    // args are appended); none runs it directly.
    AgentProcess(const TestSupport::TempDir& dir, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env,
                 std::vector<std::string> wrapper = {})
        : out_(dir.Join("stdout")), err_(dir.Join("stderr")) {
        std::vector<std::string> argv = std::move(wrapper);
        argv.push_back(KESTOVA_AGENT_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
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
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The test's own signal mask and dispositions must not leak into the agent.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        int rc = posix_spawn(&pid_, a[0], &fa, &attr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) pid_ = -1;
    }
    ~AgentProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void Signal(int sig) { ::kill(pid_, sig); }
    pid_t Pid() const { return pid_; }

    // The exit status, or nullopt when it did not exit normally in time.
    std::optional<int> Wait(std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = st;
                break;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        if (!WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

    // Waits until standard error holds text.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (Stderr().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::string Stdout() const { return ReadFile(out_); }
    std::string Stderr() const { return ReadFile(err_); }

  private:
    std::string out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A complete environment whose every path is under one temporary directory.
struct Trial {
    // The system's tools, every one of them a fake.
    static inline const std::vector<std::string> kAllTools = {
        "systemctl",   "systemd-run", "loginctl",   "journalctl",  "busctl",
        "lpstat",      "lpadmin",     "lpinfo",     "ipptool",     "nmcli",
        "udevadm",     "apt-get",     "dpkg-query", "dpkg",        "apt-mark",
        "needrestart", "smartctl",    "lsblk",      "timedatectl", "chronyc"};

    TestSupport::TempDir dir;
    TestSupport::FakeBin bin;
    TestSupport::FakeManagementServer server;
    int port = TestSupport::ListenPort();
    std::string notify = dir.Join("notify.sock");
    std::map<std::string, std::string> env;

    explicit Trial(const std::vector<std::string>& fakeTools = kAllTools) : bin(fakeTools) {
        EXPECT_NE(port, 0) << "no free port to listen on";
        std::string path = "/usr/bin:/bin";
        for (const auto& e : bin.Env())
            if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
        env = {
            {"PATH", path},
            {"SERVER_ADDR", server.Address()},
            {"SERVER_INSECURE", "true"},
            {"HTTP_PORT", ":" + std::to_string(port)},
            {"STATE_DIR", dir.Join("state")},
            {"EVENT_SOCKET", dir.Join("events.sock")},
            {"PUBLIC_SOCKET", dir.Join("public.sock")},
            {"APT_SOURCES_PATH", dir.Join("kestova.sources")},
            {"AUTHORIZED_KEYS_PATH", dir.Join("authorized_keys")},
            {"BUNDLE_DIR", dir.Join("bundles")},
            {"DEB_CACHE_DIR", dir.Join("debs")},
            {"POS_DATA_DIR", dir.Join("pos-data")},
            {"BACKUP_DIR", dir.Join("backups")},
            {"NOTIFY_SOCKET", notify},
        };
        for (const auto& e : bin.Env())
            if (e.rfind("KESTOVA_FAKE_DIR=", 0) == 0) env["KESTOVA_FAKE_DIR"] = e.substr(17);
    }
};

// The service manager's end of NOTIFY_SOCKET.
class NotifyReceiver {
  public:
    explicit NotifyReceiver(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // A start on a busy machine under the sanitizers takes many seconds.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifyReceiver() { ::close(fd_); }
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;
    std::string Next() {
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<nothing>" : std::string(buf, n);
    }

  private:
    int fd_ = -1;
};

// A terminal that holds a device token, and whatever more a test stores.
inline void seedDeviceToken(
    Trial& t, const std::function<void(StateStore::FileStore&, const Context&)>& more = {}) {
    StateStore::FileStore store(t.dir.Join("state"));
    auto ctx = Context::Background();
    ASSERT_FALSE(store.Init(ctx));
    ASSERT_FALSE(store.Save(ctx, StateStore::records::kIdentity,
                            {.Serial = "S1", .Hostname = "till-1", .DeviceJWT = "device-token"}));
    if (more) more(store, ctx);
}

}  // namespace AgentTest
