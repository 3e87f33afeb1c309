// A private CUPS scheduler for tests: Debian's cupsd in a temporary tree with
// its own cups-files.conf, cupsd.conf, spool and state, a Unix socket that
// CUPS_SERVER points the client tools at, and localhost:631 (which ipptool's
// report needs) inside a network namespace of the test process's own, so the
// machine's spooler and other tests are never touched.
//
//   std::string why;
//   auto cupsd = TestSupport::Cupsd::Start(&why);
//   if (!cupsd) GTEST_SKIP() << why;
//   cupsd->SetUSBDevices({"direct usb://EPSON/TM-T88V?serial=X \"EPSON TM-T88V\""});
//   ... lpadmin -p q -E -v usb://EPSON/TM-T88V?serial=X ...
//   cupsd->WaitForJobBytes(n);   // what the fake usb backend received
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

class Cupsd {
  public:
    // Starts the scheduler and waits until it answers. nullptr, with the
    // reason in *why, when this machine cannot run one (no cupsd, not root).
    // The process must still be single-threaded on its first call: it moves
    // into its own network namespace.
    static std::unique_ptr<Cupsd> Start(std::string* why);
    Cupsd(const Cupsd&) = delete;
    Cupsd& operator=(const Cupsd&) = delete;
    // Stops the scheduler, restores CUPS_SERVER and removes the tree.
    ~Cupsd();

    const std::string& Root() const { return root_; }
    const std::string& Socket() const { return socket_; }

    // Installs a backend program under the private ServerBin; a mode without
    // world access makes the scheduler run it as root.
    void AddBackend(const std::string& name, const std::string& script, mode_t mode = 0700) const;

    // The fake "usb" backend, installed at start: offers these discovery lines
    // (the spooler's format: class, URI, make and model, info, device id) and
    // appends every job's bytes to JobFile() and its device URI to URIFile().
    void SetUSBDevices(const std::vector<std::string>& lines) const;
    std::string JobFile() const { return root_ + "/usb-jobs"; }
    std::string URIFile() const { return root_ + "/usb-uris"; }
    void ClearJobs() const;
    // What JobFile() holds now.
    std::string Jobs() const;
    // JobFile() once it holds at least n bytes; what it holds after 10 s.
    std::string WaitForJobBytes(size_t n) const;

    // The tail of the scheduler's error log, for failure messages.
    std::string ErrorLog() const;

  private:
    Cupsd() = default;
    bool start(std::string* why);

    std::string root_;
    std::string socket_;
    pid_t pid_ = -1;
    bool hadServer_ = false;
    std::string oldServer_;
};

}  // namespace TestSupport
