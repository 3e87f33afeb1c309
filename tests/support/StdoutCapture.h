// Sends what the process writes on standard output (the access log) to a file
// until stop(), which restores it and answers what was written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace TestSupport {

class StdoutCapture {
  public:
    explicit StdoutCapture(std::string file) : file_(std::move(file)) {
        fflush(stdout);
        saved_ = ::dup(1);
        int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    std::string stop() {
        fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        std::stringstream s;
        s << std::ifstream(file_).rdbuf();
        return s.str();
    }

  private:
    int saved_;
    std::string file_;
};

}  // namespace TestSupport
