// Load on the local API's TCP router: a trivial JSON route over loopback with
// concurrent keep-alive clients, then the same load on nginx serving a small
// file on another loopback port in the same run (skipped when nginx is not
// installed). Prints requests per second and latencies of both, their ratio,
// and this process's threads once the server has been idle.
//   http_bench [clients=32] [seconds=5] [idle seconds=15]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/HTTP_API/Controller.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"
#include "base/Format.h"

namespace {
struct NoBackend : HTTP_API::Backend {
    Error RecordLocalAction(const Context&, const std::string&, const std::string&,
                            const Error&) override {
        return {};
    }
    Result<std::string> Login(const Context&, const std::string&, const std::string&) override {
        return std::unexpected(Error::New("not implemented"));
    }
    Result<std::string> LoginWithTicket(const Context&, const std::string&,
                                        const std::string&) override {
        return std::unexpected(Error::New("not implemented"));
    }
    Result<DataStructures::LANPing> LANPing(const Context&) override {
        return DataStructures::LANPing{.OK = true};
    }
    std::string PortalOrigin(const Context&) override { return ""; }
    Result<DataStructures::EnrollmentView> GetEnrollmentView(const Context&) override {
        return std::unexpected(Error::New("not implemented"));
    }
    void NoteEnrollmentShown(bool, const std::string&, const std::string&, bool) override {}
    Error RequestReadopt(const Context&) override { return Error::New("not implemented"); }
};

// One keep-alive connection that sends a GET and reads the reply by its
// Content-Length.
class Client {
  public:
    Client(int port, std::string path) {
        request_ = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The status, or 0 when the connection failed.
    int Get() {
        if (fd_ < 0 || ::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) < 0) return 0;
        buf_.clear();
        size_t headEnd = std::string::npos;
        size_t want = 0;
        char chunk[16384];
        for (;;) {
            if (headEnd != std::string::npos && buf_.size() >= want) break;
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return 0;
            buf_.append(chunk, size_t(n));
            if (headEnd == std::string::npos) {
                headEnd = buf_.find("\r\n\r\n");
                if (headEnd == std::string::npos) continue;
                size_t cl = 0;
                for (const char* name : {"Content-Length: ", "content-length: "}) {
                    size_t p = buf_.find(name);
                    if (p != std::string::npos && p < headEnd)
                        cl = std::strtoul(buf_.c_str() + p + 16, nullptr, 10);
                }
                want = headEnd + 4 + cl;
            }
        }
        return std::atoi(buf_.c_str() + 9);
    }

  private:
    int fd_ = -1;
    std::string request_;
    std::string buf_;
};

struct Figures {
    double rps = 0, p50 = 0, p99 = 0, max = 0;
    size_t failures = 0;
};

Figures load(int port, const std::string& path, int clients, int seconds) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> failures{0};
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            Client c(port, path);
            while (!stop) {
                auto t0 = std::chrono::steady_clock::now();
                int status = c.Get();
                auto t1 = std::chrono::steady_clock::now();
                if (status != 200) {
                    failures++;
                    return;
                }
                lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.failures = failures;
    if (all.empty()) return f;
    auto pct = [&](double p) { return all[std::min(all.size() - 1, size_t(p * all.size()))]; };
    f.rps = all.size() / double(seconds);
    f.p50 = pct(0.5);
    f.p99 = pct(0.99);
    f.max = all.back();
    return f;
}

void print(const char* what, int clients, int seconds, const Figures& f) {
    std::printf("%-7s clients %d, %d s: %.0f requests/s, p50 %.0f us, p99 %.0f us, max %.0f us%s\n",
                what, clients, seconds, f.rps, f.p50, f.p99, f.max,
                f.failures ? ", some connections failed" : "");
}

int freePort() {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    return ntohs(a.sin_port);
}

std::string statusField(const char* name) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(name, 0) == 0) return TrimSpace(line.substr(std::strlen(name)));
    return "?";
}

// nginx-light as Debian ships it, with a configuration of its own in dir.
pid_t startNginx(const std::string& dir, int port, int workers) {
    const char* nginx = "/usr/sbin/nginx";
    if (::access(nginx, X_OK) != 0) return -1;
    // Its workers run as another user.
    ::chmod(dir.c_str(), 0755);
    std::ofstream(dir + "/small.json") << "{\"ok\":true}\n";
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\npid " << dir
        << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http { access_log off; keepalive_requests 1000000;\n"
        << "  client_body_temp_path " << dir << "/body; proxy_temp_path " << dir << "/proxy;\n"
        << "  fastcgi_temp_path " << dir << "/fcgi; uwsgi_temp_path " << dir << "/uwsgi;\n"
        << "  scgi_temp_path " << dir << "/scgi;\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << dir << "; } }\n";
    std::string conf = dir + "/nginx.conf";
    std::string prefix = dir + "/";
    char* av[] = {const_cast<char*>(nginx),
                  const_cast<char*>("-p"),
                  prefix.data(),
                  const_cast<char*>("-c"),
                  conf.data(),
                  nullptr};
    pid_t pid;
    if (posix_spawn(&pid, nginx, nullptr, nullptr, av, environ) != 0) return -1;
    for (int i = 0; i < 100; i++) {
        Client c(port, "/small.json");
        if (c.Get() == 200) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGQUIT);
    ::waitpid(pid, nullptr, 0);
    return -1;
}
}  // namespace

int main(int argc, char** argv) {
    int clients = argc > 1 ? std::atoi(argv[1]) : 32;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    int idle = argc > 3 ? std::atoi(argv[3]) : 15;
    char tmpl[] = "/tmp/kestova-http-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    NoBackend backend;
    auto api = HTTP_API::New(&backend, std::string(32, 'k'), "agent", "127.0.0.1:0",
                             dir + "/e.sock", dir + "/p.sock");
    api->extraRoutes = [](HTTPServer::Router& r) {
        r.Get("/ping", [](HTTPServer::Request&, HTTPServer::ResponseWriter& w) {
            PrintHTTP::WriteJSON(w, 0, PrintHTTP::RawMap{{"ok", true}});
        });
    };
    // The access log goes to standard output for every request; keep it out
    // of the figures' way.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int savedOut = ::dup(1);
    ::dup2(devnull, 1);
    std::fprintf(stderr, "threads before start: %s\n", statusField("Threads:").c_str());
    if (Error e = api->Start()) {
        std::fprintf(stderr, "start: %s\n", e.Text().c_str());
        return 1;
    }
    Figures agent = load(api->Port(), "/api/kestova-pos-agent/v1/ping", clients, seconds);
    std::string busyThreads = statusField("Threads:");
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    std::string idleThreads = statusField("Threads:");
    std::string idleRSS = statusField("VmRSS:");
    api->Stop();
    ::dup2(savedOut, 1);
    print("agent", clients, seconds, agent);
    std::printf(
        "agent   threads under load %s, after %d s idle %s (this process: server and "
        "nothing else), VmRSS %s\n",
        busyThreads.c_str(), idle, idleThreads.c_str(), idleRSS.c_str());

    int nginxPort = freePort();
    int workers = int(std::max(1u, std::thread::hardware_concurrency() / 2));
    pid_t nginx = startNginx(dir, nginxPort, workers);
    if (nginx > 0) {
        Figures ref = load(nginxPort, "/small.json", clients, seconds);
        ::kill(nginx, SIGQUIT);
        ::waitpid(nginx, nullptr, 0);
        print("nginx", clients, seconds, ref);
        std::printf("nginx   %d worker processes; agent/nginx requests/s %.2f, p99 %.2f\n", workers,
                    ref.rps > 0 ? agent.rps / ref.rps : 0.0,
                    ref.p99 > 0 ? agent.p99 / ref.p99 : 0.0);
    } else {
        std::printf("nginx   not run (/usr/sbin/nginx missing or did not start)\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return agent.rps > 0 ? 0 : 1;
}
