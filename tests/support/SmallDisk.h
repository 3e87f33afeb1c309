// A small disk for tests of full-disk paths: runs f on a thread of its own
// in a private mount namespace where `at` is a tmpfs of `size` ("4M"), so
// writes there run out of space as on a full disk. Needs root; false when
// the namespace or the mount could not be made (nothing ran).
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <functional>
#include <string>
#include <thread>

namespace TestSupport {

inline bool OnSmallDisk(const std::string& at, const std::string& size,
                        const std::function<void()>& f) {
    bool made = false;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) !=
                0)
            return;
        made = true;
        f();
        ::umount2(at.c_str(), MNT_DETACH);
    });
    t.join();
    return made;
}

}  // namespace TestSupport
