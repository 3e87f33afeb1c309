/*
 * Exercises the technician login, the session tokens, the LAN probe and the portal origin through
 * the Access fixture, whose clock and stored files each test sets. The login tests follow one
 * path: a code is computed for the fixture's present time, offered to Login, and the error,
 * failure count or remembered codes are compared. Time moves only when a test moves it, so
 * lock-outs and expiries are checked to the second without waiting. Two tests start threads on one
 * shared fixture to show that checking a code and recording its outcome are one step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Access/AccessTest.h"
#include "re2/re2.h"

namespace {

using LogicTest::Access;

// Outcomes of a login: the error it must give, or none for a token.
Error errorOf(const Result<std::string>& r) { return r ? Error() : r.error(); }

// Every case gets a fresh Access, so failures and lock-outs carry over between the steps of a case
// but not between cases.
TEST(Login, GuardTable) {
    // Each row is one login attempt at a time offset (s) from the start, with
    // "right" (the present code), "wrong" or a literal code.
    struct Step {
        // Seconds from the start of the case, not from the step before; equal values put several
        // attempts in the same second.
        int64_t at;
        std::string code;
        Error want;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Error ok;
    // The third failure starts the 60 s, and the end is exclusive: a failure at 2 locks until 62,
    // so even a right code is refused at 61 and accepted at 62. Codes of a bad length are refused
    // before the lock is looked at, which is why the last case expects kInvalidData from a locked
    // guard.
    const Case cases[] = {
        {"right code opens a session", {{0, "right", ok}}},
        {"third failure locks for 60 s",
         {{0, "wrong", error::kUnauthorized},
          {1, "wrong", error::kUnauthorized},
          {2, "wrong", error::kUnauthorized},
          {3, "right", error::kLockedOut},
          {61, "right", error::kLockedOut},
          {62, "right", ok}}},
        {"after the lock-out the count starts again",
         {{0, "wrong", error::kUnauthorized},
          {0, "wrong", error::kUnauthorized},
          {0, "wrong", error::kUnauthorized},
          {60, "wrong", error::kUnauthorized},
          {60, "wrong", error::kUnauthorized},
          {60, "right", ok},
          {60, "wrong", error::kUnauthorized},
          {60, "wrong", error::kUnauthorized},
          {61, "wrong", error::kUnauthorized},
          {62, "wrong", error::kLockedOut}}},
        {"a success clears the count",
         {{0, "wrong", error::kUnauthorized},
          {0, "wrong", error::kUnauthorized},
          {0, "right", ok},
          {1, "wrong", error::kUnauthorized},
          {1, "wrong", error::kUnauthorized},
          {2, "wrong", error::kUnauthorized},
          {3, "wrong", error::kLockedOut}}},
        {"bad lengths are not counted",
         {{0, "12345", error::kInvalidData},
          {0, "1234567", error::kInvalidData},
          {0, "", error::kInvalidData},
          {0, "wrong", error::kUnauthorized},
          {0, "wrong", error::kUnauthorized},
          {0, "12345", error::kInvalidData},
          {0, "right", ok}}},
        {"a locked guard refuses bad lengths as invalid first",
         {{0, "wrong", error::kUnauthorized},
          {0, "wrong", error::kUnauthorized},
          {0, "wrong", error::kUnauthorized},
          {1, "12345", error::kInvalidData}}},
    };
    for (const auto& c : cases) {
        Access a;
        Time start = a.t;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            // Set from start rather than advanced, so the offsets of a case do not add up.
            a.t = start.Add(s.at * kSecond);
            // Computed after the clock is set, since the right code depends on the step that the
            // time falls in.
            std::string code = s.code == "right" ? a.Code() : s.code;
            if (s.code == "wrong") {
                // A wrong code must differ from those of the previous, present and next time step,
                // as a neighbouring one could be accepted. At most three values have to be
                // avoided, so the last digit goes no further than 3 and stays a digit.
                code = "000000";
                while (code == a.Code(-1) || code == a.Code() || code == a.Code(1)) code[5]++;
            }
            Error got = errorOf(a.Login(code));
            // The text is compared as well as the kind, so an error that wraps the right one with
            // added words fails here. For a step that should succeed, both texts are those of an
            // empty Error.
            EXPECT_EQ(got.Text(), s.want.Text()) << c.name << ", step " << i;
            if (s.want) {
                EXPECT_TRUE(Is(got, s.want)) << c.name << ", step " << i;
            }
        }
    }
}

// Follows one code from its first use until it is forgotten: a replay while it is remembered, a
// plain wrong code afterwards.
TEST(Login, Replay) {
    Access a;
    std::string code = a.Code();
    ASSERT_TRUE(a.Login(code, "10.0.0.5:1"));
    // Refused again within 90 s, from any client, and not counted.
    for (int i = 0; i < 4; i++) {
        // Four replays are one more than the failure limit of 3; if they counted, the last would
        // meet a lock-out instead of kTOTPCodeAlreadyUsed. The other address shows that used codes
        // are shared by all clients.
        auto r = a.Login(code, "10.0.0.9:2");
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), error::kTOTPCodeAlreadyUsed));
    }
    EXPECT_EQ(a.Failures(), 0);
    // The code of the next step still works.
    a.Advance(30 * kSecond);
    // Thirty seconds later the time step is the next one, so this is a new code and the memory of
    // the first does not stand in its way.
    EXPECT_TRUE(a.Login(a.Code()));
    // 90 s after its use the code is out of its window: a wrong code.
    a.Advance(61 * kSecond);
    // The clock is now 30 + 61 = 91 s past the first use, beyond the 90 s for which a used code is
    // remembered. It fails as any wrong code does and, unlike the replays, raises the failure
    // count.
    auto r = a.Login(code);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), error::kUnauthorized));
    EXPECT_EQ(a.Failures(), 1);
}

// At 91 s the first code is past its 90 s memory, and the second success removes it while adding
// its own. Without that removal the count would be 2 and the map would grow with every login.
TEST(Login, UsedCodesAreForgottenAtTheNextSuccess) {
    Access a;
    ASSERT_TRUE(a.Login(a.Code()));
    a.Advance(91 * kSecond);
    ASSERT_TRUE(a.Login(a.Code()));
    EXPECT_EQ(a.UsedCodes(), 1u);
}

TEST(Login, Secrets) {
    // The current and previous fields hold Base32 text as configured, while key holds the raw
    // bytes from which the offered code is computed. A row succeeds when either configured secret
    // decodes to that key.
    struct {
        const char* name;
        std::string current, previous, key;
        Error want;
    } cases[] = {
        {"current", LogicTest::kSecret, "", LogicTest::kSecretKey, {}},
        {"previous after a rotation",
         LogicTest::kOtherSecret,
         LogicTest::kSecret,
         LogicTest::kSecretKey,
         {}},
        {"previous only", "", LogicTest::kSecret, LogicTest::kSecretKey, {}},
        {"lower case with blanks",
         "  " + ToLower(LogicTest::kSecret) + " ",
         "",
         LogicTest::kSecretKey,
         {}},
        {"padded secret is skipped", LogicTest::kSecret + "======", "", LogicTest::kSecretKey,
         error::kUnauthorized},
        {"no secret", "", "", LogicTest::kSecretKey, error::kUnauthorized},
    };
    for (const auto& c : cases) {
        Access a;
        a.SetConfig({.TOTPSecret = c.current, .PreviousTOTPSecret = c.previous});
        Error got = errorOf(a.Login(a.Code(0, c.key)));
        EXPECT_EQ(got.Text(), c.want.Text()) << c.name;
    }
}

// A login that has no secret to compare with says nothing about guessing, so it must not lock the
// technician out once a secret arrives.
TEST(Login, UnreadableOrEmptyConfigurationIsNotCounted) {
    Access a;
    TestSupport::LogCapture logs;
    // A damaged file goes aside and reads as none.
    a.Damage("config.json");
    // Five attempts pass the limit of 3, yet each must still read "unauthorized" and not locked
    // out.
    for (int i = 0; i < 5; i++) {
        auto r = a.Login("123456");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), "unauthorized");
    }
    // One message for five logins: the first read moves the file away, and the later ones find no
    // file to complain about.
    EXPECT_EQ(logs.Count("config.json is damaged, moved aside as config.json.corrupt-"), 1)
        << logs.Text();
    a.SetConfig({});
    EXPECT_FALSE(a.Login("123456"));
    // Covers the damaged file and the empty configuration together, six attempts in all.
    EXPECT_EQ(a.Failures(), 0);
    // Without a secret every code fails alike: one WARN says why, once.
    for (int i = 0; i < 3; i++) EXPECT_FALSE(a.Login(a.Code()));
    EXPECT_EQ(logs.Count("WARN technician login refused: no TOTP secret is configured"), 1)
        << logs.Text();
    // The same object accepts a code as soon as the secret is stored, which shows that neither the
    // failed logins nor the warning left it blocked.
    a.SetConfig({.TOTPSecret = LogicTest::kSecret});
    EXPECT_TRUE(a.Login(a.Code()));
    // Counted over the whole test, so the damaged file and the successful login must not log at
    // this level either.
    EXPECT_EQ(logs.Count("WARN"), 1) << logs.Text();
}

// No new Access is made between the changes: the secrets have to be read again at each login. The
// code of the old key fails while only the new secret is stored and works once the old one is
// listed as previous.
TEST(Login, SecretRotationTakesEffectAtOnce) {
    Access a;
    a.SetConfig({.TOTPSecret = LogicTest::kOtherSecret});
    EXPECT_FALSE(a.Login(a.Code()));
    a.SetConfig({.TOTPSecret = LogicTest::kOtherSecret, .PreviousTOTPSecret = LogicTest::kSecret});
    a.Advance(30 * kSecond);
    EXPECT_TRUE(a.Login(a.Code()));
}

// If the lock were checked apart from recording the failure, several threads could pass the check
// before the third failure was counted. With both under one lock exactly 3 guesses are judged and
// the other 13 find the guard locked.
TEST(Login, ConcurrentGuessesStopAtTheLockOut) {
    Access a;
    std::atomic<int> unauthorized{0}, locked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++)
        threads.emplace_back([&, i] {
            auto r = a.Login(fmt::format("{:06d}", 100000 + i));
            if (!r && Is(r.error(), error::kUnauthorized)) unauthorized++;
            if (!r && Is(r.error(), error::kLockedOut)) locked++;
        });
    // All threads must end before the counters are read and before the fixture they refer to is
    // destroyed.
    for (auto& t : threads) t.join();
    // The sum rules out a token or any third kind of error among the 16 results.
    EXPECT_EQ(unauthorized.load() + locked.load(), 16);
    EXPECT_EQ(unauthorized.load(), 3);
}

// The used-code check and its recording must be one step as well: one thread wins, and the other
// 15 see the code as used, not as wrong.
TEST(Login, OneCodeOpensOneSessionUnderConcurrency) {
    Access a;
    std::string code = a.Code();
    std::atomic<int> tokens{0}, replayed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++)
        threads.emplace_back([&] {
            auto r = a.Login(code);
            if (r)
                tokens++;
            else if (Is(r.error(), error::kTOTPCodeAlreadyUsed))
                replayed++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(tokens.load(), 1);
    EXPECT_EQ(replayed.load(), 15);
}

TEST(Session, Claims) {
    // The port is dropped and so are the brackets around an IPv6 address, while a zone such as
    // %eth0 stays. An address without a port is kept whole: "::1" must not be cut at its last
    // colon.
    struct {
        std::string addr, remoteIP;
    } cases[] = {
        {"10.0.0.5:40000", "10.0.0.5"}, {"[::1]:8080", "::1"}, {"[fe80::1%eth0]:1", "fe80::1%eth0"},
        {"localhost", "localhost"},     {"::1", "::1"},        {"", ""}};
    for (const auto& c : cases) {
        Access a;
        auto token = a.access.issueSession(c.addr);
        ASSERT_TRUE(token) << c.addr;
        // Written in this order, the empty registered claims left out.
        Json::Value claims = LogicTest::Claims(*token);
        std::vector<std::string> keys;
        for (auto it = claims.begin(); it != claims.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"sub", "exp", "iat", "jti", "remote_ip"}));
        EXPECT_EQ(claims["sub"], "technician");
        EXPECT_EQ(claims["iat"], a.t.Unix());
        EXPECT_EQ(claims["exp"], a.t.Unix() + 900);
        // 32 lower-case hex digits, that is 16 bytes; FullMatch covers the whole text, so a longer
        // id fails too.
        EXPECT_TRUE(RE2::FullMatch(claims["jti"].get<std::string>(), "[0-9a-f]{32}"));
        EXPECT_EQ(claims["remote_ip"], c.remoteIP) << c.addr;
    }
    Access a;
    // Same address and same clock, so only the random part can tell the two tokens apart.
    EXPECT_NE(LogicTest::Claims(*a.access.issueSession("h:1"))["jti"],
              LogicTest::Claims(*a.access.issueSession("h:1"))["jti"]);
}

// The code is right, so the failure comes from making the token: without random bytes no session
// is opened, and the caller sees an internal error instead of a refused code.
TEST(Session, NoRandomnessIsAnInternalError) {
    Access a([](Logic::TechnicianAccessOptions& o) {
        o.random = [](unsigned char*, size_t) { return false; };
    });
    auto r = a.Login(a.Code());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), error::kInternalServerError));
}

// The access area checks what it signed, with its own key and clock, and
// nothing else.
TEST(Session, TheKeyThatSignsIsTheOneThatChecks) {
    Access a;
    auto token = a.access.issueSession("10.0.0.5:40000");
    ASSERT_TRUE(token);
    // Issued from port 40000 and presented from 5555: only the host is bound, since a client's
    // port changes between connections.
    auto claims = a.access.VerifySession(*token, "10.0.0.5:5555");
    ASSERT_TRUE(claims) << claims.error().Text();
    EXPECT_EQ(claims->RemoteIP, "10.0.0.5");
    EXPECT_TRUE(Is(a.access.VerifySession(*token, "10.0.0.6:1").error(), error::kUnauthorized));
    // One second past the 900 s lifetime, from the right host, so expiry alone is the reason for
    // the refusal.
    a.t = a.t.Add(901 * kSecond);
    EXPECT_TRUE(Is(a.access.VerifySession(*token, "10.0.0.5:1").error(), error::kUnauthorized));

    // Two independent keys: a token signed by one has to fail under the other though its claims,
    // time and host are all valid.
    auto drawn = Logic::SessionKey::Generate(), other = Logic::SessionKey::Generate();
    ASSERT_TRUE(drawn && other);
    DataStructures::SessionClaims c{.Subject = "technician",
                                    .ExpiresAt = Time::Now().Unix() + 60,
                                    .IssuedAt = Time::Now().Unix(),
                                    .RemoteIP = "h"};
    auto signed_ = drawn->Sign(c);
    ASSERT_TRUE(signed_);
    EXPECT_TRUE(drawn->Verify(*signed_, Time::Now(), "h:1"));
    EXPECT_FALSE(other->Verify(*signed_, Time::Now(), "h:1"));

    // A key never drawn signs nothing and accepts nothing.
    Logic::SessionKey none("");
    EXPECT_FALSE(none.Sign(c));
    // The token itself is good, as the check with drawn showed, so the refusal is due to the empty
    // key.
    EXPECT_TRUE(Is(none.Verify(*signed_, Time::Now(), "h:1").error(), error::kUnauthorized));
}

TEST(LANPing, DeviceId) {
    // Builds the three dot-separated parts of a JWT around the given claims. The last part is no
    // real signature, which does not matter here because the subject is read without verification.
    auto token = [](const std::string& claims) {
        return JWT::Base64URLEncode(R"({"alg":"EdDSA","typ":"JWT"})") + "." +
               JWT::Base64URLEncode(claims) + ".c2ln";
    };
    struct {
        const char* name;
        DataStructures::Identity identity;  // DeviceJWT "damaged": the file does not decode
        std::string want;
    } cases[] = {
        {"device token", DataStructures::Identity{.DeviceJWT = token(R"({"sub":"dev-42"})")},
         "dev-42"},
        {"no device token", DataStructures::Identity{}, ""},
        {"sub not a text", DataStructures::Identity{.DeviceJWT = token(R"({"sub":42})")}, ""},
        {"not a token", DataStructures::Identity{.DeviceJWT = "garbage"}, ""},
        {"identity unreadable", DataStructures::Identity{.DeviceJWT = "damaged"}, ""},
    };
    for (const auto& c : cases) {
        Access a;
        a.SetIdentity(c.identity);
        // Damaged only after SetIdentity has run, so that writing the identity does not undo the
        // damage.
        if (c.identity.DeviceJWT == "damaged") a.Damage("identity.json");
        auto ping = a.access.LANPing(Context::Background());
        // The probe has to answer even when the identity cannot be read; just the device id is
        // left empty.
        ASSERT_TRUE(ping) << c.name;
        EXPECT_TRUE(ping->OK) << c.name;
        EXPECT_EQ(ping->DeviceId, c.want) << c.name;
    }
}

TEST(PortalOrigin, FromTheConfiguration) {
    Access a;
    a.SetConfig({.PortalOrigin = "https://portal.example"});
    EXPECT_EQ(a.access.PortalOrigin(Context::Background()), "https://portal.example");
    a.Damage("config.json");
    // The origin read a moment ago must not be served from memory once the file is unreadable.
    EXPECT_EQ(a.access.PortalOrigin(Context::Background()), "");
}

}  // namespace
