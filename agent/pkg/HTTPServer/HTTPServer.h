// HTTP/1.1 serving for the local API: cpp-httplib carries the protocol on a
// listening socket we make ourselves (TCP or AF_UNIX); requests go through our
// own router with path parameters, groups and per-group middleware.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace HTTPServer {

// The reply of one request; remembers what was written.
class ResponseWriter {
public:
    explicit ResponseWriter(httplib::Response& r) : res_(r) {}
    void SetHeader(const std::string& name, const std::string& value) {
        res_.set_header(name, value);
    }
    // Writes the status (0 means 200) and the whole body; later writes are
    // ignored, as a sent status cannot be taken back. An empty contentType
    // sends no "Content-Type" (a status alone).
    void Write(int status, const std::string& contentType, std::string body);
    // A body produced while it is sent (downloads).
    void Stream(int status, const std::string& contentType, size_t length,
                httplib::ContentProvider provider);
    bool Written() const { return status_ != 0; }
    int Status() const { return status_; }
    size_t Bytes() const { return bytes_; }
    httplib::Response& Raw() { return res_; }

private:
    httplib::Response& res_;
    int status_ = 0;
    size_t bytes_ = 0;
};

struct Request {
    const httplib::Request& raw;
    Context ctx;
    std::map<std::string, std::string> params;
    std::string body;

    const std::string& Method() const { return raw.method; }
    const std::string& Path() const { return raw.path; }
    const std::string& Body() const { return body; }
    std::string Header(const std::string& name) const { return raw.get_header_value(name); }
    std::string Query(const std::string& name) const { return raw.get_param_value(name); }
    bool HasQuery(const std::string& name) const { return raw.has_param(name); }
    std::string Param(const std::string& name) const {
        auto it = params.find(name);
        return it == params.end() ? "" : it->second;
    }
    // The connection's peer, "host:port"; never taken from a header.
    std::string RemoteAddr() const;
    std::string RemoteHost() const { return raw.remote_addr; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// Routes by method and path pattern: literal segments, "{name}" segments and
// a final "*" that takes the rest. A path that matches no route answers 404; a
// path that matches only with another method answers 405.
class Router {
public:
    Router() = default;
    Router& Use(Middleware mw);
    // Routes under prefix, with the middleware fn installs on the group.
    Router& Group(const std::string& prefix, const std::function<void(Router&)>& fn);
    Router& Handle(const std::string& method, const std::string& pattern, Handler h);
    Router& Get(const std::string& p, Handler h) { return Handle("GET", p, std::move(h)); }
    Router& Post(const std::string& p, Handler h) { return Handle("POST", p, std::move(h)); }
    Router& Put(const std::string& p, Handler h) { return Handle("PUT", p, std::move(h)); }
    Router& Delete(const std::string& p, Handler h) { return Handle("DELETE", p, std::move(h)); }
    Router& Options(const std::string& p, Handler h) { return Handle("OPTIONS", p, std::move(h)); }

    // The whole chain: this router's middleware around the dispatch.
    Handler Build() const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    void collect(const std::string& prefix, std::vector<Middleware> outer,
                 std::vector<Route>& out) const;
    std::vector<Middleware> middleware_;
    std::vector<Route> routes_;
    std::vector<std::pair<std::string, std::shared_ptr<Router>>> groups_;
};

struct Options {
    Duration readTimeout = 300 * kSecond;
    Duration writeTimeout = 300 * kSecond;
    size_t maxBodyBytes = 1 << 20;
    size_t threads = 64;  // kiosk pages poll over keep-alive; each holds a worker
};

// Serves a handler on a listening socket that the caller bound.
class Server {
public:
    Server(Handler handler, Options opts);
    ~Server();
    // Serves fd (owned from now on) in a task of its own; onExit gets the
    // error when serving ends other than through Shutdown.
    void Serve(int fd, std::function<void(const Error&)> onExit);
    // Stops accepting, lets requests in flight finish within grace.
    Error Shutdown(Duration grace);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// A listening TCP socket for ":<port>" (every address, IPv6 and IPv4) or
// "host:port".
Result<int> ListenTCP(const std::string& addr);
// The port a listening socket is bound to.
int BoundPort(int fd);
// A listening AF_UNIX stream socket at path.
Result<int> ListenUnix(const std::string& path);

}  // namespace HTTPServer
