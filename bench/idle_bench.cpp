// The idle agent's own CPU time beside a small C program (spawn_peer) that
// starts the same tools at the same moments with posix_spawn: each agent's
// fake tools record their calls, and each call is passed on to its peer as
// it appears, so both run side by side over the same window. Three states:
// enrolled (a device token, the in-process fake server), unclaimed (no
// token, the server answers a join code and "pending" claim polls) and
// offline (a device token, nothing answers). Every agent binary given runs
// in every state, `copies` of each at once; figures are medians over the
// copies, scaled to an hour. The window starts `settle` seconds after
// READY=1.
//
//   build/bench/idle_bench [seconds=600] [copies=3] [settle=20] [--healthy] [agent ...]
// --healthy gives the fake tools the answers of an idle terminal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "bench/AgentProcess.h"
#include "tests/support/FakeManagementServer.h"

namespace {

const std::vector<std::string> kTools = {
    "systemctl", "systemd-run", "loginctl", "journalctl", "busctl",      "lpstat",     "lpadmin",
    "lpinfo",    "ipptool",     "nmcli",    "udevadm",    "apt-get",     "dpkg-query", "dpkg",
    "apt-mark",  "needrestart", "smartctl", "lsblk",      "timedatectl", "chronyc"};

// The answers of an idle terminal's tools (as scripts/run seeds them): every
// unit loaded and running, no job queued or job unit active, no package of
// the image installed. Without them every tool exits 0 printing nothing,
// which the agent reads as no answer.
void healthyAnswers(TestSupport::FakeBin& bin) {
    const std::string running =
        "LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=0\n"
        "ActiveEnterTimestamp=Thu 2026-01-01 08:00:00 UTC\n";
    bin.OnPrefix("systemctl", {"show", "-p", "Job"}, {.out = "Job=\n"});
    bin.OnPrefix("systemctl", {"show"}, {.out = running});
    bin.OnPrefix("systemctl", {"--user", "-M", "pos@", "show"}, {.out = running});
    bin.OnPrefix("systemctl", {"is-active"}, {.out = "inactive\n", .exit = 3});
    bin.OnPrefix("systemctl", {"is-enabled"}, {.out = "disabled\n", .exit = 1});
    bin.OnPrefix("dpkg-query", {"-W"},
                 {.script = "echo \"dpkg-query: no packages found matching $3\" >&2; exit 1"});
}

enum class State { Enrolled, Unclaimed, Offline };
const char* name(State s) {
    return s == State::Enrolled ? "enrolled" : s == State::Unclaimed ? "unclaimed" : "offline";
}

// The peer process, fed one call a line.
class Peer {
  public:
    Peer() : bin_(kTools) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        std::vector<std::string> env = bin_.Env();
        std::vector<char*> e;
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        std::string prog = SPAWN_PEER_BIN;
        char* av[] = {prog.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        if (posix_spawn(&pid_, av[0], &fa, nullptr, av, e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        feed_ = in[1];
    }
    ~Peer() {
        if (feed_ >= 0) ::close(feed_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // The same tool from the peer's own fake bin directory.
    void Call(const std::string& tool, const std::vector<std::string>& args) {
        std::string line = bin_.BinDir() + "/" + tool;
        for (auto a : args) {
            for (char& c : a)
                if (c == '\t' || c == '\n') c = ' ';
            line += "\t" + (a.empty() ? std::string(" ") : a);
        }
        line += "\n";
        (void)!::write(feed_, line.data(), line.size());
    }
    pid_t Pid() const { return pid_; }
    TestSupport::FakeBin& Bin() { return bin_; }

  private:
    TestSupport::FakeBin bin_;
    pid_t pid_ = -1;
    int feed_ = -1;
};

struct One {
    std::string binary;
    State state;
    std::unique_ptr<TestSupport::FakeManagementServer> server;
    std::unique_ptr<Bench::Agent> agent;
    std::unique_ptr<Peer> peer;
    std::string calls;
    std::streamoff read = 0;
    int runs = 0;
    double agent0 = 0, peer0 = 0;

    // Passes the calls recorded since the last look to the peer.
    void Forward(bool count) {
        std::ifstream f(calls);
        if (!f) return;
        f.seekg(read);
        std::string line;
        while (std::getline(f, line)) {
            if (f.eof()) break;  // a line still being written
            read = f.tellg();
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            std::vector<std::string> args;
            for (const auto& a : j["args"]) args.push_back(a.get<std::string>());
            peer->Call(j["tool"].get<std::string>(), args);
            if (count) runs++;
        }
    }
};

void seedToken(const std::string& stateDir) {
    StateStore::FileStore store(stateDir);
    auto ctx = Context::Background();
    if (store.Init(ctx) ||
        store.Save(ctx, StateStore::records::kIdentity,
                   {.Serial = "S1", .Hostname = "till-1", .DeviceJWT = "device-token"})) {
        std::fprintf(stderr, "idle_bench: the state could not be seeded\n");
        std::exit(1);
    }
}

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
    int copies = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    int settle = argc > 3 ? std::max(0, std::atoi(argv[3])) : 20;
    std::vector<std::string> binaries;
    bool healthy = false;
    for (int i = 4; i < argc; i++) {
        if (std::string(argv[i]) == "--healthy")
            healthy = true;
        else
            binaries.push_back(argv[i]);
    }
    if (binaries.empty()) binaries.push_back(KESTOVA_AGENT_BIN);

    std::vector<std::unique_ptr<One>> all;
    for (const auto& binary : binaries)
        for (State state : {State::Enrolled, State::Unclaimed, State::Offline})
            for (int c = 0; c < copies; c++) {
                auto o = std::make_unique<One>();
                o->binary = binary;
                o->state = state;
                Bench::AgentOptions opts{.binary = binary, .tools = kTools};
                if (state != State::Offline) {
                    o->server = std::make_unique<TestSupport::FakeManagementServer>();
                    opts.server = o->server->Address();
                }
                if (state == State::Unclaimed) {
                    o->server->requestJoinCode.SetHandler([](const device::RequestJoinCodeRequest&,
                                                             const TestSupport::RecordedCall&) {
                        device::RequestJoinCodeResponse r;
                        r.set_join_code("JOIN42");
                        r.set_claim_url("https://portal.kestova.example/claim?code=JOIN42");
                        r.set_bootstrap_token("bench-bootstrap-token");
                        r.set_expires_at(Time::Now().Add(kHour).Unix());
                        return TestSupport::RPCReply<device::RequestJoinCodeResponse>::Ok(
                            std::move(r));
                    });
                    device::PollClaimResponse pending;
                    pending.set_state(device::CLAIM_STATE_PENDING);
                    o->server->pollClaim.SetDefault(
                        TestSupport::RPCReply<device::PollClaimResponse>::Ok(std::move(pending)));
                }
                o->agent = std::make_unique<Bench::Agent>(opts);
                if (state != State::Unclaimed) seedToken(o->agent->Dir() + "/state");
                o->peer = std::make_unique<Peer>();
                if (healthy) {
                    healthyAnswers(o->agent->Bin());
                    healthyAnswers(o->peer->Bin());
                }
                for (const auto& e : o->agent->Bin().Env())
                    if (e.rfind("KESTOVA_FAKE_DIR=", 0) == 0)
                        o->calls = e.substr(17) + "/calls.jsonl";
                all.push_back(std::move(o));
            }
    std::printf("load average before: %s\n", loadAverage().c_str());
    for (auto& o : all)
        if (!o->agent->Start() || o->peer->Pid() <= 0) {
            std::fprintf(stderr, "idle_bench: an agent or its peer did not start\n");
            return 1;
        }
    auto forwardAll = [&](bool count) {
        for (auto& o : all) o->Forward(count);
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(settle);
    while (std::chrono::steady_clock::now() < until) {
        forwardAll(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& o : all) {
        o->agent0 = Bench::CPUSeconds(o->agent->Pid());
        o->peer0 = Bench::CPUSeconds(o->peer->Pid());
    }
    auto start = std::chrono::steady_clock::now();
    until = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        forwardAll(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    forwardAll(true);
    double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double perHour = 3600 / window;
    std::printf("load average after: %s; window %.0f s\n", loadAverage().c_str(), window);

    for (const auto& binary : binaries)
        for (State state : {State::Enrolled, State::Unclaimed, State::Offline}) {
            std::vector<double> agent, peer, ratio, runs, threads;
            for (auto& o : all) {
                if (o->binary != binary || o->state != state) continue;
                double a = (Bench::CPUSeconds(o->agent->Pid()) - o->agent0) * perHour;
                double p = (Bench::CPUSeconds(o->peer->Pid()) - o->peer0) * perHour;
                agent.push_back(a);
                peer.push_back(p);
                ratio.push_back(p > 0 ? a / p : 0);
                runs.push_back(o->runs * perHour);
                threads.push_back(double(Bench::StatusField(o->agent->Pid(), "Threads:")));
            }
            std::printf(
                "%s %s: agent %.2f CPU-s/h, spawn_peer %.2f CPU-s/h, ratio %.2f (medians of %zu; "
                "agent runs %s); %.0f tool runs/h, %.0f threads\n",
                binary.c_str(), name(state), Bench::Median(agent), Bench::Median(peer),
                Bench::Median(ratio), agent.size(),
                [&] {
                    std::string s;
                    for (double a : agent)
                        s += (s.empty() ? "" : " ") + std::to_string(a).substr(0, 5);
                    return s;
                }()
                    .c_str(),
                Bench::Median(runs), Bench::Median(threads));
        }
    for (auto& o : all) o->agent->Stop();
    return 0;
}
