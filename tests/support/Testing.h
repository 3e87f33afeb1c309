// The test kit's one header for the test's surroundings: a temporary
// directory, a fixed local time zone, whole files and what arrives on a
// descriptor, and captures of the log and of standard output. Fake tools,
// roots and servers have headers of their own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Log.h"

namespace TestSupport {

// Whether pred holds within limit, asked every 20 ms: for an event that a
// program outside the test makes and nothing signals.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The whole of a file, byte for byte; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What arrives on fd (a pty's master, a pipe) until it holds n bytes, or
// what came within limit: for bytes a program outside the test writes.
inline std::string ReadAtLeast(int fd, size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) got.append(buf, size_t(r));
    }
    return got;
}

// A TCP port that a program started next can listen on at every address: a
// random one below the kernel's range of outgoing ports, so that no
// connection of a test running beside it takes it meanwhile (a freed
// ephemeral port can become any socket's source port), and claimed, so that
// no other call hands it out again while this process lives, here or in a
// test running beside. 0 when none was found.
int ListenPort();

// Claims a port for as long as this process lives, through a lock that every
// test process shares; false when it is claimed already, by this process or
// another.
bool ClaimPort(int port);
// The file whose lock is the claim (util-linux's flock takes the same lock).
std::string PortClaimFile(int port);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "kestova-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& Path() const { return path_; }
    // Path() + "/" + rel.
    std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

// Sets TZ (a POSIX zone text such as "KST-9") for its lifetime.
class TestZone {
  public:
    explicit TestZone(const char* tz) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TestZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TestZone(const TestZone&) = delete;
    TestZone& operator=(const TestZone&) = delete;

  private:
    std::optional<std::string> old_;
};

// Captures the log lines written while it lives, for tests that check what
// was logged (and what never is).
class LogCapture {
  public:
    LogCapture() {
        Log::SetSink([this](std::string_view l) {
            std::lock_guard g(mu_);
            lines_.emplace_back(l);
        });
    }
    ~LogCapture() { Log::SetSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // How many lines hold text.
    int Count(std::string_view text) const {
        std::lock_guard g(mu_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
    std::vector<std::string> Lines() const {
        std::lock_guard g(mu_);
        return lines_;
    }
    // Every line, each ended by a line feed.
    std::string Text() const {
        std::lock_guard g(mu_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Sends what the process writes on standard output (the access log) to a file
// until stop(), which restores it and answers what was written.
class StdoutCapture {
  public:
    explicit StdoutCapture(std::string file) : file_(std::move(file)) {
        fflush(stdout);
        saved_ = ::dup(1);
        int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    std::string stop() {
        fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        return ReadFile(file_);
    }

  private:
    int saved_;
    std::string file_;
};

}  // namespace TestSupport
