// A loopback HTTP server for tests of downloads and PUT uploads: serves what
// the test scripts per method and path (200, 404, 403, slowly, a redirect)
// and records every request with its body.
//
//   TestSupport::FakeHTTPServer http;
//   http.Serve("GET", "/pos.tar.gz", {.body = archive});
//   http.ServeOnce("PUT", "/upload", {.status = 403});
//   ... code under test fetches http.URL("/pos.tar.gz") ...
//   ASSERT_TRUE(http.WaitForRequests(1));
//
// Unscripted paths: GET and HEAD answer 404; PUT answers 200 and is recorded
// as an upload; any other method answers 405.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Time.h"

namespace HTTPServer {
class Server;
}

namespace TestSupport {

struct HTTPReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held before the status line.
    Duration delay{};
    // Held before each chunk of the body: a slow transfer.
    Duration chunkDelay{};
    size_t chunkSize = 1024;

    static HTTPReply Redirect(std::string location, int status = 302);
};

struct HTTPRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, query included
    std::multimap<std::string, std::string> headers;
    std::string body;

    // The first value of a header (names compare case-insensitively), or "".
    std::string Header(std::string_view name) const;
};

class FakeHTTPServer {
  public:
    FakeHTTPServer();
    FakeHTTPServer(const FakeHTTPServer&) = delete;
    FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;
    ~FakeHTTPServer();

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string URL(std::string_view path) const;

    // The standing reply for method and path.
    void Serve(std::string method, std::string path, HTTPReply reply);
    // A reply used once, before the standing one; several queue in order.
    void ServeOnce(std::string method, std::string path, HTTPReply reply);

    std::vector<HTTPRequest> Requests() const;
    // The PUT requests.
    std::vector<HTTPRequest> Uploads() const;
    bool WaitForRequests(size_t n, Duration timeout = kSecond * 60) const;

    // Ends held replies and stops serving. The destructor calls it.
    void Stop();

  private:
    struct Route {
        std::deque<HTTPReply> once;
        std::optional<HTTPReply> standing;
    };
    bool hold(Duration d);

    std::unique_ptr<HTTPServer::Server> server_;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<HTTPRequest> requests_;
};

}  // namespace TestSupport
