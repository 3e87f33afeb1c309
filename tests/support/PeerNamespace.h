// A second peer for tests of what listens: a network namespace joined to this
// one by a veth pair on a subnet of its own, so that its connections come
// from a host that is not this one. Needs root and iproute2.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/Exec.h"

namespace TestSupport {

class PeerNamespace {
  public:
    PeerNamespace() {
        unsigned id = unsigned(::getpid()) % (1u << 20);
        name_ = "kst" + std::to_string(::getpid());
        unsigned base = id * 4;  // a /30 in 100.64.0.0/10
        auto addr = [&](unsigned host) {
            unsigned v = (100u << 24) | (64u << 16) | (base & 0x3fffff) | host;
            return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
        };
        hostAddr_ = addr(1);
        peerAddr_ = addr(2);
        std::string h = "kv" + std::to_string(::getpid()) + "h",
                    n = "kv" + std::to_string(::getpid()) + "n";
        ok_ = run({"ip", "netns", "add", name_}) &&
              run({"ip", "link", "add", h, "type", "veth", "peer", "name", n, "netns", name_}) &&
              run({"ip", "addr", "add", hostAddr_ + "/30", "dev", h}) &&
              run({"ip", "link", "set", h, "up"}) &&
              run({"ip", "-n", name_, "addr", "add", peerAddr_ + "/30", "dev", n}) &&
              run({"ip", "-n", name_, "link", "set", n, "up"}) &&
              run({"ip", "-n", name_, "link", "set", "lo", "up"});
        if (ok_) fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = ok_ && fd_ >= 0;
    }
    ~PeerNamespace() {
        if (fd_ >= 0) ::close(fd_);
        run({"ip", "netns", "del", name_});
    }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Name() const { return name_; }
    // This host's address on the pair, and the peer's.
    const std::string& HostAddr() const { return hostAddr_; }
    const std::string& PeerAddr() const { return peerAddr_; }
    // argv run inside the namespace.
    std::vector<std::string> Inside(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return argv;
    }

    // n TCP sockets of the namespace (made in a thread that joins it).
    std::vector<int> Sockets(size_t n) const {
        std::vector<int> out;
        std::thread([&] {
            if (::setns(fd_, CLONE_NEWNET) != 0) return;
            for (size_t i = 0; i < n; i++) {
                int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (s < 0) break;
                out.push_back(s);
            }
        }).join();
        return out;
    }

  private:
    static bool run(std::vector<std::string> argv) {
        Exec::Command c{.argv = std::move(argv), .timeout = 20 * kSecond};
        return !Exec::Run(Context::Background(), c).error;
    }
    std::string name_, hostAddr_, peerAddr_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace TestSupport
