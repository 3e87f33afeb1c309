#include "tests/support/Testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/Exec.h"

namespace TestSupport {
namespace {

// util-linux's flock, which takes the same lock: 0 when it got it.
int flockStatus(int port) {
    auto r = Exec::Run(Context::Background(), {.argv = {"flock", "-n", PortClaimFile(port), "true"},
                                               .timeout = kSecond * 60});
    return r.error ? Exec::ExitStatus(r.error) : 0;
}

// A port handed out stays claimed while this process lives, against a later
// call here and against another process; a claim whose process ended, and
// the file it left, hold nothing back.
TEST(ListenPort, AClaimLastsAsLongAsItsProcess) {
    int port = ListenPort();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(ClaimPort(port));
    EXPECT_EQ(flockStatus(port), 1);

    // Above the range ListenPort picks from, so no test beside claims it.
    const int spare = 65535 - int(::getpid() % 500);
    ASSERT_EQ(flockStatus(spare), 0);
    EXPECT_TRUE(ClaimPort(spare));
    EXPECT_EQ(flockStatus(spare), 1);
}

}  // namespace
}  // namespace TestSupport
