#include "tests/support/FakeHTTPServer.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <stdexcept>

namespace TestSupport {

HTTPReply HTTPReply::Redirect(std::string location, int status) {
    HTTPReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

std::string HTTPRequest::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0)
            return v;
    return "";
}

FakeHTTPServer::FakeHTTPServer() : server_(std::make_unique<httplib::Server>()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        HTTPRequest rec{req.method, req.path, req.target, {}, req.body};
        for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);

        std::optional<HTTPReply> reply;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(rec);
            cv_.notify_all();
            const std::string method = req.method == "HEAD" ? "GET" : req.method;
            auto it = routes_.find({method, req.path});
            if (it != routes_.end()) {
                if (!it->second.once.empty()) {
                    reply = std::move(it->second.once.front());
                    it->second.once.pop_front();
                } else {
                    reply = it->second.standing;
                }
            }
        }
        if (!reply) {
            reply.emplace();
            if (req.method == "GET" || req.method == "HEAD")
                reply->status = 404;
            else if (req.method != "PUT")
                reply->status = 405;
        }
        if (!hold(reply->delay)) {
            res.status = 503;
            return;
        }
        res.status = reply->status;
        for (const auto& [k, v] : reply->headers) res.set_header(k, v);
        if (reply->chunkDelay <= Duration{} || reply->body.empty()) {
            res.set_content(reply->body, reply->contentType);
            return;
        }
        auto body = std::make_shared<std::string>(std::move(reply->body));
        const size_t chunk = std::max<size_t>(1, reply->chunkSize);
        const Duration pause = reply->chunkDelay;
        res.set_content_provider(
            body->size(), reply->contentType,
            [this, body, chunk, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                if (!hold(pause)) return false;
                return sink.write(body->data() + offset, std::min(chunk, length));
            });
    };
    server_->Get(".*", handle);
    server_->Put(".*", handle);
    server_->Post(".*", handle);
    server_->Delete(".*", handle);
    server_->Patch(".*", handle);
    server_->Options(".*", handle);
    server_->set_payload_max_length(size_t(1) << 30);
    server_->set_keep_alive_timeout(1);

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake HTTP server did not bind");
    // The socket listens already; requests wait in its backlog until this runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeHTTPServer::~FakeHTTPServer() { Stop(); }

void FakeHTTPServer::Stop() {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        cv_.notify_all();
    }
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeHTTPServer::URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHTTPServer::Serve(std::string method, std::string path, HTTPReply reply) {
    std::lock_guard lock(mu_);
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
    for (auto& r : Requests())
        if (r.method == "PUT") out.push_back(std::move(r));
    return out;
}

bool FakeHTTPServer::WaitForRequests(size_t n, Duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout.Chrono(), [&] { return requests_.size() >= n; });
}

bool FakeHTTPServer::hold(Duration d) {
    if (d <= Duration{}) return true;
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d.Chrono(), [&] { return stopped_; });
}

}  // namespace TestSupport
