// Accepting, and the budgets a newcomer must find room in: connections per
// peer and in all, and the bytes of request bodies held at once. When one is
// full, a connection or a body is let go for the newcomer, in the order the
// options give.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "agent/pkg/HTTPServer/ServerInternal.h"

namespace HTTPServer {

using detail::Conn;
using detail::loop;
using detail::Peer;
using detail::State;

namespace {

Peer peerOf(const sockaddr_storage& ss) {
    Peer p;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
        ::inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
        p.host = buf;
        p.addr = p.host + ":" + std::to_string(ntohs(sin.sin_port));
        p.reserved = (ntohl(sin.sin_addr.s_addr) >> 24) == 127;
    } else if (ss.ss_family == AF_INET6) {
        auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        int port = ntohs(sin6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            // IPv4 peers of the dual-stack socket, in the form they know.
            in_addr v4;
            std::memcpy(&v4, sin6.sin6_addr.s6_addr + 12, 4);
            ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
            p.host = buf;
            p.addr = p.host + ":" + std::to_string(port);
            p.reserved = (ntohl(v4.s_addr) >> 24) == 127;
        } else {
            ::inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
            p.host = buf;
            p.addr = "[" + p.host + "]:" + std::to_string(port);
            p.reserved = IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr);
        }
    } else {
        p.reserved = true;
    }
    return p;
}

// Accepts per turn of the loop: between turns the new connections get their
// first read, so a burst of connections cannot push out one whose request
// is already on its way before it is read.
constexpr int kAcceptBatch = 16;
// Memory given back once this much of buffered bodies was let go.
constexpr size_t kTrimAfterBytes = 1 << 20;
// A connection younger than this that has not sent a whole request yet is
// let go for a newcomer only after every older one.
constexpr Duration kFirstRequestGrace = 1 * kSecond;

}  // namespace

namespace detail {

int Conn::evictionTier(Steady::time_point now, uint64_t batch) const {
    if (closed_) return -1;
    bool fresh = served_ == 0 && now - acceptedAt_ < kFirstRequestGrace.Chrono();
    if (fresh && batch_ == batch && !readSeen_) return -1;
    switch (phase_) {
        case Phase::Idle:
            // Whether bytes wait in the socket is asked of the one chosen.
            if (buf_.size() > 0 || !ahead_.empty()) return fresh ? 2 : 1;
            return fresh ? 3 : 0;
        case Phase::Head:
        case Phase::Body:
            return fresh ? 2 : 1;
        case Phase::Writing:
            // A reply that began while the peer had not taken the last waits
            // for room from its first byte, and no shortened write may ever
            // say so.
            return writePending_ && (blocked_ || unsent() > 0) ? 1 : -1;
        case Phase::Linger:
            return 0;
        case Phase::Handling:
            // A request that waits for a worker while the peer's next ones
            // wait behind it: a pipeline that never reads its replies would
            // otherwise hold every place it takes while the pool is busy.
            if (task_ == kQueued && (buf_.size() > 0 || !ahead_.empty())) return fresh ? 2 : 1;
            return -1;
    }
    return -1;
}

bool Conn::withdraw() {
    if (phase_ != Phase::Handling) return true;
    int queued = kQueued;
    if (!task_.compare_exchange_strong(queued, kWithdrawn)) return false;
    // Out of the pool's queue now: a peer that keeps connecting would
    // otherwise fill it with requests no one runs. The task holds this
    // connection, so it is let go on the loop after the eviction.
    if (auto t = st_->pool->Withdraw(taskId_)) asio::post(loop(), [t = std::move(t)] {});
    return true;
}

void Conn::evict() {
    st_->statEvicted++;
    st_->noteRefusal(peer_.host, "connection let go for a newer one", "");
    close();
}

void Conn::shed() {
    st_->statEvicted++;
    refuse(503, "server busy\n");
}

}  // namespace detail

void State::serve(int fd, std::function<void(const Error&)> exitFn) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int family = ss.ss_family == AF_UNIX ? AF_UNIX : ss.ss_family;
    if (family == AF_UNIX) {
        const auto& sun = reinterpret_cast<const sockaddr_un&>(ss);
        listenerName = std::string(sun.sun_path, ::strnlen(sun.sun_path, sizeof sun.sun_path));
    } else if (family == AF_INET || family == AF_INET6) {
        listenerName = ":" + std::to_string(BoundPort(fd));
    }
    protocol = Protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ErrorCode ec;
    acceptor.emplace(loop());
    acceptor->assign(protocol, fd, ec);
    onExit = std::move(exitFn);
    if (ec) {
        ::close(fd);
        if (onExit) onExit(Error::New("http: accept failed: " + ec.message()));
        return;
    }
    acceptNext();
}

void State::acceptNext() {
    if (stopping || !acceptor) return;
    acceptor->async_wait(Acceptor::wait_read, [self = shared_from_this()](ErrorCode ec) {
        if (self->stopping) return;
        if (ec) {
            if (self->onExit) self->onExit(Error::New("http: accept failed: " + ec.message()));
            return;
        }
        self->acceptReady();
    });
}

void State::acceptReady() {
    batch++;
    for (int i = 0; i < kAcceptBatch; i++) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            admit(fd, ss);
            continue;
        }
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Out of descriptors or memory for now: try again shortly rather
            // than spin or give up serving.
            if (!backoff) backoff.emplace(loop());
            backoff->expires_after(std::chrono::milliseconds(50));
            backoff->async_wait([self = shared_from_this()](ErrorCode ec) {
                if (!ec) self->acceptNext();
            });
            return;
        }
        if (onExit) onExit(Error::FromErrno(err, "http: accept failed"));
        return;
    }
    acceptNext();
}

void State::admit(int fd, const sockaddr_storage& ss) {
    Peer peer = peerOf(ss);
    if (stopping) {
        ::close(fd);
        return;
    }
    bool isUnix = ss.ss_family == AF_UNIX;
    // The peer's own budget first, then the one it shares with others; each
    // full one makes room by letting its oldest unfinished connection go.
    auto count = [&] {
        auto it = perPeer.find(peer.host);
        return it == perPeer.end() ? size_t(0) : it->second;
    };
    size_t perPeerCap = peer.reserved ? opts.maxLoopbackPerPeer : opts.maxConnectionsPerPeer;
    bool ok = true;
    if (!isUnix && count() >= perPeerCap)
        ok = evict([&](const Conn& c) { return c.peer().host == peer.host; });
    size_t& all = peer.reserved ? reserved : shared;
    size_t cap = peer.reserved ? opts.reservedConnections : opts.maxConnections;
    if (ok && all >= cap)
        ok = evict([&](const Conn& c) { return c.peer().reserved == peer.reserved; });
    if (!ok || (!isUnix && count() >= perPeerCap) || all >= cap) {
        statRefused++;
        noteRefusal(peer.host, "connection refused, no room", "");
        ::close(fd);
        return;
    }
    perPeer[peer.host]++;
    all++;
    statConns++;
    if (!isUnix) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ErrorCode ec;
    Socket sock(loop());
    sock.assign(protocol, fd, ec);
    {
        MutexLock l(mu);
        live++;
    }
    uint64_t seq = nextSeq++;
    auto c =
        std::make_shared<Conn>(shared_from_this(), std::move(sock), std::move(peer), seq, isUnix);
    conns.emplace(seq, c.get());
    if (ec) {
        c->close();
        return;
    }
    c->start();
}

bool State::evict(const std::function<bool(const Conn&)>& in) {
    // By tier (Conn::evictionTier), the oldest of each; of the young ones
    // that sent part of a request the youngest, so that flooders reconnecting
    // as they are cut take each other's place, not a request that came
    // before them.
    auto now = Steady::now();
    std::vector<const Conn*> onTheirWay;
    for (int tries = 0; tries < 8; tries++) {
        Conn* pick[4] = {};
        for (auto [seq, c] : conns) {
            if (!in(*c) || std::ranges::find(onTheirWay, c) != onTheirWay.end()) continue;
            int tier = c->evictionTier(now, batch);
            if (tier < 0) continue;
            if (tier == 2 || !pick[tier]) pick[tier] = c;
            if (tier == 0) break;
        }
        auto chosen = std::ranges::find_if(pick, [](Conn* c) { return c != nullptr; });
        if (chosen == std::end(pick)) return false;
        // One that seemed silent whose request is in the socket already
        // stays, and so does one whose request a worker has just begun.
        if (((chosen == pick || chosen == pick + 3) && (*chosen)->waiting()) ||
            !(*chosen)->withdraw()) {
            onTheirWay.push_back(*chosen);
            continue;
        }
        (*chosen)->evict();
        return true;
    }
    return false;
}

bool State::reserve(size_t more) {
    if (more > opts.maxBufferedBytes || buffered > opts.maxBufferedBytes - more) return false;
    buffered += more;
    statBuffered = buffered;
    if (buffered > statPeak) statPeak = buffered;
    return true;
}

bool State::reserveFor(size_t more, const Conn& asking) {
    while (!reserve(more)) {
        // What each peer holds of bodies still arriving.
        std::unordered_map<std::string_view, size_t> byPeer;
        for (auto [seq, c] : conns)
            if (size_t h = c->sheddable()) byPeer[c->peer().host] += h;
        std::string_view mine = asking.peer().host;
        // Looked up, not inserted: an insert may rehash and leave top dangling.
        auto own = byPeer.find(mine);
        size_t held = own == byPeer.end() ? 0 : own->second;
        auto top = std::max_element(byPeer.begin(), byPeer.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        });
        if (top == byPeer.end() || top->first == mine || top->second <= held + more) return false;
        Conn* victim = nullptr;
        for (auto [seq, c] : conns)
            if (c->peer().host == top->first && c->sheddable() > 0 &&
                (!victim || c->sheddable() > victim->sheddable()))
                victim = c;
        if (!victim) return false;
        victim->shed();
    }
    return true;
}

void State::unreserve(size_t less) {
    if (less == 0) return;
    buffered -= std::min(buffered, less);
    statBuffered = buffered;
    releasedSinceTrim += less;
    if (releasedSinceTrim < kTrimAfterBytes || trimTimer) return;
    // Large bodies end up in the allocator's arenas, which keep them after a
    // burst; hand them back shortly, once per burst.
    trimTimer.emplace(loop());
    trimTimer->expires_after(std::chrono::milliseconds(100));
    trimTimer->async_wait([self = shared_from_this()](ErrorCode) {
        self->trimTimer.reset();
        self->releasedSinceTrim = 0;
        ::malloc_trim(0);
    });
}

void State::released(uint64_t seq, const Peer& p) {
    conns.erase(seq);
    statConns--;
    auto it = perPeer.find(p.host);
    if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
    (p.reserved ? reserved : shared)--;
    MutexLock l(mu);
    live--;
    cv.NotifyAll();
}

}  // namespace HTTPServer
