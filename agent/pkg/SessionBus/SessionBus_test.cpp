/*
 * Runs the client against a fake runner that answers by complete busctl command line, so the tests
 * pin the arguments as well as the reading of the answers. Most cases start from Bus, a session
 * where everything is ready, and replace a single answer to see which result changes. The last
 * test leaves the fake aside and checks isExecutable on real files.
 */
#include "agent/pkg/SessionBus/SessionBus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/FakeRunner.h"
#include "tests/support/Testing.h"

namespace SessionBus {
namespace {

using TestSupport::FakeRunner;

// The arguments joined by spaces, in the order call builds them; changing one there means changing
// it here. The user is the default of Options, since Bus::client sets none.
const std::string kCall = "busctl --user -M pos@ --auto-start=no call ";
// Destination, object path and interface; the bus driver uses the same name for the first and the
// last.
const std::string kBus = "org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ";
const std::string kGetId = kCall + kBus + "GetId";
const std::string kOwner = kCall + kBus + "NameHasOwner s ";
const std::string kActivatable = kCall + kBus + "ListActivatableNames";
const std::string kVersion =
    kCall +
    "org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop "
    "org.freedesktop.DBus.Properties Get ss org.freedesktop.portal.ScreenCast version";
// Written out rather than taken from the config constant, so that a change of that constant fails
// here.
const std::string kBackend = "org.freedesktop.impl.portal.desktop.kestova";

// A till session with its bus, session manager and portal, the backend
// running and the screen-cast interface at version 5.
struct Bus {
    FakeRunner fake;
    std::vector<std::string> checked;  // paths handed to the executable test
    bool backendProgram = true;

    // These answers end in a line feed, so they also exercise the trimming in call.
    Bus() {
        fake.On(kGetId, "s \"0123456789abcdef0123456789abcdef\"\n");
        fake.On(kOwner + "org.gnome.SessionManager", "b true\n");
        fake.On(kOwner + "org.freedesktop.portal.Desktop", "b true\n");
        fake.On(kOwner + kBackend, "b true\n");
        fake.On(kActivatable, "as 2 \"org.freedesktop.DBus\" \"" + kBackend + "\"\n");
        fake.On(kVersion, "v u 5\n");
    }
    Client client() {
        // The lambda holds this, so the Bus must outlive the client. It reads backendProgram when
        // called, so a test may set that after construction.
        return Client({.runner = fake.Runner(), .executable = [this](const std::string& p) {
                           checked.push_back(p);
                           return backendProgram;
                       }});
    }
};

TEST(SessionBus, AReadyTillSessionAnswersBothChecks) {
    Bus b;
    auto h = b.client().ScreenCastHealth(Context::Background());
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->BackendActive);
    EXPECT_TRUE(h->PortalScreenCast);
    // Every call on the till user's bus, in the C locale, bounded by 5 s.
    auto calls = b.fake.Calls();
    // GetId, NameHasOwner for the session manager, the portal and the backend, then the version.
    // ListActivatableNames is not asked, because the backend is owned.
    ASSERT_EQ(calls.size(), 5u);
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].env, (std::vector<std::string>{"LC_ALL=C", "LANG=C"}));
        auto deadline = b.fake.Deadlines()[i];
        ASSERT_TRUE(deadline.has_value());
        // Measured after the call, so the time left can only be below the limit; this is an upper
        // bound, not the exact timeout.
        EXPECT_LE(*deadline - std::chrono::steady_clock::now(), std::chrono::seconds(5));
    }
    // An owned backend needs no look at the program.
    EXPECT_TRUE(b.checked.empty());
}

TEST(SessionBus, NoRecordWithoutTheBusTheSessionManagerOrThePortal) {
    // The first id has the right length but upper-case digits, the second is too short. "b maybe"
    // is an unknown owner rather than an absent one, and ends without a record just the same.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kGetId, "s \"0123456789ABCDEF0123456789ABCDEF\""},
        {kGetId, "s \"0123\""},
        {kGetId, ""},
        {kOwner + "org.gnome.SessionManager", "b false"},
        {kOwner + "org.gnome.SessionManager", "b maybe"},
        {kOwner + "org.freedesktop.portal.Desktop", "b false"},
    };
    for (const auto& [line, answer] : cases) {
        Bus b;
        // Takes the place of the good answer Bus set for the same line.
        b.fake.On(line, answer);
        EXPECT_FALSE(b.client().ScreenCastHealth(Context::Background()).has_value())
            << line << " -> " << answer;
    }
    // busctl missing, or failing.
    Bus missing;
    missing.fake.Answer(kGetId, FakeRunner::NotFound("busctl"));
    EXPECT_FALSE(missing.client().ScreenCastHealth(Context::Background()).has_value());
    // Here the bus and the session manager have answered, and the third question is the one cut
    // off.
    Bus timedOut;
    timedOut.fake.Answer(kOwner + "org.freedesktop.portal.Desktop", FakeRunner::KilledAtDeadline());
    EXPECT_FALSE(timedOut.client().ScreenCastHealth(Context::Background()).has_value());
}

TEST(SessionBus, TheBackendIsReadyWhenOwnedOrActivatableWithItsProgram) {
    struct Case {
        const char* name;
        std::string owner;        // answer of NameHasOwner for the backend
        std::string activatable;  // answer of ListActivatableNames ("" fails)
        bool program;
        bool ready;
    };
    const std::string listed = "as 2 \"org.freedesktop.DBus\" \"" + kBackend + "\"";
    // The owned row passes with neither a listing nor a program. The row that does not parse does
    // hold the backend's quoted name, yet fails: "a b" has a space, and the pattern must match the
    // whole listing before any name is looked for.
    const std::vector<Case> cases = {
        {"owned", "b true", "", false, true},
        {"activatable with its program", "b false", listed, true, true},
        {"activatable without its program", "b false", listed, false, false},
        {"unknown owner, activatable", "", listed, true, true},
        {"neither owned nor activatable", "b false", "as 1 \"org.freedesktop.DBus\"", true, false},
        {"a listing that does not parse", "b false", "as 2 \"a b\" \"" + kBackend + "\"", true,
         false},
        {"only a prefix of the name", "b false", "as 1 \"" + kBackend + "x\"", true, false},
        {"the name unquoted", "b false", "as 1 " + kBackend, true, false},
        {"the listing fails", "b false", "", true, false},
    };
    for (const auto& c : cases) {
        Bus b;
        b.backendProgram = c.program;
        // An empty string stands for a busctl that exits with 1, not for one that prints nothing.
        if (c.owner.empty())
            b.fake.Fails(kOwner + kBackend, 1);
        else
            b.fake.On(kOwner + kBackend, c.owner);
        if (c.activatable.empty())
            b.fake.Fails(kActivatable, 1);
        else
            b.fake.On(kActivatable, c.activatable);
        auto h = b.client().ScreenCastHealth(Context::Background());
        // The backend's state never decides whether there is a record, only its flag.
        ASSERT_TRUE(h.has_value()) << c.name;
        EXPECT_EQ(h->BackendActive, c.ready) << c.name;
        // Only the way through the listing looks at the program, and it does so once, with the
        // configured path.
        if (c.ready && c.owner != "b true") {
            EXPECT_EQ(b.checked, std::vector<std::string>{"/usr/lib/kestova/portal-backend"})
                << c.name;
        }
    }
}

TEST(SessionBus, ThePortalVersionMustBeAnUnsigned32BitNumber) {
    // 4294967295 is the largest 32-bit value. 4294967296 has ten digits, so it matches the pattern
    // and falls to the range check; 99999999999 has eleven and already fails the pattern.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"v u 5", true},
        {"v u 0", true},
        {"v u 4294967295", true},
        {"v u 4294967296", false},
        {"v u 99999999999", false},
        {"v u -1", false},
        {"v s \"5\"", false},
        {"u 5", false},
        {"", false},
    };
    for (const auto& [answer, want] : cases) {
        Bus b;
        b.fake.On(kVersion, answer);
        auto h = b.client().ScreenCastHealth(Context::Background());
        ASSERT_TRUE(h.has_value()) << answer;
        EXPECT_EQ(h->PortalScreenCast, want) << answer;
    }
    Bus failing;
    // A failed run is no answer, even when its text would parse.
    failing.fake.Fails(kVersion, 1, "v u 5");
    EXPECT_FALSE(failing.client().ScreenCastHealth(Context::Background())->PortalScreenCast);
}

TEST(SessionBus, IsExecutableWantsARegularFileWithAnExecuteBit) {
    TestSupport::TempDir dir;
    auto file = [&](const std::string& name, mode_t mode) {
        std::string p = dir.Join(name);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its mode is set.
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
        return p;
    };
    EXPECT_TRUE(isExecutable(file("owner", 0700)));
    // Mode 0601 has only the others' execute bit, and any one of the three is enough.
    EXPECT_TRUE(isExecutable(file("others", 0601)));
    EXPECT_FALSE(isExecutable(file("plain", 0644)));
    EXPECT_FALSE(isExecutable(dir.Path()));
    EXPECT_FALSE(isExecutable(dir.Join("missing")));
}

}  // namespace
}  // namespace SessionBus
