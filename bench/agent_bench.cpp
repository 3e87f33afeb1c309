// Start-up time and idle memory of the agent program: the time from exec to
// "READY=1" on the notification socket, then the resident set size after a
// while idle (60 s unless the first argument gives other seconds). Fake
// system tools come first on PATH and every path is in a temporary directory.
//
//   build/bench/agent_bench [idle seconds] [runs]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeBin.h"
#include "tests/support/TempDir.h"

namespace {

long rssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int idle = argc > 1 ? std::atoi(argv[1]) : 60;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    TestSupport::FakeBin bin({"systemctl", "systemd-run", "loginctl", "journalctl", "busctl",
                              "lpstat", "ipptool", "nmcli", "udevadm", "apt-get", "dpkg-query"});
    std::string path = "/usr/bin:/bin";
    std::string fakeDir;
    for (const auto& e : bin.Env()) {
        if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
        if (e.rfind("KESTOVA_FAKE_DIR=", 0) == 0) fakeDir = e.substr(17);
    }

    for (int run = 0; run < runs; run++) {
        bool last = run == runs - 1;
        TestSupport::TempDir dir("kestova-agent-bench");
        std::string notify = dir.Join("notify.sock");
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        std::vector<std::string> env = {
            "PATH=" + path,
            "KESTOVA_FAKE_DIR=" + fakeDir,
            "SERVER_ADDR=127.0.0.1:1",
            "SERVER_INSECURE=true",
            "HTTP_PORT=:0",
            "STATE_DIR=" + dir.Join("state"),
            "EVENT_SOCKET=" + dir.Join("events.sock"),
            "PUBLIC_SOCKET=" + dir.Join("public.sock"),
            "APT_SOURCES_PATH=" + dir.Join("kestova.sources"),
            "AUTHORIZED_KEYS_PATH=" + dir.Join("authorized_keys"),
            "BUNDLE_DIR=" + dir.Join("bundles"),
            "DEB_CACHE_DIR=" + dir.Join("debs"),
            "POS_DATA_DIR=" + dir.Join("pos"),
            "BACKUP_DIR=" + dir.Join("backups"),
            "NOTIFY_SOCKET=" + notify,
        };
        // HTTP_PORT must be a port from 1 to 65535: take a free one.
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(probe);
        env[4] = "HTTP_PORT=:" + std::to_string(ntohs(a.sin_port));

        std::vector<char*> e;
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        std::string prog = KESTOVA_AGENT_BIN;
        char* av[] = {prog.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        auto t0 = std::chrono::steady_clock::now();
        if (posix_spawn(&pid, av[0], &fa, nullptr, av, e.data()) != 0) return 1;
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        auto ready = std::chrono::steady_clock::now() - t0;
        if (n <= 0 || std::string(buf, n) != "READY=1") {
            std::fprintf(stderr, "no READY=1 from the agent\n");
            ::kill(pid, SIGKILL);
            return 1;
        }
        std::printf("run %d: exec to READY=1: %.1f ms\n", run + 1,
                    std::chrono::duration<double, std::milli>(ready).count());
        if (last) {
            std::printf("RSS right after READY=1: %ld KiB\n", rssKiB(pid));
            std::this_thread::sleep_for(std::chrono::seconds(idle));
            std::printf("RSS after %d s idle: %ld KiB\n", idle, rssKiB(pid));
        }
        ::kill(pid, SIGINT);
        int st = 0;
        ::waitpid(pid, &st, 0);
        ::close(fd);
    }
    return 0;
}
