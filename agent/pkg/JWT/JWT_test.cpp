/*
 * Tests the token code from the encoding upwards: base64url first, then a published token, then
 * signing and verifying with each algorithm, and last the refusals. Most refusal cases take a good
 * token apart and put it together again with one part changed, and each names the error it must
 * produce. The seg helper encodes hand-written JSON, which allows headers that Sign would never
 * write.
 */
#include "agent/pkg/JWT/JWT.h"

#include <gtest/gtest.h>

namespace {

const std::vector<std::string> kHS = {"HS256", "HS384", "HS512"};

std::string seg(const std::string& json) { return JWT::Base64URLEncode(json); }

TEST(JWT, Base64URL) {
    // Covers each remainder of the length by 3. The bytes fb ff split into 62, 63 and 60, which
    // gives "-_8" and so reaches both characters that differ from plain base64.
    struct {
        std::string bytes;
        std::string text;
    } cases[] = {{"", ""},
                 {"f", "Zg"},
                 {"fo", "Zm8"},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg"},
                 {"\xfb\xff", "-_8"},
                 {std::string("\0\0\0", 3), "AAAA"}};
    for (const auto& c : cases) {
        EXPECT_EQ(JWT::Base64URLEncode(c.bytes), c.text);
        std::string out;
        EXPECT_TRUE(JWT::Base64URLDecode(c.text, out)) << c.text;
        EXPECT_EQ(out, c.bytes);
    }
    // "Zh" and "Zm9" decode to the same bytes as "Zg" and "Zm8" but leave
    // spare bits set: a second spelling of one token.
    for (const char* bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm9vY", "Zm 9v", "Zh", "Zm9", "-_9"}) {
        std::string out;
        EXPECT_FALSE(JWT::Base64URLDecode(bad, out)) << bad;
    }
}

// RFC 7515, appendix A.1: an HS256 token made by someone else.
TEST(JWT, VerifiesTheRFCExample) {
    std::string key;
    ASSERT_TRUE(JWT::Base64URLDecode(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow",
        key));
    const std::string token =
        "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
        "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
        "cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    // This token's header has a line break and blanks inside, so it verifies only if the HMAC runs
    // over the received text and not over JSON written anew.
    auto claims = JWT::Verify(token, key, {"HS256"});
    ASSERT_TRUE(claims) << claims.error().Text();
    EXPECT_EQ((*claims)["iss"], "joe");
    // This time is long past and the token is still accepted, since Verify leaves expiry to its
    // caller.
    EXPECT_EQ((*claims)["exp"], 1300819380);
    // The algorithm named in the header is supported but not in the list, which is enough to
    // refuse it.
    EXPECT_FALSE(JWT::Verify(token, key, {"HS512"}));
    EXPECT_FALSE(JWT::Verify(token, key + "x", {"HS256"}));
}

TEST(JWT, SignsAndVerifiesEachAlgorithm) {
    Json::Value claims = {{"sub", "technician"}, {"exp", 100}, {"remote_ip", "127.0.0.1"}};
    for (const std::string& alg : kHS) {
        // The same short key serves all three algorithms, as only an empty one is refused.
        auto token = JWT::Sign(claims, alg, "secret");
        ASSERT_TRUE(token) << alg;
        auto got = JWT::Verify(*token, "secret", kHS);
        ASSERT_TRUE(got) << alg << ": " << got.error().Text();
        EXPECT_EQ(*got, claims);
        auto header = JWT::Unverified(*token);
        ASSERT_TRUE(header);
        std::string raw;
        // Decodes the first segment by hand, because Unverified returns the claims and not the
        // header. The text is compared exactly, so key order and the lack of blanks count too.
        ASSERT_TRUE(JWT::Base64URLDecode(token->substr(0, token->find('.')), raw));
        EXPECT_EQ(raw, R"({"alg":")" + alg + R"(","typ":"JWT"})");
    }
    // Sign refuses what Verify would: an unknown algorithm and an empty key.
    EXPECT_FALSE(JWT::Sign(claims, "none", "secret"));
    EXPECT_FALSE(JWT::Sign(claims, "HS256", ""));
}

TEST(JWT, Refusals) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    const std::string payload = seg(R"({"sub":"technician"})");
    auto good = *JWT::Sign(Json::Value{{"sub", "technician"}}, "HS256", key);
    // The part after the last dot is the signature, the part before it the signed text; the cases
    // below recombine them.
    std::string sig = good.substr(good.rfind('.') + 1);
    std::string input = good.substr(0, good.rfind('.'));
    auto hs384 = *JWT::Sign(Json::Value{{"sub", "technician"}}, "HS384", key);
    // The same signature bytes spelled with a spare bit of the last
    // character set (a 32-byte signature leaves two spare bits).
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string respelled = sig;
    // The last character of a 32-byte signature has a value divisible by four, so setting the
    // lowest bit is sure to pick another one.
    respelled.back() = alphabet[alphabet.find(sig.back()) | 1];

    // The wanted errors also pin the order of checks in Verify. A payload that is no object
    // carries a signature that does not fit it, yet must give kMalformed because decoding comes
    // first. An empty signature is still a third segment and fails the comparison, while a missing
    // one fails the split.
    struct {
        const char* name;
        std::string token;
        std::vector<std::string> algs;
        Error want;
    } cases[] = {
        {"alg none", seg(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".", kHS,
         JWT::kAlgorithm},
        {"alg none, signature kept", seg(R"({"alg":"none"})") + "." + payload + "." + sig, kHS,
         JWT::kAlgorithm},
        {"RS256", seg(R"({"alg":"RS256","typ":"JWT"})") + "." + payload + "." + sig, kHS,
         JWT::kAlgorithm},
        {"lower-case hs256", seg(R"({"alg":"hs256"})") + "." + payload + "." + sig, kHS,
         JWT::kAlgorithm},
        {"no alg", seg(R"({"typ":"JWT"})") + "." + payload + "." + sig, kHS, JWT::kAlgorithm},
        {"alg a number", seg(R"({"alg":256})") + "." + payload + "." + sig, kHS, JWT::kAlgorithm},
        {"HS384 outside the list", hs384, {"HS256"}, JWT::kAlgorithm},
        {"empty list", good, {}, JWT::kAlgorithm},
        {"payload changed",
         input.substr(0, input.find('.') + 1) + seg(R"({"sub":"admin"})") + "." + sig, kHS,
         JWT::kSignature},
        {"signature changed", input + "." + (sig[0] == 'A' ? "B" : "A") + sig.substr(1), kHS,
         JWT::kSignature},
        {"signature respelled", input + "." + respelled, kHS, JWT::kMalformed},
        {"signature cut", input + "." + sig.substr(0, 10), kHS, JWT::kSignature},
        {"no signature", input + ".", kHS, JWT::kSignature},
        {"two segments", input, kHS, JWT::kMalformed},
        {"four segments", good + ".x", kHS, JWT::kMalformed},
        {"padded segment", input + "." + sig + "=", kHS, JWT::kMalformed},
        {"payload not an object", seg(R"({"alg":"HS256"})") + "." + seg("[1]") + "." + sig, kHS,
         JWT::kMalformed},
        {"payload not JSON", seg(R"({"alg":"HS256"})") + "." + seg("{sub") + "." + sig, kHS,
         JWT::kMalformed},
        {"header not JSON", seg("{alg") + "." + payload + "." + sig, kHS, JWT::kMalformed},
        {"empty", "", kHS, JWT::kMalformed},
    };
    for (const auto& c : cases) {
        auto got = JWT::Verify(c.token, key, c.algs);
        // Stops at the first token that is accepted, since there is no error to look at then.
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
    }
    // The untouched token passes with the same key and list, so the refusals above come from the
    // changes made. With an empty key it is refused before any HMAC is computed.
    EXPECT_TRUE(JWT::Verify(good, key, kHS));
    EXPECT_TRUE(Is(JWT::Verify(good, "", kHS).error(), JWT::kKey));
}

TEST(JWT, UnverifiedReadsClaimsOfAnyWellFormedToken) {
    // EdDSA is unknown to Verify, but Unverified asks only for a header that is a JSON object.
    std::string t = seg(R"({"alg":"EdDSA"})") + "." + seg(R"({"sub":"dev-1"})") + ".c2ln";
    auto claims = JWT::Unverified(t);
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)["sub"], "dev-1");
    // In turn: no dots, one dot only, a payload that is not base64url, and a header that is an
    // array.
    for (const std::string& bad : {std::string(""), std::string("a.b"), seg("{}") + ".!!.x",
                                   seg("[]") + "." + seg("{}") + "."})
        EXPECT_FALSE(JWT::Unverified(bad)) << bad;
}

}  // namespace
