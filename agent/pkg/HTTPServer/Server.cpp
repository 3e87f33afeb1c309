// The transport: one process-wide event loop thread accepts, reads, parses
// and writes for every server; a request's handler runs on its server's
// worker pool and hands the reply back to the loop. This file holds the loop,
// the pool and a server's start and shutdown.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <map>
#include <thread>

#include "agent/pkg/HTTPServer/ServerInternal.h"
#include "base/Mutex.h"

namespace HTTPServer {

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

}  // namespace

namespace detail {

asio::io_context& loop() { return theLoop().ctx; }

uint64_t WorkerPool::Submit(std::function<void()> task, bool reserved, bool later) {
    std::vector<std::thread> done;
    uint64_t id = 0;
    {
        MutexLock l(mu_);
        if (stopped_) {
            l.Unlock();
            asio::post(loop(), [t = std::move(task)] {});
            return 0;
        }
        Queue& q = reserved ? reserved_ : shared_;
        id = nextTask_++;
        (later ? q.later : q.first).emplace_back(id, std::move(task));
        if (threads_ - busy_ < runnable() && threads_ < cap_) {
            threads_++;
            uint64_t id = nextId_++;
            workers_.emplace(id, std::thread([this, id] { run(id); }));
        }
        done = reap();
    }
    cv_.NotifyOne();
    for (auto& t : done) t.join();
    return id;
}

std::function<void()> WorkerPool::Withdraw(uint64_t id) {
    MutexLock l(mu_);
    if (auto t = reserved_.take(id)) return t;
    return shared_.take(id);
}

size_t WorkerPool::Queued() {
    MutexLock l(mu_);
    return reserved_.size() + shared_.size();
}

void WorkerPool::Stop(std::shared_ptr<void> keep) {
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

bool WorkerPool::Busy() {
    MutexLock l(mu_);
    return threads_ > 0 || !reserved_.empty() || !shared_.empty();
}

size_t WorkerPool::runnable() const {
    size_t free = activeShared_ < sharedCap_ ? sharedCap_ - activeShared_ : 0;
    return reserved_.size() + std::min(shared_.size(), free);
}

std::vector<std::thread> WorkerPool::reap() {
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

void WorkerPool::run(uint64_t id) {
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
        std::function<void()> task = (isShared ? shared_ : reserved_).pop();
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

}  // namespace detail

using detail::Conn;
using detail::loop;
using detail::State;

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
            .refused = s.statRefused,
            .queued = s.pool->Queued()};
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
