// The entry of the agent: the command line, the configuration, every client
// and the controller, the local API, the service-manager notifications, and
// the orderly stop on an interrupt.
//
// Every exit after the background threads may have started goes through
// _exit, so no destructor runs under a live thread; the error reporter is
// flushed first.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sysexits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ErrorRelay/ErrorRelay.h"
#include "agent/DB/StateStore/FileStore.h"
#include "agent/HTTP_API/LocalAPI.h"
#include "agent/Logic/Controller.h"
#include "agent/Logic/Panel/Panel.h"
#include "agent/Logic/Panel/TouchPanel.h"
#include "agent/Logic/Supervision/SessionBusProbe.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/Artifact/Artifact.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "agent/pkg/ManagementServer/EventEngine.h"
#include "agent/pkg/NetworkManager/NetworkManager.h"
#include "agent/pkg/RustDeskConfig/RustDeskConfig.h"
#include "agent/pkg/SDNotify/SDNotify.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/Udev/Udev.h"
#include "agent/pkg/config/Image.h"
#include "agent/pkg/config/Paths.h"
#include "agent/pkg/config/config.h"
#include "base/Format.h"
#include "base/Log.h"

namespace {

constexpr Duration kFlushTimeout = 5 * kSecond;
// An invalid configuration has a status of its own, so the unit's
// RestartPreventExitStatus= leaves it stopped instead of restarting it for
// ever, while every other failure is still restarted.
constexpr int kExitInvalidConfiguration = EX_CONFIG;

// ---- Command line ----

void usage(const char* argv0) {
    std::fprintf(stderr, "Usage of %s:\n  -version\n    \tprint the agent version and exit\n",
                 argv0);
}

std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
        return false;
    return std::nullopt;
}

// The only option is the switch "version" (one or two hyphens, optionally
// "=<truth value>"); parsing stops at the first argument that is not an
// option. Answers whether the version was asked for; ends the process on a
// bad option (status 2) or a request for help (status 0).
bool parseCommandLine(int argc, char** argv) {
    const char* argv0 = argc > 0 ? argv[0] : "agent";
    bool version = false;
    for (int i = 1; i < argc; i++) {
        std::string_view s = argv[i];
        if (s.size() < 2 || s[0] != '-') break;
        size_t minuses = 1;
        if (s[1] == '-') {
            minuses = 2;
            if (s.size() == 2) break;  // "--" ends the options
        }
        std::string_view name = s.substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            std::fprintf(stderr, "bad flag syntax: %.*s\n", int(s.size()), s.data());
            usage(argv0);
            std::exit(2);
        }
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "version") {
            if (!value) {
                version = true;
                continue;
            }
            auto b = parseBool(*value);
            if (!b) {
                std::fprintf(stderr, "invalid boolean value %s for -version: parse error\n",
                             Quote(*value).c_str());
                usage(argv0);
                std::exit(2);
            }
            version = *b;
            continue;
        }
        if (name == "h" || name == "help") {
            usage(argv0);
            std::exit(0);
        }
        std::fprintf(stderr, "flag provided but not defined: -%.*s\n", int(name.size()),
                     name.data());
        usage(argv0);
        std::exit(2);
    }
    return version;
}

// ---- The interrupt ----

int interruptPipe[2] = {-1, -1};

void onInterrupt(int) {
    int saved = errno;
    char b = 1;
    // A full pipe already holds an interrupt; the stop runs once either way.
    [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &b, 1);
    errno = saved;
}

void catchInterrupt() {
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Log::Error("cannot watch for the interrupt signal", "error", Error::FromErrno(errno));
        std::exit(1);
    }
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
}

void waitForInterrupt() {
    pollfd p{interruptPipe[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

void stopCatchingInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
}

// ---- The stop's bound ----

// The whole orderly stop: each of its waits gets at most what is left of it.
constexpr Duration kStopLimit = 10 * kSecond;
// Past the limit and this much more, a step that waits on something without
// a limit of its own (a lock, a join, a blocked write) does not keep the
// process: it ends at once.
constexpr Duration kStopOverrun = 2 * kSecond;

std::atomic<const char*> stopStep{"the service manager's STOPPING=1"};

// What is left of the stop's limit, at most `most`.
Duration stopLeft(std::chrono::steady_clock::time_point until, Duration most) {
    Duration left = until - std::chrono::steady_clock::now();
    if (left < Duration()) return Duration();
    return left < most ? left : most;
}

// Ends the process when the stop overruns its limit, naming the step it was
// in. Standard error is written without blocking: a full journal pipe may be
// what holds the stop.
void boundTheStop() {
    static std::thread* watch = new std::thread([] {
        std::this_thread::sleep_for((kStopLimit + kStopOverrun).Chrono());
        std::string line =
            Log::FormatLine(
                Time::Now(), Log::Level::Error, "the orderly stop did not end in time, ending now",
                {{"step", stopStep.load()}, {"limit", Log::ValueText(kStopLimit + kStopOverrun)}}) +
            "\n";
        ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
        [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
        ::_exit(1);
    });
    (void)watch;
}

// ---- Exits ----

[[noreturn]] void exitFlushed(int status) {
    ErrorRelay::Flush(kFlushTimeout);
    std::fflush(nullptr);
    ::_exit(status);
}

// One line naming every invalid setting, with the status the unit does not
// restart.
[[noreturn]] void refuseConfiguration(const Error& err) {
    std::string problems;
    for (const auto& line : Split(err.Text(), "\n"))
        problems += (problems.empty() ? "" : "; ") + line;
    Log::Error("invalid configuration, refusing to boot", "error", problems);
    std::fflush(nullptr);
    ::_exit(kExitInvalidConfiguration);
}

[[noreturn]] void refuseToBoot(const std::string& message) {
    Log::Error(message);
    exitFlushed(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Tool output and replies of megabytes are made and freed on many
    // threads: each one above 128 KiB gets a mapping of its own, given back
    // at its free, where glibc's rising threshold would leave them in the
    // threads' arenas.
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
    if (parseCommandLine(argc, argv)) {
        std::printf("%s\n", config::AgentVersion());
        return 0;
    }
    catchInterrupt();
    // Before anything starts the RPC library.
    ManagementServer::UseOneThreadEventEngine();
    Log::Info("Starting kestova-pos-agent", "version", config::AgentVersion());

    Error invalid = config::Init();
    const config::Config& cfg = config::Current();
    const config::Paths paths = config::PathsFrom(cfg);
    // A decommission wipes this directory: never a relative path, the root
    // or a link to somewhere else.
    if (std::string problem = Logic::stateDirectoryProblem(paths.StateDir);
        !problem.empty() && !cfg.StateDir.empty())
        invalid = Join({invalid, Errorf("STATE_DIR must be an absolute path other than \"/\" and "
                                        "not a symlink, got {}: {}",
                                        Quote(paths.StateDir), problem)});
    if (invalid) refuseConfiguration(invalid);

    if (Error err = ErrorRelay::Init(cfg.Environment))
        Log::Error("the error reporter failed to initialise", "error", err);

    Context ctx = Context::Background();
    auto stateStore = std::make_shared<StateStore::FileStore>(paths.StateDir);
    if (Error err = stateStore->Init(ctx))
        refuseToBoot("stateStore.Init failed, refusing to boot: " + err.Text());

    std::shared_ptr<ManagementServer::Client> managementServer =
        ManagementServer::Client::New(cfg.ServerAddr, cfg.ServerInsecure);
    if (Error err = managementServer->Connect(ctx))
        Log::Error("management server unreachable, continuing offline: " + err.Text());

    auto sessionKey = Logic::SessionKey::Generate();
    if (!sessionKey)
        refuseToBoot("failed to seed the session secret, refusing to boot: " +
                     sessionKey.error().Text());

    // Every client runs its tools through the one process runner.
    const Exec::Runner runner = Exec::DefaultRunner();
    auto systemd = std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = runner});
    auto cups = std::make_shared<CUPS::Client>(CUPS::Client::Options{.runner = runner});
    auto hardware = std::make_shared<Hardware::Reader>(
        Hardware::Reader::Options{.root = "/", .runner = runner});
    auto apt =
        std::make_shared<Apt::Client>(Apt::Client::Options{.runner = runner,
                                                           .systemd = systemd,
                                                           .sourcesPath = paths.AptSourcesPath,
                                                           .unitStateFor = kSecond});
    auto udev = std::make_shared<Udev::Writer>(
        Udev::Writer::Options{.rulesPath = paths.CalibrationRulesPath, .runner = runner});
    auto networkManager =
        std::make_shared<NetworkManager::Client>(NetworkManager::Client::Options{.runner = runner});
    auto screenCast = std::make_shared<Logic::SessionBusProbe>(
        SessionBus::Client({.user = std::string(config::kTillUser), .runner = runner}));
    auto touch = std::make_shared<Logic::EvdevPanel>(paths.TouchInputDir);
    auto screen = std::make_shared<Logic::KernelScreen>();
    auto rustDeskConfig = std::make_shared<RustDeskConfig::Store>(paths.RustDeskConfigFile);
    auto artifacts = std::make_shared<const Artifact::Client>();

    std::unique_ptr<Logic::Controller> logic = Logic::New(Logic::Options{
        .stateStore = stateStore,
        .managementServer = managementServer,
        .systemd = systemd,
        .hardware = hardware,
        .apt = apt,
        .cups = cups,
        .udev = udev,
        .networkManager = networkManager,
        .touch = touch,
        .screen = screen,
        .screenCast = screenCast,
        .rustDeskConfig = rustDeskConfig,
        .artifacts = artifacts,
        .runner = runner,
        .sessionKey = *sessionKey,
        .heartbeatSeconds = cfg.HeartbeatSeconds,
        .claimPollSeconds = cfg.ClaimPollSeconds,
        .preEnrollUpgrade = cfg.PreEnrollUpgrade,
        .paths = paths,
        .backupMaxMB = cfg.BackupMaxMB,
        .maintenancePort = cfg.HTTPPortNumber(),
    });

    std::unique_ptr<HTTP_API::LocalAPI> api =
        HTTP_API::New(logic->Areas(), cfg.HTTPPort, paths.EventSocket, paths.PublicSocket);
    if (Error err = api->Start())
        refuseToBoot("could not bind " + cfg.HTTPPort + ", refusing to boot: " + err.Text());

    if (Error err = SDNotify::Ready(cfg.NotifySocket))
        Log::Warn("sd_notify READY failed", "error", err);

    if (Error err = logic->StartBackgroundTasks())
        refuseToBoot("StartBackgroundTasks failed, refusing to boot: " + err.Text());

    waitForInterrupt();

    const auto stopUntil = std::chrono::steady_clock::now() + kStopLimit.Chrono();
    boundTheStop();
    (void)SDNotify::Stopping(cfg.NotifySocket);
    stopStep = "the controller's stop";
    logic->Stop();
    // A command under way queues its result, or leaves itself unfinished,
    // before the store closes below.
    stopStep = "the commands under way";
    if (!logic->WaitForCommands(stopLeft(stopUntil, kFlushTimeout)))
        Log::Warn("a command was still running at the stop");
    stopStep = "the local API's stop";
    api->Stop();
    stopStep = "the management server's close";
    if (Error err = managementServer->Close()) Log::Error("management server close: " + err.Text());
    // The tasks still run: a write of the store in progress (a result being
    // queued) ends before the exit, and none starts after it.
    stopStep = "the state store's close";
    if (!stateStore->Close(stopLeft(stopUntil, kFlushTimeout)))
        Log::Warn("a state file was still being written at the stop");
    stopStep = "the error reporter's flush";
    ErrorRelay::Flush(stopLeft(stopUntil, kFlushTimeout));
    stopCatchingInterrupt();
    std::fflush(nullptr);
    ::_exit(0);
}
