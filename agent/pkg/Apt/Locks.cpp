// Probes of the apt and dpkg lock files and of the units that run apt. A probe
// only asks the kernel (F_GETLK) and takes no lock, so it never blocks apt.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/pkg/Apt/Apt.h"

namespace Apt {

Probe lockHolder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return {0, Errorf("open {}: {}", path, Error::FromErrno(errno))};
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    Probe p;
    if (::fcntl(fd, F_GETLK, &fl) != 0)
        p.error = Errorf("F_GETLK {}: {}", path, Error::FromErrno(errno));
    else if (fl.l_type != F_UNLCK)
        // An open-file-description lock names no process (-1).
        p.pid = fl.l_pid > 0 ? fl.l_pid : -1;
    ::close(fd);
    return p;
}

HeldLock firstHeldLock(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        Probe p = lockHolder(path);
        if (p.error) return {path, 0, p.error};
        if (p.pid != 0) return {path, p.pid, {}};
    }
    return {};
}

Waited Client::WaitForLocks(const Context& ctx, const std::vector<std::string>& paths,
                            Duration limit, Duration interval) const {
    Time start = o_.now();
    Time deadline = start.Add(limit);
    bool waitedOnce = false;
    for (;;) {
        HeldLock h = firstHeldLock(paths);
        if (h.error) return {o_.now().Sub(start), h.error};
        if (h.pid == 0) return {waitedOnce ? o_.now().Sub(start) : Duration{}, {}};
        Time t = o_.now();
        if (!t.Before(deadline))
            return {t.Sub(start), Errorf("{}: {} by pid {} after {}", kLockStillHeld, h.path, h.pid,
                                         limit.String())};
        if (!o_.sleep(ctx, interval)) {
            Error err = ctx.Err();
            return {o_.now().Sub(start), err ? err : kCanceled};
        }
        waitedOnce = true;
    }
}

LockHolder Client::DpkgLockHolder() const {
    HeldLock h = firstHeldLock(o_.dpkgLockPaths);
    if (h.error) return {"", false, h.error};
    if (h.pid == 0) return {};
    return {fmt::format("{} by pid {}", h.path, h.pid), true, {}};
}

Busy Client::LockBusy(const Context& ctx) {
    std::vector<std::string> units = busyUnits;
    units.emplace_back(kBootUpdateUnit);
    // A running unit is the surer answer; else the first that was not read.
    Busy unread;
    for (const auto& unit : units) {
        auto r = probe(ctx, unit);
        if (r && *r) return {true, unit, {}};
        if (!r && !unread.error)
            unread = {false, unit,
                      Errorf("the state of {} could not be read: {}", unit, r.error())};
    }
    return unread;
}

}  // namespace Apt
