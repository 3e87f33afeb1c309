/*
 * Answers loopback HTTP requests from a table of routes keyed by method and path. The handler made
 * in the constructor records the request and picks its reply under mu_, then lets the lock go and
 * writes the reply whole or streams it in paced chunks. Server threads and the test share the
 * routes, the records and stopped_ through mu_; cv_ wakes both tests that wait for requests and
 * replies being held. Stop() sets stopped_ before it shuts the server down, so that held replies
 * end early.
 */
#include "tests/support/FakeHTTPServer.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "agent/pkg/HTTPServer/HTTPServer.h"

namespace TestSupport {

HTTPReply HTTPReply::Redirect(std::string location, int status) {
    HTTPReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

std::string HTTPRequest::Header(std::string_view name) const {
    // Equal lengths come first, so "Content" does not match "Content-Type" and the comparison
    // stays within both strings.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0)
            return v;
    return "";
}

FakeHTTPServer::FakeHTTPServer() {
    auto handle = [this](HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
        HTTPRequest rec{req.Method(), req.Path(), req.Target(), {}, req.Body()};
        for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);

        std::optional<HTTPReply> reply;
        {
            std::lock_guard lock(mu_);
            // Recorded before a reply is chosen, so requests that end in 404 or 405 count too. A
            // test woken by WaitForRequests may therefore run before the reply has gone out.
            requests_.push_back(rec);
            cv_.notify_all();
            // HEAD shares the routes of GET, and so also uses up a reply queued for GET with
            // ServeOnce.
            const std::string method = req.Method() == "HEAD" ? "GET" : req.Method();
            auto it = routes_.find({method, req.Path()});
            if (it != routes_.end()) {
                if (!it->second.once.empty()) {
                    reply = std::move(it->second.once.front());
                    it->second.once.pop_front();
                } else {
                    // Empty if the route only ever had one-time replies; once they are spent the
                    // defaults below apply.
                    reply = it->second.standing;
                }
            }
        }
        if (!reply) {
            // A new HTTPReply has status 200, which PUT keeps.
            reply.emplace();
            if (req.Method() == "GET" || req.Method() == "HEAD")
                reply->status = 404;
            else if (req.Method() != "PUT")
                reply->status = 405;
        }
        // Called without the lock, since hold() takes mu_ itself. False means the server is
        // stopping.
        if (!hold(reply->delay)) {
            w.Write(503, "", "");
            return;
        }
        for (const auto& [k, v] : reply->headers) w.SetHeader(k, v);
        if (reply->chunkDelay <= Duration{} || reply->body.empty()) {
            w.Write(reply->status, reply->contentType, std::move(reply->body));
            return;
        }
        // The stream callback outlives this handler call, so the body and the offset are shared,
        // not local.
        auto body = std::make_shared<std::string>(std::move(reply->body));
        auto offset = std::make_shared<size_t>(0);
        // At least 1, because a read of 0 bytes means the end of the body.
        const size_t chunk = std::max<size_t>(1, reply->chunkSize);
        const Duration pause = reply->chunkDelay;
        w.Stream(reply->status, reply->contentType, body->size(),
                 [this, body, offset, chunk, pause](std::span<char> buf) -> Result<size_t> {
                     if (*offset >= body->size()) return 0;
                     if (!hold(pause)) return std::unexpected(Error::New("stopped"));
                     // 3000 bytes with chunkSize 1000 go out as three reads of 1000 and then a 0;
                     // a smaller buffer makes more reads, each with its own pause.
                     size_t n = std::min({chunk, buf.size(), body->size() - *offset});
                     std::memcpy(buf.data(), body->data() + *offset, n);
                     *offset += n;
                     return n;
                 });
    };
    HTTPServer::Options opts;
    opts.maxBodyBytes = size_t(1) << 30;
    opts.idleTimeout = kSecond;
    opts.readTimeout = 30 * kSecond;
    opts.writeTimeout = 30 * kSecond;
    opts.threads = 16;
    server_ = std::make_unique<HTTPServer::Server>(handle, opts);
    // Port 0 lets the system pick a free port, which BoundPort then reads back.
    auto fd = HTTPServer::ListenTCP("127.0.0.1:0");
    if (!fd) throw std::runtime_error("fake HTTP server did not bind: " + fd.error().Text());
    port_ = HTTPServer::BoundPort(*fd);
    // The socket listens already; requests wait in its backlog until serving starts.
    server_->Serve(*fd, nullptr);
}

FakeHTTPServer::~FakeHTTPServer() { Stop(); }

void FakeHTTPServer::Stop() {
    {
        // The lock covers only the flag and the wake-up. Handlers need mu_ to finish, so holding
        // it through Shutdown would keep them from ending.
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        cv_.notify_all();
    }
    (void)server_->Shutdown(5 * kSecond);
}

std::string FakeHTTPServer::URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHTTPServer::Serve(std::string method, std::string path, HTTPReply reply) {
    std::lock_guard lock(mu_);
    // Replaces an earlier standing reply but leaves queued one-time replies in place.
    routes_[{std::move(method), std::move(path)}].standing = std::move(reply);
}

void FakeHTTPServer::ServeOnce(std::string method, std::string path, HTTPReply reply) {
    std::lock_guard lock(mu_);
    routes_[{std::move(method), std::move(path)}].once.push_back(std::move(reply));
}

std::vector<HTTPRequest> FakeHTTPServer::Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<HTTPRequest> FakeHTTPServer::Uploads() const {
    std::vector<HTTPRequest> out;
    // Requests() returns a copy, so moving out of it leaves the server's own records whole.
    for (auto& r : Requests())
        if (r.method == "PUT") out.push_back(std::move(r));
    return out;
}

bool FakeHTTPServer::WaitForRequests(size_t n, Duration timeout) const {
    std::unique_lock lock(mu_);
    // Counts from the server's start, not from this call; requests already recorded satisfy it at
    // once.
    return cv_.wait_for(lock, timeout.Chrono(), [&] { return requests_.size() >= n; });
}

bool FakeHTTPServer::hold(Duration d) {
    if (d <= Duration{}) return true;
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's value, so running out of time yields true and stopping
    // yields false. A wake-up for a new request only checks the predicate again.
    return !cv_.wait_for(lock, d.Chrono(), [&] { return stopped_; });
}

}  // namespace TestSupport
