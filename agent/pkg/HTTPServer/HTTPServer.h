// HTTP/1.1 serving for the local API on a listening socket we make ourselves
// (TCP or AF_UNIX). One event loop thread does all socket work and enforces
// the limits a hostile peer could otherwise get past; handlers run on a
// bounded worker pool. Requests go through our own router with path
// parameters, groups and per-group middleware.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace HTTPServer {

// Fills buf with the next piece of a streamed body and returns how many bytes
// it wrote: 0 at the end, an error to cut the reply short (the connection is
// closed). Runs on a worker, so it may block.
using BodySource = std::function<Result<size_t>(std::span<char> buf)>;

// The reply of one request; remembers what was written.
class ResponseWriter {
  public:
    ResponseWriter() = default;
    void SetHeader(const std::string& name, const std::string& value) {
        out_.headers.emplace_back(name, value);
    }
    // Writes the status (0 means 200) and the whole body; later writes are
    // ignored, as a sent status cannot be taken back. An empty contentType
    // sends no "Content-Type" (a status alone).
    void Write(int status, const std::string& contentType, std::string body);
    // As Write, with a body that outlives the reply (compiled-in data).
    void WriteStatic(int status, const std::string& contentType, std::string_view body);
    // A body produced while it is sent (downloads), in pieces, never whole in
    // memory; length is sent as "Content-Length" when known, else the body
    // goes out chunked.
    void Stream(int status, const std::string& contentType, std::optional<uint64_t> length,
                BodySource source);
    bool Written() const { return status_ != 0; }
    int Status() const { return status_; }
    // The body's length as written or declared.
    uint64_t Bytes() const { return bytes_; }
    // What refused the request, in the handler's words, for the audit of
    // local actions; none: the status alone tells.
    void NoteRefusal(Error err) { refusal_ = std::move(err); }
    const Error& Refusal() const { return refusal_; }

    // What the transport sends.
    struct Reply {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string_view view;  // when the body is static
        bool isView = false;
        std::optional<uint64_t> length;  // of a streamed body
        BodySource source;
    };
    Reply& Out() { return out_; }

  private:
    bool begin(int status, const std::string& contentType);
    Reply out_;
    int status_ = 0;
    uint64_t bytes_ = 0;
    Error refusal_;
};

struct Request {
    std::string method;
    std::string target;   // as sent, query included
    std::string path;     // decoded, without the query
    std::string rawPath;  // as sent, without the query; routes split it
    std::string proto;    // "HTTP/1.1"
    // In the order sent; names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::multimap<std::string, std::string> query;  // decoded
    // The connection's peer: "host:port" (IPv4 in dotted form, IPv6 in
    // brackets); empty on a Unix socket.
    std::string remoteAddr;
    std::string remoteHost;

    Context ctx = Context::Background();
    std::map<std::string, std::string> params;
    std::string body;
    // What the route's LoopWhile found, for its handler on the event loop.
    std::shared_ptr<const void> loopHeld;
    // The route the router's OnLoop found, so its dispatch need not look
    // again: the table it is in and its place there.
    const void* routeTable = nullptr;
    size_t routeIndex = 0;

    const std::string& Method() const { return method; }
    const std::string& Path() const { return path; }
    // What the router splits: the path as sent, else the decoded one.
    const std::string& RawPath() const { return rawPath.empty() ? path : rawPath; }
    const std::string& Target() const { return target; }
    const std::string& Proto() const { return proto; }
    const std::string& Body() const { return body; }
    // The first value of a header (names compare case-insensitively), or "".
    std::string Header(std::string_view name) const;
    std::string Query(const std::string& name) const;
    bool HasQuery(const std::string& name) const { return query.count(name) > 0; }
    std::string Param(const std::string& name) const {
        auto it = params.find(name);
        return it == params.end() ? "" : it->second;
    }
    // The connection's peer; never taken from a header.
    std::string RemoteAddr() const { return remoteAddr; }
    std::string RemoteHost() const { return remoteHost; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// Routes by method and path pattern: literal segments, "{name}" segments and
// a final "*" that takes the rest. The path as sent is split on "/" first and
// each segment decoded after, so an escaped "/" stays inside its segment; an
// empty segment ("//") matches no literal or parameter, one final "/" is
// no segment (a group's own route answers with and without it). A path
// that matches no route answers 404; a path that matches only with another
// method answers 405; a segment that decodes to a NUL byte answers 400.
//
// A route that answers at once from memory (no tool, no wait, no file or lock
// another thread may hold for long) may say so with Runs::OnLoop; with
// OnLoop() in the server's options such requests are answered on the event
// loop itself, without the hop to a worker and back. A route that can answer
// so only at times (while a reply built a moment ago is kept, say) gives a
// LoopWhile, asked on the loop for each request: what it answers goes to the
// handler on the loop as Request::loopHeld; null sends the request to a
// worker. It must not wait either.
enum class Runs { OnPool, OnLoop };
using LoopWhile = std::function<std::shared_ptr<const void>()>;

class Router {
  public:
    Router() = default;
    Router& Use(Middleware mw);
    // Routes under prefix, with the middleware fn installs on the group.
    Router& Group(const std::string& prefix, const std::function<void(Router&)>& fn);
    Router& Handle(const std::string& method, const std::string& pattern, Handler h,
                   Runs runs = Runs::OnPool, LoopWhile loopWhile = {});
    Router& Get(const std::string& p, Handler h, Runs runs = Runs::OnPool) {
        return Handle("GET", p, std::move(h), runs);
    }
    Router& Post(const std::string& p, Handler h) { return Handle("POST", p, std::move(h)); }
    Router& Put(const std::string& p, Handler h) { return Handle("PUT", p, std::move(h)); }
    Router& Delete(const std::string& p, Handler h) { return Handle("DELETE", p, std::move(h)); }
    Router& Options(const std::string& p, Handler h) { return Handle("OPTIONS", p, std::move(h)); }

    // The whole chain: this router's middleware around the dispatch.
    Handler Build() const;
    // Whether a request goes to a route marked Runs::OnLoop, or to one whose
    // LoopWhile holds something now, which it sets as the request's loopHeld
    // (then every middleware of this router and its groups must not block
    // either).
    std::function<bool(Request&)> OnLoop() const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        Runs runs = Runs::OnPool;
        LoopWhile loopWhile;
    };
    // Built once, for Build and OnLoop alike; what changes the router drops it.
    std::shared_ptr<std::vector<Route>> all() const;
    mutable std::shared_ptr<std::vector<Route>> built_;
    void collect(const std::string& prefix, std::vector<Middleware> outer,
                 std::vector<Route>& out) const;
    std::vector<Middleware> middleware_;
    std::vector<Route> routes_;
    std::vector<std::pair<std::string, std::shared_ptr<Router>>> groups_;
};

struct Options {
    // The whole body must arrive within the shorter of these two after its
    // head (then 408): a total, so a byte now and then cannot hold a
    // connection. writeTimeout is an idle time-out while a reply leaves.
    Duration readTimeout = 300 * kSecond;
    Duration bodyTimeout = 30 * kSecond;
    Duration writeTimeout = 300 * kSecond;
    // A reply of which the peer takes nothing for this long is cut off; while
    // its peer takes nothing, the connection may make room for a newcomer.
    Duration writeStallTimeout = 5 * kSecond;
    size_t maxBodyBytes = 1 << 20;
    // Bytes of request bodies held at once across the server's connections,
    // counted as they arrive (never from what a head declares). A body that
    // finds no room takes it from the peer holding most, when that peer holds
    // more than its own; otherwise it answers 503. Memory of a burst is given
    // back afterwards.
    size_t maxBufferedBytes = 8 << 20;
    // From the first byte of a request to the end of its head (then 408).
    Duration headTimeout = 10 * kSecond;
    // A kept-alive connection waiting for its next request.
    Duration idleTimeout = 15 * kSecond;
    size_t maxHeaderBytes = 64 << 10;  // the request line and every header line
    size_t maxHeaderCount = 100;
    // Connections of peers on other hosts, in all and per address; loopback
    // peers and Unix-socket peers are served from a reserve of their own, so
    // the LAN cannot lock out the kiosk or the terminal's own programs. A
    // connection that finds its budget full takes the place of one of that
    // budget, in this order: the oldest that sent nothing (an idle
    // keep-alive); the oldest unfinished request or reply its peer does not
    // take, or request that waits for a worker with the peer's next ones
    // behind it (a pipeline that does not read); one younger than a second
    // that sent part of a request; the oldest younger than a second that
    // sent nothing. One whose first read has not had its turn on the loop
    // yet, and a request a worker has begun, are never let go. It is refused
    // only when there is none. Each server (the TCP port, each socket) has
    // budgets and workers of its own.
    size_t maxConnections = 256;
    size_t maxConnectionsPerPeer = 16;
    size_t reservedConnections = 256;
    size_t maxLoopbackPerPeer = 64;
    // Handler threads: started on demand up to the cap, ended after
    // workerIdle without work. Peers on other hosts may hold three quarters.
    size_t threads = 16;
    Duration workerIdle = 10 * kSecond;
    // Requests for which this holds run on the event loop (see Runs).
    std::function<bool(Request&)> runOnLoop;
    // Requests the transport refuses itself (408, 413, 431, 400, 503) and
    // connections it lets go for room are logged at most once per peer in
    // this interval, with the count since the last line.
    Duration refusalLogInterval = 10 * kSecond;
};

// What a server holds, by its own count.
struct Stats {
    size_t connections = 0;
    size_t bufferedBytes = 0;  // of request bodies
    size_t peakBufferedBytes = 0;
    uint64_t evicted = 0;  // connections and bodies let go for newer ones
    uint64_t refused = 0;  // connections refused for want of room
    size_t queued = 0;     // requests waiting for a worker
};

// Serves a handler on a listening socket that the caller bound.
class Server {
  public:
    Server(Handler handler, Options opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Serves fd (owned from now on); onExit gets the error when serving ends
    // other than through Shutdown.
    void Serve(int fd, std::function<void(const Error&)> onExit);
    // Stops accepting, closes idle connections, turns keep-alive off and lets
    // requests in flight finish within grace; what is left then is cut off
    // and the requests' context cancelled. The handler threads are joined
    // when the server is destroyed.
    Error Shutdown(Duration grace);
    Stats GetStats() const;

    class State;

  private:
    std::shared_ptr<State> state_;
};

// A TCP listen address as written: ":<port>" (every address) or "host:port"
// (an IPv6 host in brackets). The port is decimal, 0 (any free port) to 65535.
struct ListenAddress {
    std::string host;  // empty: every address
    int port = 0;
};
// The host and port of addr; nullopt without a colon or with a port that is
// no such number.
std::optional<ListenAddress> ParseListenAddress(std::string_view addr);

// A listening TCP socket for ":<port>" (every address, IPv6 and IPv4) or
// "host:port".
Result<int> ListenTCP(const std::string& addr);
// The port a listening socket is bound to.
int BoundPort(int fd);
// A listening AF_UNIX stream socket at path.
Result<int> ListenUnix(const std::string& path);

// A line for standard output (the access log). Lines leave together once the
// event loop has served what is ready now, in one write for many requests;
// past a bound the caller writes what is pending itself. FlushOut writes
// what is pending now.
void WriteOut(std::string_view line);
void FlushOut();

// Percent-decoding of a path (a "+" stays) and of a query value ("+" is a
// blank); invalid escapes are kept as they stand.
std::string DecodePath(std::string_view s);
// The segments of a path as sent, each decoded: "/a%2Fb//c" gives "a/b", ""
// and "c"; "/" gives none.
std::vector<std::string> PathSegments(std::string_view rawPath);
std::multimap<std::string, std::string> ParseQuery(std::string_view query);

}  // namespace HTTPServer
