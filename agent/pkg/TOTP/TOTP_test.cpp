/*
 * Checks the code generator against the published vectors, then the Base32 reader, the time window
 * and the handling of secrets. Most cases share one key in two forms, raw for HOTP and Base32 for
 * Valid, so a code made from the first must be accepted through the second. The tables name the
 * failing case in their message.
 */
#include "agent/pkg/TOTP/TOTP.h"

#include <gtest/gtest.h>

namespace {

// "12345678901234567890", the key of the RFCs' test vectors.
const std::string kRFCKey = "12345678901234567890";
// The Base32 form of kRFCKey: 20 bytes are 160 bits, exactly 32 characters, so no padding is
// needed.
const std::string kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TOTP, HOTPMatchesRFC4226) {
    const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                          "254676", "287922", "162583", "399871", "520489"};
    for (uint64_t i = 0; i < 10; i++) EXPECT_EQ(TOTP::HOTP(kRFCKey, i), want[i]) << i;
}

// Time 59 falls in step 59 / 30 = 1, so its code is the HOTP vector for counter 1. The last time
// does not fit in 32 bits. Valid also takes neighbouring steps, so these cases alone do not pin
// the exact step.
TEST(TOTP, ValidMatchesRFC6238) {
    // The RFC's eight-digit SHA-1 values, cut to six.
    struct {
        int64_t t;
        const char* code;
    } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                 {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
    for (const auto& c : cases)
        EXPECT_TRUE(TOTP::Valid(c.code, Time::FromUnix(c.t), {kRFCSecret})) << c.t;
}

TEST(TOTP, Base32) {
    struct {
        const char* in;
        bool ok;
        std::string out;
    } cases[] = {
        {"", true, ""},
        {"MY", true, "f"},
        {"MZXQ", true, "fo"},
        {"MZXW6", true, "foo"},
        {"MZXW6YQ", true, "foob"},
        {"MZXW6YTB", true, "fooba"},
        {"MZXW6YTBOI", true, "foobar"},
        {"MZXW6YQ=", false, ""},  // padding is not read
        {"MY======", false, ""},
        {"mzxw6", false, ""},  // callers upper-case first
        {"MZXW1", false, ""},  // not in the alphabet
        {"M", false, ""},      // impossible lengths
        {"MZX", false, ""},
        {"MZXW6Y", false, ""},
        {"MZ XW", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(TOTP::Base32Decode(c.in, out), c.ok) << c.in;
        // The output is compared only on success, because a failed decode may leave some bytes
        // behind.
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

// Step 1000 starts at 30000. At 29970 the step is 999 and its upper neighbour matches, while 29969
// is in step 998 and reaches only 999. At 30059 the step is 1001 and its lower neighbour matches,
// while 30060 begins step 1002.
TEST(TOTP, WindowIsOneStepEitherSide) {
    // The code of step 1000 is accepted from 30 s before its step to 60 s after
    // its start, and not a second outside.
    std::string code = TOTP::HOTP(kRFCKey, 1000);
    struct {
        int64_t t;
        bool ok;
    } cases[] = {{29969, false}, {29970, true}, {29999, true}, {30000, true},
                 {30029, true},  {30059, true}, {30060, false}};
    for (const auto& c : cases)
        EXPECT_EQ(TOTP::Valid(code, Time::FromUnix(c.t), {kRFCSecret}), c.ok) << c.t;
}

// All cases use the code of kRFCSecret at time 59, so the result depends on the secrets alone. The
// padded secret has 36 characters, a length that is allowed, and fails on the "=" itself.
TEST(TOTP, Secrets) {
    Time t = Time::FromUnix(59);
    const std::string code = "287082";
    struct {
        const char* name;
        std::vector<std::string> secrets;
        bool ok;
    } cases[] = {
        {"current", {kRFCSecret, ""}, true},
        {"previous only", {"", kRFCSecret}, true},
        {"previous after a wrong current", {"MZXW6YTBOI", kRFCSecret}, true},
        {"lower case with blanks", {"  gezdgnbvgy3tqojqgezdgnbvgy3tqojq\n"}, true},
        {"padding does not decode", {kRFCSecret + "===="}, false},
        {"undecodable skipped", {"not base32!", kRFCSecret}, true},
        {"none", {}, false},
        {"empty", {"", ""}, false},
        // Blanks decode to the empty key, whose codes anyone can compute.
        {"blank", {"   "}, false},
        {"other secret", {"MZXW6YTBOI"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(TOTP::Valid(code, t, c.secrets), c.ok) << c.name;
}

// Builds the code that the empty key would give at this very time, so the check fails if a blank
// secret is ever used as a key.
TEST(TOTP, ValidCodeForTheEmptyKeyIsRefusedForABlankSecret) {
    Time t = Time::FromUnix(1700000000);
    std::string code = TOTP::HOTP("", uint64_t(t.Unix() / 30));
    ASSERT_EQ(code.size(), 6u);
    EXPECT_FALSE(TOTP::Valid(code, t, {" \t "}));
}

// A shorter prefix, an extra digit, a blank or a sign must each be refused: the code is compared
// as text, neither trimmed nor parsed as a number.
TEST(TOTP, CodeMustBeTheWholeValue) {
    Time t = Time::FromUnix(59);
    for (const char* code : {"28708", "2870820", "", "287082 ", "+287082"})
        EXPECT_FALSE(TOTP::Valid(code, t, {kRFCSecret})) << code;
}

}  // namespace
