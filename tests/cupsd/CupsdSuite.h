// The fixture of a test suite against the private scheduler: one scheduler
// for the whole suite (its start moves the process into a network namespace
// of its own, once), no jobs received at the start of each test, and every
// test skipped, with the reason, on a machine that cannot run one.
//
//   class Queues : public TestSupport::CupsdSuite {
//       void SetUp() override {
//           CupsdSuite::SetUp();
//           if (IsSkipped()) return;
//           ...
//       }
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Exec.h"
#include "tests/cupsd/Cupsd.h"

namespace TestSupport {

class CupsdSuite : public testing::Test {
  protected:
    static void SetUpTestSuite() { cupsd_ = Cupsd::Start(&why_); }
    static void TearDownTestSuite() { cupsd_.reset(); }
    void SetUp() override {
        if (!cupsd_) GTEST_SKIP() << why_;
        cupsd_->ClearJobs();
    }

    // One of the spooler's own tools, for what the code under test does not
    // do itself.
    static void tool(std::vector<std::string> argv) {
        Exec::Command cmd{.argv = std::move(argv),
                          .env = Exec::CLocale(),
                          .mergeOutput = true,
                          .timeout = kSecond * 10};
        auto out = Exec::Run(Context::Background(), cmd);
        ASSERT_FALSE(out.error) << cmd.argv[0] << ": " << out.out;
    }

    static inline std::unique_ptr<Cupsd> cupsd_;
    static inline std::string why_;
};

}  // namespace TestSupport
