/*
 * Makes temporary directories and hands out TCP ports that parallel test processes do not share. A
 * port is picked at random, probed by binding it, and then claimed through a lock on a file named
 * after it. The lock directory and the temporary directories have the same base, so processes must
 * agree on TMPDIR to see each other's claims.
 */
#include "tests/support/Testing.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace TestSupport {

namespace {

std::string tempBase() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

std::string portClaimDir() { return tempBase() + "/kestova-test-ports"; }

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    std::string templ = tempBase() + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + templ);
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string PortClaimFile(int port) { return portClaimDir() + "/" + std::to_string(port); }

bool ClaimPort(int port) {
    const std::string dir = portClaimDir();
    // Shared by every user's tests, as /tmp is.
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
    // The lock belongs to the open file, so a child that inherited the descriptor would prolong
    // the claim; O_CLOEXEC prevents that.
    int fd = ::open(PortClaimFile(port).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Left open: the claim is the lock, released when this process ends.
    return true;
}

int ListenPort() {
    // Stays in force when the range file cannot be opened; ports then come from 10000 to 32767.
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    const int first = 10000;
    if (low <= first + 100) return 0;
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(first, low - 1);
    for (int tries = 0; tries < 200; tries++) {
        int port = pick(rng);
        // Both families, as the agent's dual-stack listener binds them.
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(uint16_t(port));
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        // A port handed out earlier may still be unbound, so a successful bind alone does not show
        // that it is available.
        if (free && ClaimPort(port)) return port;
    }
    return 0;
}

}  // namespace TestSupport
