/*
 * Puts a router and self-made listening sockets in front of httplib. A socket from ListenTCP or
 * ListenUnix goes to Server::Serve, whose thread runs the library's accept loop; a request then
 * passes through a lambda that builds the Request and ResponseWriter and calls the one handler,
 * such as the chain from Router::Build. The serving thread and Shutdown share the Impl and agree
 * through its done and stopping flags, under its mutex. Call Serve before Shutdown; the destructor
 * runs Shutdown itself if the thread has not been joined.
 */
#include "agent/pkg/HTTPServer/HTTPServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/Format.h"

namespace HTTPServer {

// The first reply wins. Status 0 becomes 200 at once, which matters because a status other than 0
// is what marks the reply as written.
void ResponseWriter::Write(int status, const std::string& contentType, std::string body) {
    if (Written()) return;
    status_ = status == 0 ? 200 : status;
    // Taken before the body is moved away below.
    bytes_ = body.size();
    res_.status = status_;
    if (contentType.empty()) res_.body = std::move(body);
    else res_.set_content(std::move(body), contentType.c_str());
}

void ResponseWriter::Stream(int status, const std::string& contentType, size_t length,
                            httplib::ContentProvider provider) {
    if (Written()) return;
    status_ = status == 0 ? 200 : status;
    // The length declared, not a count of what has gone out; the provider runs later.
    bytes_ = length;
    res_.status = status_;
    res_.set_content_provider(length, contentType.c_str(), std::move(provider));
}

std::string Request::RemoteAddr() const {
    if (raw.remote_addr.empty()) return "";
    std::string host = raw.remote_addr;
    // Brackets keep the port apart from an IPv6 address: "::1" with port 80 gives "[::1]:80".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(raw.remote_port);
}

namespace {
// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives none. Patterns, prefixes
// and request paths are split alike and can be compared piece by piece.
std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> out;
    for (auto& s : Split(path, "/"))
        if (!s.empty()) out.push_back(std::move(s));
    return out;
}

// params is cleared first, so nothing stays from the route tried before. After false it may hold
// some values and is not to be used.
bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
           std::map<std::string, std::string>& params) {
    params.clear();
    for (size_t i = 0; i < pattern.size(); i++) {
        const std::string& p = pattern[i];
        if (p == "*" && i + 1 == pattern.size()) {
            std::string rest;
            for (size_t j = i; j < path.size(); j++) rest += (j > i ? "/" : "") + path[j];
            params["*"] = rest;
            return true;
        }
        if (i >= path.size()) return false;
        // The length test leaves "{}" a plain segment, as it has no name to store under.
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            params[p.substr(1, p.size() - 2)] = path[i];
        } else if (p != path[i]) {
            return false;
        }
    }
    // Without a final "*", a path with segments left over does not match.
    return pattern.size() == path.size();
}

// Wrapped from the back so that the first one added is the outermost: A, then B, gives A(B(h)).
Handler wrap(Handler h, const std::vector<Middleware>& mws) {
    for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
    return h;
}
}  // namespace

Router& Router::Use(Middleware mw) {
    middleware_.push_back(std::move(mw));
    return *this;
}

// fn fills the new router at once, but its middleware is applied only in Build. So Use covers the
// group's routes even when called after Handle.
Router& Router::Group(const std::string& prefix, const std::function<void(Router&)>& fn) {
    auto g = std::make_shared<Router>();
    fn(*g);
    groups_.emplace_back(prefix, g);
    return *this;
}

Router& Router::Handle(const std::string& method, const std::string& pattern, Handler h) {
    routes_.push_back({method, segmentsOf(pattern), std::move(h)});
    return *this;
}

// outer already holds the middleware of the groups around these routes, outermost first. A group
// "/api" with A that contains "/v1" with B gives its routes A(B(h)) under "api", "v1".
void Router::collect(const std::string& prefix, std::vector<Middleware> outer,
                     std::vector<Route>& out) const {
    auto pre = segmentsOf(prefix);
    for (const auto& r : routes_) {
        Route full{r.method, pre, wrap(r.handler, outer)};
        full.segments.insert(full.segments.end(), r.segments.begin(), r.segments.end());
        out.push_back(std::move(full));
    }
    for (const auto& [p, g] : groups_) {
        auto mws = outer;
        mws.insert(mws.end(), g->middleware_.begin(), g->middleware_.end());
        // The doubled slash this can make does no harm, as segmentsOf drops empty pieces.
        g->collect(prefix + "/" + p, mws, out);
    }
}

// Takes a snapshot: the handler owns copies of the routes, so it outlives the Router, and routes
// or middleware added later do not reach it.
Handler Router::Build() const {
    auto routes = std::make_shared<std::vector<Route>>();
    // This router's own middleware wraps the dispatch, so it also runs for
    // 404 and 405; a group's middleware wraps its routes only.
    for (const auto& r : routes_) routes->push_back(r);
    for (const auto& [p, g] : groups_) g->collect(p, g->middleware_, *routes);
    Handler dispatch = [routes](Request& req, ResponseWriter& w) {
        auto path = segmentsOf(req.Path());
        // HEAD is looked up as GET, so routes need not be registered for it.
        std::string method = req.Method() == "HEAD" ? "GET" : req.Method();
        bool pathMatched = false;
        std::map<std::string, std::string> params;
        // Exact patterns before those that end in "*", so a catch-all never
        // hides a route or turns its 405 into something else.
        for (int pass = 0; pass < 2; pass++) {
            for (const auto& r : *routes) {
                bool wildcard = !r.segments.empty() && r.segments.back() == "*";
                // The first pass takes patterns without a final "*", the second those with one.
                // Within a pass the order of registration decides.
                if (wildcard != (pass == 1)) continue;
                if (!match(r.segments, path, params)) continue;
                // Noted before the method is compared, which is what tells a 405 from a 404.
                pathMatched = true;
                if (r.method != method) continue;
                req.params = params;
                r.handler(req, w);
                return;
            }
            if (pathMatched) break;
        }
        if (pathMatched) w.Write(405, "text/plain; charset=utf-8", "method not allowed\n");
        else w.Write(404, "text/plain; charset=utf-8", "404 page not found\n");
    };
    return wrap(dispatch, middleware_);
}

// Derives from the library's server to reach its socket member: a socket bound elsewhere takes the
// place of the library's own bind, and listen_after_bind goes on to the accept loop.
class Server::Impl : public httplib::Server {
public:
    void adopt(int fd) { svr_sock_ = fd; }
    bool run() { return listen_after_bind(); }

    std::mutex mu;
    std::condition_variable cv;
    // done is set by the serving thread and stopping by Shutdown, both under the mutex.
    bool done = false;
    bool stopping = false;
    std::thread thread;
};

Server::Server(Handler handler, Options opts) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    // Shared, so both lambdas and their copies call one handler object.
    auto h = std::make_shared<Handler>(std::move(handler));
    auto entry = [h](const httplib::Request& raw, httplib::Response& res) {
        Request req{raw, Context::Background(), {}, raw.body};
        ResponseWriter w(res);
        (*h)(req, w);
    };
    // Methods that carry a body read it here: a request with neither a length
    // nor chunked coding has an empty body (the library would read until the
    // peer closes), and no body grows past the limit.
    size_t maxBody = opts.maxBodyBytes;
    auto withBody = [h, maxBody](const httplib::Request& raw, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
        Request req{raw, Context::Background(), {}, {}};
        ResponseWriter w(res);
        if (raw.has_header("Content-Length") || raw.has_header("Transfer-Encoding")) {
            std::string cl = raw.get_header_value("Content-Length");
            uint64_t declared = 0;
            auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
            // A chunked request has no length to check, so cl is empty and the count in the reader
            // below sets the limit. A length that from_chars cannot read or that overflows is
            // refused too.
            bool tooLarge = !cl.empty() && (ec != std::errc() || declared > maxBody);
            if (tooLarge) {
                // The body has not been read, and on a kept connection its bytes would be taken
                // for the next request.
                res.set_header("Connection", "close");
                w.Write(413, "text/plain; charset=utf-8", "request body too large\n");
                return;
            }
            bool ok = reader([&](const char* data, size_t len) {
                // Checked before appending, so the held body stays within maxBody. Returning false
                // stops the reader, and tooLarge then tells this case from a broken body: 413
                // against 400.
                if (req.body.size() + len > maxBody) {
                    tooLarge = true;
                    return false;
                }
                req.body.append(data, len);
                return true;
            });
            if (tooLarge || !ok) {
                res.set_header("Connection", "close");
                w.Write(tooLarge ? 413 : 400, "text/plain; charset=utf-8",
                        tooLarge ? "request body too large\n" : "unreadable request body\n");
                return;
            }
        }
        (*h)(req, w);
    };
    // The patterns take any path, as choosing the route is left to the handler. The library sends
    // HEAD through its GET handlers.
    s.Get(".*", entry);
    s.Post(".*", withBody);
    s.Put(".*", withBody);
    s.Delete(".*", withBody);
    s.Patch(".*", withBody);
    s.Options(".*", entry);
    s.set_read_timeout(opts.readTimeout.Chrono());
    s.set_write_timeout(opts.writeTimeout.Chrono());
    s.set_payload_max_length(opts.maxBodyBytes);
    // Idle keep-alive connections are let go soon, so a shutdown's grace is
    // enough for them to drain.
    s.set_keep_alive_timeout(2);
    s.set_keep_alive_max_count(1000);
    size_t n = opts.threads;
    // The count is captured by value because opts is gone by the time serving starts. The library
    // owns and deletes the queue.
    s.new_task_queue = [n] { return new httplib::ThreadPool(n); };
    // An exception from a handler becomes a bare 500; its text is not sent.
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.body.clear();
    });
}

Server::~Server() {
    // Not joinable means Serve was not called or Shutdown has finished, and the Impl can simply be
    // freed.
    if (impl_->thread.joinable()) {
        Shutdown(3 * kSecond);
        if (impl_->thread.joinable()) {
            // A request outlived the grace: its task still uses the server, so
            // the server is left to the process rather than freed under it.
            impl_->thread.detach();
            (void)impl_.release();
        }
    }
}

void Server::Serve(int fd, std::function<void(const Error&)> onExit) {
    Impl* s = impl_.get();
    // Set before the thread starts, so the accept loop finds the socket in place.
    s->adopt(fd);
    // Captures the Impl and not the Server, since the destructor may leave a running thread behind
    // with the Impl released to it.
    s->thread = std::thread([s, onExit = std::move(onExit)] {
        bool ok = s->run();
        bool stopping;
        {
            std::lock_guard l(s->mu);
            s->done = true;
            stopping = s->stopping;
        }
        s->cv.notify_all();
        // Runs on the serving thread, so onExit must not call Shutdown: that would join the thread
        // from within itself. An end asked for through Shutdown is not reported.
        if (!ok && !stopping && onExit) onExit(Error::New("http: accept failed"));
    });
}

Error Server::Shutdown(Duration grace) {
    Impl* s = impl_.get();
    {
        std::lock_guard l(s->mu);
        // Set before the first stop(), so the serving thread does not mistake the coming end for a
        // failure.
        s->stopping = true;
    }
    // stop() only takes once the serving task is inside its accept loop, so
    // it is repeated until serving has ended or the grace is used up.
    auto until = std::chrono::steady_clock::now() + grace.Chrono();
    std::unique_lock l(s->mu);
    // If Serve was not called, done stays false and the whole grace passes before the deadline
    // error.
    while (!s->done) {
        // Released around stop() because the serving thread needs the lock to set done.
        l.unlock();
        s->stop();
        l.lock();
        if (s->cv.wait_for(l, std::chrono::milliseconds(10), [&] { return s->done; })) break;
        // The thread is left unjoined here, so Shutdown can be called again with more time.
        if (std::chrono::steady_clock::now() >= until) return Wrap(kDeadlineExceeded, "shutdown");
    }
    l.unlock();
    if (s->thread.joinable()) s->thread.join();
    return {};
}

Result<int> ListenTCP(const std::string& addr) {
    // The last colon, so that "[::1]:80" splits into "[::1]" and "80". The brackets are then taken
    // off, as getaddrinfo expects the bare address.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return std::unexpected(Error::New("listen tcp " + addr + ": missing port"));
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // With no host, AI_PASSIVE yields the wildcard address. AI_NUMERICSERV refuses service names
    // in place of a port number.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 && host.empty()) {
        hints.ai_family = AF_INET;  // no IPv6 on this host
        rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
    }
    if (rc != 0)
        return std::unexpected(Error::New("listen tcp " + addr + ": " + gai_strerror(rc)));
    Error last;
    int fd = -1;
    // The first address that can be bound and listened on wins. If none can, the error of the last
    // one tried is returned.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = Error::FromErrno(errno, "listen tcp " + addr + ": socket");
            continue;
        }
        int one = 1, zero = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Headers and body go out as separate writes; without this, Nagle and
        // the peer's delayed ACK add 40 ms to every keep-alive reply.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Every address: IPv4 clients reach the IPv6 socket as mapped addresses.
        if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
        // errno is read before close, which could change it.
        last = Error::FromErrno(errno, "listen tcp " + addr + ": bind");
        ::close(fd);
        // Marks this address as failed, so that after the loop fd tells whether anything is
        // listening.
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return std::unexpected(last);
    return fd;
}

// Tells which port the system picked after listening on port 0. Returns 0 on failure and for
// sockets that are not IP, such as AF_UNIX.
int BoundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

Result<int> ListenUnix(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path as long as the field is refused too, which leaves room for the final NUL that the
    // zeroed struct provides.
    if (path.size() >= sizeof sa.sun_path)
        return std::unexpected(Error::New("listen unix " + path + ": path too long"));
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "listen unix " + path));
    // bind creates the socket file and fails if the path exists already. Nothing here removes an
    // old one, so that is up to the caller.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        Error e = Error::FromErrno(errno, "listen unix " + path);
        ::close(fd);
        return std::unexpected(e);
    }
    return fd;
}

}  // namespace HTTPServer
