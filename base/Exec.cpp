#include "base/Exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "base/Format.h"
#include "base/Log.h"
#include "base/Mutex.h"
#include "base/ScopeExit.h"

extern char** environ;

namespace Exec {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool makePipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

std::string keyOf(const std::string& entry) {
    auto eq = entry.find('=');
    return eq == std::string::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> buildEnv(const Command& cmd) {
    std::vector<std::string> out;
    std::map<std::string, size_t> index;
    auto put = [&](const std::string& e) {
        auto k = keyOf(e);
        auto it = index.find(k);
        if (it != index.end()) {
            out[it->second] = e;
        } else {
            index[k] = out.size();
            out.push_back(e);
        }
    };
    if (!cmd.clearEnv) {
        for (char** e = environ; e && *e; e++) put(*e);
    }
    for (const auto& e : cmd.env) put(e);
    return out;
}

void setNonBlock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Whether the child has ended, without reaping it.
bool childEnded(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

// Blocks SIGPIPE in this thread for its lifetime and swallows one raised
// meanwhile, so writes to a closed pipe fail with EPIPE.
class PipeSignalBlock {
  public:
    PipeSignalBlock() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~PipeSignalBlock() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{};
            while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t old_;
    bool wasPending_ = false;
};

}  // namespace

std::vector<std::string> CLocale(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"LC_ALL=C", "LANG=C"});
    return extra;
}

std::string LookPath(const std::string& name, const std::string& pathEnv) {
    if (name.find('/') != std::string::npos) return name;
    for (const auto& dir : [&] {
             std::vector<std::string> parts;
             size_t pos = 0;
             for (;;) {
                 size_t c = pathEnv.find(':', pos);
                 parts.push_back(pathEnv.substr(pos, c == std::string::npos ? c : c - pos));
                 if (c == std::string::npos) break;
                 pos = c + 1;
             }
             return parts;
         }()) {
        std::string p = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

int ExitStatus(const Error& err) {
    if (!Is(err, kExitError)) return -1;
    const std::string& t = err.Text();
    auto pos = t.rfind("exit status ");
    if (pos == std::string::npos) return -1;
    return std::atoi(t.c_str() + pos + 12);
}

Command Tool(const ToolRule& rule, std::vector<std::string> argv,
             std::optional<std::string> stdinData) {
    Command cmd;
    cmd.argv = std::move(argv);
    if (rule.cLocale) cmd.env = CLocale();
    cmd.stdinData = std::move(stdinData);
    cmd.mergeOutput = rule.mergeOutput;
    cmd.captureStderr = false;
    cmd.maxOutput = rule.maxOutput ? rule.maxOutput : kDefaultToolOutput;
    cmd.keepTail = rule.keepTail;
    cmd.timeout = rule.timeout;
    return cmd;
}

Error Failure(const Command& cmd, const Output& out) {
    if (!out.error) return {};
    std::string line;
    for (const auto& a : cmd.argv) line += (line.empty() ? "" : " ") + a;
    std::string tail = QuotedTail(out.out);
    if (tail.empty()) return Errorf("{}: {}", line, out.error);
    return Errorf("{}: {}: {}", line, out.error, tail);
}

std::string QuotedTail(std::string_view out) {
    std::string t = TrimSpace(out);
    if (t.size() <= kQuotedOutput) return t;
    size_t from = t.size() - kQuotedOutput;
    // Not inside a UTF-8 sequence.
    while (from < t.size() && (uint8_t(t[from]) & 0xC0) == 0x80) from++;
    return t.substr(from);
}

namespace {

// A started program and our ends of its pipes.
struct Child {
    pid_t pid = -1;
    std::string prog;
    Fd in, out, err;
};

// Starts the command with posix_spawn, whose child shares the agent's
// memory until its exec (clone with CLONE_VM and CLONE_VFORK): no copy of
// the address space and no page faults after it, however large the agent.
// The child gets its own process group, an empty signal mask, default
// dispositions and only the three standard descriptors. A failed chdir or
// exec comes back from posix_spawn itself, its child already reaped. Fills
// res.error and answers false when nothing could be started.
bool spawn(const Command& cmd, Child& child, Output& res) {
    std::vector<std::string> env = buildEnv(cmd);
    std::string pathEnv = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (const auto& e : env)
        if (e.starts_with("PATH=")) pathEnv = e.substr(5);
    child.prog = LookPath(cmd.argv[0], pathEnv);
    if (child.prog.empty()) {
        res.error = Error::Make("exec: \"" + cmd.argv[0] + "\": executable file not found in $PATH",
                                {kNotExist}, ENOENT);
        return false;
    }

    std::vector<char*> argv, envp;
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Fd inR, outW, errW;
    if (!makePipe(child.out, outW) || (cmd.stdinData && !makePipe(inR, child.in)) ||
        (!cmd.mergeOutput && cmd.captureStderr && !makePipe(child.err, errW))) {
        res.error = Error::FromErrno(errno, "pipe");
        return false;
    }
    Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devnull.fd < 0) {
        res.error = Error::FromErrno(errno, "open /dev/null");
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&actions)) {
        res.error = Error::FromErrno(e, "posix_spawn");
        return false;
    }
    ScopeExit freeActions([&] { posix_spawn_file_actions_destroy(&actions); });
    if (int e = posix_spawnattr_init(&attr)) {
        res.error = Error::FromErrno(e, "posix_spawn");
        return false;
    }
    ScopeExit freeAttr([&] { posix_spawnattr_destroy(&attr); });

    const int in = cmd.stdinData ? inR.fd : devnull.fd;
    const int err = cmd.mergeOutput ? outW.fd : (cmd.captureStderr ? errW.fd : devnull.fd);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // glibc's own two signals (32 and 33) are left out of a filled set, and
    // its posix_spawn would leave them ignored in the child, where an exec
    // after fork gives them their default. Their bits are set directly.
    for (int sig : {32, 33})
        if (sig < SIGRTMIN)
            all.__val[(sig - 1) / (8 * sizeof all.__val[0])] |=
                1UL << ((sig - 1) % (8 * sizeof all.__val[0]));
    int rc = posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, outW.fd, 1);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, err, 2);
    // Only the three standard descriptors reach the program, even one that
    // some library opened without close-on-exec.
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!rc && !cmd.dir.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
    // Its own group (pgroup 0: the child's pid), set before the exec and so
    // before posix_spawn returns: a kill right after the start reaches it.
    if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    // What the agent ignores (SIGPIPE among them) is not the program's.
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc)
        rc = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc) {
        res.error = Error::FromErrno(rc, "posix_spawn");
        return false;
    }
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, child.prog.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc) {
        res.error = Error::FromErrno(rc, "fork/exec " + child.prog);
        return false;
    }
    child.pid = pid;
    return true;
}

void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

using Clock = std::chrono::steady_clock;

// Kills each run's process group at its limit from a thread of its own, so
// the kill never waits on the reading of the output (a machine too busy to
// read, a slow sink). A run leaves the watch before its child is reaped:
// until then the group's id cannot name anyone else.
class DeadlineWatch {
  public:
    static DeadlineWatch& Get() {
        // Never destroyed: runs may still end while the process exits.
        static DeadlineWatch* w = new DeadlineWatch;
        return *w;
    }

    // False when no thread could be started: the run's own loop keeps the
    // limit alone.
    bool Add(uint64_t id, pid_t group, Clock::time_point at) EXCLUDES(mu_) {
        MutexLock l(mu_);
        if (!start()) return false;
        runs_[id] = {group, at, false};
        cv_.NotifyAll();
        return true;
    }

    // Reaps a killed child that has not ended yet: it dies once the machine
    // lets it run, and its call need not wait for that. False when no thread
    // could be started.
    bool Reap(pid_t pid) EXCLUDES(mu_) {
        MutexLock l(mu_);
        if (!start()) return false;
        reap_.push_back(pid);
        cv_.NotifyAll();
        return true;
    }

    // Whether the watch killed the run's group.
    bool Remove(uint64_t id) EXCLUDES(mu_) {
        MutexLock l(mu_);
        auto it = runs_.find(id);
        if (it == runs_.end()) return false;
        bool killed = it->second.killed;
        runs_.erase(it);
        return killed;
    }

  private:
    struct Run {
        pid_t group;
        Clock::time_point at;
        bool killed;
    };

    // The watch's one thread is its own and lives as long as the watch,
    // which is the process: runs end until the very exit, and the agent's
    // stop ends it with _exit.
    bool start() REQUIRES(mu_) {
        if (thread_.joinable()) return true;
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
        }
        return thread_.joinable();
    }

    void loop() EXCLUDES(mu_) {
        MutexLock l(mu_);
        for (;;) {
            auto next = Clock::time_point::max();
            auto now = Clock::now();
            std::erase_if(reap_, [](pid_t pid) {
                int r;
                do r = ::waitpid(pid, nullptr, WNOHANG);
                while (r < 0 && errno == EINTR);
                return r != 0;
            });
            // Killed children die soon; looking again every 20 ms costs nothing.
            if (!reap_.empty()) next = now + std::chrono::milliseconds(20);
            for (auto& [id, r] : runs_) {
                if (r.killed) continue;
                if (r.at <= now) {
                    killGroup(r.group);
                    r.killed = true;
                } else {
                    next = std::min(next, r.at);
                }
            }
            if (next == Clock::time_point::max())
                cv_.Wait(mu_);
            else
                cv_.WaitUntil(mu_, next);
        }
    }

    Mutex mu_;
    CondVar cv_;
    std::map<uint64_t, Run> runs_ GUARDED_BY(mu_);
    std::vector<pid_t> reap_ GUARDED_BY(mu_);
    std::thread thread_ GUARDED_BY(mu_);
};

std::atomic<uint64_t> nextRunId{1};

// Every run's output held in memory, against kOutputBudget.
std::atomic<size_t> buffered{0};
std::atomic<size_t> peakBuffered{0};

// What one run holds of the budget; given back when the run returns.
class BudgetShare {
  public:
    BudgetShare() = default;
    BudgetShare(const BudgetShare&) = delete;
    ~BudgetShare() {
        if (held_) buffered.fetch_sub(held_);
    }
    // Takes n more bytes; false (and nothing taken) past the budget.
    bool Take(size_t n) {
        size_t now = buffered.load();
        do {
            if (n > kOutputBudget || now > kOutputBudget - n) return false;
        } while (!buffered.compare_exchange_weak(now, now + n));
        held_ += n;
        size_t peak = peakBuffered.load();
        while (now + n > peak && !peakBuffered.compare_exchange_weak(peak, now + n)) {
        }
        return true;
    }
    void Give(size_t n) {
        n = std::min(n, held_);
        held_ -= n;
        buffered.fetch_sub(n);
    }

  private:
    size_t held_ = 0;
};

// One captured stream: its bytes, within the run's cap and the budget.
class Capture {
  public:
    Capture(std::string& into, const Command& cmd, BudgetShare& share,
            const std::function<void(std::string_view)>* sink)
        : into_(into), cmd_(cmd), share_(share), sink_(sink) {}

    void Add(const char* p, size_t n) {
        if (sink_) {
            size_t room = cmd_.maxOutput ? cmd_.maxOutput - std::min(cmd_.maxOutput, sent_) : n;
            size_t take = std::min(room, n);
            sent_ += take;
            if (take) (*sink_)(std::string_view(p, take));
            return;
        }
        if (overBudget_) return;
        if (cmd_.keepTail && cmd_.maxOutput) {
            // Trimmed once it would hold twice the cap, so each byte moves
            // at most once.
            if (n >= cmd_.maxOutput) {
                p += n - cmd_.maxOutput;
                n = cmd_.maxOutput;
                into_.clear();
            } else if (into_.size() + n > 2 * cmd_.maxOutput) {
                into_.erase(0, into_.size() + n - cmd_.maxOutput);
            }
            if (room(into_.size() + n, 2 * cmd_.maxOutput)) into_.append(p, n);
            return;
        }
        // Past the cap the output is read and dropped, so the program never
        // blocks on a full pipe.
        size_t take = n;
        if (cmd_.maxOutput)
            take = std::min(n, cmd_.maxOutput - std::min(cmd_.maxOutput, into_.size()));
        if (take && room(into_.size() + take, cmd_.maxOutput ? cmd_.maxOutput : SIZE_MAX))
            into_.append(p, take);
    }

    bool OverBudget() const { return overBudget_; }

  private:
    // Capacity for `want` bytes, taken from the budget before it is
    // allocated; false once the budget is spent.
    bool room(size_t want, size_t most) {
        size_t cap = into_.capacity();
        if (want <= cap) return true;
        // The string's own growth, held to what the run may keep.
        size_t grown = std::max(want, std::min(most, cap > SIZE_MAX / 2 ? SIZE_MAX : 2 * cap));
        // A reserve below twice the capacity may still double it.
        size_t charged = std::max(grown, cap > SIZE_MAX / 2 ? SIZE_MAX : 2 * cap) - cap;
        if (!share_.Take(charged)) {
            overBudget_ = true;
            return false;
        }
        into_.reserve(grown);
        share_.Give(charged - (into_.capacity() - cap));
        return true;
    }

    std::string& into_;
    const Command& cmd_;
    BudgetShare& share_;
    const std::function<void(std::string_view)>* sink_;
    size_t sent_ = 0;
    bool overBudget_ = false;
};

// How the pump ended.
struct Pumped {
    bool exited = false;  // seen ended (not reaped) before the pump stopped
    bool killed = false;  // killed by the limit or the context
    bool overBudget = false;
};

// Feeds the input and reads both outputs until the child has ended and its
// pipes are drained, or the limit or the context ends it.
Pumped pump(const Context& ctx, const Command& cmd, Child& child, Output& res,
            std::optional<Clock::time_point> limit, BudgetShare& share) {
    Pumped st;
    const pid_t pid = child.pid;
    // A self-pipe wakes the poll loop when the context ends.
    Fd wakeR, wakeW;
    makePipe(wakeR, wakeW);
    setNonBlock(wakeW.fd);
    std::atomic<bool> cancelled{false};
    auto hook = ctx.OnCancel([&] {
        cancelled = true;
        char c = 1;
        (void)!::write(wakeW.fd, &c, 1);
    });
    // Readable once the child has ended; without it (old kernels) the loop
    // looks every 50 ms.
    Fd exitFd(int(::syscall(SYS_pidfd_open, pid, 0)));
    // A child that stops reading its input must give EPIPE here, not a
    // SIGPIPE that ends the whole agent.
    PipeSignalBlock noSigpipe;

    Fd &inW = child.in, &outR = child.out, &errR = child.err;
    if (inW.fd >= 0) setNonBlock(inW.fd);
    setNonBlock(outR.fd);
    if (errR.fd >= 0) setNonBlock(errR.fd);

    size_t inOff = 0;
    const std::string* input = cmd.stdinData ? &*cmd.stdinData : nullptr;
    if (input && input->empty()) inW.reset();

    std::optional<Clock::time_point> drainUntil;
    auto msUntil = [](Clock::time_point t) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
        return left < 0 ? 0 : int(std::min<int64_t>(left, 1 << 30));
    };

    Capture outCap(res.out, cmd, share, cmd.outputSink ? &cmd.outputSink : nullptr);
    Capture errCap(res.err, cmd, share, nullptr);
    char buf[65536];
    // A few reads per wake-up, then back to the limits: a program that
    // writes without pause must not keep the loop from its deadline.
    constexpr int kReadsPerWake = 16;
    auto drain = [&](Fd& fd, Capture& into) {
        for (int reads = 0; reads < kReadsPerWake; reads++) {
            ssize_t r = ::read(fd.fd, buf, sizeof buf);
            if (r > 0) {
                into.Add(buf, size_t(r));
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
            break;
        }
    };
    for (;;) {
        if (!st.killed && !st.exited) {
            bool over = limit && Clock::now() >= *limit;
            if (over || cancelled) {
                res.timedOut = over || Is(ctx.Err(), kDeadlineExceeded);
                st.killed = true;
                killGroup(pid);
                // What the pipes hold now, and no wait for more: on a starved
                // machine every further wake-up of this thread, or of the
                // dying child, could take long. The child is reaped apart.
                if (outR.fd >= 0) drain(outR, outCap);
                if (errR.fd >= 0) drain(errR, errCap);
                break;
            }
        }
        if (!st.exited && childEnded(pid)) {
            st.exited = true;
            // The child is not reaped yet, so its group id cannot have been
            // reused: anything it left behind in its group goes with it, as
            // their copies of our pipes would otherwise keep us reading.
            ::kill(-pid, SIGKILL);
            exitFd.reset();
            // What is left in the pipes: its grandchildren outside its group
            // may hold them open, but never past the limit.
            drainUntil = Clock::now() + std::chrono::seconds(2);
            if (limit) drainUntil = std::min(*drainUntil, *limit + std::chrono::milliseconds(100));
        }
        if (outR.fd < 0 && errR.fd < 0 && st.exited) break;
        if (drainUntil && Clock::now() >= *drainUntil) break;

        pollfd fds[5];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (outR.fd >= 0) iOut = n, fds[n++] = {outR.fd, POLLIN, 0};
        if (errR.fd >= 0) iErr = n, fds[n++] = {errR.fd, POLLIN, 0};
        if (inW.fd >= 0 && !st.exited) iIn = n, fds[n++] = {inW.fd, POLLOUT, 0};
        if (!cancelled) fds[n++] = {wakeR.fd, POLLIN, 0};
        if (exitFd.fd >= 0) fds[n++] = {exitFd.fd, POLLIN, 0};
        int waitMs = -1;
        if (!st.exited && exitFd.fd < 0) waitMs = 50;
        if (limit && !st.killed) {
            int left = msUntil(*limit);
            if (waitMs < 0 || left < waitMs) waitMs = left;
        }
        if (drainUntil) {
            int left = msUntil(*drainUntil);
            if (waitMs < 0 || left < waitMs) waitMs = left;
        }
        int pr = ::poll(fds, nfds_t(n), waitMs);
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        if (iOut >= 0 && (fds[iOut].revents & (POLLIN | POLLHUP | POLLERR))) drain(outR, outCap);
        if (iErr >= 0 && (fds[iErr].revents & (POLLIN | POLLHUP | POLLERR))) drain(errR, errCap);
        if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
            if (fds[iIn].revents & (POLLERR | POLLHUP)) {
                inW.reset();
            } else {
                ssize_t w = ::write(inW.fd, input->data() + inOff, input->size() - inOff);
                if (w > 0)
                    inOff += size_t(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    inW.reset();
                if (inW.fd >= 0 && inOff >= input->size()) inW.reset();
            }
        }
    }
    hook.Release();
    if (cmd.keepTail && cmd.maxOutput)
        for (std::string* into : {&res.out, &res.err})
            if (into->size() > cmd.maxOutput) into->erase(0, into->size() - cmd.maxOutput);
    st.overBudget = outCap.OverBudget() || errCap.OverBudget();
    return st;
}

// Reaps the child and states how it ended.
void result(const Context& ctx, Child& child, Pumped& st, Output& res, uint64_t watched) {
    if (!st.exited) killGroup(child.pid);
    // Out of the watch before the reap frees the group's id.
    if (watched && DeadlineWatch::Get().Remove(watched) && !st.killed) {
        st.killed = true;
        res.timedOut = true;
    }
    int status = 0;
    if (st.killed && !st.exited && !childEnded(child.pid) && DeadlineWatch::Get().Reap(child.pid)) {
        // Killed by us before it ended on its own.
        status = SIGKILL;
    } else {
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) {
        res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        res.signal = WTERMSIG(status);
    }
    if (st.killed) {
        Error why = res.timedOut ? kDeadlineExceeded : ctx.Err();
        if (!why) why = kCanceled;
        res.error = Error::Make("signal: killed: " + why.Text(), {why});
    } else if (res.signal) {
        const char* desc = sigdescr_np(res.signal);
        res.error = Error::New("signal: " + (desc ? ToLower(desc) : std::to_string(res.signal)));
    } else if (res.exitCode != 0) {
        res.error = Error::Make("exit status " + std::to_string(res.exitCode), {kExitError});
    } else if (st.overBudget) {
        // What was kept is not the whole answer: no caller may take it as one.
        res.error = Errorf("{}: the output was cut at the budget of {} bytes", kOutputOverBudget,
                           kOutputBudget);
    }
    if (st.overBudget)
        Log::Warn("tool output over the runner's budget, the rest was dropped", "program",
                  child.prog, "budget", kOutputBudget);
}

}  // namespace

Output Run(const Context& ctx, const Command& cmd) {
    Output res;
    if (cmd.argv.empty()) {
        res.error = Error::New("exec: no command");
        return res;
    }
    // exec takes C strings: a NUL would cut the value short, and the program
    // would get something other than what was asked.
    for (const auto* list : {&cmd.argv, &cmd.env})
        for (const auto& s : *list)
            if (s.find('\0') != std::string::npos) {
                res.error = Error::New("exec: an argument or environment entry holds a NUL");
                return res;
            }
    if (auto e = ctx.Err()) {
        res.error = e;
        return res;
    }
    // The limit counts from here: a start that a busy machine makes slow
    // is part of the call.
    std::optional<Clock::time_point> limit;
    if (cmd.timeout.Nanoseconds() > 0)
        limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(cmd.timeout.Chrono());
    if (auto d = ctx.Deadline(); d && (!limit || *d < *limit)) limit = *d;
    Child child;
    if (!spawn(cmd, child, res)) return res;
    uint64_t watched = 0;
    BudgetShare share;
    Pumped st;
    try {
        if (limit) {
            watched = nextRunId.fetch_add(1);
            if (!DeadlineWatch::Get().Add(watched, child.pid, *limit)) watched = 0;
        }
        st = pump(ctx, cmd, child, res, limit, share);
    } catch (...) {
        // A sink or an allocation that threw: the program goes with the
        // call, killed, out of the watch and reaped, never left behind.
        Pumped cut;
        cut.killed = true;
        result(ctx, child, cut, res, watched);
        throw;
    }
    result(ctx, child, st, res, watched);
    return res;
}

size_t BufferedOutput() { return buffered.load(); }
size_t PeakBufferedOutput() { return peakBuffered.load(); }

}  // namespace Exec
