#include "agent/pkg/EnrollmentMessage/EnrollmentMessage.h"

#include <gtest/gtest.h>

namespace EnrollmentMessage {
namespace {

TEST(EnrollmentMessage, ClassifyTakesTheFirstRuleThatApplies) {
    struct Case {
        const char* state;
        bool linkUp, reachable;
        const char* lastError;
        bool stepFailed;
        const char* code;
    } cases[] = {
        // The server's own refusals beat everything, a decommission a failed row too.
        {"rejected", false, false, "", true, "refused"},
        {"decommissioned", false, false, "Unauthenticated", true, "decommissioned"},
        // A failed row beats a refusal text and a down link.
        {"provisioning", false, false, "rpc error: code = Unauthenticated", true, "step_failed"},
        {"pending", true, true, "rpc error: code = PermissionDenied desc = no", false, "refused"},
        {"pending", false, true, "Unauthenticated", false, "refused"},
        {"waiting_network", false, false, "dial tcp: no route", false, "no_network"},
        {"requesting", false, true, "", false, "no_network"},
        {"waiting_network", true, false, "dial tcp: connection refused", false, "unreachable"},
        {"waiting_network", true, true, "dial tcp: connection refused", false, ""},
        {"requesting", true, false, "", false, ""},
        // The names only count with their case as gRPC writes them.
        {"pending", true, false, "unauthenticated", false, "unreachable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Classify(c.state, c.linkUp, c.reachable, c.lastError, c.stepFailed), c.code)
            << c.state << " link=" << c.linkUp << " reachable=" << c.reachable << " error='"
            << c.lastError << "' failed=" << c.stepFailed;
}

TEST(EnrollmentMessage, TheSentencesAreExactAndOnlyKnownCodesHaveOne) {
    // The dashes are U+2014, written out as their UTF-8 bytes.
    EXPECT_EQ(Text("decommissioned"), "This terminal was decommissioned. Contact Kestova support.");
    EXPECT_EQ(Text("refused"), "Server refused this terminal \xe2\x80\x94 contact support.");
    EXPECT_EQ(Text("unreachable"), "Cannot reach server.");
    EXPECT_EQ(Text("no_network"), "Waiting for network.");
    EXPECT_EQ(Text("step_failed"), "Setup step failed \xe2\x80\x94 retrying.");
    EXPECT_EQ(Text(""), "");
    EXPECT_EQ(Text("failed"), "");
}

TEST(EnrollmentMessage, OnlyTheServersRefusalsCountAsItsAnswer) {
    EXPECT_FALSE(refusalText(""));
    EXPECT_TRUE(refusalText("x PermissionDenied y"));
}

}  // namespace
}  // namespace EnrollmentMessage
