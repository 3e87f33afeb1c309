// openssl's own TLS server for tests of https downloads, with the test
// certificates of TestCertificates.h.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestCertificates.h"
#include "tests/support/Testing.h"

extern char** environ;

namespace TestSupport {

// openssl's own TLS server, serving the files of dir (HTTP/1.0, read to
// the close) on a port it picks and names on its standard output.
class OpenSSLServer {
  public:
    OpenSSLServer(const std::string& dir, const TestSupport::TestCertificates& certs)
        : out_(dir + "/s_server.out") {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> args = {"openssl",     "s_server",    "-accept",
                                         "127.0.0.1:0", "-cert",       certs.certFile,
                                         "-key",        certs.keyFile, "-WWW"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; pid_ > 0 && port_ == 0 && i < 100; i++) {
            std::string s = ReadFile(out_);
            size_t at = s.find("ACCEPT ");
            size_t nl = at == std::string::npos ? at : s.find('\n', at);
            size_t colon = nl == std::string::npos ? nl : s.rfind(':', nl);
            if (colon != std::string::npos)
                port_ = std::atoi(s.c_str() + colon + 1);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~OpenSSLServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int Port() const { return port_; }

  private:
    std::string out_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace TestSupport
