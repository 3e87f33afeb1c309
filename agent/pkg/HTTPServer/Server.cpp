// The transport: one process-wide event loop thread accepts, reads, parses
// and writes for every server; a request's handler runs on its server's
// worker pool and hands the reply back to the loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Mutex.h"

namespace HTTPServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = asio::basic_socket_acceptor<Protocol>;
using ErrorCode = boost::system::error_code;

namespace {

// Threads that cannot be joined where their owner lets them go, because they
// are the thread doing it: a worker whose own handler ended its server. Each
// ends by itself soon after; they are joined at exit, with what they still
// use kept alive until then.
class Leftovers {
  public:
    static Leftovers& get() {
        static Leftovers l;
        return l;
    }
    void Add(std::thread t, std::shared_ptr<void> keep = nullptr) EXCLUDES(mu_) {
        MutexLock l(mu_);
        q_.push_back({std::move(t), std::move(keep)});
    }
    ~Leftovers() {
        std::vector<Entry> all;
        {
            MutexLock l(mu_);
            all.swap(q_);
        }
        for (auto& e : all) {
            if (e.thread.get_id() != std::this_thread::get_id()) {
                e.thread.join();
                continue;
            }
            // The process ends on this very thread, and it with it.
            static auto* exiting = new std::vector<Entry>;
            exiting->push_back(std::move(e));
        }
    }

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<void> keep;
    };
    Mutex mu_;
    std::vector<Entry> q_ GUARDED_BY(mu_);
};

class Loop;
Loop& theLoop();

// The event loop. Its io_context lives as long as the process, since
// sockets and timers of connections may outlast any one server; its thread
// runs while some server serves and is stopped and joined once the last one
// has shut down.
class Loop {
  public:
    asio::io_context ctx{1};

    void Acquire() EXCLUDES(mu_) {
        static AtExit atExit;
        MutexLock l(mu_);
        if (users_++ > 0) return;
        // A run that ended from its own thread finishes before the next.
        joinStale();
        ctx.restart();
        work_.emplace(asio::make_work_guard(ctx));
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "http-loop");
            for (;;) {
                try {
                    ctx.run();
                    return;
                } catch (...) {
                    // A throwing completion must not take the loop down.
                }
            }
        });
    }

    // What is still queued stays so for the next start.
    void Release() EXCLUDES(mu_) {
        MutexLock l(mu_);
        if (users_ == 0 || --users_ > 0) return;
        work_.reset();
        ctx.stop();
        // Joined under the lock: a restart must not overlap the old run. A
        // release from the loop's own thread leaves it to the next start, or
        // to the exit.
        if (thread_.get_id() == std::this_thread::get_id())
            stale_ = std::move(thread_);
        else if (thread_.joinable())
            thread_.join();
    }

  private:
    struct AtExit {
        ~AtExit() {
            Loop& l = theLoop();
            MutexLock ml(l.mu_);
            l.joinStale();
        }
    };
    void joinStale() REQUIRES(mu_) {
        if (!stale_.joinable()) return;
        if (stale_.get_id() == std::this_thread::get_id())
            Leftovers::get().Add(std::move(stale_));
        else
            stale_.join();
    }
    friend Loop& theLoop();

    Mutex mu_;
    std::thread stale_ GUARDED_BY(mu_);
    size_t users_ GUARDED_BY(mu_) = 0;
    std::thread thread_ GUARDED_BY(mu_);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_ GUARDED_BY(mu_);
};

Loop& theLoop() {
    static Loop* l = new Loop();  // never destroyed: see above
    return *l;
}

asio::io_context& loop() { return theLoop().ctx; }

// Handler threads started on demand, up to a cap, that end when idle. Tasks
// of peers on other hosts may hold only part of the cap, so the kiosk and the
// terminal's own programs always find a worker. Stop ends and joins them all.
class WorkerPool {
  public:
    WorkerPool(size_t cap, size_t sharedCap, Duration idle)
        : cap_(std::max<size_t>(1, cap)), sharedCap_(std::max<size_t>(1, sharedCap)), idle_(idle) {}
    ~WorkerPool() { Stop(); }

    // After Stop the task goes to the loop to be let go there, where the
    // connection it holds belongs.
    void Submit(std::function<void()> task, bool reserved) EXCLUDES(mu_) {
        std::vector<std::thread> done;
        {
            MutexLock l(mu_);
            if (stopped_) {
                l.Unlock();
                asio::post(loop(), [t = std::move(task)] {});
                return;
            }
            (reserved ? reserved_ : shared_).push_back(std::move(task));
            if (threads_ - busy_ < runnable() && threads_ < cap_) {
                threads_++;
                uint64_t id = nextId_++;
                workers_.emplace(id, std::thread([this, id] { run(id); }));
            }
            done = reap();
        }
        cv_.NotifyOne();
        for (auto& t : done) t.join();
    }

    // Lets the queued tasks run, then joins every thread. A worker whose own
    // handler stops the pool is joined at exit, the pool kept for it (keep).
    void Stop(std::shared_ptr<void> keep = nullptr) EXCLUDES(mu_) {
        std::map<uint64_t, std::thread> all;
        {
            MutexLock l(mu_);
            stopped_ = true;
            all.swap(workers_);
            ended_.clear();
        }
        cv_.NotifyAll();
        for (auto& [id, t] : all) {
            if (t.get_id() == std::this_thread::get_id())
                Leftovers::get().Add(std::move(t), keep);
            else if (t.joinable())
                t.join();
        }
    }

    // Whether a worker runs or a task waits for one.
    bool Busy() EXCLUDES(mu_) {
        MutexLock l(mu_);
        return threads_ > 0 || !reserved_.empty() || !shared_.empty();
    }

  private:
    size_t runnable() const REQUIRES(mu_) {
        size_t free = activeShared_ < sharedCap_ ? sharedCap_ - activeShared_ : 0;
        return reserved_.size() + std::min(shared_.size(), free);
    }

    // The threads that ended by themselves, to be joined.
    std::vector<std::thread> reap() REQUIRES(mu_) {
        std::vector<std::thread> out;
        for (uint64_t id : ended_) {
            auto it = workers_.find(id);
            if (it == workers_.end()) continue;
            out.push_back(std::move(it->second));
            workers_.erase(it);
        }
        ended_.clear();
        return out;
    }

    void run(uint64_t id) EXCLUDES(mu_) {
        ::pthread_setname_np(::pthread_self(), "http-worker");
        mu_.Lock();
        for (;;) {
            auto until = std::chrono::steady_clock::now() + idle_.Chrono();
            while (runnable() == 0 && !stopped_)
                if (!cv_.WaitUntil(mu_, until)) break;
            if (runnable() == 0) {
                bool last = --threads_ == 0;
                if (!stopped_) ended_.push_back(id);
                mu_.Unlock();
                // The burst is over: what its threads' heaps kept goes back.
                if (last) ::malloc_trim(0);
                return;
            }
            bool isShared = reserved_.empty();
            auto& q = isShared ? shared_ : reserved_;
            std::function<void()> task = std::move(q.front());
            q.pop_front();
            busy_++;
            if (isShared) activeShared_++;
            mu_.Unlock();
            task();
            task = nullptr;
            mu_.Lock();
            busy_--;
            if (isShared) activeShared_--;
        }
    }

    const size_t cap_, sharedCap_;
    const Duration idle_;
    Mutex mu_;
    CondVar cv_;
    std::deque<std::function<void()>> reserved_ GUARDED_BY(mu_), shared_ GUARDED_BY(mu_);
    size_t threads_ GUARDED_BY(mu_) = 0, busy_ GUARDED_BY(mu_) = 0,
                    activeShared_ GUARDED_BY(mu_) = 0;
    uint64_t nextId_ GUARDED_BY(mu_) = 0;
    std::map<uint64_t, std::thread> workers_ GUARDED_BY(mu_);
    std::vector<uint64_t> ended_ GUARDED_BY(mu_);
    bool stopped_ GUARDED_BY(mu_) = false;
};

struct Peer {
    std::string host;       // "" on a Unix socket
    std::string addr;       // host and port
    bool reserved = false;  // loopback or Unix socket
};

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

bool cleanHeaderText(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool bodyless(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

constexpr size_t kReadChunk = 16 << 10;
constexpr size_t kStreamChunk = 64 << 10;
constexpr Duration kLinger = 2 * kSecond;
constexpr size_t kLingerBytes = 4 << 20;
// Accepts per turn of the loop: between turns the new connections get their
// first read, so a burst of connections cannot push out one whose request
// is already on its way before it is read.
constexpr int kAcceptBatch = 16;
// Memory given back once this much of buffered bodies was let go.
constexpr size_t kTrimAfterBytes = 1 << 20;
constexpr size_t kRefusalPeers = 256;
constexpr size_t kRefusalTextBytes = 200;
// A connection younger than this that has not sent a whole request yet is
// let go for a newcomer only after every older one.
constexpr Duration kFirstRequestGrace = 1 * kSecond;
// Read while a request is handled, to see its peer go: what of a next
// request comes meanwhile is kept for it.
constexpr size_t kWatchBytes = 512;
// How often a connection looks whether its peer has taken the last reply
// before the next request that already came is read.
constexpr Duration kTakePoll = 50 * kMillisecond;

using Steady = std::chrono::steady_clock;

// A request body that grows with what arrives, never reserved from what its
// head declares, and asks before it grows (the server's budget).
struct BudgetBody {
    struct value_type {
        std::string text;
        std::function<bool(size_t capacity)> grow;
    };
    static std::uint64_t size(const value_type& v) { return v.text.size(); }

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
        void init(const boost::optional<std::uint64_t>& length, ErrorCode& ec) {
            declared_ = length;
            ec = {};
        }
        template <class Buffers>
        size_t put(const Buffers& buffers, ErrorCode& ec) {
            size_t n = asio::buffer_size(buffers);
            std::string& t = body_.text;
            size_t size = t.size();
            if (size + n > t.capacity()) {
                // Doubling, but never past what the head declared.
                size_t want = std::max({size + n, t.capacity() * 2, size_t(4096)});
                if (declared_)
                    want =
                        size_t(std::min<uint64_t>(want, std::max<uint64_t>(*declared_, size + n)));
                if (body_.grow && !body_.grow(want)) {
                    ec = boost::system::errc::make_error_code(boost::system::errc::no_buffer_space);
                    return 0;
                }
                t.reserve(want);
            }
            t.resize(size + n);
            asio::buffer_copy(asio::buffer(t.data() + size, n), buffers);
            ec = {};
            return n;
        }
        void finish(ErrorCode& ec) { ec = {}; }

      private:
        value_type& body_;
        boost::optional<std::uint64_t> declared_;
    };
};

bool noRoom(const ErrorCode& ec) {
    return ec == boost::system::errc::make_error_code(boost::system::errc::no_buffer_space);
}

class Conn;

}  // namespace

class Server::State : public std::enable_shared_from_this<Server::State> {
  public:
    State(Handler h, Options o)
        : handler(std::move(h)),
          opts(o),
          pool(std::make_shared<WorkerPool>(o.threads, std::max<size_t>(1, o.threads * 3 / 4),
                                            o.workerIdle)) {}

    void serve(int fd, std::function<void(const Error&)> onExit);
    void acceptNext();
    void acceptReady();
    void admit(int fd, const sockaddr_storage& ss);
    void beginShutdown();
    void closeAll();
    void released(uint64_t seq, const Peer& p);
    // Lets one connection for which in() holds go, in the order the options
    // give; false when there is none that may go.
    bool evict(const std::function<bool(const Conn&)>& in);
    // Bytes of request bodies: false when the budget has no room for more.
    bool reserve(size_t more);
    // As reserve, taking the room from the bodies of the peer that holds
    // most when it holds more than the asking connection's own.
    bool reserveFor(size_t more, const Conn& asking);
    void unreserve(size_t less);
    void noteRefusal(const std::string& host, std::string_view reason, std::string_view text);

    const Handler handler;
    const Options opts;
    const std::shared_ptr<WorkerPool> pool;

    // Loop thread only.
    std::optional<Acceptor> acceptor;
    std::optional<asio::steady_timer> backoff;
    Protocol protocol{AF_INET, 0};
    std::function<void(const Error&)> onExit;
    std::string listenerName;  // the socket's path, or ":port"
    bool stopping = false;
    // In the order admitted.
    std::map<uint64_t, Conn*> conns;
    uint64_t nextSeq = 0;
    std::unordered_map<std::string, size_t> perPeer;
    size_t shared = 0, reserved = 0;
    // Counts the accept batches: a connection of the batch under way has not
    // had its first read yet.
    uint64_t batch = 0;
    size_t buffered = 0, releasedSinceTrim = 0;
    std::optional<asio::steady_timer> trimTimer;
    struct Refusals {
        std::chrono::steady_clock::time_point since;
        size_t count = 0;
    };
    std::unordered_map<std::string, Refusals> refusals;
    // Copies for GetStats, written on the loop.
    std::atomic<size_t> statConns{0}, statBuffered{0}, statPeak{0};
    std::atomic<uint64_t> statEvicted{0}, statRefused{0};

    // What Shutdown waits for.
    Mutex mu;
    CondVar cv;
    size_t live GUARDED_BY(mu) = 0;
    bool listening GUARDED_BY(mu) = false;
    bool serving GUARDED_BY(mu) = false;
    bool shutDown GUARDED_BY(mu) = false;
    bool loopHeld GUARDED_BY(mu) = false;
    // The loop stays held past the shutdown until the workers are joined.
    bool loopHeldForWorkers GUARDED_BY(mu) = false;
    // Handed to every request; cancelled when the server has shut down.
    Context ctx = Context::Background();
    CancelFunc cancel = [] {};
};

namespace {

using State = Server::State;

class Conn : public std::enable_shared_from_this<Conn> {
  public:
    Conn(std::shared_ptr<State> st, Socket sock, Peer peer, uint64_t seq, bool isUnix)
        : st_(std::move(st)),
          sock_(std::move(sock)),
          fd_(sock_.native_handle()),
          timer_(loop()),
          peer_(std::move(peer)),
          seq_(seq),
          batch_(st_->batch),
          acceptedAt_(Steady::now()),
          isUnix_(isUnix),
          limit_(st_->opts.maxHeaderBytes) {}

    ~Conn() { close(); }

    void start() { waitRequest(); }

    // Between requests: nothing of a request has arrived.
    bool idle() const { return phase_ == Phase::Idle && buf_.size() == 0 && ahead_.empty(); }
    const Peer& peer() const { return peer_; }

    // Where this connection stands when a newcomer needs its place: the
    // lowest goes first, -1 may not go. A connection that has not had its
    // first read yet, a request at work and a reply its peer takes stay.
    int evictionTier(Steady::time_point now, uint64_t batch) const {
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
                return writePending_ && blocked_ ? 1 : -1;
            case Phase::Linger:
                return 0;
            case Phase::Handling:
                return -1;
        }
        return -1;
    }
    // Bytes of a body still arriving: what a newcomer's body may take.
    size_t sheddable() const { return phase_ == Phase::Body && !closed_ ? held_ : 0; }

    void evict() {
        st_->statEvicted++;
        st_->noteRefusal(peer_.host, "connection let go for a newer one", "");
        close();
    }
    // Gives up a body still arriving for a newcomer's, with a 503.
    void shed() {
        st_->statEvicted++;
        refuse(503, "server busy\n");
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        gone_ = true;
        disarm();
        // The request's work stops with its peer.
        if (cancelRequest_) std::exchange(cancelRequest_, nullptr)();
        ErrorCode ec;
        sock_.close(ec);
        parser_.reset();
        buf_.clear();
        buf_.shrink_to_fit();
        std::string().swap(ahead_);
        unhold();
        st_->released(seq_, peer_);
    }

  private:
    enum class Phase { Idle, Head, Body, Handling, Writing, Linger };

  public:
    // Bytes waiting in the socket that the loop has not read yet.
    bool waiting() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
    }

  private:
    // Bytes of replies still on their way: not yet taken by the peer (a Unix
    // socket), or not yet sent because the peer's window is full (TCP).
    int unsent() const {
        int n = 0;
        return ::ioctl(fd_, isUnix_ ? SIOCOUTQ : SIOCOUTQNSD, &n) == 0 ? n : 0;
    }
    // The peer closed its side (on a Unix socket: closed it, not only shut
    // down its writing); safe on any thread, the descriptor stays ours until
    // the loop closes it, and a stale answer only closes a closed connection.
    bool peerGone() const {
        pollfd p{fd_, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
        return !isUnix_ && (p.revents & POLLRDHUP);
    }

    // The socket as the reply's writers see it: notes when the peer last
    // took bytes, and whether the kernel took fewer than offered (the peer
    // does not keep up).
    struct Tracked {
        Conn* c;
        using executor_type = Socket::executor_type;
        executor_type get_executor() { return c->sock_.get_executor(); }
        template <class Buffers, class Handler>
        void async_write_some(const Buffers& b, Handler&& h) {
            size_t want = asio::buffer_size(b);
            c->sock_.async_write_some(
                b, [c = c, want, h = std::forward<Handler>(h)](ErrorCode ec, size_t n) mutable {
                    if (n > 0) c->lastProgress_ = Steady::now();
                    if (n < want) c->blocked_ = true;
                    h(ec, n);
                });
        }
    };
    Tracked& tracked() { return tracked_; }

    // A write of the reply: cut off when its peer takes nothing for the
    // stall time-out, or when it outlasts the write time-out.
    void beginWrite() {
        writePending_ = true;
        blocked_ = false;
        writeStarted_ = lastProgress_ = Steady::now();
        armWrite();
    }
    void endWrite() {
        writePending_ = false;
        blocked_ = false;
    }
    void armWrite() {
        auto end = writeStarted_ + st_->opts.writeTimeout.Chrono();
        if (writePending_)
            end = std::min(end, lastProgress_ + st_->opts.writeStallTimeout.Chrono());
        arm(Duration(std::max<Steady::duration>(end - Steady::now(), Steady::duration(0))));
    }
    bool writeOverdue() const {
        auto now = Steady::now();
        if (now - writeStarted_ >= st_->opts.writeTimeout.Chrono()) return true;
        return writePending_ && now - lastProgress_ >= st_->opts.writeStallTimeout.Chrono();
    }

    void arm(Duration d) {
        uint64_t g = ++gen_;
        timer_.expires_after(d.Chrono());
        timer_.async_wait([self = shared_from_this(), g](ErrorCode ec) {
            if (ec || g != self->gen_ || self->closed_) return;
            self->onTimeout();
        });
    }
    void disarm() {
        ++gen_;
        timer_.cancel();
    }

    void onTimeout() {
        switch (phase_) {
            case Phase::Idle:
                close();
                break;
            case Phase::Head:
            case Phase::Body:
                refuse(408, "request timeout\n");
                break;
            case Phase::Writing:
                if (awaiting_) {
                    awaitTake();
                    break;
                }
                if (!writeOverdue()) {
                    armWrite();
                    break;
                }
                close();
                break;
            default:
                close();
        }
    }

    void waitRequest() {
        parser_.emplace();
        parser_->header_limit(std::uint32_t(st_->opts.maxHeaderBytes));
        parser_->body_limit(st_->opts.maxBodyBytes);
        parser_->get().body().grow = [this](size_t capacity) { return growBody(capacity); };
        takeAhead();
        phase_ = Phase::Idle;
        headUsed_ = 0;
        headTail_.clear();
        if (buf_.size() > 0) {
            phase_ = Phase::Head;
            arm(st_->opts.headTimeout);
            parse();
            return;
        }
        arm(st_->opts.idleTimeout);
        readMore();
    }

    void readMore() {
        if (readPending_ || closed_) return;
        readPending_ = true;
        sock_.async_read_some(
            buf_.prepare(kReadChunk),
            [self = shared_from_this()](ErrorCode ec, size_t n) { self->onRead(ec, n); });
    }

    // While a request is handled: a small read that sees the peer go. What
    // it reads belongs to the next request and waits in ahead_; nothing
    // further is read until the reply has left.
    void watchPeer() {
        if (readPending_ || closed_ || !ahead_.empty()) return;
        readPending_ = watching_ = true;
        sock_.async_read_some(
            asio::buffer(watch_),
            [self = shared_from_this()](ErrorCode ec, size_t n) { self->onRead(ec, n); });
    }
    // What the watch read took, into the buffer the parser reads.
    void takeAhead() {
        if (ahead_.empty()) return;
        auto room = buf_.prepare(ahead_.size());
        buf_.commit(asio::buffer_copy(room, asio::buffer(ahead_)));
        std::string().swap(ahead_);
    }

    void onRead(ErrorCode ec, size_t n) {
        readPending_ = false;
        bool watched = std::exchange(watching_, false);
        if (closed_) return;
        readSeen_ = true;
        if (watched && n > 0) ahead_.append(watch_.data(), n);
        if (phase_ == Phase::Handling || phase_ == Phase::Writing) {
            // An end while the request is at work: the peer went (or, on a
            // Unix socket, only stopped sending: the reply still goes).
            if (ec && (ec != asio::error::eof || peerGone())) close();
            return;
        }
        if (phase_ == Phase::Linger) {
            lingered_ += n;
            if (ec || lingered_ > kLingerBytes) {
                close();
                return;
            }
            buf_.consume(buf_.size());
            readMore();
            return;
        }
        if (ec) {
            // The peer went away or the connection broke: nothing to answer.
            close();
            return;
        }
        if (watched)
            takeAhead();
        else
            buf_.commit(n);
        if (phase_ == Phase::Idle) {
            phase_ = Phase::Head;
            arm(st_->opts.headTimeout);
        }
        parse();
    }

    // The head, up to and with the blank line that ends it, within the limit;
    // the parser takes the request line out of the buffer before the rest.
    bool headTooLarge() const {
        if (headUsed_ >= limit_) return true;
        std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
        // The end may straddle what the parser took and what is left.
        size_t back = std::min<size_t>(headUsed_, 3);
        std::string_view window = data.substr(0, limit_ - headUsed_);
        if (window.find("\r\n\r\n") != std::string_view::npos) return false;
        if (back > 0 && headTail_.size() >= back) {
            std::string joined =
                headTail_.substr(headTail_.size() - back) + std::string(window.substr(0, 3));
            if (joined.find("\r\n\r\n") != std::string::npos) return false;
        }
        return headUsed_ + data.size() >= limit_;
    }

    void parse() {
        for (;;) {
            if (phase_ == Phase::Head && headTooLarge()) {
                refuse(431, "request header fields too large\n");
                return;
            }
            ErrorCode ec;
            size_t used = buf_.size() ? parser_->put(buf_.data(), ec) : 0;
            if (!buf_.size()) ec = http::error::need_more;
            if (ec && ec != http::error::need_more) {
                if (noRoom(ec))
                    refuse(503, "server busy\n");
                else if (ec == http::error::header_limit)
                    refuse(431, "request header fields too large\n");
                else if (ec == http::error::body_limit)
                    refuse(413, "request body too large\n");
                else
                    refuse(400, "bad request\n");
                return;
            }
            if (phase_ == Phase::Head && used > 0) {
                headUsed_ += used;
                size_t keep = std::min<size_t>(used, 3);
                headTail_ =
                    std::string(static_cast<const char*>(buf_.data().data()) + used - keep, keep);
            }
            buf_.consume(used);
            if (ec == http::error::need_more) break;
            if (phase_ == Phase::Head && parser_->is_header_done()) {
                const auto& h = parser_->get();
                if (size_t(std::distance(h.begin(), h.end())) > st_->opts.maxHeaderCount) {
                    refuse(431, "request header fields too large\n");
                    return;
                }
                phase_ = Phase::Body;
                // One deadline for the whole body, not one per read.
                arm(std::min(st_->opts.readTimeout, st_->opts.bodyTimeout));
                parser_->eager(true);
                if (!parser_->is_done() && beast::iequals(h[http::field::expect], "100-continue")) {
                    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    asio::async_write(sock_, asio::buffer(kContinue),
                                      [self = shared_from_this()](ErrorCode ec, size_t) {
                                          if (ec || self->closed_) return self->close();
                                          self->parse();
                                      });
                    return;
                }
            }
            if (parser_->is_done()) {
                dispatch();
                return;
            }
            if (used == 0) break;
        }
        readMore();
    }

    // Counts the body's memory against the server's budget before it grows;
    // false (503) when no room can be made.
    bool growBody(size_t capacity) {
        if (capacity <= held_) return true;
        if (!st_->reserveFor(capacity - held_, *this)) return false;
        held_ = capacity;
        return true;
    }
    void unhold() {
        st_->unreserve(held_);
        held_ = 0;
    }

    void dispatch() {
        phase_ = Phase::Handling;
        served_++;
        disarm();
        auto msg = parser_->release();
        parser_.reset();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto& f : msg)
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        std::string_view t = req.target;
        if (!t.starts_with('/')) {
            // The absolute form: the path begins after the authority.
            size_t scheme = t.find("://");
            size_t slash = scheme == std::string_view::npos ? t.npos : t.find('/', scheme + 3);
            t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
        }
        size_t q = t.find('?');
        req.rawPath = std::string(t.substr(0, q));
        req.path = DecodePath(req.rawPath);
        if (q != std::string_view::npos) req.query = ParseQuery(t.substr(q + 1));
        req.remoteAddr = peer_.addr;
        req.remoteHost = peer_.host;
        req.ctx = st_->ctx;
        req.body = std::move(msg.body().text);
        keepAlive_ = msg.keep_alive();
        head_ = msg.method() == http::verb::head;
        version_ = msg.version();

        if (st_->opts.runOnLoop && st_->opts.runOnLoop(req)) {
            ResponseWriter w = handle(req);
            if (w.Out().source && !head_ && !bodyless(w.Out().status)) {
                // A streamed body waits for each piece to leave: a worker's job.
                st_->pool->Submit(
                    [self = shared_from_this(), r = std::move(w.Out())]() mutable {
                        self->streamBody(self, std::move(r));
                    },
                    peer_.reserved);
                return;
            }
            writeWhole(std::move(w.Out()));
            return;
        }
        // Its own context, cancelled when the peer goes; a request whose
        // peer went before it came to run is not run at all.
        auto [ctx, cancel] = WithCancel(st_->ctx);
        req.ctx = ctx;
        cancelRequest_ = cancel;
        watchPeer();
        st_->pool->Submit(
            [self = shared_from_this(), req = std::move(req)]() mutable {
                if (self->gone_ || self->peerGone()) {
                    asio::post(loop(), [self = std::move(self)] { self->close(); });
                    return;
                }
                ResponseWriter w = self->handle(req);
                Conn::reply(std::move(self), std::move(w.Out()));
            },
            peer_.reserved);
    }

    ResponseWriter handle(Request& req) {
        ResponseWriter w;
        try {
            st_->handler(req, w);
        } catch (...) {
            // The chain's own recovery answers first; this is the last resort.
            if (!w.Written()) w.Write(500, "", "");
        }
        if (!w.Written()) w.Write(200, "", "");
        // The body's memory goes before the reply gives its budget back.
        std::string().swap(req.body);
        return w;
    }

    http::response_header<> header(ResponseWriter::Reply& r) {
        http::response_header<> h;
        h.version(version_);
        h.result(r.status >= 100 && r.status <= 999 ? unsigned(r.status) : 500u);
        for (const auto& [k, v] : r.headers)
            if (!k.empty() && cleanHeaderText(k) && cleanHeaderText(v)) h.insert(k, v);
        return h;
    }

    // Worker side: hands a whole reply to the loop, or drives a streamed one
    // piece by piece.
    static void reply(std::shared_ptr<Conn> self, ResponseWriter::Reply r) {
        if (!r.source || self->head_ || bodyless(r.status)) {
            asio::post(loop(), [self = std::move(self), r = std::move(r)]() mutable {
                self->writeWhole(std::move(r));
            });
            return;
        }
        self->streamBody(std::move(self), std::move(r));
    }

    bool keepAlive() const { return keepAlive_ && !st_->stopping; }

    void writeWhole(ResponseWriter::Reply reply) {
        if (closed_) return;
        phase_ = Phase::Writing;
        unhold();
        // The body stays where it is until the write completes.
        auto holder = std::make_shared<ResponseWriter::Reply>(std::move(reply));
        ResponseWriter::Reply& r = *holder;
        auto h = header(r);
        bool keep = keepAlive();
        std::string_view body = r.isView ? r.view : std::string_view(r.body);
        uint64_t length = r.source ? r.length.value_or(0) : body.size();
        if (!bodyless(r.status)) h.set(http::field::content_length, std::to_string(length));
        if (r.source && !r.length && !bodyless(r.status)) {
            // A HEAD of a body of unknown length.
            h.erase(http::field::content_length);
        }
        if (head_ || bodyless(r.status)) body = {};
        auto msg = std::make_shared<http::response<http::span_body<const char>>>(std::move(h));
        msg->keep_alive(keep);
        msg->body() = {body.data(), body.size()};
        beginWrite();
        auto sr = std::make_shared<http::response_serializer<http::span_body<const char>>>(*msg);
        http::async_write(tracked(), *sr,
                          [self = shared_from_this(), msg, sr, holder, keep](ErrorCode ec, size_t) {
                              self->endWrite();
                              self->afterReply(ec, keep);
                          });
    }

    void afterReply(ErrorCode ec, bool keep) {
        if (closed_) return;
        if (cancelRequest_) std::exchange(cancelRequest_, nullptr)();
        if (ec) {
            close();
            return;
        }
        if (keep && !st_->stopping) {
            // A next request that came before the peer took this reply waits
            // for it: a peer that sends and never reads gets no more work.
            if ((buf_.size() > 0 || !ahead_.empty()) && unsent() > 0) {
                phase_ = Phase::Writing;
                writePending_ = blocked_ = awaiting_ = true;
                lastUnsent_ = unsent();
                arm(kTakePoll);
                return;
            }
            waitRequest();
            return;
        }
        linger();
    }

    // Looks again whether the peer has taken the last reply; cut off as a
    // stalled write when it takes nothing for the stall time-out.
    void awaitTake() {
        int left = unsent();
        if (left == 0) {
            awaiting_ = false;
            endWrite();
            waitRequest();
            return;
        }
        if (left < lastUnsent_) lastProgress_ = Steady::now();
        lastUnsent_ = left;
        if (writeOverdue()) {
            close();
            return;
        }
        arm(kTakePoll);
    }

    // Half-closes and reads what the peer still sends for a moment, so that
    // a reply sent before the request was read reaches it instead of a reset.
    void linger() {
        phase_ = Phase::Linger;
        ErrorCode ec;
        sock_.shutdown(Socket::shutdown_send, ec);
        arm(kLinger);
        buf_.consume(buf_.size());
        readMore();
    }

    // A refusal of the transport's own, before any route: logged (the access
    // log never sees it), answered, and the connection closed after it.
    void refuse(int status, std::string text) {
        std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
        std::string line;
        if (parser_ && parser_->is_header_done()) {
            const auto& h = parser_->get();
            line = std::string(h.method_string()) + " " + std::string(h.target());
        } else {
            line = std::string(data.substr(0, data.find("\r\n")));
        }
        if (line.size() > kRefusalTextBytes) line.resize(kRefusalTextBytes);
        st_->noteRefusal(peer_.host, fmt::format("{} {}", status, TrimSpace(text)), line);
        parser_.reset();
        replyError(status, std::move(text));
    }

    void replyError(int status, std::string text) {
        keepAlive_ = false;
        head_ = false;
        ResponseWriter w;
        w.Write(status, "text/plain; charset=utf-8", std::move(text));
        writeWhole(std::move(w.Out()));
    }

    // Runs on the worker, waiting for each piece to leave before making the
    // next; the loop's write time-out closes a connection that stops taking.
    struct Streaming {
        http::response<http::buffer_body> msg;
        std::optional<http::response_serializer<http::buffer_body>> sr;
    };

    template <class F>
    static bool onLoop(const std::shared_ptr<Conn>& self, F f) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        asio::post(loop(), [self, f = std::move(f), done]() mutable {
            if (self->closed_) return done->set_value(false);
            f(done);
        });
        return result.get();
    }

    void streamBody(std::shared_ptr<Conn> self, ResponseWriter::Reply r) {
        auto s = std::make_shared<Streaming>();
        bool keep = true;
        bool ok = onLoop(self, [this, s, &r, &keep](std::shared_ptr<std::promise<bool>> done) {
            phase_ = Phase::Writing;
            unhold();
            s->msg = http::response<http::buffer_body>(header(r));
            keep = keepAlive();
            s->msg.keep_alive(keep);
            if (r.length)
                s->msg.content_length(*r.length);
            else
                s->msg.chunked(true);
            s->msg.body().data = nullptr;
            s->msg.body().more = true;
            s->sr.emplace(s->msg);
            beginWrite();
            http::async_write_header(tracked(), *s->sr,
                                     [self = shared_from_this(), done](ErrorCode ec, size_t) {
                                         self->endWrite();
                                         done->set_value(!ec && !self->closed_);
                                     });
        });
        std::vector<char> buf(kStreamChunk);
        uint64_t sent = 0;
        while (ok) {
            Result<size_t> n = Result<size_t>(0);
            try {
                n = r.source(std::span<char>(buf.data(), buf.size()));
            } catch (...) {
                n = std::unexpected(Error::New("body source failed"));
            }
            if (!n || *n > buf.size()) {
                ok = false;
                break;
            }
            size_t len = *n;
            if (r.length && sent + len > *r.length) len = size_t(*r.length - sent);
            if (len == 0) break;
            sent += len;
            ok = onLoop(self, [this, s, &buf, len](std::shared_ptr<std::promise<bool>> done) {
                s->msg.body().data = buf.data();
                s->msg.body().size = len;
                s->msg.body().more = true;
                beginWrite();
                http::async_write(
                    tracked(), *s->sr, [self = shared_from_this(), done](ErrorCode ec, size_t) {
                        self->endWrite();
                        done->set_value((!ec || ec == http::error::need_buffer) && !self->closed_);
                    });
            });
        }
        if (ok && r.length && sent != *r.length) ok = false;
        if (ok) {
            ok = onLoop(self, [this, s](std::shared_ptr<std::promise<bool>> done) {
                s->msg.body().data = nullptr;
                s->msg.body().size = 0;
                s->msg.body().more = false;
                beginWrite();
                http::async_write(
                    tracked(), *s->sr, [self = shared_from_this(), done](ErrorCode ec, size_t) {
                        self->endWrite();
                        done->set_value((!ec || ec == http::error::need_buffer) && !self->closed_);
                    });
            });
        }
        // The last reference goes back to the loop with the outcome.
        asio::post(loop(), [self = std::move(self), s, ok, keep]() {
            if (!ok) return self->close();
            self->afterReply({}, keep);
        });
    }

    std::shared_ptr<State> st_;
    Socket sock_;
    const int fd_;
    asio::steady_timer timer_;
    Peer peer_;
    const uint64_t seq_;
    const uint64_t batch_;
    const Steady::time_point acceptedAt_;
    const bool isUnix_;
    size_t limit_;
    size_t headUsed_ = 0;   // of the head, taken by the parser so far
    std::string headTail_;  // its last bytes
    size_t held_ = 0;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<BudgetBody>> parser_;
    Phase phase_ = Phase::Idle;
    uint64_t gen_ = 0;
    uint64_t served_ = 0;
    bool closed_ = false;
    // Read from workers before they run a request.
    std::atomic<bool> gone_{false};
    CancelFunc cancelRequest_;
    bool readPending_ = false;
    bool readSeen_ = false;
    bool watching_ = false;
    std::array<char, kWatchBytes> watch_{};
    std::string ahead_;
    bool writePending_ = false;
    bool blocked_ = false;
    bool awaiting_ = false;
    int lastUnsent_ = 0;
    Steady::time_point writeStarted_, lastProgress_;
    Tracked tracked_{this};
    bool keepAlive_ = true;
    bool head_ = false;
    unsigned version_ = 11;
    size_t lingered_ = 0;
};

}  // namespace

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
        // One that seemed silent whose request is in the socket already stays.
        if ((chosen == pick || chosen == pick + 3) && (*chosen)->waiting()) {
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
        auto top = std::max_element(byPeer.begin(), byPeer.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        });
        if (top == byPeer.end() || top->first == mine || top->second <= byPeer[mine] + more)
            return false;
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

void State::noteRefusal(const std::string& host, std::string_view reason, std::string_view text) {
    auto now = std::chrono::steady_clock::now();
    std::string key = host.empty() ? "unix" : host;
    if (!refusals.count(key) && refusals.size() >= kRefusalPeers) {
        std::erase_if(refusals, [&](const auto& kv) {
            return now - kv.second.since >= opts.refusalLogInterval.Chrono();
        });
        if (refusals.size() >= kRefusalPeers) key = "other";
    }
    auto [it, fresh] = refusals.try_emplace(key);
    Refusals& r = it->second;
    r.count++;
    if (!fresh && now - r.since < opts.refusalLogInterval.Chrono()) return;
    Log::Warn("http: request refused before any route", "peer", key, "reason", reason, "request",
              text, "refused", r.count, "listener", listenerName);
    r.since = now;
    r.count = 0;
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

void State::beginShutdown() {
    stopping = true;
    if (backoff) backoff->cancel();
    if (acceptor) {
        ErrorCode ec;
        acceptor->close(ec);
    }
    std::vector<Conn*> idle;
    for (auto [seq, c] : conns)
        if (c->idle()) idle.push_back(c);
    for (Conn* c : idle) c->close();
    MutexLock l(mu);
    listening = false;
    cv.NotifyAll();
}

void State::closeAll() {
    std::vector<Conn*> all;
    for (auto [seq, c] : conns) all.push_back(c);
    for (Conn* c : all) c->close();
}

namespace {

constexpr size_t kOutBatchBytes = 256 << 10;

struct OutBuffer {
    Mutex mu;
    std::string pending GUARDED_BY(mu);
    bool scheduled GUARDED_BY(mu) = false;
    // One writer at a time, so lines keep their order.
    Mutex writing;
};

OutBuffer& out() {
    static OutBuffer* b = new OutBuffer();  // used until the process ends
    return *b;
}

void writeAll(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(size_t(n));
    }
}

}  // namespace

void FlushOut() {
    OutBuffer& b = out();
    MutexLock w(b.writing);
    std::string data;
    {
        MutexLock l(b.mu);
        data.swap(b.pending);
        b.scheduled = false;
    }
    writeAll(data);
}

void WriteOut(std::string_view line) {
    OutBuffer& b = out();
    bool schedule = false, full = false;
    {
        MutexLock l(b.mu);
        b.pending.append(line);
        full = b.pending.size() >= kOutBatchBytes;
        if (!full && !b.scheduled) schedule = b.scheduled = true;
    }
    if (full)
        FlushOut();
    else if (schedule)
        asio::post(loop(), [] { FlushOut(); });
}

Server::Server(Handler handler, Options opts)
    : state_(std::make_shared<State>(std::move(handler), opts)) {
    std::tie(state_->ctx, state_->cancel) = WithCancel(Context::Background());
}

Server::~Server() {
    bool serving;
    {
        MutexLock l(state_->mu);
        serving = state_->serving && !state_->shutDown;
    }
    if (serving) (void)Shutdown(3 * kSecond);
    // The handler threads end with their server: those still at work were
    // told to stop by the shutdown.
    state_->cancel();
    state_->pool->Stop(state_->pool);
    bool held;
    {
        MutexLock l(state_->mu);
        held = std::exchange(state_->loopHeldForWorkers, false);
    }
    if (held) theLoop().Release();
}

void Server::Serve(int fd, std::function<void(const Error&)> onExit) {
    {
        MutexLock l(state_->mu);
        if (state_->shutDown) {
            ::close(fd);
            return;
        }
        state_->serving = true;
        state_->listening = true;
        if (!state_->loopHeld) {
            state_->loopHeld = true;
            theLoop().Acquire();
        }
    }
    asio::post(loop(), [st = state_, fd, onExit = std::move(onExit)]() mutable {
        st->serve(fd, std::move(onExit));
    });
}

namespace {
// Connections closed by the loop once they were cut off.
constexpr Duration kCutOff = 1 * kSecond;

bool drained(State& s, std::chrono::steady_clock::time_point until) EXCLUDES(s.mu) {
    MutexLock l(s.mu);
    while (s.listening || s.live > 0)
        if (!s.cv.WaitUntil(s.mu, until)) return !s.listening && s.live == 0;
    return true;
}
}  // namespace

Stats Server::GetStats() const {
    const State& s = *state_;
    return {.connections = s.statConns,
            .bufferedBytes = s.statBuffered,
            .peakBufferedBytes = s.statPeak,
            .evicted = s.statEvicted,
            .refused = s.statRefused};
}

Error Server::Shutdown(Duration grace) {
    State& s = *state_;
    {
        MutexLock l(s.mu);
        s.shutDown = true;
    }
    auto until = std::chrono::steady_clock::now() + grace.Chrono();
    asio::post(loop(), [st = state_] { st->beginShutdown(); });
    bool ok = drained(s, until);
    if (!ok) {
        // What is left is cut off.
        asio::post(loop(), [st = state_] { st->closeAll(); });
        (void)drained(s, std::chrono::steady_clock::now() + kCutOff.Chrono());
    }
    // Handlers still at work are told to stop; the server's end joins them.
    s.cancel();
    FlushOut();
    // A worker still writing a reply waits on the loop for each piece and
    // learns there that its connection is gone: with the loop stopped it
    // would wait for good, and the server's end with it.
    bool busy = s.pool->Busy();
    bool held;
    {
        MutexLock l(s.mu);
        held = std::exchange(s.loopHeld, false);
        if (held && busy) {
            s.loopHeldForWorkers = true;
            held = false;
        }
    }
    if (held) theLoop().Release();
    if (ok) return {};
    return Wrap(kDeadlineExceeded, "shutdown");
}

}  // namespace HTTPServer
