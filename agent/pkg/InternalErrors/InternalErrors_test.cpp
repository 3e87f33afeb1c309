/*
 * Checks that outcomes are judged by which error value they carry and not by their wording. The
 * first test runs a table through Benign; the second builds a deferred update and looks at its
 * text, its identity and its standing.
 */
#include "agent/pkg/InternalErrors/InternalErrors.h"

#include <gtest/gtest.h>

#include "agent/pkg/enums/error.h"

namespace {

TEST(InternalErrors, Benign) {
    struct Case {
        const char* name;
        Error err;
        bool want;
    };
    // Wrapping and joining both keep kNothingToApply findable, even beside an unrelated error,
    // while a new error with the same text does not match.
    for (const auto& c : std::vector<Case>{
             {"no error", Error(), true},
             {"nothing to apply", error::kNothingToApply, true},
             {"wrapped nothing to apply", Errorf("config push: {}", error::kNothingToApply), true},
             {"joined with nothing to apply", Join({Error::New("x"), error::kNothingToApply}),
              true},
             {"same text, other value", Error::New("nothing to apply"), false},
             {"invalid data", Wrap(error::kInvalidData, "payload"), false},
         })
        EXPECT_EQ(InternalErrors::Benign(c.err), c.want) << c.name;
}

TEST(InternalErrors, UpdateDeferred) {
    Error err = InternalErrors::UpdateDeferred("an apt transaction is already running");
    EXPECT_EQ(err.Text(), "update deferred: an apt transaction is already running");
    EXPECT_TRUE(Is(err, error::kUpdateDeferred));
    // A deferred update is not a success.
    EXPECT_FALSE(InternalErrors::Benign(err));
}

}  // namespace
