// The built agent as its own process for the benchmarks: fake system tools
// first on PATH, every path in a temporary directory, a free port, and
// "READY=1" awaited on a notification socket of our own. Its standard output
// (the access log) is drained by a thread, as the journal would take it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeBin.h"
#include "tests/support/Testing.h"

namespace Bench {

// A field of /proc/PID/status ("VmRSS:", "Threads:") as a number, or -1.
inline long StatusField(pid_t pid, const char* name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

// User and system CPU time of a process with all its threads, in seconds.
inline double CPUSeconds(pid_t pid) {
    std::string s = TestSupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Fields 3 to 13, then utime and stime.
    for (int i = 3; i <= 13; i++) in >> field;
    in >> utime >> stime;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// /proc/PID/smaps_rollup without its header line.
inline std::string SmapsRollup(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line, out;
    std::getline(f, line);
    while (std::getline(f, line))
        if (line.find(" 0 kB") == std::string::npos) out += "    " + line + "\n";
    return out;
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs argv to its end with standard output to out (or /dev/null); the
// wall-clock time in milliseconds, or a negative number when it failed.
inline double RunTimed(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out) ::close(pipeFds[1]);
    if (rc != 0) {
        if (out) ::close(pipeFds[0]);
        return -1;
    }
    if (out) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
        ::close(pipeFds[0]);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

struct AgentOptions {
    std::string binary = KESTOVA_AGENT_BIN;
    // Nothing answers here: the agent is offline.
    std::string server = "127.0.0.1:1";
    std::vector<std::string> tools = {"systemctl", "systemd-run", "loginctl",  "journalctl",
                                      "busctl",    "lpstat",      "ipptool",   "nmcli",
                                      "udevadm",   "apt-get",     "dpkg-query"};
};

class Agent {
  public:
    explicit Agent(AgentOptions o = {})
        : opts_(std::move(o)), bin_(opts_.tools), dir_("kestova-bench-agent") {}
    ~Agent() { Stop(); }

    // Starts the agent and waits for "READY=1": the time from exec to it in
    // milliseconds, or nothing when it did not come within 30 s.
    std::optional<double> Start() {
        std::string path = "/usr/bin:/bin", fakeDir;
        for (const auto& e : bin_.Env()) {
            if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
            if (e.rfind("KESTOVA_FAKE_DIR=", 0) == 0) fakeDir = e.substr(17);
        }
        std::string notify = dir_.Join("notify.sock");
        ::unlink(notify.c_str());
        notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
        if (::bind(notify_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
        timeval tv{30, 0};
        ::setsockopt(notify_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        port_ = TestSupport::ListenPort();
        std::vector<std::string> env = {
            "PATH=" + path,
            "KESTOVA_FAKE_DIR=" + fakeDir,
            "SERVER_ADDR=" + opts_.server,
            "SERVER_INSECURE=true",
            "HTTP_PORT=:" + std::to_string(port_),
            "STATE_DIR=" + dir_.Join("state"),
            "EVENT_SOCKET=" + dir_.Join("events.sock"),
            "PUBLIC_SOCKET=" + dir_.Join("public.sock"),
            "APT_SOURCES_PATH=" + dir_.Join("kestova.sources"),
            "AUTHORIZED_KEYS_PATH=" + dir_.Join("authorized_keys"),
            "BUNDLE_DIR=" + dir_.Join("bundles"),
            "DEB_CACHE_DIR=" + dir_.Join("debs"),
            "POS_DATA_DIR=" + dir_.Join("pos"),
            "BACKUP_DIR=" + dir_.Join("backups"),
            "NOTIFY_SOCKET=" + notify,
        };
        std::vector<char*> e;
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return {};
        // Another build's agent, to compare two side by side.
        const char* other = std::getenv("KESTOVA_BENCH_AGENT");
        std::string prog = other && *other ? other : opts_.binary;
        char* av[] = {prog.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        auto t0 = std::chrono::steady_clock::now();
        int rc = posix_spawn(&pid_, av[0], &fa, nullptr, av, e.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            return {};
        }
        drain_ = std::thread([this, fd = out[0]] {
            char buf[65536];
            std::string line;
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                if (!onLine) continue;
                for (char c : std::string_view(buf, size_t(n))) {
                    line.push_back(c);
                    if (c != '\n') continue;
                    onLine(line);
                    line.clear();
                }
            }
            ::close(fd);
        });
        char buf[64];
        ssize_t n = ::recv(notify_, buf, sizeof buf, 0);
        auto ready = std::chrono::steady_clock::now() - t0;
        if (n <= 0 || std::string(buf, size_t(n)) != "READY=1") return {};
        return std::chrono::duration<double, std::milli>(ready).count();
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        if (drain_.joinable()) drain_.join();
        if (notify_ >= 0) ::close(notify_);
        notify_ = -1;
    }

    // Called from the reader of standard output with each line, newline
    // included, when set before Start.
    std::function<void(const std::string&)> onLine;

    pid_t Pid() const { return pid_; }
    int Port() const { return port_; }
    std::string Dir() const { return dir_.Path(); }
    const TestSupport::FakeBin& Bin() const { return bin_; }
    // Rules of the fake tools are set before Start, for what the agent reads
    // at its start.
    TestSupport::FakeBin& Bin() { return bin_; }

  private:
    AgentOptions opts_;
    TestSupport::FakeBin bin_;
    TestSupport::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    int notify_ = -1;
    std::thread drain_;
};

// One GET on a fresh connection: the status (0 when it failed) and the
// body, read to the end of the connection.
inline int Get(int port, const std::string& path, std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string all;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
        char buf[16384];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
    }
    ::close(fd);
    size_t end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return 0;
    body = all.substr(end + 4);
    return std::atoi(all.c_str() + 9);
}

// What wrk reports of one run.
struct Load {
    double rps = 0, p99ms = 0;
    double cpuPerRequestUs = 0;  // of the server's processes
    bool ok = false;
};

inline double ParseMs(const std::string& v) {
    double x = std::atof(v.c_str());
    if (v.find("us") != std::string::npos) return x / 1000;
    if (v.find("ms") != std::string::npos) return x;
    if (v.find('s') != std::string::npos) return x * 1000;
    return x;
}

// wrk against url with keep-alive connections, while the CPU time of the
// server's processes (cpu() sums them) is read before and after.
template <class CPU>
Load RunWrk(const std::string& url, int connections, int seconds, CPU cpu, bool anyStatus = false) {
    Load l;
    int threads = std::min(connections, 4);
    std::string out;
    double before = cpu();
    if (RunTimed({"wrk", "--latency", "-t" + std::to_string(threads),
                  "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s", url},
                 &out) < 0)
        return l;
    double used = cpu() - before;
    std::istringstream in(out);
    std::string line;
    double total = 0;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string first, second;
        w >> first >> second;
        if (first == "Requests/sec:") l.rps = std::atof(second.c_str());
        if (first == "99%") l.p99ms = ParseMs(second);
        // "N requests in 5.00s, ..."
        if (second == "requests") total = std::atof(first.c_str());
        if (first == "Non-2xx" && !anyStatus) return l;
    }
    l.ok = l.rps > 0;
    if (total > 0) l.cpuPerRequestUs = used * 1e6 / total;
    return l;
}

// The most threads a process had while it ran, read every 20 ms.
class ThreadSampler {
  public:
    explicit ThreadSampler(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  long n = StatusField(pid, "Threads:");
                  if (n > max_) max_ = n;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~ThreadSampler() { Max(); }
    long Max() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return max_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> max_{0};
    std::thread thread_;
};

// nginx-light with a configuration of its own in dir, serving root.
class Nginx {
  public:
    Nginx(const std::string& dir, const std::string& root, int workers)
        : port_(TestSupport::ListenPort()) {
        std::ofstream(dir + "/nginx.conf")
            << "daemon off;\nmaster_process on;\nuser root;\nworker_processes " << workers
            << ";\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
            << "events { worker_connections 1024; }\n"
            << "http { access_log off; keepalive_requests 1000000;\n"
            << "  types { text/html html; application/json json; }\n"
            << "  client_body_temp_path " << dir << "/body; proxy_temp_path " << dir << "/proxy;\n"
            << "  fastcgi_temp_path " << dir << "/fcgi; uwsgi_temp_path " << dir << "/uwsgi;\n"
            << "  scgi_temp_path " << dir << "/scgi;\n"
            << "  server { listen 127.0.0.1:" << port_ << "; root " << root << "; } }\n";
        std::string conf = dir + "/nginx.conf", prefix = dir + "/";
        const char* nginx = "/usr/sbin/nginx";
        char* av[] = {const_cast<char*>(nginx),
                      const_cast<char*>("-p"),
                      prefix.data(),
                      const_cast<char*>("-c"),
                      conf.data(),
                      nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (::access(nginx, X_OK) != 0 || posix_spawn(&pid_, nginx, &fa, nullptr, av, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; pid_ > 0 && i < 100; i++) {
            std::string body;
            if (Get(port_, "/", body) == 200 && !workers_().empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Running() const { return pid_ > 0; }
    std::string URL(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The master and its workers.
    double CPU() const {
        double s = CPUSeconds(pid_);
        for (pid_t w : workers_()) s += CPUSeconds(w);
        return s;
    }

  private:
    std::vector<pid_t> workers_() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                        "/children");
        std::vector<pid_t> out;
        pid_t p;
        while (f >> p) out.push_back(p);
        return out;
    }
    int port_;
    pid_t pid_ = -1;
};

}  // namespace Bench
