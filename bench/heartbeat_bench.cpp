// What the heartbeat costs: one telemetry collection with empty caches and
// with warm ones (median time and the processes it starts) against its
// slowest read timed alone; then an hour of heartbeats at the default
// interval on a clock that jumps from one beat to the next, so the caches
// expire as they would in that hour (CPU time of this process and of the
// tools it waited for); then the collections that status readers polling
// side by side cause, against one reader alone. The system tools are fake
// ones first on PATH; the machine's /proc and /sys are read as they are; the
// management server is the in-process fake one, whose own CPU time counts too.
//
//   build/bench/heartbeat_bench [runs] [polls]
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
#include <thread>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Telemetry.h"
#include "agent/Logic/Link/LinkTest.h"
#include "tests/support/FakeAreas.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/Testing.h"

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

// A tool line that each collection runs once.
const std::string kOncePerCollection = "timedatectl show";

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
    TestSupport::FakeAreas hb;
    TelemetryCache telemetry;
    std::shared_ptr<Hardware::Reader> hardware;
    std::unique_ptr<ServerLinkTestPeer> link;

    // reuse: how long a finished collection answers status reads.
    Agent(const TestSupport::FakeBin& bin, std::shared_ptr<ManagementServer::Client> client,
          Duration reuse = {}) {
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
        hardware = std::make_shared<Hardware::Reader>(Hardware::Reader::Options{
            .runner = counted,
            // No name lookups from a benchmark.
            .resolver = [](const std::string&) -> Result<std::vector<std::string>> {
                return std::unexpected(Error::New("no lookups here"));
            }});
        link = std::make_unique<ServerLinkTestPeer>(
            runtime, ServerLinkAreas{.telemetry = telemetry, .areas = hb.areas},
            ServerLinkOptions{.stateStore = store,
                              .managementServer = client,
                              .credentials = std::make_shared<DeviceCredentials>(store, client),
                              .hardware = hardware,
                              .apt = apt,
                              .maintenancePort = 8443,
                              .teleportHostUUIDPath = dir.Join("host_uuid"),
                              .telemetryReuse = reuse});
    }
    int runsOf(const std::string& tool) {
        std::lock_guard l(mu);
        return byTool[tool];
    }
};

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The longest of the collection's reads, each timed alone; the cached ones
// read afresh only while their caches are empty.
double slowestRead(Agent& a, const Context& ctx) {
    Hardware::Reader& hw = *a.hardware;
    const std::function<void()> reads[] = {
        [&] { a.link->versionReport(ctx); },
        [&] { hw.NetworkState(ctx); },
        [&] { hw.TimeSync(ctx); },
        [&] { a.link->smartReading(ctx); },
        [&] { hw.Inventory(); },
        [&] { a.link->screenCastHealth(ctx); },
        [&] {
            hw.Memory();
            hw.DiskUsage();
            hw.CPUPercent();
            hw.LoadAverage1m();
            hw.DiskWearPercent();
            hw.Temperature();
            hw.UptimeSeconds();
            hw.BootId();
        },
    };
    double slowest = 0;
    for (const auto& read : reads) {
        auto start = std::chrono::steady_clock::now();
        read();
        slowest = std::max(slowest, msSince(start));
    }
    return slowest;
}

// Status readers, each reading every `every` as the status page does (a tick
// while its read is still running is skipped), the n-th one starting
// n * offset after the first; answers the collections they caused.
int pollSideBySide(Agent& a, int readers, Duration every, Duration offset, int polls) {
    const int before = a.runsOf(kOncePerCollection);
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::nanoseconds(every.Nanoseconds());
    std::vector<std::jthread> threads;
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&, r] {
            auto first = start + r * std::chrono::nanoseconds(offset.Nanoseconds());
            auto next = first;
            for (int i = 0; i < polls; i++) {
                std::this_thread::sleep_until(next);
                (void)a.link->CollectTelemetry(Context::Background());
                while (next <= std::chrono::steady_clock::now()) next += period;
            }
        });
    threads.clear();
    return a.runsOf(kOncePerCollection) - before;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int polls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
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

    std::vector<double> coldMs, warmMs, coldProcs, warmProcs, coldRatio, warmRatio;
    for (int i = 0; i < runs; i++) {
        Agent a(bin, client), alone(bin, client);
        for (bool warm : {false, true}) {
            double slowest = slowestRead(alone, ctx);
            a.processes = 0;
            {
                std::lock_guard l(a.mu);
                a.byTool.clear();
            }
            auto start = std::chrono::steady_clock::now();
            if (!a.link->CollectTelemetry(ctx)) return 1;
            double ms = msSince(start);
            (warm ? warmMs : coldMs).push_back(ms);
            (warm ? warmProcs : coldProcs).push_back(a.processes.load());
            (warm ? warmRatio : coldRatio).push_back(slowest > 0 ? ms / slowest : 0);
            if (i == 0 && warm) {
                std::printf("tools of a collection with warm caches:");
                for (const auto& [tool, n] : a.byTool) std::printf(" %s x%d;", tool.c_str(), n);
                std::printf("\n");
            }
        }
    }
    std::printf(
        "CollectTelemetry, empty caches: median %.2f ms, %.0f processes, %.2fx its slowest read\n",
        median(coldMs), median(coldProcs), median(coldRatio));
    std::printf(
        "CollectTelemetry, warm caches:  median %.2f ms, %.0f processes, %.2fx its slowest read\n",
        median(warmMs), median(warmProcs), median(warmRatio));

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

    // Status pages: the shortest refresh interval the page offers and its
    // default, a second page opened a second later or half an interval later.
    for (int64_t every : {2, 5}) {
        const Duration period = every * kSecond;
        Agent one(bin, client, 2 * kSecond), near(bin, client, 2 * kSecond),
            apart(bin, client, 2 * kSecond);
        int alone = pollSideBySide(one, 1, period, {}, polls);
        int nearBy = pollSideBySide(near, 2, period, kSecond, polls);
        int halfApart = pollSideBySide(apart, 2, period, period / 2, polls);
        std::printf(
            "status readers every %lld s, %d polls each: one reader %d collections; two readers "
            "1 s apart %d (%.2fx); two readers %.1f s apart %d (%.2fx)\n",
            (long long)every, polls, alone, nearBy, alone ? double(nearBy) / alone : 0,
            double(every) / 2, halfApart, alone ? double(halfApart) / alone : 0);
    }
    return 0;
}
