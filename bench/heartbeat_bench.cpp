// What the heartbeat costs: one telemetry collection with empty caches and
// with warm ones (median time and the processes it starts), then an hour of
// heartbeats at the default interval on a clock that jumps from one beat to
// the next, so the caches expire as they would in that hour (CPU time of this
// process and of the tools it waited for). The system tools are fake ones
// first on PATH; the machine's /proc and /sys are read as they are; the
// management server is the in-process fake one, whose own CPU time counts too.
//
//   build/bench/heartbeat_bench [runs]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Link/FakeHeartbeatOperations.h"
#include "agent/Logic/Link/FakeOperations.h"
#include "agent/Logic/Link/ServerLink.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Logic;

double cpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One agent's server link over the fake tools, on a clock the caller moves.
struct Agent {
    TestSupport::TempDir dir{"kestova-heartbeat-bench"};
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(dir.Join("state"));
    std::atomic<int64_t> nowUnix{1765800000};
    std::atomic<int> processes{0};
    std::mutex mu;
    std::map<std::string, int> byTool;
    Runtime runtime{[this] { return Time::FromUnix(nowUnix.load()); }, {}};
    FakeOperations ops;
    FakeHeartbeatOperations hb;
    std::unique_ptr<ServerLink> link;

    Agent(const TestSupport::FakeBin& bin, std::shared_ptr<ManagementServer::Client> client) {
        if (store->Init(Context::Background())) std::abort();
        Exec::Runner tools = bin.Runner();
        Exec::Runner counted = [this, tools](const Context& ctx, const Exec::Command& c) {
            processes++;
            {
                std::lock_guard l(mu);
                byTool[c.argv.empty() ? ""
                                      : c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : "")]++;
            }
            return tools(ctx, c);
        };
        auto apt = std::make_shared<Apt::Client>(
            Apt::Client::Options{.runner = counted, .sourcesPath = dir.Join("kestova.sources")});
        auto hardware = std::make_shared<Hardware::Reader>(Hardware::Reader::Options{
            .runner = counted,
            // No name lookups from a benchmark.
            .resolver = [](const std::string&) -> Result<std::vector<std::string>> {
                return std::unexpected(Error::New("no lookups here"));
            }});
        link = std::make_unique<ServerLink>(
            runtime, ops, hb,
            ServerLinkOptions{.stateStore = store,
                              .managementServer = std::move(client),
                              .hardware = hardware,
                              .apt = apt,
                              .maintenancePort = 8443,
                              .teleportHostUUIDPath = dir.Join("host_uuid")});
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TestSupport::FakeBin bin({"dpkg-query", "smartctl", "uname", "teleport", "java", "busctl",
                              "timedatectl", "chronyc", "lsblk", "nmcli", "iw"});
    for (const char* tool : {"dpkg-query", "teleport", "java", "uname"})
        bin.OnAny(tool, {.out = "1.0\n"});
    TestSupport::FakeManagementServer fake;
    std::shared_ptr<ManagementServer::Client> client =
        ManagementServer::Client::New(fake.Address(), true, {});
    if (client->Connect(Context::Background())) {
        std::fprintf(stderr, "heartbeat_bench: the fake server does not answer\n");
        return 1;
    }
    const Context ctx = Context::Background();

    std::vector<double> coldMs, warmMs, coldProcs, warmProcs;
    for (int i = 0; i < runs; i++) {
        Agent a(bin, client);
        for (bool warm : {false, true}) {
            a.processes = 0;
            a.byTool.clear();
            auto start = std::chrono::steady_clock::now();
            if (!a.link->CollectTelemetry(ctx)) return 1;
            double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            (warm ? warmMs : coldMs).push_back(ms);
            (warm ? warmProcs : coldProcs).push_back(a.processes.load());
            if (i == 0 && warm) {
                std::printf("tools of a collection with warm caches:");
                for (const auto& [tool, n] : a.byTool) std::printf(" %s x%d;", tool.c_str(), n);
                std::printf("\n");
            }
        }
    }
    std::printf("CollectTelemetry, empty caches: median %.2f ms, %.0f processes\n", median(coldMs),
                median(coldProcs));
    std::printf("CollectTelemetry, warm caches:  median %.2f ms, %.0f processes\n", median(warmMs),
                median(warmProcs));

    // An hour at the default interval of 60 s, three times.
    std::vector<double> cpuPerHour, procsPerHour;
    for (int hour = 0; hour < 3; hour++) {
        Agent a(bin, client);
        const double before = cpuSeconds();
        for (int beat = 0; beat < 60; beat++) {
            a.nowUnix += 60;
            if (a.link->sendHeartbeat(ctx).err) {
                std::fprintf(stderr, "heartbeat_bench: a heartbeat failed\n");
                return 1;
            }
        }
        cpuPerHour.push_back(cpuSeconds() - before);
        procsPerHour.push_back(a.processes.load());
    }
    std::printf(
        "heartbeats for one hour at 60 s: median %.3f s CPU (%.4f %% of one core), %.0f "
        "processes\n",
        median(cpuPerHour), median(cpuPerHour) / 36.0, median(procsPerHour));
    return 0;
}
