// The local maintenance API: HTTP on the TCP listen address and on the
// privileged and public Unix sockets, each router mounting its rows of the
// route table (Routes.h) behind their access rules.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/HTTP_API/Routes.h"
#include "agent/Logic/Shared/Areas.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/pkg/EventSocket/EventSocket.h"
#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "base/Mutex.h"

namespace web {
class Tree;
}

namespace HTTP_API {

class LocalAPI {
  public:
    // Each route reaches the area it serves through areas; a route whose area
    // is null must not be called (tests).
    LocalAPI(Logic::Areas areas, std::string listenAddr, std::string privilegedSocket,
             std::string publicSocket);
    ~LocalAPI();

    // Opens the privileged and the public socket (failures logged, skipped),
    // then binds the TCP address; a bind failure is returned.
    Error Start();
    // Signals the TCP server's shutdown (not awaited), stops both sockets,
    // then cancels the work that outlasts requests and the pages' reads and
    // waits for their end.
    void Stop();

    // The bound TCP port (tests bind port 0).
    int Port() const { return port_; }
    // What each server holds, by its own count (tests).
    HTTPServer::Stats TCPStats() const { return tcp_ ? tcp_->GetStats() : HTTPServer::Stats{}; }
    HTTPServer::Stats SocketStats(bool privileged) const {
        return (privileged ? privilegedSocket_ : publicSocket_).GetStats();
    }
    // Called when the TCP server stops serving unexpectedly; ends the process
    // with status 1 unless a test replaces it.
    std::function<void(const Error&)> onServeFailure;

    // Routes mounted under the API prefix besides the table's; one of the same
    // method and path stands in for the table's (tests).
    std::function<void(HTTPServer::Router&)> extraRoutes;
    // The deadline of a TCP request.
    Duration requestTimeout = 60 * kSecond;
    // The TCP server's limits and time-outs.
    HTTPServer::Options tcpOptions;
    // The web interface's files; the compiled-in tree when none (tests).
    const web::Tree* webTree = nullptr;

    // The clock the de-enrolment's session age and the access log's windows
    // are judged by; Time::Now when empty. The tokens themselves are checked
    // by the access area.
    Clock now;

    // The table's handler of a TCP route, bound to these areas but without
    // its access rule, for a test that mounts it in a group of its own;
    // empty when the table has no such route.
    HTTPServer::Handler RouteHandler(std::string_view method, std::string_view path) const;

  private:
    HTTPServer::Router tcpRouter();
    HTTPServer::Router socketRouter(bool privileged);
    HTTPServer::Handler bind(const Op& op) const;
    // The table's rows of these access rules, on r.
    void mount(HTTPServer::Router& r, std::initializer_list<Access> access) const;

    Backend backend_;
    std::string listenAddr_;
    EventSocket::Listener privilegedSocket_;
    EventSocket::Listener publicSocket_;

    Logic::Tasks beyondRequest_;
    PageReads reads_;
    std::unique_ptr<HTTPServer::Server> tcp_;
    std::thread waiter_;
    Mutex mu_;
    CondVar cv_;
    bool done_ GUARDED_BY(mu_) = false;
    int port_ = 0;
};

std::unique_ptr<LocalAPI> New(Logic::Areas areas, std::string listenAddr,
                              std::string privilegedSocket, std::string publicSocket);

}  // namespace HTTP_API
