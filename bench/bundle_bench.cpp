// Times a diagnostics bundle over 100 MB of journal text (five queries of
// 20 MB from a fake journalctl) against `tar czf` of the same five files in
// the same run. Prints both wall times, the bundle's size and the speed ratio
// (tar's time over the bundle's; the goal is at least 0.9).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Diagnostics/Diagnostics.h"
#include "base/Exec.h"
#include "tests/support/FakeBin.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace {

// With kBytesPerFile this sets the line length: 20971520 / 20000 gives 1048 bytes, newline
// included, so a file comes to 20960000 bytes, slightly under 20 MB.
constexpr int kLines = 20000;
constexpr size_t kBytesPerFile = 20 << 20;

// Journal-like lines of about a kilobyte: a time, a unit, varying words.
void writeJournal(const std::string& path, unsigned seed) {
    // A fixed seed gives the same text in every run, so results can be compared between runs.
    std::mt19937 rng(seed);
    const char* words[] = {"heartbeat", "sent",    "printer", "queue",  "ready",   "telemetry",
                           "collected", "session", "kiosk",   "panel",  "network", "checked",
                           "update",    "policy",  "window",  "closed", "cups",    "job"};
    // Closed when the function returns, so the file is complete before anything reads it.
    std::ofstream out(path, std::ios::binary);
    size_t per = kBytesPerFile / kLines;
    for (int i = 0; i < kLines; i++) {
        // Minutes run from 10 to 59 and seconds from 10 to 58, so both have two digits without
        // padding.
        std::string line = "2026-12-06T10:" + std::to_string(10 + i % 50) + ":" +
                           std::to_string(10 + i % 49) +
                           "+0000 till-0042 kestova-pos-agent[812]: INFO";
        // Adds words until the line has at least 1047 bytes; the last word usually goes past that.
        while (line.size() + 1 < per) {
            line += ' ';
            line += words[rng() % std::size(words)];
            line += '=';
            line += std::to_string(rng() % 100000);
        }
        // Cuts the overshoot, never pads, and leaves one byte for the newline, so each line takes
        // exactly 1048 bytes.
        line.resize(per - 1);
        out << line << '\n';
    }
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
    TestSupport::TempDir tmp("kestova-bundle-bench");
    const char* names[] = {"boot", "agent", "cage", "chromium", "drm"};
    // Seeds 1 to 5 make five different texts. They are written before any clock starts, and the
    // same files feed both the fake journalctl and tar.
    for (unsigned i = 0; i < 5; i++) writeJournal(tmp.Join(names[i]), i + 1);

    TestSupport::FakeBin bin({"journalctl", "systemctl", "dpkg", "lpstat", "ip", "nft"});
    // Makes the fake journalctl print one of the files when its arguments begin with the prefix.
    auto rule = [&](std::vector<std::string> prefix, const char* file) {
        bin.OnPrefix("journalctl", std::move(prefix), {.script = "cat " + tmp.Join(file)});
    };
    rule({"--no-pager", "--output=short-iso", "-u", "kestova-pos-agent.service"}, "agent");
    rule({"--no-pager", "--output=short-iso", "_COMM=cage"}, "cage");
    rule({"--no-pager", "--output=short-iso", "_COMM=chromium"}, "chromium");
    rule({"--no-pager", "--output=short-iso", "-u", "kestova-drm-outputs.service"}, "drm");
    // This prefix also begins the four above, so it fits their queries too. It comes after the
    // narrower ones and is there for the query that names no unit or command.
    rule({"--no-pager", "--output=short-iso"}, "boot");

    auto store = std::make_shared<StateStore::FileStore>(tmp.Join("state"));
    if (Error e = store->Init(Context::Background())) {
        std::fprintf(stderr, "state store: %s\n", e.Text().c_str());
        return 1;
    }
    Logic::Runtime runtime(nullptr, nullptr);
    Hardware::Reader::Options ho;
    ho.root = tmp.Join("root");
    ho.runner = bin.Runner();
    // Declared before diag, as runtime is, so both are still there when diag is destroyed.
    TestSupport::StubAreas others;
    Logic::Diagnostics diag(
        runtime, {.panel = others},
        {.stateStore = store,
         .managementServer = ManagementServer::Client::New("127.0.0.1:1", true),
         .systemd =
             std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = bin.Runner()}),
         .apt = std::make_shared<Apt::Client>(
             Apt::Client::Options{.runner = bin.Runner(), .sourcesPath = tmp.Join("none")}),
         .cups = std::make_shared<CUPS::Client>(CUPS::Client::Options{.runner = bin.Runner()}),
         .hardware = std::make_shared<Hardware::Reader>(ho),
         .bundleDir = tmp.Join("bundles"),
         .stateDirPath = tmp.Join("state")});

    // Started only after the store, the clients and the files are set up, so the time covers the
    // collection alone.
    auto start = std::chrono::steady_clock::now();
    auto b = diag.CollectDiagnosticsBundle(Context::Background(), 0, "");
    double bundleSecs = seconds(start);
    if (!b) {
        std::fprintf(stderr, "bundle failed: %s\n", b.error().Text().c_str());
        return 1;
    }

    start = std::chrono::steady_clock::now();
    // tar reads the files directly, while the bundle gets them through the fake journalctl. The
    // five names are listed one by one, so the archive, written to the same directory, does not
    // take itself in.
    Exec::Output tar = Exec::Run(Context::Background(),
                                 {.argv = {"tar", "czf", tmp.Join("same.tar.gz"), "-C", tmp.Path(),
                                           "boot", "agent", "cage", "chromium", "drm"}});
    // Read before the error check, so the time ends with tar's run.
    double tarSecs = seconds(start);
    if (tar.error) {
        std::fprintf(stderr, "tar failed: %s\n", tar.error.Text().c_str());
        return 1;
    }
    // Above 1 means the bundle was faster: tar at 1.8 s against a bundle at 2.0 s gives 0.90,
    // which just meets the goal.
    std::printf("bundle %.3f s (%lld bytes), tar czf %.3f s, speed ratio %.2f\n", bundleSecs,
                (long long)b->Bytes, tarSecs, tarSecs / bundleSecs);
    return 0;
}
