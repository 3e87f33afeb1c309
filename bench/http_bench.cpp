// Load on the local API's TCP router: a trivial JSON route over loopback with
// concurrent keep-alive clients. Prints requests per second and latencies.
//   http_bench [clients=32] [seconds=5]
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <vector>

#include "agent/HTTP_API/Controller.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"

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
};
}  // namespace

int main(int argc, char** argv) {
    int clients = argc > 1 ? std::atoi(argv[1]) : 32;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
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
    if (Error e = api->Start()) {
        std::fprintf(stderr, "start: %s\n", e.Text().c_str());
        return 1;
    }
    int port = api->Port();
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            while (!stop) {
                auto t0 = std::chrono::steady_clock::now();
                auto res = c.Get("/api/kestova-pos-agent/v1/ping");
                auto t1 = std::chrono::steady_clock::now();
                if (!res || res->status != 200) continue;
                lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    api->Stop();
    ::dup2(savedOut, 1);
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) {
        std::fprintf(stderr, "no successful requests\n");
        return 1;
    }
    auto pct = [&](double p) { return all[std::min(all.size() - 1, size_t(p * all.size()))]; };
    std::printf("clients %d, %d s: %.0f requests/s, p50 %.0f us, p99 %.0f us, max %.0f us\n",
                clients, seconds, all.size() / double(seconds), pct(0.5), pct(0.99), all.back());
    std::string rm = "rm -rf " + dir;
    (void)!std::system(rm.c_str());
    return 0;
}
