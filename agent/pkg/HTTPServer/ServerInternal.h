// What the transport's files share: the event loop, the handler pool, one
// connection and a server's state. Private to this library.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "base/Mutex.h"

namespace HTTPServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = asio::basic_socket_acceptor<Protocol>;
using ErrorCode = boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace detail {

// The process-wide event loop.
asio::io_context& loop();

// Handler threads started on demand, up to a cap, that end when idle. Tasks
// of peers on other hosts may hold only part of the cap, so the kiosk and the
// terminal's own programs always find a worker. Stop ends and joins them all.
class WorkerPool {
  public:
    WorkerPool(size_t cap, size_t sharedCap, Duration idle)
        : cap_(std::max<size_t>(1, cap)), sharedCap_(std::max<size_t>(1, sharedCap)), idle_(idle) {}
    ~WorkerPool() { Stop(); }

    // After Stop the task goes to the loop to be let go there, where the
    // connection it holds belongs. A later task (a request with the peer's
    // next ones behind it) runs after every other of its class, so a
    // pipeline cannot queue ahead of the requests that came alone.
    // Answers the task's id for Withdraw (0 after Stop).
    uint64_t Submit(std::function<void()> task, bool reserved, bool later = false) EXCLUDES(mu_);
    // Takes a task no worker has begun out of the queue, so that what it
    // holds does not wait there for a worker; an empty one when there is none.
    std::function<void()> Withdraw(uint64_t id) EXCLUDES(mu_);
    // Tasks waiting for a worker.
    size_t Queued() EXCLUDES(mu_);

    // Lets the queued tasks run, then joins every thread. A worker whose own
    // handler stops the pool is joined at exit, the pool kept for it (keep).
    void Stop(std::shared_ptr<void> keep = nullptr) EXCLUDES(mu_);

    // Whether a worker runs or a task waits for one.
    bool Busy() EXCLUDES(mu_);

  private:
    size_t runnable() const REQUIRES(mu_);

    // The threads that ended by themselves, to be joined.
    std::vector<std::thread> reap() REQUIRES(mu_);

    void run(uint64_t id) EXCLUDES(mu_);

    const size_t cap_, sharedCap_;
    const Duration idle_;
    Mutex mu_;
    CondVar cv_;
    struct Queue {
        using Task = std::pair<uint64_t, std::function<void()>>;
        std::deque<Task> first, later;
        size_t size() const { return first.size() + later.size(); }
        bool empty() const { return first.empty() && later.empty(); }
        std::function<void()> pop() {
            auto& q = first.empty() ? later : first;
            std::function<void()> t = std::move(q.front().second);
            q.pop_front();
            return t;
        }
        std::function<void()> take(uint64_t id) {
            for (auto* q : {&first, &later}) {
                auto it = std::ranges::find(*q, id, &Task::first);
                if (it == q->end()) continue;
                std::function<void()> t = std::move(it->second);
                q->erase(it);
                return t;
            }
            return {};
        }
    };
    Queue reserved_ GUARDED_BY(mu_), shared_ GUARDED_BY(mu_);
    size_t threads_ GUARDED_BY(mu_) = 0, busy_ GUARDED_BY(mu_) = 0,
                    activeShared_ GUARDED_BY(mu_) = 0;
    uint64_t nextId_ GUARDED_BY(mu_) = 0, nextTask_ GUARDED_BY(mu_) = 1;
    std::map<uint64_t, std::thread> workers_ GUARDED_BY(mu_);
    std::vector<uint64_t> ended_ GUARDED_BY(mu_);
    bool stopped_ GUARDED_BY(mu_) = false;
};

struct Peer {
    std::string host;       // "" on a Unix socket
    std::string addr;       // host and port
    bool reserved = false;  // loopback or Unix socket
};

// Read while a request is handled, to see its peer go: what of a next
// request comes meanwhile is kept for it.
constexpr size_t kWatchBytes = 512;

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

class Conn;

}  // namespace detail

class Server::State : public std::enable_shared_from_this<Server::State> {
  public:
    State(Handler h, Options o)
        : handler(std::move(h)),
          opts(o),
          pool(std::make_shared<detail::WorkerPool>(
              o.threads, std::max<size_t>(1, o.threads * 3 / 4), o.workerIdle)) {}

    void serve(int fd, std::function<void(const Error&)> onExit);
    void acceptNext();
    void acceptReady();
    void admit(int fd, const sockaddr_storage& ss);
    void beginShutdown();
    void closeAll();
    void released(uint64_t seq, const detail::Peer& p);
    // Lets one connection for which in() holds go, in the order the options
    // give; false when there is none that may go.
    bool evict(const std::function<bool(const detail::Conn&)>& in);
    // Bytes of request bodies: false when the budget has no room for more.
    bool reserve(size_t more);
    // As reserve, taking the room from the bodies of the peer that holds
    // most when it holds more than the asking connection's own.
    bool reserveFor(size_t more, const detail::Conn& asking);
    void unreserve(size_t less);
    void noteRefusal(const std::string& host, std::string_view reason, std::string_view text);

    const Handler handler;
    const Options opts;
    const std::shared_ptr<detail::WorkerPool> pool;

    // Loop thread only.
    std::optional<Acceptor> acceptor;
    std::optional<asio::steady_timer> backoff;
    Protocol protocol{AF_INET, 0};
    std::function<void(const Error&)> onExit;
    std::string listenerName;  // the socket's path, or ":port"
    bool stopping = false;
    // In the order admitted.
    std::map<uint64_t, detail::Conn*> conns;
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

namespace detail {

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
    int evictionTier(Steady::time_point now, uint64_t batch) const;
    // Bytes of a body still arriving: what a newcomer's body may take.
    size_t sheddable() const { return phase_ == Phase::Body && !closed_ ? held_ : 0; }

    void evict();
    // Gives up a body still arriving for a newcomer's, with a 503.
    void shed();
    // Takes back the request that waits for a worker, so that its
    // connection may go: false once a worker has begun it.
    bool withdraw();

    void close();

  private:
    enum class Phase { Idle, Head, Body, Handling, Writing, Linger };

  public:
    // Bytes waiting in the socket that the loop has not read yet.
    bool waiting() const;

  private:
    // Bytes of replies still on their way: not yet taken by the peer (a Unix
    // socket), or not yet sent because the peer's window is full (TCP).
    int unsent() const;
    // The peer closed its side (on a Unix socket: closed it, not only shut
    // down its writing); safe on any thread, the descriptor stays ours until
    // the loop closes it, and a stale answer only closes a closed connection.
    bool peerGone() const;

    // The socket as the reply's writers see it: notes when the peer last
    // took bytes, and whether the kernel took fewer than offered (the peer
    // does not keep up).
    struct Tracked {
        Conn* c;
        using executor_type = Socket::executor_type;
        executor_type get_executor() { return c->sock_.get_executor(); }
        template <class Buffers, class Handler>
        void async_write_some(const Buffers& b, Handler&& h);
    };
    Tracked& tracked() { return tracked_; }

    // A write of the reply: cut off when its peer takes nothing for the
    // stall time-out, or when it outlasts the write time-out.
    void beginWrite();
    void endWrite();
    void armWrite();
    bool writeOverdue() const;

    // The phase's deadline, d from now; disarm: none.
    void arm(Duration d);
    void disarm();
    void setTimer();

    void onTimeout();

    void waitRequest();

    void readMore();

    // While a request is handled: a small read that sees the peer go. What
    // it reads belongs to the next request and waits in ahead_; nothing
    // further is read until the reply has left.
    void watchPeer();
    // What the watch read took, into the buffer the parser reads.
    void takeAhead();

    void onRead(ErrorCode ec, size_t n);

    // The head, up to and with the blank line that ends it, within the limit;
    // the parser takes the request line out of the buffer before the rest.
    bool headTooLarge() const;

    void parse();

    // Counts the body's memory against the server's budget before it grows;
    // false (503) when no room can be made.
    bool growBody(size_t capacity);
    void unhold();

    void dispatch();

    ResponseWriter handle(Request& req);

    http::response_header<> header(ResponseWriter::Reply& r);

    // Worker side: hands a whole reply to the loop, or drives a streamed one
    // piece by piece.
    static void reply(std::shared_ptr<Conn> self, ResponseWriter::Reply r);

    bool keepAlive() const { return keepAlive_ && !st_->stopping; }

    void writeWhole(ResponseWriter::Reply reply);

    void afterReply(ErrorCode ec, bool keep);

    // Looks again whether the peer has taken the last reply; cut off as a
    // stalled write when it takes nothing for the stall time-out.
    void awaitTake();

    // Half-closes and reads what the peer still sends for a moment, so that
    // a reply sent before the request was read reaches it instead of a reset.
    void linger();

    // A refusal of the transport's own, before any route: logged (the access
    // log never sees it), answered, and the connection closed after it.
    void refuse(int status, std::string text);

    void replyError(int status, std::string text);

    // Runs on the worker, waiting for each piece to leave before making the
    // next; the loop's write time-out closes a connection that stops taking.
    struct Streaming {
        http::response<http::buffer_body> msg;
        std::optional<http::response_serializer<http::buffer_body>> sr;
    };

    template <class F>
    static bool onLoop(const std::shared_ptr<Conn>& self, F f);

    void streamBody(std::shared_ptr<Conn> self, ResponseWriter::Reply r);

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
    Steady::time_point deadline_ = Steady::time_point::max(), timerAt_;
    bool timerSet_ = false;
    uint64_t served_ = 0;
    bool closed_ = false;
    // Read from workers before they run a request.
    std::atomic<bool> gone_{false};
    // The request handed to the pool: a worker begins it only while it is
    // queued, and a queued one may be withdrawn on the loop instead.
    enum Task : int { kRunning, kQueued, kWithdrawn };
    std::atomic<int> task_{kRunning};
    uint64_t taskId_ = 0;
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

}  // namespace detail
}  // namespace HTTPServer
