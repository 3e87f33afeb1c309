// The service-manager client against fake systemctl, loginctl and journalctl
// processes run by the real process runner.
#include "agent/pkg/Systemd/Client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "tests/support/FakeBin.h"

namespace {

using ::testing::ElementsAre;
using TestSupport::FakeBin;
using TestSupport::Reply;

// Sets an environment variable of this process for one test.
class ScopedEnv {
  public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    ScopedEnv(const char* key, const char* value) : key_(key) {
        if (const char* old = std::getenv(key)) old_ = old;
        ::setenv(key, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(key_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(key_.c_str());
    }

  private:
    std::string key_;
    // Empty when the variable was unset, which the destructor restores by unsetting it; a variable
    // set to empty text is put back as such.
    std::optional<std::string> old_;
};

// The exact arguments expected of a unit query, in order. A property added to or moved in the
// client's query has to be changed here too.
const std::vector<std::string> kShow = {
    "show",     "-p", "LoadState", "-p", "ActiveState",         "-p",
    "SubState", "-p", "NRestarts", "-p", "ActiveEnterTimestamp"};

// Puts prefix ahead of "show" and the unit after the properties: an empty prefix gives "show -p
// LoadState ... kestova-pos.service". The prefix is taken by value, so it can be extended in
// place.
std::vector<std::string> showOf(std::vector<std::string> prefix, const std::string& unit) {
    prefix.insert(prefix.end(), kShow.begin(), kShow.end());
    prefix.push_back(unit);
    return prefix;
}

// The fake's standard error contradicts its standard output on ActiveState, so a client that mixed
// the two streams could report "failed" instead of "active".
TEST(SystemdTools, QueriesRunInTheCLocaleAndReadOnlyStandardOutput) {
    // A German locale in the test's own environment makes the difference visible: a query that
    // merely inherited it would not show "C" below.
    ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    FakeBin bin;
    bin.On("systemctl", showOf({}, "kestova-pos.service"),
           {.out = "LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=2\n"
                   "ActiveEnterTimestamp=Tue 2025-03-04 10:20:30 UTC\n",
            .err = "ActiveState=failed\n"});
    Systemd::Client client({.runner = bin.Runner()});

    auto st = client.Show(Context::Background(), "kestova-pos.service");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->ActiveState, "active");
    EXPECT_EQ(st->NRestarts, 2);
    EXPECT_TRUE(st->Loaded);
    EXPECT_EQ(FormatRFC3339(st->ActiveEnterAt), "2025-03-04T10:20:30Z");

    auto calls = bin.Calls("systemctl");
    ASSERT_EQ(calls.size(), 1u);
    // The inherited entries are replaced, not shadowed by a second entry.
    EXPECT_EQ(calls[0].EnvCount("LC_ALL"), 1);
    EXPECT_EQ(calls[0].EnvCount("LANG"), 1);
    EXPECT_EQ(calls[0].Getenv("LC_ALL"), "C");
    EXPECT_EQ(calls[0].Getenv("LANG"), "C");
}

// Unlike a query, an action leaves the locale alone. Its error joins the command line, the exit
// status, standard output and then standard error, with the final line feed trimmed.
TEST(SystemdTools, ActionsRunInTheInheritedLocaleWithTheirOutputInTheError) {
    ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
    FakeBin bin;
    bin.On("systemctl", {"restart", "cups.service"},
           {.out = "Job for cups.service failed.\n",
            .err = "See \"systemctl status cups.service\" for details.\n",
            .exit = 1});
    Systemd::Client client({.runner = bin.Runner()});

    Error err = client.Restart(Context::Background(), "cups.service");
    EXPECT_EQ(err.Text(),
              "systemctl restart cups.service: exit status 1: Job for cups.service failed.\n"
              "See \"systemctl status cups.service\" for details.");
    // The error still matches the exit error after the command line and the output were added to
    // its text.
    EXPECT_TRUE(Is(err, Exec::kExitError));
    auto calls = bin.Calls("systemctl");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Getenv("LC_ALL"), "de_DE.UTF-8");
}

// A tool that prints and then hangs is killed at the earlier of the client's
// limit and the caller's deadline, with its output so far kept.
TEST(SystemdTools, HangingToolsAreKilledAtTheEarlierLimit) {
    // The fakes sleep for ten minutes, far beyond the 60 seconds allowed below, so a run that
    // waited for the tool to finish would fail the test.
    FakeBin bin;
    bin.OnAny("systemctl", {.out = "partial\n", .sleep = kSecond * 600});
    bin.OnAny("loginctl", {.out = "partial\n", .sleep = kSecond * 600});
    // Long enough for the python3 fake to start and print on a loaded machine.
    const Duration shortLimit = kSecond * 5;

    // In each case one limit is 5 seconds and the other 10 minutes, so both orders of "which comes
    // first" are tried.
    struct Case {
        std::string name;
        bool clientLimit;  // else the caller's deadline is the short one
    } cases[] = {{"client limit", true}, {"caller deadline", false}};
    for (const auto& c : cases) {
        Systemd::Client::Options o{.runner = bin.Runner()};
        o.commandTimeout = c.clientLimit ? shortLimit : kMinute * 10;
        Systemd::Client client(o);
        auto [ctx, cancel] =
            WithTimeout(Context::Background(), c.clientLimit ? kMinute * 10 : shortLimit);

        auto start = std::chrono::steady_clock::now();
        // A Partial carries a value and an error together: the text printed before the kill is
        // kept, and the error tells that it is incomplete.
        Partial<std::string> units = client.FailedUnits(ctx);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << c.name;
        EXPECT_EQ(units.value, "partial\n") << c.name;
        EXPECT_TRUE(Is(units.err, kDeadlineExceeded)) << c.name << ": " << units.err.Text();
        cancel();
    }

    // From here on just the client's own limit applies, as the background context has no deadline.
    Systemd::Client client({.runner = bin.Runner(), .commandTimeout = shortLimit});
    auto ctx = Context::Background();
    Error err = client.Restart(ctx, "kestova-pos.service");
    // The text names the signal first, then the reason for it, then the output so far without its
    // line feed.
    EXPECT_EQ(err.Text(),
              "systemctl restart kestova-pos.service: signal: killed: context deadline "
              "exceeded: partial");
    EXPECT_TRUE(Is(err, kDeadlineExceeded));

    // What a killed tool printed is no state: "partial" is not "inactive".
    auto active = client.IsActive(ctx, "kestova-pos.service");
    // Both causes must be found in one error: no state was read, and the time ran out. A plain
    // "false" here would pass a hung tool off as a stopped unit.
    ASSERT_FALSE(active);
    EXPECT_TRUE(Is(active.error(), Systemd::kNoAnswer)) << active.error().Text();
    EXPECT_TRUE(Is(active.error(), kDeadlineExceeded)) << active.error().Text();
    auto user = client.ShowUser(ctx, "pos", "pos-frontend.service");
    ASSERT_FALSE(user);
    EXPECT_TRUE(Is(user.error(), Systemd::kNoAnswer)) << user.error().Text();
    auto session = client.ShowSession(ctx, "2");
    ASSERT_FALSE(session);
    EXPECT_TRUE(Is(session.error(), Systemd::kNoAnswer)) << session.error().Text();
}

// The exit status alone does not decide. "inactive" and "activating" both come with status 3 yet
// lead to different answers, and "enabled" and "enabled-runtime" both come with 0 and do too.
TEST(SystemdTools, UnitStateAnswersFromTheExitStatusAndTheOutput) {
    FakeBin bin;
    // A non-zero status with a known state word is an answer, not a failure: IsActive gives false
    // and no error.
    bin.On("systemctl", {"is-active", "kestova-pos.service"}, {.out = "inactive\n", .exit = 3});
    bin.On("systemctl", {"is-active", "cups.service"}, {.out = "activating\n", .exit = 3});
    bin.On("systemctl", {"is-enabled", "kestova-pos.service"}, {.out = "enabled\n"});
    bin.On("systemctl", {"is-enabled", "cups.service"}, {.out = "enabled-runtime\n"});
    bin.On("systemctl", {"is-enabled", "gdm.service"}, {.out = "disabled\n", .exit = 1});
    Systemd::Client client({.runner = bin.Runner()});
    auto ctx = Context::Background();

    auto active = client.IsActive(ctx, "kestova-pos.service");
    ASSERT_TRUE(active) << active.error().Text();
    EXPECT_FALSE(*active);
    // A unit still starting counts as running here, although systemctl exits with 3 for it.
    auto running = client.IsRunning(ctx, "cups.service");
    ASSERT_TRUE(running) << running.error().Text();
    EXPECT_TRUE(*running);

    // "enabled-runtime" gives false despite status 0; "disabled" gives false, not an error,
    // despite status 1.
    for (auto [unit, want] : {std::pair{"kestova-pos.service", true},
                              {"cups.service", false},
                              {"gdm.service", false}}) {
        auto enabled = client.IsEnabled(ctx, unit);
        ASSERT_TRUE(enabled) << unit << ": " << enabled.error().Text();
        EXPECT_EQ(*enabled, want) << unit;
    }

    // The path names a program that does not exist, so nothing can be started. IsRunning then
    // complains of an empty state name, while IsActive and IsEnabled pass on the not-found error.
    client = Systemd::Client(
        {.runner = bin.Runner(), .systemctlPath = bin.Dir() + "/no-such-systemctl"});
    running = client.IsRunning(ctx, "cups.service");
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().Text(), "systemd did not name a unit state: \"\"");
    active = client.IsActive(ctx, "cups.service");
    ASSERT_FALSE(active);
    EXPECT_TRUE(Is(active.error(), kNotExist));
    auto enabled = client.IsEnabled(ctx, "cups.service");
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(Is(enabled.error(), kNotExist));
}

TEST(SystemdTools, GraphicalSessionOfTheTillUser) {
    FakeBin bin;
    // Three sessions are listed: the greeter's, the user's on seat0, and a second one of the same
    // user without a seat or terminal.
    bin.On("loginctl", {"list-sessions", "--no-legend", "--no-pager"},
           {.out = "     c1  128 gdm  seat0 tty1\n"
                   "      3 1000 pos  seat0 tty2\n"
                   "      4 1000 pos        \n"});
    bin.OnPrefix("loginctl", {"show-session", "c1"},
                 {.out = "Id=c1\nName=gdm\nSeat=seat0\nType=wayland\nClass=greeter\n"
                         "State=online\nVTNr=1\nActive=no\n"});
    bin.OnPrefix("loginctl", {"show-session", "3"},
                 {.out = "Id=3\nName=pos\nSeat=seat0\nType=wayland\nClass=user\n"
                         "State=active\nVTNr=2\nActive=yes\n"});
    // Asking for session 4 would fail, but the search is expected to end before it gets there.
    bin.OnPrefix("loginctl", {"show-session", "4"},
                 {.err = "Failed to get session: No session '4' known\n", .exit = 1});
    Systemd::Client client({.runner = bin.Runner()});

    auto s = client.GraphicalSession(Context::Background(), "pos");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->ID, "3");
    EXPECT_EQ(s->VTNr, 2);
    EXPECT_TRUE(s->Active);

    std::vector<std::vector<std::string>> argvs;
    for (const auto& c : bin.Calls("loginctl")) argvs.push_back(c.args);
    // One listing and two property queries. Session 3 is the last one asked about, so the search
    // stops at the match.
    ASSERT_EQ(argvs.size(), 3u);
    EXPECT_THAT(argvs[2],
                ElementsAre("show-session", "3", "-p", "Id", "-p", "Name", "-p", "Seat", "-p",
                            "Type", "-p", "Class", "-p", "State", "-p", "VTNr", "-p", "Active"));

    // A session whose properties came back empty may be the till's: no
    // reading, not "no session".
    FakeBin empty;
    empty.On("loginctl", {"list-sessions", "--no-legend", "--no-pager"},
             {.out = "      3 1000 pos  seat0 tty2\n"});
    empty.OnPrefix("loginctl", {"show-session", "3"}, {});
    auto unread =
        Systemd::Client({.runner = empty.Runner()}).GraphicalSession(Context::Background(), "pos");
    ASSERT_FALSE(unread);
    // The error must differ from kNoMatchingSession, so that a caller can tell "could not read"
    // from "nobody is logged in".
    EXPECT_FALSE(Is(unread.error(), Systemd::kNoMatchingSession)) << unread.error().Text();
}

TEST(SystemdTools, TransientUnitAndJournalCommandLines) {
    FakeBin bin;
    // Three lines go in and two come out: the blank one is dropped, while the indentation of the
    // stack trace line is kept.
    bin.OnPrefix("journalctl", {"--no-pager"},
                 {.out = "2025-03-04T10:20:30+0000 till KestovaPoS[99]: ready\n\n"
                         "  at Main.run\n"});
    Systemd::Client client({.runner = bin.Runner()});
    auto ctx = Context::Background();

    // An Error tests true when it holds a failure, so ASSERT_FALSE asks for success. The argument
    // "x y" contains a space to show that the command is passed on as separate arguments, not
    // joined and split again.
    ASSERT_FALSE(client.RunTransient(ctx, "kestova-apt-7.service",
                                     {"/bin/sh", "-c", "apt-get -y upgrade", "x y"}));
    // The two numbers are the age in seconds and the line count: 600 becomes "--since -600s" and
    // 500 becomes "-n 500".
    auto lines = client.JournalComm(ctx, "KestovaPoS", 600, 500);
    ASSERT_TRUE(lines) << lines.error().Text();
    EXPECT_THAT(*lines, ElementsAre("2025-03-04T10:20:30+0000 till KestovaPoS[99]: ready",
                                    "  at Main.run"));

    // Without a tool name the calls of all tools come back in one list, which lets the test check
    // their order as well.
    auto calls = bin.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool, "systemd-run");
    EXPECT_THAT(calls[0].args,
                ElementsAre("--unit=kestova-apt-7.service", "--collect", "--no-block",
                            "--property=Type=oneshot", "--setenv=DEBIAN_FRONTEND=noninteractive",
                            "/bin/sh", "-c", "apt-get -y upgrade", "x y"));
    EXPECT_EQ(calls[1].tool, "journalctl");
    EXPECT_THAT(calls[1].args, ElementsAre("--no-pager", "--output=short-iso", "_COMM=KestovaPoS",
                                           "--since", "-600s", "-n", "500"));
}

}  // namespace
