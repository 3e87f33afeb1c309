// Start-up, threads and memory of the built agent program, with fake system
// tools first on PATH and every path in a temporary directory:
// - exec to "READY=1" on the notification socket, beside the exec time of
//   `nginx -v` in the same run (medians of the runs);
// - threads and resident memory (with /proc/PID/smaps_rollup) after a while
//   idle, the most threads under load (wrk at 64 connections on the ping,
//   the page shell and a route that runs on the handler pool), and the
//   resident memory right after that load and once it has settled.
//
//   build/bench/agent_bench [idle seconds=60] [runs=5] [load seconds=10] [agent program]
#include <cstdio>

#include "bench/AgentProcess.h"

int main(int argc, char** argv) {
    int idle = argc > 1 ? std::max(0, std::atoi(argv[1])) : 60;
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    int loadSeconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
    Bench::AgentOptions opts;
    if (argc > 4) opts.binary = argv[4];

    std::vector<double> ready, peer;
    for (int run = 0; run < runs; run++) {
        Bench::Agent agent(opts);
        auto ms = agent.Start();
        if (!ms) {
            std::fprintf(stderr, "agent_bench: no READY=1 from the agent\n");
            return 1;
        }
        ready.push_back(*ms);
        agent.Stop();
        double n = Bench::RunTimed({"/usr/sbin/nginx", "-v"});
        if (n >= 0) peer.push_back(n);
    }
    double r = Bench::Median(ready), p = Bench::Median(peer);
    std::printf("exec to READY=1: median %.1f ms over %d runs", r, runs);
    if (!peer.empty())
        std::printf("; nginx -v: median %.1f ms; ratio %.2f\n", p, p > 0 ? r / p : 0);
    else
        std::printf("; nginx -v not run (/usr/sbin/nginx missing)\n");

    Bench::Agent agent(opts);
    if (!agent.Start()) {
        std::fprintf(stderr, "agent_bench: no READY=1 from the agent\n");
        return 1;
    }
    pid_t pid = agent.Pid();
    std::printf("right after READY=1: %ld threads, VmRSS %ld KiB\n",
                Bench::StatusField(pid, "Threads:"), Bench::StatusField(pid, "VmRSS:"));
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    long idleRSS = Bench::StatusField(pid, "VmRSS:");
    std::printf("after %d s idle: %ld threads, VmRSS %ld KiB\n%s", idle,
                Bench::StatusField(pid, "Threads:"), idleRSS, Bench::SmapsRollup(pid).c_str());

    if (Bench::RunTimed({"which", "wrk"}) < 0) {
        std::printf("load not run (wrk is not installed)\n");
        return 0;
    }
    std::string base = "http://127.0.0.1:" + std::to_string(agent.Port());
    long most = 0;
    auto cpu = [&] { return Bench::CPUSeconds(pid); };
    for (const char* path :
         {"/api/kestova-pos-agent/v1/ping", "/", "/api/kestova-pos-agent/v1/status"}) {
        Bench::ThreadSampler threads(pid);
        // The last one answers 401 without a session, from the pool.
        Bench::Load l = Bench::RunWrk(base + path, 64, loadSeconds, cpu, true);
        long n = threads.Max();
        most = std::max(most, n);
        std::printf("load on %s: %.0f requests/s, at most %ld threads\n", path, l.rps, n);
    }
    long afterRSS = Bench::StatusField(pid, "VmRSS:");
    std::printf("right after the load: %ld threads, VmRSS %ld KiB\n",
                Bench::StatusField(pid, "Threads:"), afterRSS);
    std::this_thread::sleep_for(std::chrono::seconds(std::min(idle, 15)));
    long settled = Bench::StatusField(pid, "VmRSS:");
    std::printf("%d s after the load: %ld threads, VmRSS %ld KiB (%+ld KiB against idle)\n%s",
                std::min(idle, 15), Bench::StatusField(pid, "Threads:"), settled, settled - idleRSS,
                Bench::SmapsRollup(pid).c_str());
    std::printf("threads: at most %ld under load\n", most);
    return 0;
}
