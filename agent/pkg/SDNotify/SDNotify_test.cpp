#include "agent/pkg/SDNotify/SDNotify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "tests/support/Testing.h"

namespace {

// A datagram receiver bound to a path or, with a leading "@", an abstract name.
class Receiver {
  public:
    explicit Receiver(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        bool abstract = name[0] == '@';
        if (abstract) addr.sun_path[0] = '\0';
        socklen_t len = offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Receiver() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::string Next() {
        char buf[256];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<nothing>" : std::string(buf, n);
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(SDNotify, PathSocketGetsEachMessageAsOneDatagram) {
    TestSupport::TempDir dir;
    std::string path = dir.Join("notify.sock");
    Receiver r(path);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(SDNotify::Ready(path));
    EXPECT_FALSE(SDNotify::Stopping(path));
    EXPECT_EQ(r.Next(), "READY=1");
    EXPECT_EQ(r.Next(), "STOPPING=1");
}

TEST(SDNotify, AtNamesTheAbstractAddress) {
    // The name after the zero byte is the rest of the value, unchanged.
    std::string name = "@kestova-sdnotify-test-" + std::to_string(::getpid());
    Receiver r(name);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(SDNotify::Ready(name));
    EXPECT_EQ(r.Next(), "READY=1");
    // The same text as a file-system path reaches nobody.
    EXPECT_TRUE(SDNotify::Ready(name.substr(1)));
}

TEST(SDNotify, EmptyPathSendsNothing) { EXPECT_FALSE(SDNotify::Ready("")); }

TEST(SDNotify, FailuresAreReported) {
    TestSupport::TempDir dir;
    Error err = SDNotify::Ready(dir.Join("absent.sock"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, kNotExist)) << err.Text();
    EXPECT_TRUE(SDNotify::Stopping("/" + std::string(200, 'x')));
}

}  // namespace
