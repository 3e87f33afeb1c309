/*
 * Runs a real cupsd for tests in a temporary directory and a network namespace of its own, with a
 * shell script standing in for the usb backend. Starting checks the prerequisites, enters the
 * namespace, writes the tree and configuration, forks the scheduler and waits until both of its
 * listeners accept. Only then is CUPS_SERVER pointed at the private socket, so that client tools
 * started later reach this scheduler. The fake backend and the test talk through plain files under
 * the root: the test writes the device list, and the backend appends job data and device URIs.
 * Destruction stops the process group and removes the tree.
 */
#include "tests/cupsd/Cupsd.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/Exec.h"
#include "tests/support/Testing.h"

namespace TestSupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Limits both the wait for the scheduler to answer and the wait for job data to arrive.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(10);

// Moves the calling thread, and so every process it starts later, into a
// network namespace of its own with the loopback device up. Done once.
bool enterPrivateNetwork(std::string* why) {
    // Static, so later schedulers started from the same thread share the first one's namespace. A
    // failure is remembered as well, and each later call returns the same reason without trying
    // again.
    static int state = 0;  // 1 done, -1 failed
    static std::string reason;
    if (state == 0) {
        // Set to failed before anything is tried, so that every path that does not reach the last
        // ioctl counts as a failure.
        state = -1;
        if (::unshare(CLONE_NEWNET) != 0) {
            reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        } else {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            // A new namespace has its loopback device down, and without it neither the scheduler's
            // localhost listener nor the probe for it would work.
            std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
            if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
                // The flags are read first and written back with the two bits added, which keeps
                // those already set.
                ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
                if (::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0) state = 1;
            }
            if (state != 1) reason = std::string("loopback up: ") + std::strerror(errno);
            if (fd >= 0) ::close(fd);
        }
    }
    // The reason is optional here: a null pointer only drops the text.
    if (state != 1 && why) *why = reason;
    return state == 1;
}

// Tells whether something accepts a stream connection at the address. The connection is closed at
// once without sending anything, so it proves a listener and not a working service.
bool connects(int family, const sockaddr* addr, socklen_t len) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, addr, len) == 0;
    ::close(fd);
    return ok;
}

bool socketAnswers(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated. A longer
    // path would be cut; the one used here, under /tmp, has 35 characters and fits.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return connects(AF_UNIX, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Port 631 belongs to the private namespace, so an answer cannot come from a scheduler that the
// machine itself runs.
bool ippAnswers() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(631);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connects(AF_INET, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Replaces the whole file. The temporary stream is closed at the end of its statement, so the text
// is complete before the mode is set, and the explicit chmod makes the mode independent of the
// umask.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

}  // namespace

// Returns null with the cause in why, which must not be null. The checks come first, so a machine
// that lacks cupsd or root is turned away before anything is changed. The namespace stays in force
// for the calling thread even after the returned object is gone.
std::unique_ptr<Cupsd> Cupsd::Start(std::string* why) {
    // The system directories are put in front because the PATH of an ordinary session may lack
    // them.
    std::string path = "/usr/sbin:/sbin:";
    if (const char* p = std::getenv("PATH")) path += p;
    if (Exec::LookPath("cupsd", path).empty()) {
        *why = "cupsd is not installed";
        return nullptr;
    }
    if (::geteuid() != 0) {
        *why = "a private cupsd runs its backends as root and needs root";
        return nullptr;
    }
    if (!enterPrivateNetwork(why)) return nullptr;
    std::unique_ptr<Cupsd> c(new Cupsd);
    // If this fails, the object is destroyed on return, which stops a scheduler still running and
    // deletes the tree. Anything worth reporting from the logs must therefore be in why by then.
    if (!c->start(why)) return nullptr;
    return c;
}

bool Cupsd::start(std::string* why) {
    // A writable array, because mkdtemp puts the chosen name in place of the six X characters.
    char tmpl[] = "/tmp/kestova-cupsd-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        *why = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    root_ = tmpl;
    // The scheduler's helpers run as its unprivileged user and must get in.
    ::chmod(root_.c_str(), 0755);
    socket_ = root_ + "/cups.sock";
    for (const char* d : {"conf", "bin", "bin/backend", "cache", "state", "spool", "tmp", "log"})
        fs::create_directories(root_ + "/" + d);
    // The installed helpers are linked in, but the backend directory is a real one holding just
    // the serial backend and the fake usb one. Device discovery thus offers what the test put
    // there and not the machine's printers.
    for (const char* d : {"filter", "daemon", "cgi-bin", "driver", "notifier", "monitor"}) {
        std::string target = std::string("/usr/lib/cups/") + d;
        if (fs::exists(target)) fs::create_directory_symlink(target, root_ + "/bin/" + d);
    }
    if (fs::exists("/usr/lib/cups/backend/serial"))
        fs::create_symlink("/usr/lib/cups/backend/serial", root_ + "/bin/backend/serial");
    // With no arguments the script prints the device list, and a missing list means no devices
    // rather than an error. For a job it first records the URI, then appends the data from the
    // sixth argument if there is one, else from standard input. Since it appends, the data of
    // several jobs lies end to end until ClearJobs.
    AddBackend("usb",
               "#!/bin/sh\n"
               "# Discovery without arguments; otherwise a job, in $6 or on standard input.\n"
               "if [ $# -eq 0 ]; then cat '" +
                   root_ +
                   "/usb-devices' 2>/dev/null; exit 0; fi\n"
                   "printf '%s\\n' \"$DEVICE_URI\" >> '" +
                   URIFile() +
                   "'\n"
                   "if [ $# -ge 6 ]; then cat -- \"$6\"; else cat; fi >> '" +
                   JobFile() + "'\n");

    // Every path the scheduler writes to is moved under the root, so that removing the root
    // removes all traces; only the shared data directory is the installed one.
    writeFile(root_ + "/conf/cups-files.conf", "ServerRoot " + root_ +
                                                   "/conf\n"
                                                   "ServerBin " +
                                                   root_ +
                                                   "/bin\n"
                                                   "DataDir /usr/share/cups\n"
                                                   "CacheDir " +
                                                   root_ +
                                                   "/cache\n"
                                                   "StateDir " +
                                                   root_ +
                                                   "/state\n"
                                                   "RequestRoot " +
                                                   root_ +
                                                   "/spool\n"
                                                   "TempDir " +
                                                   root_ +
                                                   "/tmp\n"
                                                   "ErrorLog " +
                                                   root_ +
                                                   "/log/error_log\n"
                                                   "AccessLog " +
                                                   root_ +
                                                   "/log/access_log\n"
                                                   "PageLog " +
                                                   root_ +
                                                   "/log/page_log\n"
                                                   "Printcap " +
                                                   root_ +
                                                   "/printcap\n"
                                                   "FileDevice Yes\n"
                                                   "User lp\n"
                                                   "Group lp\n"
                                                   "SystemGroup root\n");
    // Access is open and needs no authentication, so the command-line tools can administer queues
    // without a password. The debug level gives ErrorLog enough detail to explain a failed test.
    writeFile(root_ + "/conf/cupsd.conf",
              "Listen " + socket_ +
                  "\n"
                  "Listen localhost:631\n"
                  "LogLevel debug\n"
                  "Browsing No\n"
                  "WebInterface No\n"
                  "DefaultAuthType None\n"
                  "DefaultShared No\n"
                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n"
                  "  </Limit>\n</Policy>\n");

    std::string confPath = root_ + "/conf/cupsd.conf", filesPath = root_ + "/conf/cups-files.conf";
    std::string outPath = root_ + "/log/cupsd.out";
    std::string cupsd = Exec::LookPath("cupsd", "/usr/sbin:/sbin:/usr/bin:/bin");
    // Built before the fork, which leaves the child with nothing but plain system calls. The
    // pointers refer to the strings above, which must stay alive until then, and the list ends
    // with a null.
    std::vector<char*> argv = {cupsd.data(),    const_cast<char*>("-f"), const_cast<char*>("-c"),
                               confPath.data(), const_cast<char*>("-s"), filesPath.data(),
                               nullptr};
    // Both descriptors close themselves on exec; the copies made by dup2 in the child do not, so
    // the scheduler keeps only 0, 1 and 2.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Its own group, so the stop reaches its children; and it dies with
        // the test even when the test is killed.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Saved before the two close calls, which may overwrite errno.
    int forkErr = errno;
    ::close(out);
    ::close(null);
    if (pid_ < 0) {
        *why = std::string("fork: ") + std::strerror(forkErr);
        return false;
    }

    // No readiness notice in foreground mode: wait until both listeners
    // accept, and give up early when the scheduler exits.
    auto until = Clock::now() + kStartLimit;
    while (!(socketAnswers(socket_) && ippAnswers())) {
        int status = 0;
        // Returns 0 while the child is running. A failed exec ends up here too, as an exit with
        // status 127.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so its number must not be signalled any more; the
            // destructor skips values that are not positive.
            pid_ = -1;
            *why = "cupsd exited at start:\n" + TestSupport::ReadFile(outPath) + ErrorLog();
            return false;
        }
        if (Clock::now() > until) {
            *why = "cupsd did not answer within 10 s:\n" + ErrorLog();
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    // The old value is copied into a string before setenv replaces it, since the pointer from
    // getenv may not outlive that change.
    if (const char* old = std::getenv("CUPS_SERVER")) {
        hadServer_ = true;
        oldServer_ = old;
    }
    ::setenv("CUPS_SERVER", socket_.c_str(), 1);
    return true;
}

Cupsd::~Cupsd() {
    // The test matters: with -1, kill would address every process the test may signal instead of
    // one scheduler.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // The scheduler alone is asked to end and gets five seconds to do so; after that its whole
        // group is killed and the wait blocks until it is reaped.
        auto until = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() > until) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(kPollStep);
        }
        ::kill(-pid_, SIGKILL);  // whatever it left in its group
    }
    if (hadServer_) {
        ::setenv("CUPS_SERVER", oldServer_.c_str(), 1);
    } else {
        ::unsetenv("CUPS_SERVER");
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

void Cupsd::AddBackend(const std::string& name, const std::string& script, mode_t mode) const {
    writeFile(root_ + "/bin/backend/" + name, script, mode);
}

// Replaces the list as a whole. The backend reads the file anew at each discovery, so a change
// takes effect without a restart, and an empty vector means that no device is offered.
void Cupsd::SetUSBDevices(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    writeFile(root_ + "/usb-devices", text);
}

// Files that do not exist yet are no error, and the backend creates them again with its next job.
void Cupsd::ClearJobs() const {
    std::error_code ec;
    fs::remove(JobFile(), ec);
    fs::remove(URIFile(), ec);
}

std::string Cupsd::Jobs() const { return TestSupport::ReadFile(JobFile()); }

// Waits until the job file holds at least n bytes, counting all jobs since the last ClearJobs. At
// the time limit it returns whatever has arrived, so the caller's comparison fails with the real
// content on show.
std::string Cupsd::WaitForJobBytes(size_t n) const {
    auto until = Clock::now() + kStartLimit;
    for (;;) {
        std::error_code ec;
        auto size = fs::file_size(JobFile(), ec);
        // The error must be checked first: for a missing file the size comes back as the largest
        // value, which would pass for enough.
        if ((!ec && size >= n) || Clock::now() > until) return TestSupport::ReadFile(JobFile());
        std::this_thread::sleep_for(kPollStep);
    }
}

std::string Cupsd::ErrorLog() const {
    std::string log = TestSupport::ReadFile(root_ + "/log/error_log");
    // Keeps the end of the log, where the latest messages are: of 5000 bytes, the first 1000 are
    // dropped.
    constexpr size_t kTail = 4000;
    return log.size() > kTail ? log.substr(log.size() - kTail) : log;
}

}  // namespace TestSupport
