// One connection: reads each request's head and body within their limits
// and deadlines, hands it to a handler and writes the reply, cutting off a
// peer that stops taking it. A request that comes before the last reply was
// taken waits for it.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "agent/pkg/HTTPServer/ServerInternal.h"
#include "base/Format.h"

namespace HTTPServer::detail {

namespace {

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
constexpr size_t kRefusalTextBytes = 200;
// How often a connection looks whether its peer has taken the last reply
// before the next request that already came is read.
constexpr Duration kTakePoll = 50 * kMillisecond;

bool noRoom(const ErrorCode& ec) {
    return ec == boost::system::errc::make_error_code(boost::system::errc::no_buffer_space);
}

}  // namespace

void Conn::close() {
    if (closed_) return;
    closed_ = true;
    gone_ = true;
    disarm();
    // The wait holds the connection.
    ++gen_;
    timerSet_ = false;
    timer_.cancel();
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

bool Conn::waiting() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
}

int Conn::unsent() const {
    int n = 0;
    return ::ioctl(fd_, isUnix_ ? SIOCOUTQ : SIOCOUTQNSD, &n) == 0 ? n : 0;
}

bool Conn::peerGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    return !isUnix_ && (p.revents & POLLRDHUP);
}

template <class Buffers, class Handler>
void Conn::Tracked::async_write_some(const Buffers& b, Handler&& h) {
    size_t want = asio::buffer_size(b);
    c->sock_.async_write_some(
        b, [c = c, want, h = std::forward<Handler>(h)](ErrorCode ec, size_t n) mutable {
            if (n > 0) c->lastProgress_ = Steady::now();
            if (n < want) c->blocked_ = true;
            h(ec, n);
        });
}

void Conn::beginWrite() {
    writePending_ = true;
    // Whether the peer has not taken the last reply is asked when a newcomer
    // needs a place (evictionTier), not on every reply.
    blocked_ = false;
    writeStarted_ = lastProgress_ = Steady::now();
    armWrite();
}

void Conn::endWrite() {
    writePending_ = false;
    blocked_ = false;
}

void Conn::armWrite() {
    auto end = writeStarted_ + st_->opts.writeTimeout.Chrono();
    if (writePending_) end = std::min(end, lastProgress_ + st_->opts.writeStallTimeout.Chrono());
    arm(Duration(std::max<Steady::duration>(end - Steady::now(), Steady::duration(0))));
}

bool Conn::writeOverdue() const {
    auto now = Steady::now();
    if (now - writeStarted_ >= st_->opts.writeTimeout.Chrono()) return true;
    return writePending_ && now - lastProgress_ >= st_->opts.writeStallTimeout.Chrono();
}

void Conn::arm(Duration d) {
    deadline_ = Steady::now() + d.Chrono();
    // A timer set for sooner stays: when it fires it looks at the deadline
    // again, so a request's phases move a time, not the loop's timer queue.
    if (timerSet_ && timerAt_ <= deadline_) return;
    setTimer();
}

void Conn::setTimer() {
    uint64_t g = ++gen_;
    timerSet_ = true;
    timerAt_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), g](ErrorCode ec) {
        // A newer wait took its place.
        if (g != self->gen_) return;
        self->timerSet_ = false;
        if (ec || self->closed_ || self->deadline_ == Steady::time_point::max()) return;
        if (Steady::now() < self->deadline_) return self->setTimer();
        self->onTimeout();
    });
}

void Conn::disarm() { deadline_ = Steady::time_point::max(); }

void Conn::onTimeout() {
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

void Conn::waitRequest() {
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

void Conn::readMore() {
    if (readPending_ || closed_) return;
    readPending_ = true;
    sock_.async_read_some(
        buf_.prepare(kReadChunk),
        [self = shared_from_this()](ErrorCode ec, size_t n) { self->onRead(ec, n); });
}

void Conn::watchPeer() {
    if (readPending_ || closed_ || !ahead_.empty()) return;
    readPending_ = watching_ = true;
    sock_.async_read_some(
        asio::buffer(watch_),
        [self = shared_from_this()](ErrorCode ec, size_t n) { self->onRead(ec, n); });
}

void Conn::takeAhead() {
    if (ahead_.empty()) return;
    auto room = buf_.prepare(ahead_.size());
    buf_.commit(asio::buffer_copy(room, asio::buffer(ahead_)));
    std::string().swap(ahead_);
}

void Conn::onRead(ErrorCode ec, size_t n) {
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

bool Conn::headTooLarge() const {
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

void Conn::parse() {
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

bool Conn::growBody(size_t capacity) {
    if (capacity <= held_) return true;
    if (!st_->reserveFor(capacity - held_, *this)) return false;
    held_ = capacity;
    return true;
}

void Conn::unhold() {
    st_->unreserve(held_);
    held_ = 0;
}

void Conn::dispatch() {
    phase_ = Phase::Handling;
    task_ = kRunning;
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
    // What is left in the buffer is the peer's next request.
    bool pipelined = buf_.size() > 0;
    watchPeer();
    task_ = kQueued;
    taskId_ = st_->pool->Submit(
        [self = shared_from_this(), req = std::move(req)]() mutable {
            int queued = kQueued;
            if (!self->task_.compare_exchange_strong(queued, kRunning) || self->gone_ ||
                self->peerGone()) {
                asio::post(loop(), [self = std::move(self)] { self->close(); });
                return;
            }
            ResponseWriter w = self->handle(req);
            Conn::reply(std::move(self), std::move(w.Out()));
        },
        peer_.reserved, pipelined);
}

ResponseWriter Conn::handle(Request& req) {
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

http::response_header<> Conn::header(ResponseWriter::Reply& r) {
    http::response_header<> h;
    h.version(version_);
    h.result(r.status >= 100 && r.status <= 999 ? unsigned(r.status) : 500u);
    for (const auto& [k, v] : r.headers)
        if (!k.empty() && cleanHeaderText(k) && cleanHeaderText(v)) h.insert(k, v);
    return h;
}

void Conn::reply(std::shared_ptr<Conn> self, ResponseWriter::Reply r) {
    if (!r.source || self->head_ || bodyless(r.status)) {
        asio::post(loop(), [self = std::move(self), r = std::move(r)]() mutable {
            self->writeWhole(std::move(r));
        });
        return;
    }
    self->streamBody(std::move(self), std::move(r));
}

void Conn::writeWhole(ResponseWriter::Reply reply) {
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
    // What the socket takes at once leaves now, without a round through the
    // loop; only a reply it does not take whole waits for room.
    ErrorCode ec;
    if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
    while (!ec && !sr->is_done()) {
        size_t n = http::write_some(sock_, *sr, ec);
        if (n > 0) lastProgress_ = Steady::now();
    }
    if (sr->is_done() && !ec) {
        endWrite();
        // A next request already here is taken up from the loop, so a
        // pipeline does not nest one reply inside the last.
        if (buf_.size() == 0 && ahead_.empty()) {
            afterReply({}, keep);
        } else {
            asio::post(loop(), [self = shared_from_this(), keep] { self->afterReply({}, keep); });
        }
        return;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
        endWrite();
        afterReply(ec, keep);
        return;
    }
    // The kernel took fewer than offered: the peer does not keep up.
    blocked_ = true;
    http::async_write(tracked(), *sr,
                      [self = shared_from_this(), msg, sr, holder, keep](ErrorCode ec, size_t) {
                          self->endWrite();
                          self->afterReply(ec, keep);
                      });
}

void Conn::afterReply(ErrorCode ec, bool keep) {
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

void Conn::awaitTake() {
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

void Conn::linger() {
    phase_ = Phase::Linger;
    ErrorCode ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    arm(kLinger);
    buf_.consume(buf_.size());
    readMore();
}

void Conn::refuse(int status, std::string text) {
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

void Conn::replyError(int status, std::string text) {
    keepAlive_ = false;
    head_ = false;
    ResponseWriter w;
    w.Write(status, "text/plain; charset=utf-8", std::move(text));
    writeWhole(std::move(w.Out()));
}

template <class F>
bool Conn::onLoop(const std::shared_ptr<Conn>& self, F f) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(loop(), [self, f = std::move(f), done]() mutable {
        if (self->closed_) return done->set_value(false);
        f(done);
    });
    return result.get();
}

void Conn::streamBody(std::shared_ptr<Conn> self, ResponseWriter::Reply r) {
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
    // One piece of the body on the loop; an empty last one ends it.
    auto piece = [this, &self, s](char* data, size_t size, bool more) {
        return onLoop(self, [this, s, data, size, more](std::shared_ptr<std::promise<bool>> done) {
            s->msg.body().data = data;
            s->msg.body().size = size;
            s->msg.body().more = more;
            beginWrite();
            http::async_write(
                tracked(), *s->sr, [self = shared_from_this(), done](ErrorCode ec, size_t) {
                    self->endWrite();
                    done->set_value((!ec || ec == http::error::need_buffer) && !self->closed_);
                });
        });
    };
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
        ok = piece(buf.data(), len, true);
    }
    if (ok && r.length && sent != *r.length) ok = false;
    if (ok) ok = piece(nullptr, 0, false);
    // The last reference goes back to the loop with the outcome.
    asio::post(loop(), [self = std::move(self), s, ok, keep]() {
        if (!ok) return self->close();
        self->afterReply({}, keep);
    });
}

}  // namespace HTTPServer::detail
