// A python3 process that holds a record lock (fcntl.lockf, as apt and dpkg
// take them) on a file until released, for tests of the lock probes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace TestSupport {

// A python3 process that holds a write lock on a file until released.
class LockHolder {
  public:
    explicit LockHolder(const std::string& path) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const char* script =
            "import fcntl, sys\n"
            "f = open(sys.argv[1], 'a+')\n"
            "fcntl.lockf(f, fcntl.LOCK_EX)\n"
            "print('locked', flush=True)\n"
            "sys.stdin.read()\n";
        std::vector<std::string> args = {"python3", "-c", script, path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("spawn python3");
        stdin_ = in[1];
        std::string line;
        char c;
        for (;;) {
            ssize_t n = ::read(out[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            line += c;
        }
        ::close(out[0]);
        if (line != "locked")
            throw std::runtime_error("python3 did not take the lock: " + line + " " +
                                     std::strerror(errno));
    }
    ~LockHolder() { Release(); }
    int Pid() const { return pid_; }
    void Release() {
        if (stdin_ < 0) return;
        ::close(stdin_);
        stdin_ = -1;
        int status;
        ::waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

}  // namespace TestSupport
