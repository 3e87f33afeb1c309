// The main of every test program. A run in which some test skipped and none
// failed exits with kSkipped, which CTest reports as a skipped test rather
// than a pass, so a machine that cannot run a test never looks green.
#include <gtest/gtest.h>

namespace {
constexpr int kSkipped = 77;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (rc != 0) return rc;
    return testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkipped : 0;
}
