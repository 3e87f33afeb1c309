/*
 * Tests the ticket path of TechnicianAccess: a hash is announced through AcceptMaintenanceTicket,
 * then the ticket itself is presented to LoginWithTicket. Both read the fixture's clock, which
 * stands still until a test moves it, so expiry is checked to the second without sleeping. Tests
 * that need a clean ticket map or login guard build a new Access, which brings its own directory
 * and state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Access/AccessTest.h"
#include "base/Sha256.h"

namespace {

using LogicTest::Access;

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the cast from char.
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const std::string kTicket = "portal-ticket-0123456789abcdef";
// python3 -c 'import hashlib; print(hashlib.sha256(b"portal-ticket-0123456789abcdef").hexdigest())'
const std::string kTicketHash = "074ced45ec80f3a42d3c15dd241874b284221bdd1b41ef6e6f2f0db0fe737975";

// The row that is both malformed and expired pins the order of the checks: the hash is judged
// before the expiry.
TEST(MaintenanceTicket, AcceptRefusals) {
    Access a;
    struct {
        const char* name;
        std::string hash;
        int64_t expiresIn;
        Error want;
    } cases[] = {
        {"not hex", std::string(64, 'g'), 60, error::kInvalidData},
        {"31 bytes", std::string(62, 'a'), 60, error::kInvalidData},
        {"33 bytes", std::string(66, 'a'), 60, error::kInvalidData},
        {"odd length", std::string(63, 'a'), 60, error::kInvalidData},
        {"empty", "", 60, error::kInvalidData},
        {"malformed and expired", "zz", -1, error::kInvalidData},
        {"expires now", kTicketHash, 0, error::kCommandExpired},
        {"expired", kTicketHash, -10, error::kCommandExpired},
    };
    // The cases share one Access on purpose, so the login after the loop can show that none of
    // them left kTicket's hash behind.
    for (const auto& c : cases) {
        Error got = a.access.AcceptMaintenanceTicket(Context::Background(), c.hash,
                                                     a.t.Add(c.expiresIn * kSecond));
        EXPECT_TRUE(Is(got, c.want)) << c.name << ": " << got.Text();
    }
    // Nothing of the refused ones was stored.
    EXPECT_FALSE(a.access.LoginWithTicket(Context::Background(), kTicket, "1.2.3.4:5"));
}

// The pairs of rows sit on both sides of a limit: a 60 s ticket works at 59 s and not at 60 s, and
// one announced for 3600 s works at 299 s and not at 300 s.
TEST(MaintenanceTicket, LoginTable) {
    struct {
        const char* name;
        std::string hash;    // as the server sends it
        int64_t expiresIn;   // s from acceptance
        int64_t usedAfter;   // s from acceptance
        std::string ticket;  // presented
        bool ok;
    } cases[] = {
        {"fresh ticket", kTicketHash, 60, 0, kTicket, true},
        {"hash sent in upper case", upper(kTicketHash), 60, 1, kTicket, true},
        {"before its own expiry", kTicketHash, 60, 59, kTicket, true},
        {"at its expiry", kTicketHash, 60, 60, kTicket, false},
        {"an hour ahead is held 300 s", kTicketHash, 3600, 299, kTicket, true},
        {"an hour ahead is gone at 300 s", kTicketHash, 3600, 300, kTicket, false},
        {"another ticket", kTicketHash, 60, 0, kTicket + "x", false},
    };
    for (const auto& c : cases) {
        Access a;
        Time accepted = a.t;
        ASSERT_FALSE(a.access.AcceptMaintenanceTicket(Context::Background(), c.hash,
                                                      accepted.Add(c.expiresIn * kSecond)));
        // Set from the moment of acceptance, so usedAfter is the ticket's exact age at login.
        a.t = accepted.Add(c.usedAfter * kSecond);
        auto r = a.access.LoginWithTicket(Context::Background(), c.ticket, "10.1.1.1:9");
        EXPECT_EQ(bool(r), c.ok) << c.name;
        if (r) {
            EXPECT_EQ(LogicTest::Claims(*r)["remote_ip"], "10.1.1.1") << c.name;
        } else {
            // An expired ticket and an unknown one give the same error, so the caller cannot tell
            // them apart.
            EXPECT_TRUE(Is(r.error(), error::kUnauthorized)) << c.name;
        }
    }
}

TEST(MaintenanceTicket, WorksOnce) {
    Access a;
    ASSERT_FALSE(
        a.access.AcceptMaintenanceTicket(Context::Background(), kTicketHash, a.t.Add(kMinute)));
    EXPECT_TRUE(a.access.LoginWithTicket(Context::Background(), kTicket, "1.2.3.4:5"));
    auto again = a.access.LoginWithTicket(Context::Background(), kTicket, "1.2.3.4:5");
    ASSERT_FALSE(again);
    // A used ticket is refused just as one that was never announced.
    EXPECT_TRUE(Is(again.error(), error::kUnauthorized));
}

TEST(MaintenanceTicket, ReacceptReplacesTheExpiry) {
    Access a;
    std::string hash = kTicketHash;
    ASSERT_FALSE(
        a.access.AcceptMaintenanceTicket(Context::Background(), hash, a.t.Add(200 * kSecond)));
    // The upper-case spelling must land on the entry of the first call. At 11 s the new expiry of
    // 10 s has passed; had a second entry been made, the first would still be valid until 200 s.
    ASSERT_FALSE(a.access.AcceptMaintenanceTicket(Context::Background(), upper(hash),
                                                  a.t.Add(10 * kSecond)));
    a.Advance(11 * kSecond);
    EXPECT_FALSE(a.access.LoginWithTicket(Context::Background(), kTicket, "1.2.3.4:5"));
}

TEST(MaintenanceTicket, TicketLength) {
    struct {
        size_t length;
        bool valid;
    } cases[] = {{0, false}, {15, false}, {16, true}, {128, true}, {129, false}};
    for (const auto& c : cases) {
        Access a;
        std::string ticket(c.length, 't');
        // The ticket's real hash is announced each time, so a refusal can only come from the
        // length check.
        ASSERT_FALSE(a.access.AcceptMaintenanceTicket(Context::Background(), Sha256::Hex(ticket),
                                                      a.t.Add(kMinute)));
        auto r = a.access.LoginWithTicket(Context::Background(), ticket, "1.2.3.4:5");
        EXPECT_EQ(bool(r), c.valid) << c.length;
        if (!r) {
            EXPECT_TRUE(Is(r.error(), error::kInvalidData)) << c.length;
        }
    }
}

TEST(MaintenanceTicket, IgnoresTheLoginGuard) {
    Access a;
    for (int i = 0; i < 3; i++) (void)a.Login("999999");
    // Even the right code is refused now, which shows that the guard is locked before the ticket
    // is tried.
    ASSERT_TRUE(Is(a.Login(a.Code()).error(), error::kLockedOut));
    ASSERT_FALSE(
        a.access.AcceptMaintenanceTicket(Context::Background(), kTicketHash, a.t.Add(kMinute)));
    EXPECT_TRUE(a.access.LoginWithTicket(Context::Background(), kTicket, "1.2.3.4:5"));
    // A wrong ticket is not counted either.
    a.Advance(61 * kSecond);
    (void)a.access.LoginWithTicket(Context::Background(), std::string(20, 'x'), "1.2.3.4:5");
    // The lock has run out after 61 s, but only SessionGuard::Locked clears the count, and a
    // ticket login does not call it. A counted wrong ticket would have made this 4.
    EXPECT_EQ(a.Failures(), 3);  // reset only by the next locked check
    EXPECT_TRUE(a.Login(a.Code()));
}

TEST(MaintenanceTicket, OneSessionWhenPresentedTwiceAtOnce) {
    Access a;
    ASSERT_FALSE(
        a.access.AcceptMaintenanceTicket(Context::Background(), kTicketHash, a.t.Add(kMinute)));
    std::atomic<int> tokens{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            // The threads share one announced ticket, and the counter is atomic because they may
            // add to it at the same time.
            if (a.access.LoginWithTicket(Context::Background(), kTicket, "1.2.3.4:5")) tokens++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(tokens.load(), 1);
}

}  // namespace
