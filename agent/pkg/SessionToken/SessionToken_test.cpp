/*
 * Checks that a token is accepted only with its own secret, before its expiry and from its own
 * host. Each row of the table changes one of these against a token that would otherwise pass, and
 * a refusal must carry the unauthorized error.
 */
#include "agent/pkg/SessionToken/SessionToken.h"

#include <gtest/gtest.h>

#include "agent/pkg/JWT/JWT.h"
#include "agent/pkg/enums/error.h"

namespace SessionToken {
namespace {

const std::string kSecret(32, 'k');
// A fixed instant, passed to Verify as now, keeps the results independent of the clock.
const Time kIssued = Time::FromUnix(1'700'000'000);

DataStructures::SessionClaims claims() {
    return {.Subject = "technician",
            .ExpiresAt = kIssued.Unix() + 900,
            .IssuedAt = kIssued.Unix(),
            .ID = "abc",
            .RemoteIP = "10.0.0.5"};
}

TEST(SessionToken, ASignedTokenVerifiesOnlyWhereAndWhileItIsValid) {
    auto token = Sign(claims(), kSecret);
    ASSERT_TRUE(token.has_value());
    // Sign only produces HS256, so the token for the longer hash is made with JWT directly.
    auto hs512 = JWT::Sign(Json::ToValue(claims()), "HS512", kSecret);
    ASSERT_TRUE(hs512.has_value());
    struct Case {
        const char* name;
        std::string token;
        std::string secret;
        Time at;
        const char* from;
        bool ok;
    };
    for (const auto& tc : std::vector<Case>{
             {"fresh, same host", *token, kSecret, kIssued.Add(kSecond), "10.0.0.5:4000", true},
             {"HS512 is accepted", *hs512, kSecret, kIssued, "10.0.0.5:1", true},
             {"another host", *token, kSecret, kIssued, "10.0.0.6:4000", false},
             {"at its expiry", *token, kSecret, kIssued.Add(900 * kSecond), "10.0.0.5:1", false},
             {"another secret", *token, std::string(32, 'x'), kIssued, "10.0.0.5:1", false},
             {"not a token", "a.b.c", kSecret, kIssued, "10.0.0.5:1", false},
         }) {
        auto got = Verify(tc.token, tc.secret, tc.at, tc.from);
        EXPECT_EQ(got.has_value(), tc.ok) << tc.name;
        if (got) {
            EXPECT_EQ(got->ID, "abc") << tc.name;
        } else {
            EXPECT_TRUE(Is(got.error(), error::kUnauthorized)) << tc.name;
        }
    }
}

}  // namespace
}  // namespace SessionToken
