// An HTTP server on a Unix-domain socket whose file mode decides who may talk
// to it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/pkg/HTTPServer/HTTPServer.h"

namespace EventSocket {

class Listener {
  public:
    // runOnLoop: the requests answered on the event loop (HTTPServer::Runs).
    Listener(std::string path, mode_t mode, HTTPServer::Handler handler,
             std::function<bool(HTTPServer::Request&)> runOnLoop = {});
    ~Listener();
    // Replaces whatever file is at path, binds, sets the mode, serves.
    Error Start(const Context& ctx);
    // Shuts down within 3 s and removes the socket file; nothing when never started.
    Error Stop();
    const std::string& Path() const { return path_; }
    // What the socket's server holds now; all zero when it is not serving.
    HTTPServer::Stats GetStats() const {
        return server_ ? server_->GetStats() : HTTPServer::Stats{};
    }

  private:
    std::string path_;
    mode_t mode_;
    HTTPServer::Handler handler_;
    std::function<bool(HTTPServer::Request&)> runOnLoop_;
    std::unique_ptr<HTTPServer::Server> server_;
};

}  // namespace EventSocket
