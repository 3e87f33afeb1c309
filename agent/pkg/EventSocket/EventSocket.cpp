/*
 * Puts an HTTP server behind a Unix-domain socket file. Start prepares the directory, clears the
 * path, binds, applies the mode and hands the descriptor to a server built from the stored
 * handler. Stop acts only once Start has created that server, so after an earlier failure it
 * leaves the path alone.
 */
#include "agent/pkg/EventSocket/EventSocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/Fsync.h"
#include "base/Log.h"

namespace EventSocket {

Listener::Listener(std::string path, mode_t mode, HTTPServer::Handler handler,
                   std::function<bool(HTTPServer::Request&)> runOnLoop)
    : path_(std::move(path)),
      mode_(mode),
      handler_(std::move(handler)),
      runOnLoop_(std::move(runOnLoop)) {}

Listener::~Listener() = default;

Error Listener::Start(const Context&) {
    std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            if (ec) return Error::FromErrno(ec.value(), "mkdir " + dir.string());
            std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
        }
    }
    // A stale socket of an earlier run, or anything else, is replaced.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        return Error::FromErrno(errno, "remove " + path_);
    auto fd = HTTPServer::ListenUnix(path_);
    if (!fd) return fd.error();
    if (::chmod(path_.c_str(), mode_) != 0) {
        // The error is built first because close and unlink may overwrite errno.
        Error e = Error::FromErrno(errno, "chmod " + path_);
        ::close(*fd);
        ::unlink(path_.c_str());
        return e;
    }
    HTTPServer::Options opts;
    opts.readTimeout = 10 * kSecond;
    opts.writeTimeout = 10 * kSecond;
    opts.runOnLoop = runOnLoop_;
    server_ = std::make_unique<HTTPServer::Server>(handler_, opts);
    // The callback holds its own copy of the path, so it does not depend on the Listener.
    std::string path = path_;
    server_->Serve(*fd, [path](const Error& e) {
        Log::Error("unix socket serve failed", "socket", path, "error", e);
    });
    return {};
}

Error Listener::Stop() {
    if (!server_) return {};
    Error shut = server_->Shutdown(3 * kSecond);
    // The file is removed even when the shutdown failed; the shutdown error is then the one
    // returned.
    Error rm = File::Remove(path_);
    return shut ? shut : rm;
}

}  // namespace EventSocket
