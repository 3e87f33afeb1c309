/*
 * Pins the name and number tables of the enums and the identity of the shared error values.
 * Expected names and numbers are written as literals instead of the constants, so a changed
 * constant fails here too. Each lookup is also tried with inputs outside its table.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/pkg/enums/ClaimState.h"
#include "agent/pkg/enums/EventType.h"
#include "agent/pkg/enums/ServiceName.h"
#include "agent/pkg/enums/Wave.h"
#include "agent/pkg/enums/error.h"

namespace {

TEST(EventType, ToProto) {
    EXPECT_EQ(EventType::ToProto("printer_added"), 1);
    EXPECT_EQ(EventType::ToProto("service_failed"), 5);
    EXPECT_EQ(EventType::ToProto("rustdesk_drift"), 10);
    EXPECT_EQ(EventType::ToProto("printer_jammed"), 0);
    EXPECT_EQ(EventType::ToProto(""), 0);
    EXPECT_EQ(EventType::ToProto("Printer_Added"), 0);
}

// Takes each service both ways, key to number and number to key, and then to its unit, so a row
// that disagrees with itself in either direction fails.
TEST(ServiceName, NumbersAndUnits) {
    struct Row {
        const char* key;
        int32_t number;
        const char* unit;
        bool user;
    };
    for (const auto& r : std::vector<Row>{
             {"pos", 1, "kestova-pos.service", false},
             {"cups", 2, "cups.service", false},
             {"teleport", 3, "teleport.service", false},
             {"rustdesk", 4, "kestova-rustdesk.service", false},
             {"ssh", 5, "ssh.service", false},
             {"gnome-session", 6, "graphical-session.target", true},
             {"pos-frontend", 7, "pos-frontend.service", true},
         }) {
        EXPECT_EQ(ServiceName::ToProto(r.key), r.number) << r.key;
        EXPECT_EQ(ServiceName::FromProto(r.number), r.key);
        auto unit = ServiceName::Unit(r.key);
        // Must stop the test when the unit is absent, since the next lines dereference it.
        ASSERT_TRUE(unit) << r.key;
        EXPECT_EQ(unit->Name, r.unit);
        EXPECT_EQ(unit->User, r.user) << r.key;
    }
}

// 8 is the first number past the table. The last check shows that Unit takes a key: a unit's own
// name is not one.
TEST(ServiceName, OutsideTheTable) {
    EXPECT_EQ(ServiceName::FromProto(0), "");
    EXPECT_EQ(ServiceName::FromProto(8), "");
    EXPECT_EQ(ServiceName::FromProto(-1), "");
    EXPECT_FALSE(ServiceName::ToProto("sshd"));
    EXPECT_FALSE(ServiceName::ToProto(""));
    EXPECT_FALSE(ServiceName::Unit("kestova-pos.service"));
}

TEST(ServiceName, AllHoldsTheSevenKeys) {
    auto all = ServiceName::All();
    // All promises no order, so the keys are sorted before they are compared.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"cups", "gnome-session", "pos", "pos-frontend",
                                             "rustdesk", "ssh", "teleport"}));
}

TEST(Wave, FromProto) {
    EXPECT_EQ(Wave::FromProto(1), "stable");
    EXPECT_EQ(Wave::FromProto(2), "canary");
    EXPECT_EQ(Wave::FromProto(0), "");
    EXPECT_EQ(Wave::FromProto(9), "");
}

// 0 and 5 lie just outside the four known states and must give no name.
TEST(ClaimState, FromProto) {
    EXPECT_EQ(ClaimState::FromProto(1), "pending");
    EXPECT_EQ(ClaimState::FromProto(2), "claimed");
    EXPECT_EQ(ClaimState::FromProto(3), "expired");
    EXPECT_EQ(ClaimState::FromProto(4), "rejected");
    EXPECT_FALSE(ClaimState::FromProto(0));
    EXPECT_FALSE(ClaimState::FromProto(5));
}

// An error is recognised by its identity and not by its text. Each value is wrapped twice, then
// compared with every value in the list: of the 400 pairs only the 20 with equal positions may
// match. A value that shared its identity with another, or lost it in wrapping, would break the
// pattern.
TEST(SharedErrors, DistinctIdentitiesThroughWrapping) {
    const std::vector<Error> all = {
        error::kInternalServerError,
        error::kInvalidData,
        error::kItemNotFound,
        error::kUnauthorized,
        error::kFailedToInsert,
        error::kTerminalNotEnrolled,
        error::kTerminalAlreadyEnrolled,
        error::kIncorrectStatus,
        error::kTOTPCodeAlreadyUsed,
        error::kLockedOut,
        error::kPrinterNotFound,
        error::kCommandExpired,
        error::kUnsupportedCommandType,
        error::kCommandAlreadyInFlight,
        error::kHostnameConfirmationMismatch,
        error::kNotImplemented,
        error::kUpdateDeferred,
        error::kNothingToApply,
        error::kRustDeskPasswordNotApplied,
        error::kRustDeskConfigNotReadBack,
    };
    // The count is fixed, so extending the list means raising it too.
    ASSERT_EQ(all.size(), 20u);
    for (size_t i = 0; i < all.size(); ++i) {
        Error wrapped = Errorf("handler: {}", Wrap(all[i], "detail"));
        for (size_t j = 0; j < all.size(); ++j)
            EXPECT_EQ(Is(wrapped, all[j]), i == j) << all[i].Text() << " vs " << all[j].Text();
    }
    // Same text, other identity.
    EXPECT_FALSE(Is(Error::New("invalid data"), error::kInvalidData));
    // Wrap appends the detail after the error's own text, separated by a colon and a space.
    EXPECT_EQ(Wrap(error::kIncorrectStatus, "a capture is already running").Text(),
              "incorrect status: a capture is already running");
}

}  // namespace
