// A loopback upload sink that answers every request as soon as its head is
// in, before reading any of the body, and then closes the connection: the
// storage that takes a PUT it never read.
//
//   TestSupport::EarlyReplySink sink;          // "200 OK" at once
//   ... Upload::PutBytes(ctx, sink.URL("/u"), big, item) ...
//   EXPECT_EQ(sink.Requests(), 1);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace TestSupport {

class EarlyReplySink {
  public:
    explicit EarlyReplySink(std::string statusLine = "200 OK") : status_(std::move(statusLine)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    EarlyReplySink(const EarlyReplySink&) = delete;
    EarlyReplySink& operator=(const EarlyReplySink&) = delete;
    ~EarlyReplySink() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    std::string URL(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Requests answered so far.
    int Requests() const { return requests_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char ch;
            // Byte by byte, so nothing of the body is read with the head.
            while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1)
                head.push_back(ch);
            requests_++;
            std::string reply =
                "HTTP/1.1 " + status_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(c, reply.data(), reply.size());
            ::shutdown(c, SHUT_WR);
            // Closed with the body unread, the socket would answer the
            // client's next write with a reset, which may reach the client
            // before the reply does; so the client hangs up first.
            pollfd h{c, POLLRDHUP, 0};
            for (int i = 0; i < 600 && !stop_; i++)
                if (::poll(&h, 1, 50) > 0 && (h.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
            ::close(c);
        }
    }

    std::string status_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace TestSupport
