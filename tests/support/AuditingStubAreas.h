// The stub areas with the audit of local actions written down; the context
// an audit gets must still be live, so a cancelled request is still audited.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/StubAreas.h"

namespace TestSupport {

struct AuditingStubAreas : StubAreas {
    struct Audit {
        std::string id, action, outcome;
    };
    std::mutex auditMu;
    std::vector<Audit> audits;
    Error RecordLocalAction(const Context& ctx, const std::string& id, const std::string& action,
                            const Error& outcome) override {
        EXPECT_FALSE(ctx.Done());
        std::lock_guard l(auditMu);
        audits.push_back({id, action, outcome.Text()});
        return {};
    }
};

}  // namespace TestSupport
