// The built agent's local API under wrk beside nginx-light (4 workers, or as
// many as the third argument says: 1 matches the agent's one event loop) in the
// same run: GET "/api/kestova-pos-agent/v1/ping", the page shell "/" and the
// kiosk's enrollment view at 1, 16 and 64 keep-alive connections. nginx
// serves a tree equal to what the agent answers (the shell's and the view's
// bytes as the agent sends them, an empty ping file).
// Prints requests per second, p99 and the server's CPU time per request of
// both, medians over the runs, and the agent/nginx ratios.
//   build/bench/http_bench [seconds per load=5] [runs=3] [nginx workers=4]
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "bench/AgentProcess.h"

namespace {
constexpr const char* kPing = "/api/kestova-pos-agent/v1/ping";
constexpr const char* kEnrollment = "/api/kestova-pos-agent/v1/enrollment";
}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    int workers = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 64) : 4;
    if (Bench::RunTimed({"wrk", "--version"}) < 0 && Bench::RunTimed({"which", "wrk"}) < 0) {
        std::fprintf(stderr, "http_bench: wrk is not installed (apt-get install wrk)\n");
        return 77;
    }
    Bench::Agent agent;
    // As on a fresh terminal, its pre-enrolment upgrade runs while the kiosk
    // polls: the service manager answers for the unit, as systemd does. A
    // fake that answers nothing is a reading that fails, which no build of
    // the view can keep, so each fresh one would wait for another run.
    agent.Bin().On("systemctl", {"is-active", "kestova-pre-enroll-upgrade.service"},
                   {.out = "active\n"});
    if (!agent.Start()) {
        std::fprintf(stderr, "http_bench: the agent did not become ready\n");
        return 1;
    }
    std::string shell, ping, view;
    int shellStatus = Bench::Get(agent.Port(), "/", shell);
    if (Bench::Get(agent.Port(), kEnrollment, view) != 200) {
        std::fprintf(stderr, "http_bench: the enrollment view did not answer 200\n");
        return 1;
    }
    if (Bench::Get(agent.Port(), kPing, ping) != 200 || shellStatus != 200) {
        std::fprintf(stderr,
                     "http_bench: the agent answered %d for \"/\" (is the web interface built "
                     "into it?)\n",
                     shellStatus);
        return 1;
    }
    std::string root = agent.Dir() + "/www";
    std::filesystem::create_directories(root + "/api/kestova-pos-agent/v1");
    std::ofstream(root + "/index.html") << shell;
    std::ofstream(root + kPing) << ping;
    std::ofstream(root + kEnrollment) << view;
    std::string nginxDir = agent.Dir() + "/nginx";
    std::filesystem::create_directories(nginxDir);
    Bench::Nginx nginx(nginxDir, root, workers);
    if (!nginx.Running()) {
        std::fprintf(stderr, "http_bench: nginx did not start (apt-get install nginx-light)\n");
        return 77;
    }
    std::string agentURL = "http://127.0.0.1:" + std::to_string(agent.Port());
    pid_t pid = agent.Pid();
    struct Case {
        const char* path;
        int connections;
    };
    std::vector<Case> cases;
    for (const char* path : {kPing, "/", kEnrollment})
        for (int connections : {1, 16, 64}) cases.push_back({path, connections});
    struct Samples {
        std::vector<double> rps, p99, cpu;
        void add(const Bench::Load& l) {
            rps.push_back(l.rps);
            p99.push_back(l.p99ms);
            cpu.push_back(l.cpuPerRequestUs);
        }
    };
    std::map<size_t, Samples> ours, theirs;
    Bench::ThreadSampler threads(pid);
    for (int run = 0; run < runs; run++) {
        for (size_t i = 0; i < cases.size(); i++) {
            const Case& c = cases[i];
            Bench::Load a = Bench::RunWrk(agentURL + c.path, c.connections, seconds,
                                          [&] { return Bench::CPUSeconds(pid); });
            Bench::Load n = Bench::RunWrk(nginx.URL(c.path), c.connections, seconds,
                                          [&] { return nginx.CPU(); });
            if (!a.ok || !n.ok) {
                std::fprintf(stderr, "http_bench: a load run failed (%s, %d connections)\n", c.path,
                             c.connections);
                return 1;
            }
            ours[i].add(a);
            theirs[i].add(n);
        }
    }
    std::printf(
        "medians of %d runs of %d s, nginx with %d workers; the page shell is %zu bytes, the view "
        "%zu\n",
        runs, seconds, workers, shell.size(), view.size());
    std::printf("%-11s %5s | %10s %8s %8s | %10s %8s %8s | %6s %6s %6s\n", "path", "conns",
                "agent r/s", "p99 ms", "cpu us", "nginx r/s", "p99 ms", "cpu us", "r/s x", "p99 x",
                "cpu x");
    for (size_t i = 0; i < cases.size(); i++) {
        double ar = Bench::Median(ours[i].rps), ap = Bench::Median(ours[i].p99),
               ac = Bench::Median(ours[i].cpu);
        double nr = Bench::Median(theirs[i].rps), np = Bench::Median(theirs[i].p99),
               nc = Bench::Median(theirs[i].cpu);
        std::string path = cases[i].path;
        const char* name = path == kPing ? "/ping" : path == kEnrollment ? "/enrollment" : "/";
        std::printf("%-11s %5d | %10.0f %8.2f %8.1f | %10.0f %8.2f %8.1f | %6.2f %6.2f %6.2f\n",
                    name, cases[i].connections, ar, ap, ac, nr, np, nc, nr > 0 ? ar / nr : 0,
                    np > 0 ? ap / np : 0, nc > 0 ? ac / nc : 0);
    }
    std::printf("agent threads: at most %ld under the loads\n", threads.Max());
    return 0;
}
