// Other peers for tests of what listens: a network namespace joined to this
// one by a veth pair on a subnet of its own, so that its connections come
// from hosts that are not this one. Needs root and iproute2.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/Exec.h"

namespace TestSupport {

class PeerNamespace {
  public:
    static constexpr unsigned kMaxPeers = 125;

    // peers addresses on the namespace's side, at most kMaxPeers.
    explicit PeerNamespace(unsigned peers = 1) {
        unsigned id = unsigned(::getpid()) % (1u << 15);
        name_ = "kst" + std::to_string(::getpid());
        unsigned base = id * 128;  // a /25 in 100.64.0.0/10
        auto addr = [&](unsigned host) {
            unsigned v = (100u << 24) | (64u << 16) | (base & 0x3fffff) | host;
            return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
        };
        hostAddr_ = addr(1);
        for (unsigned i = 0; i < std::clamp(peers, 1u, kMaxPeers); i++)
            peers_.push_back(addr(2 + i));
        std::string h = "kv" + std::to_string(::getpid()) + "h",
                    n = "kv" + std::to_string(::getpid()) + "n";
        ok_ = run({"ip", "netns", "add", name_}) &&
              run({"ip", "link", "add", h, "type", "veth", "peer", "name", n, "netns", name_}) &&
              run({"ip", "addr", "add", hostAddr_ + "/25", "dev", h}) &&
              run({"ip", "link", "set", h, "up"}) &&
              run({"ip", "-n", name_, "link", "set", n, "up"}) &&
              run({"ip", "-n", name_, "link", "set", "lo", "up"});
        for (const auto& a : peers_)
            ok_ = ok_ && run({"ip", "-n", name_, "addr", "add", a + "/25", "dev", n});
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
    // This host's address on the pair, and the peers'.
    const std::string& HostAddr() const { return hostAddr_; }
    const std::string& PeerAddr(size_t i = 0) const { return peers_.at(i); }
    // argv run inside the namespace.
    std::vector<std::string> Inside(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return argv;
    }

    // n TCP sockets of the namespace (made in a thread that joins it), bound
    // to the peer address source when given; they belong to it for good.
    std::vector<int> Sockets(size_t n, const std::string& source = "") const {
        std::vector<int> out;
        std::thread([&] {
            if (::setns(fd_, CLONE_NEWNET) != 0) return;
            for (size_t i = 0; i < n; i++) {
                int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (s < 0) break;
                if (!source.empty()) {
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
                    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                        ::close(s);
                        break;
                    }
                }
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
    std::string name_, hostAddr_;
    std::vector<std::string> peers_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace TestSupport
