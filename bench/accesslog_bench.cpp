// What the built agent's access log writes under two floods of the given
// length each: 64 connections that pipeline GET "/ping" from this host, and
// one pipelining connection from each of 66 addresses of a network namespace
// while a 67th signs in with a wrong code every 500 ms. Prints the lines and
// bytes written a minute, the longest line, and how many of the 67th's
// refused sign-ins have a line of their own or are named in a summary.
//   build/bench/accesslog_bench [seconds per flood=60]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>

#include "bench/AgentProcess.h"
#include "tests/support/PeerNamespace.h"

namespace {

constexpr const char* kPing = "/api/kestova-pos-agent/v1/ping";
// Serves twice: as the path of the sign-in request and as the text Written::add looks for in a
// line, so a change here keeps both in step.
constexpr const char* kLogin = "/api/kestova-pos-agent/v1/login";

// mu guards every field, because add runs from the agent's onLine callback while main resets the
// counters and reads them between floods.
struct Written {
    std::mutex mu;
    uint64_t lines = 0, bytes = 0, longest = 0, summaries = 0;
    uint64_t signInLines = 0, signInsNamed = 0;
    std::string signInFrom;  // "addr:" of the 67th
    void add(const std::string& line) {
        std::lock_guard l(mu);
        lines++;
        bytes += line.size();
        longest = std::max<uint64_t>(longest, line.size());
        // A summary is sorted out first, so one that names the 67th address adds to signInsNamed
        // and is not taken for a line of the sign-in's own.
        if (line.find(" access log: ") != std::string::npos) {
            summaries++;
            // Picks out pairs of count and address: in ": 40 from A, 3 from B", with A and B
            // numeric addresses, it finds 40 with A and 3 with B. Being static, it is compiled
            // once and not for each line.
            static const std::regex named(R"([:,] (\d+) from ([0-9.]+))");
            bool signIns = line.find("refused sign-ins") != std::string::npos;
            // signIns stands in the loop condition, so a summary of anything else adds nothing. If
            // signInFrom is A with its colon, the pair 40 and A adds 40.
            for (auto it = std::sregex_iterator(line.begin(), line.end(), named);
                 signIns && it != std::sregex_iterator(); ++it)
                if ((*it)[2].str() + ":" == signInFrom) signInsNamed += std::stoull((*it)[1].str());
        } else if (!signInFrom.empty() && line.find("from " + signInFrom) != std::string::npos &&
                   line.find(kLogin) != std::string::npos) {
            // An empty signInFrom never gets here; without that test the search would be for a
            // bare "from ", which fits any address.
            signInLines++;
        }
    }
    // Call it before the clients of a flood start: whatever was counted until then, the agent's
    // start-up lines included, is dropped.
    void reset(const std::string& from) {
        std::lock_guard l(mu);
        lines = bytes = longest = summaries = signInLines = signInsNamed = 0;
        signInFrom = from;
    }
};

// Writes batches of pipelined requests on fd and reads their replies until
// stop; answers the replies read.
uint64_t pipeline(int fd, const std::string& request, const std::atomic<bool>& stop) {
    // Built once and sent whole each round; its 64 copies must match the 64 replies that want
    // counts down below.
    std::string batch;
    for (int i = 0; i < 64; i++) batch += request;
    uint64_t replies = 0;
    char buf[65536];
    while (!stop) {
        // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that
        // would end the process. A short send also ends the loop, since 64 replies could no longer
        // be expected.
        if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != ssize_t(batch.size())) break;
        int want = 64;
        // Starts empty each round. The tail of the last reply's body may still arrive in the next
        // round, where the search skips over it.
        std::string in;
        while (want > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // The peer closed, the read failed or the receive timeout ran out; the replies counted
            // so far still go to the caller.
            if (n <= 0) return replies;
            in.append(buf, size_t(n));
            for (size_t at; (at = in.find("HTTP/1.1 ")) != std::string::npos;) {
                // Drops the 9 characters of the marker with all before them, so no reply counts
                // twice. A marker split between two reads stays in the buffer and is found after
                // the next append.
                in.erase(0, at + 9);
                want--;
                replies++;
            }
        }
    }
    return replies;
}

bool connectTo(int fd, const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    // A recv that gets nothing for 5 seconds fails, so a silent agent cannot hold up the join in
    // flood for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Takes w.mu itself, so the caller must not hold it. Rates are over the flood's length: 10 lines
// in a 30 second flood are 0.5 minutes' worth and print as 20 a minute.
void report(const char* what, Written& w, int seconds, uint64_t requests) {
    std::lock_guard l(w.mu);
    double minutes = seconds / 60.0;
    std::printf(
        "%s: %llu requests, %.0f lines and %.1f KB a minute written, longest line %llu B, "
        "%llu summary lines\n",
        what, (unsigned long long)requests, double(w.lines) / minutes,
        double(w.bytes) / 1024 / minutes, (unsigned long long)w.longest,
        (unsigned long long)w.summaries);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and becomes 1, which also keeps report from dividing by
    // zero.
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    // Addresses 0 to 65 flood and address 66 signs in.
    TestSupport::PeerNamespace ns(67);
    if (!ns.Ok()) {
        std::fprintf(stderr, "accesslog_bench: no network namespace (needs root and iproute2)\n");
        return 77;
    }
    // Declared before the agent, so it outlives the agent whose callback refers to it.
    Written written;
    Bench::Agent agent;
    agent.onLine = [&](const std::string& line) { written.add(line); };
    if (!agent.Start()) {
        std::fprintf(stderr, "accesslog_bench: the agent did not become ready\n");
        return 1;
    }
    const std::string ping =
        std::string("GET ") + kPing + " HTTP/1.1\r\nHost: k\r\nX-Request-Id: flood\r\n\r\n";
    // Lets the clients flood for the window, then stops them; a request after
    // the flood brings its summary out.
    auto flood = [&](std::vector<std::thread>& clients, std::atomic<bool>& stop) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop = true;
        // The clients use stop and the counters of the caller's block by reference, so they must
        // have ended before that block does. Each adds its replies only when pipeline returns, so
        // the totals are complete only after this.
        for (auto& c : clients) c.join();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::string body;
        // The reply is not looked at; the request is made for the lines it causes.
        Bench::Get(agent.Port(), kPing, body);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    };

    // 64 connections of this host.
    {
        // With no address, no line or summary is counted as a sign-in.
        written.reset("");
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> requests{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 64; i++)
            clients.emplace_back([&] {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connectTo(fd, "127.0.0.1", agent.Port())) requests += pipeline(fd, ping, stop);
                ::close(fd);
            });
        flood(clients, stop);
        report("64 connections of one host", written, seconds, requests);
    }

    // 66 addresses, and sign-ins from a 67th.
    {
        std::string attacker = ns.PeerAddr(66);
        // The colon closes the address, so one ending in .6 is not found in a line from one ending
        // in .67.
        written.reset(attacker + ":");
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> requests{0}, signIns{0};
        std::vector<std::thread> clients;
        for (size_t i = 0; i < 66; i++) {
            int fd = ns.Sockets(1, ns.PeerAddr(i)).at(0);
            // fd is copied because the loop's own variable is gone once the iteration ends.
            clients.emplace_back([&, fd] {
                if (connectTo(fd, ns.HostAddr(), agent.Port()))
                    requests += pipeline(fd, ping, stop);
                ::close(fd);
            });
        }
        clients.emplace_back([&] {
            const std::string body = "{\"code\":\"000000\"}";
            const std::string login =
                std::string("POST ") + kLogin +
                " HTTP/1.1\r\nHost: k\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
            int fd = ns.Sockets(1, attacker).at(0);
            if (connectTo(fd, ns.HostAddr(), agent.Port())) {
                char buf[4096];
                // One request at a time, the next only after a reply and the pause, so a 60 second
                // flood makes about 120 sign-ins at most.
                while (!stop) {
                    if (::send(fd, login.data(), login.size(), MSG_NOSIGNAL) <= 0) break;
                    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
                    signIns++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
            }
            ::close(fd);
        });
        flood(clients, stop);
        report("66 addresses of a namespace", written, seconds, requests);
        // Locked only now, after report has let go of the same mutex; the agent is still running
        // and may call add.
        std::lock_guard l(written.mu);
        std::printf(
            "the 67th address: %llu refused sign-ins, %llu with a line of their own, %llu "
            "counted in a summary that names it\n",
            (unsigned long long)signIns.load(), (unsigned long long)written.signInLines,
            (unsigned long long)written.signInsNamed);
    }
    return 0;
}
