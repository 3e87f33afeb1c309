/*
 * Runs a Client over a scripted runner, so what is tested is the command lines it builds and how
 * it judges what the tools answer, with no real systemctl or journalctl behind it. Small helpers
 * make the outputs a tool can leave: an exit, a kill at the deadline, a program not found, an
 * output cut or filled to its cap. A test scripts answers by whole argv first, then calls the
 * client, then checks the result or the commands the fake recorded. The table loops build a fresh
 * fake for each case, so neither answers nor call counts carry over.
 */
#include "agent/pkg/Systemd/Client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>

#include "tests/support/FakeRunner.h"

namespace Systemd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Argv = std::vector<std::string>;

using TestSupport::FakeRunner;

// The exit status decides more than the code field: exited(1) also sets the output's error, which
// later tests compare by identity with what the client returns.
Exec::Output exited(int code, std::string out = "") {
    return FakeRunner::Exited(code, std::move(out));
}
// Whatever is passed counts as printed before the kill. Tests give it a believable answer such as
// "inactive" to prove that the client does not trust a run that was cut short.
Exec::Output killedAtDeadline(std::string out = "") {
    return FakeRunner::KilledAtDeadline(std::move(out));
}
// No process ran, so there is no exit status to judge. The error matches kNotExist and its text
// quotes the program name.
Exec::Output notStarted(const std::string& program) { return FakeRunner::NotFound(program); }
// Exited with this status, standard error as given.
Exec::Output said(int code, std::string out, std::string err) {
    // The two fields are easily confused: o.error is the failure of the run, made here from the
    // exit code, while o.err is the text the tool wrote to standard error. The client needs both
    // to tell a refusal from a breakdown.
    Exec::Output o = exited(code, std::move(out));
    o.err = std::move(err);
    return o;
}
// The runner refused the rest of the output: what was kept is no answer.
Exec::Output overBudget(std::string out) {
    // The exit status stays 0 on purpose: only the error set on the next line marks this run as
    // bad, so a client that looked at the status alone would accept it.
    Exec::Output o = exited(0, std::move(out));
    o.error = Errorf("{}: the output was cut", Exec::kOutputOverBudget);
    return o;
}
// Exited 0 with output that filled the call's cap.
Exec::Output atCap(std::string out, size_t cap) {
    // Padding with line feeds leaves the text in front readable, so length is the sole reason to
    // refuse it. With "inactive\n" and a cap of 64 << 10, 9 bytes grow to 65536 by adding 65527
    // line feeds. An out longer than the cap would be shortened instead.
    out.resize(cap, '\n');
    return exited(0, std::move(out));
}
// The whole line as systemctl prints it when there is no bus socket to connect to. The wording is
// the C locale's, which is why the commands whose refusals are read must run in that locale.
const std::string kNoBus = "Failed to connect to bus: No such file or directory\n";

// Answers by the whole argv; anything else exits 0 with no output.
struct FakeExec : FakeRunner {
    // An unscripted command thus succeeds and prints nothing. Tests that look at the command alone
    // need no script, but an argv mistyped in a test falls through to this answer too and shows up
    // as an odd result, not as an unknown command.
    FakeExec() { Otherwise(exited(0)); }
    // The argv is flattened by Line() into the key, so one differing or reordered argument misses
    // the script.
    void answer(const Argv& argv, Exec::Output out) { Answer(Line(argv), std::move(out)); }
};

// Leaves the other options at their defaults: the plain program names and the 30 second limit that
// the command line test expects. The runner reports back to this same fake, so its Calls() can be
// read after the client has run.
Client clientOver(const FakeExec& fake) { return Client({.runner = fake.Runner()}); }

// The two ways a command is run. CLocale stands for a fixed locale with standard output kept
// apart; Inherited for no added environment and both streams merged. The checks for each are in
// the loop of the test below.
enum class Mode { CLocale, Inherited };

// Pins the exact argv of each listed operation and the settings it runs with. A change of flag,
// order, locale or stream handling in the client has to be matched here.
TEST(Client, EveryOperationRunsItsCommandLineInItsWay) {
    using Op = std::function<void(Client&, const Context&)>;
    // Results are thrown away by the calls in the table: the fake prints nothing, which several
    // queries rightly treat as no answer. What counts is the one command each call leaves behind.
    struct Case {
        std::string name;
        Op call;
        Argv argv;
        Mode mode;
    };
    // Shared by Show and ShowUser, which differ only in what stands before "show" and in the unit.
    // The order of the properties matters, as argv is compared element by element.
    const Argv show = {"show",     "-p", "LoadState", "-p", "ActiveState",         "-p",
                       "SubState", "-p", "NRestarts", "-p", "ActiveEnterTimestamp"};
    // Takes the first list by value, so the append works on a copy and the shared list stays
    // untouched. Nested, it gives "systemctl", then the show arguments, then the unit.
    auto with = [](Argv a, const Argv& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The lambdas in the table capture this by reference, so it has to stay in scope until the
    // loop below has run them.
    const std::string u = "kestova-pos.service";
    // The Journal rows cover the optional bounds: 600 seconds becomes "--since -600s" and 500
    // lines becomes "-n 500", while 0 and -5 add nothing. IsActive and IsRunning send the same
    // command and differ only in how they read the answer. Enable, Disable and Mask also act at
    // once through "--now"; Unmask does not.
    std::vector<Case> cases = {
        {"ActivateSession",
         [](Client& c, auto& x) { (void)c.ActivateSession(x, "c2"); },
         {"loginctl", "activate", "c2"},
         Mode::CLocale},
        {"DaemonReload",
         [](Client& c, auto& x) { (void)c.DaemonReload(x); },
         {"systemctl", "daemon-reload"},
         Mode::CLocale},
        {"Disable",
         [&](Client& c, auto& x) { (void)c.Disable(x, u); },
         {"systemctl", "disable", "--now", u},
         Mode::CLocale},
        {"Enable",
         [&](Client& c, auto& x) { (void)c.Enable(x, u); },
         {"systemctl", "enable", "--now", u},
         Mode::CLocale},
        {"FailedUnits",
         [](Client& c, auto& x) { (void)c.FailedUnits(x); },
         {"systemctl", "list-units", "--failed", "--no-pager", "--no-legend"},
         Mode::CLocale},
        {"IsActive",
         [&](Client& c, auto& x) { (void)c.IsActive(x, u); },
         {"systemctl", "is-active", u},
         Mode::Inherited},
        {"IsRunning",
         [&](Client& c, auto& x) { (void)c.IsRunning(x, u); },
         {"systemctl", "is-active", u},
         Mode::Inherited},
        {"IsEnabled",
         [&](Client& c, auto& x) { (void)c.IsEnabled(x, u); },
         {"systemctl", "is-enabled", u},
         Mode::CLocale},
        {"Journal whole",
         [](Client& c, auto& x) { (void)c.Journal(x, "", 0, 0); },
         {"journalctl", "--no-pager", "--output=short-iso"},
         Mode::CLocale},
        {"Journal unit",
         [&](Client& c, auto& x) { (void)c.Journal(x, u, 600, 500); },
         {"journalctl", "--no-pager", "--output=short-iso", "-u", u, "--since", "-600s", "-n",
          "500"},
         Mode::CLocale},
        {"Journal lines only",
         [](Client& c, auto& x) { (void)c.Journal(x, "", -5, 20); },
         {"journalctl", "--no-pager", "--output=short-iso", "-n", "20"},
         Mode::CLocale},
        {"JournalComm",
         [](Client& c, auto& x) { (void)c.JournalComm(x, "KestovaPoS", 60, 0); },
         {"journalctl", "--no-pager", "--output=short-iso", "_COMM=KestovaPoS", "--since", "-60s"},
         Mode::CLocale},
        {"Mask",
         [&](Client& c, auto& x) { (void)c.Mask(x, u); },
         {"systemctl", "mask", "--now", u},
         Mode::CLocale},
        {"Poweroff",
         [](Client& c, auto& x) { (void)c.Poweroff(x); },
         {"systemctl", "poweroff"},
         Mode::CLocale},
        {"Reboot",
         [](Client& c, auto& x) { (void)c.Reboot(x); },
         {"systemctl", "reboot"},
         Mode::Inherited},
        {"ResetFailed",
         [&](Client& c, auto& x) { (void)c.ResetFailed(x, u); },
         {"systemctl", "reset-failed", u},
         Mode::Inherited},
        {"Restart",
         [&](Client& c, auto& x) { (void)c.Restart(x, u); },
         {"systemctl", "restart", u},
         Mode::Inherited},
        {"RestartUser",
         [](Client& c, auto& x) { (void)c.RestartUser(x, "pos", "pos-frontend.service"); },
         {"systemctl", "--user", "-M", "pos@", "restart", "pos-frontend.service"},
         Mode::CLocale},
        {"RunTransient",
         [](Client& c, auto& x) {
             (void)c.RunTransient(x, "kestova-apt-1.service",
                                  {"/bin/sh", "/run/kestova/apt.sh", "--", "a b"});
         },
         {"systemd-run", "--unit=kestova-apt-1.service", "--collect", "--no-block",
          "--property=Type=oneshot", "--setenv=DEBIAN_FRONTEND=noninteractive", "/bin/sh",
          "/run/kestova/apt.sh", "--", "a b"},
         Mode::Inherited},
        {"Show", [&](Client& c, auto& x) { (void)c.Show(x, u); },
         with(with({"systemctl"}, show), {u}), Mode::CLocale},
        {"ShowUser", [](Client& c, auto& x) { (void)c.ShowUser(x, "pos", "pos-frontend.service"); },
         with(with({"systemctl", "--user", "-M", "pos@"}, show), {"pos-frontend.service"}),
         Mode::CLocale},
        {"ShowSession",
         [](Client& c, auto& x) { (void)c.ShowSession(x, "2"); },
         {"loginctl", "show-session", "2", "-p", "Id", "-p", "Name", "-p", "Seat", "-p", "Type",
          "-p", "Class", "-p", "State", "-p", "VTNr", "-p", "Active"},
         Mode::CLocale},
        {"Start",
         [&](Client& c, auto& x) { (void)c.Start(x, u); },
         {"systemctl", "start", u},
         Mode::Inherited},
        {"Stop",
         [&](Client& c, auto& x) { (void)c.Stop(x, u); },
         {"systemctl", "stop", u},
         Mode::Inherited},
        {"TerminateUser",
         [](Client& c, auto& x) { (void)c.TerminateUser(x, "pos"); },
         {"loginctl", "terminate-user", "pos"},
         Mode::CLocale},
        {"Unmask",
         [&](Client& c, auto& x) { (void)c.Unmask(x, u); },
         {"systemctl", "unmask", u},
         Mode::CLocale},
    };
    // Much longer than the client's own 30 seconds, so the two limits cannot be mistaken for each
    // other in the checks below.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kMinute * 5);
    for (const auto& c : cases) {
        FakeExec fake;
        Client client = clientOver(fake);
        c.call(client, ctx);
        // Must stop the test when it fails, because the next line indexes the first call. It also
        // proves that an operation does not run a helper command or a retry.
        ASSERT_EQ(fake.Calls().size(), 1u) << c.name;
        const Exec::Command cmd = fake.Calls()[0];
        EXPECT_EQ(cmd.argv, c.argv) << c.name;
        EXPECT_EQ(cmd.timeout, kSecond * 30) << c.name;
        // The caller's deadline has to reach the runner unchanged, next to the command's own
        // timeout: here five minutes in the context and 30 seconds in the command. Whichever ends
        // first can then bound the run.
        EXPECT_EQ(fake.Deadlines()[0], ctx.Deadline()) << c.name << ": the caller's deadline";
        EXPECT_FALSE(cmd.clearEnv) << c.name;
        EXPECT_FALSE(cmd.stdinData) << c.name;
        if (c.mode == Mode::CLocale) {
            // Both variables are expected in this order. LC_ALL outranks the other locale
            // settings, so inherited ones cannot translate the messages the client matches.
            EXPECT_THAT(cmd.env, ElementsAre("LC_ALL=C", "LANG=C")) << c.name;
            EXPECT_FALSE(cmd.mergeOutput) << c.name;
            // Only where the tool's refusal on standard error tells an answer
            // from a failure.
            bool refusalRead =
                c.name == "ShowUser" || c.name == "ShowSession" || c.name == "IsEnabled";
            // Checked in both directions: a query that starts to capture standard error without
            // being listed above fails here, as does a listed one that stops.
            EXPECT_EQ(cmd.captureStderr, refusalRead) << c.name;
        } else {
            EXPECT_THAT(cmd.env, IsEmpty()) << c.name;
            // Merging puts the tool's complaint into the same text as its output, which is how an
            // action's error can carry it.
            EXPECT_TRUE(cmd.mergeOutput) << c.name;
        }
    }
    // Comes after the loop so that no case runs under a cancelled context.
    cancel();
}

// Overriding the two paths must change the first argument and nothing has to be found on the
// search path. Start and Show are both tried because they go through different ways of running a
// command, and each has to honour systemctlPath.
TEST(Client, ProgramNamesComeFromItsFields) {
    FakeExec fake;
    Client client({.runner = fake.Runner(),
                   .systemctlPath = "/opt/test/systemctl",
                   .systemdRunPath = "/opt/test/systemd-run"});
    auto ctx = Context::Background();
    (void)client.Start(ctx, "a.service");
    (void)client.Show(ctx, "a.service");
    (void)client.RunTransient(ctx, "b.service", {"true"});
    ASSERT_EQ(fake.Calls().size(), 3u);
    EXPECT_EQ(fake.Calls()[0].argv[0], "/opt/test/systemctl");
    EXPECT_EQ(fake.Calls()[1].argv[0], "/opt/test/systemctl");
    EXPECT_EQ(fake.Calls()[2].argv[0], "/opt/test/systemd-run");
}

// A bad argument must be refused before the runner is reached. This matters most for names with a
// leading dash, such as "-Hevil.service" or "-H", which a command line tool would read as an
// option instead of a name.
TEST(Client, RefusedArgumentsRunNothing) {
    using Op = std::function<Error(Client&, const Context&)>;
    // Reduces a Result of whatever type to its Error, empty on success, so that queries and
    // actions fit the one function type of the table.
    auto err = [](auto r) { return r ? Error() : r.error(); };
    struct Case {
        std::string name;
        Op call;
        Error want;
        std::string text;
    };
    // Some rows hold two bad arguments to fix the order of the checks: RunTransient with unit "x"
    // and no command reports the unit. An empty command is refused with the unit name error but
    // without a quoted name. "KestovaPoSServer" has 16 characters, one more than a Linux process
    // name can hold, while "usr/bin" is short enough and fails for its slash. A process name that
    // is refused gives the user name error.
    std::vector<Case> cases = {
        {"Start", [](Client& c, auto& x) { return c.Start(x, "kestova-pos"); }, kInvalidUnitName,
         "invalid systemd unit name: \"kestova-pos\""},
        {"Stop", [](Client& c, auto& x) { return c.Stop(x, "user.slice"); }, kInvalidUnitName,
         "invalid systemd unit name: \"user.slice\""},
        {"Restart", [](Client& c, auto& x) { return c.Restart(x, "-Hevil.service"); },
         kInvalidUnitName, "invalid systemd unit name: \"-Hevil.service\""},
        {"ResetFailed", [](Client& c, auto& x) { return c.ResetFailed(x, ""); }, kInvalidUnitName,
         "invalid systemd unit name: \"\""},
        {"Enable", [](Client& c, auto& x) { return c.Enable(x, "a b.service"); }, kInvalidUnitName,
         "invalid systemd unit name: \"a b.service\""},
        {"Disable", [](Client& c, auto& x) { return c.Disable(x, "x"); }, kInvalidUnitName,
         "invalid systemd unit name: \"x\""},
        {"Mask", [](Client& c, auto& x) { return c.Mask(x, "x"); }, kInvalidUnitName,
         "invalid systemd unit name: \"x\""},
        {"Unmask", [](Client& c, auto& x) { return c.Unmask(x, "x"); }, kInvalidUnitName,
         "invalid systemd unit name: \"x\""},
        {"IsActive", [&](Client& c, auto& x) { return err(c.IsActive(x, "x")); }, kInvalidUnitName,
         "invalid systemd unit name: \"x\""},
        {"IsRunning", [&](Client& c, auto& x) { return err(c.IsRunning(x, "x")); },
         kInvalidUnitName, "invalid systemd unit name: \"x\""},
        {"Show", [&](Client& c, auto& x) { return err(c.Show(x, "x")); }, kInvalidUnitName,
         "invalid systemd unit name: \"x\""},
        {"Journal", [&](Client& c, auto& x) { return err(c.Journal(x, "x", 0, 0)); },
         kInvalidUnitName, "invalid systemd unit name: \"x\""},
        {"RunTransient bad unit", [](Client& c, auto& x) { return c.RunTransient(x, "x", {}); },
         kInvalidUnitName, "invalid systemd unit name: \"x\""},
        {"RunTransient empty command",
         [](Client& c, auto& x) { return c.RunTransient(x, "kestova-apt.service", {}); },
         kInvalidUnitName, "invalid systemd unit name"},
        // The user is checked before the unit.
        {"ShowUser", [&](Client& c, auto& x) { return err(c.ShowUser(x, "Pos", "x")); },
         kInvalidUserName, "invalid user name"},
        {"ShowUser unit", [&](Client& c, auto& x) { return err(c.ShowUser(x, "pos", "x")); },
         kInvalidUnitName, "invalid systemd unit name: \"x\""},
        {"RestartUser", [](Client& c, auto& x) { return c.RestartUser(x, "1pos", "x"); },
         kInvalidUserName, "invalid user name"},
        {"RestartUser unit", [](Client& c, auto& x) { return c.RestartUser(x, "pos", "x"); },
         kInvalidUnitName, "invalid systemd unit name: \"x\""},
        {"TerminateUser", [](Client& c, auto& x) { return c.TerminateUser(x, ""); },
         kInvalidUserName, "invalid user name"},
        {"GraphicalSession",
         [&](Client& c, auto& x) { return err(c.GraphicalSession(x, std::string(33, 'p'))); },
         kInvalidUserName, "invalid user name"},
        {"JournalComm long",
         [&](Client& c, auto& x) { return err(c.JournalComm(x, "KestovaPoSServer", 0, 0)); },
         kInvalidUserName, "invalid user name"},
        {"JournalComm slash",
         [&](Client& c, auto& x) { return err(c.JournalComm(x, "usr/bin", 0, 0)); },
         kInvalidUserName, "invalid user name"},
        {"ActivateSession", [](Client& c, auto& x) { return c.ActivateSession(x, "-H"); },
         kInvalidSessionID, "invalid logind session id"},
        {"ShowSession", [&](Client& c, auto& x) { return err(c.ShowSession(x, "a b")); },
         kInvalidSessionID, "invalid logind session id"},
    };
    for (const auto& c : cases) {
        FakeExec fake;
        Client client = clientOver(fake);
        Error got = c.call(client, Context::Background());
        // Kind and wording are checked apart: callers branch on the kind, while the text on the
        // next line must quote the refused unit name.
        EXPECT_TRUE(Is(got, c.want)) << c.name << ": " << got.Text();
        EXPECT_EQ(got.Text(), c.text) << c.name;
        EXPECT_THAT(fake.Calls(), IsEmpty()) << c.name;
    }
}

// An action's error reads as the command, then the cause, then the output if there is any. The
// cause must stay reachable through Is(), since callers cannot be expected to parse the text.
TEST(Client, ActionFailuresNameTheCommandAndCarryItsOutput) {
    FakeExec fake;
    // Ends in a line feed that the expected error lacks, while the one between the two lines is
    // kept: the output is trimmed at its end, not flattened.
    fake.answer({"systemctl", "restart", "cups.service"},
                exited(1, "Job for cups.service failed.\nSee \"journalctl -xeu cups.service\".\n"));
    fake.answer({"systemd-run", "--unit=t.service", "--collect", "--no-block",
                 "--property=Type=oneshot", "--setenv=DEBIAN_FRONTEND=noninteractive", "/bin/true"},
                notStarted("systemd-run"));
    // Output that is blank once trimmed must add nothing, so the expected text ends at the cause
    // with no trailing colon.
    fake.answer({"systemctl", "stop", "ssh.service"}, killedAtDeadline("  \n"));
    Client client = clientOver(fake);
    auto ctx = Context::Background();

    Error err = client.Restart(ctx, "cups.service");
    EXPECT_EQ(err.Text(),
              "systemctl restart cups.service: exit status 1: Job for cups.service failed.\n"
              "See \"journalctl -xeu cups.service\".");
    EXPECT_TRUE(Is(err, Exec::kExitError));

    // The whole command line is in the error, arguments joined by single spaces. With no output to
    // add, the text ends with the runner's own message.
    err = client.RunTransient(ctx, "t.service", {"/bin/true"});
    EXPECT_EQ(err.Text(),
              "systemd-run --unit=t.service --collect --no-block --property=Type=oneshot "
              "--setenv=DEBIAN_FRONTEND=noninteractive /bin/true: exec: \"systemd-run\": "
              "executable file not found in $PATH");
    EXPECT_TRUE(Is(err, kNotExist));

    err = client.Stop(ctx, "ssh.service");
    EXPECT_EQ(err.Text(), "systemctl stop ssh.service: signal: killed: context deadline exceeded");
    EXPECT_TRUE(Is(err, kDeadlineExceeded));

    // This command has no script, so it exits 0, and success must come back as an empty Error.
    EXPECT_FALSE(client.Start(ctx, "ssh.service"));
}

// Queries hand back the runner's very error, with no command name or output added. SameAs() checks
// for that, where Is() would also accept a wrapped one.
TEST(Client, QueryFailuresKeepTheToolsError) {
    FakeExec fake;
    Exec::Output failed = exited(1, "kestova-pos.service loaded failed failed KestovaPoS\n");
    fake.answer({"systemctl", "list-units", "--failed", "--no-pager", "--no-legend"}, failed);
    // Prints a usable property and still exits 1. Show must report the failure rather than build a
    // status from part of an answer.
    Exec::Output showFailed = exited(1, "LoadState=loaded\n");
    fake.answer({"systemctl", "show", "-p", "LoadState", "-p", "ActiveState", "-p", "SubState",
                 "-p", "NRestarts", "-p", "ActiveEnterTimestamp", "a.service"},
                showFailed);
    Exec::Output journalFailed = exited(1, "-- No entries --\n");
    fake.answer({"journalctl", "--no-pager", "--output=short-iso"}, journalFailed);
    // Enable changes the system, yet it runs in the manner of a query, so its error comes back
    // bare, unlike that of Restart in the test above.
    Exec::Output enableFailed = exited(1);
    fake.answer({"systemctl", "enable", "--now", "a.service"}, enableFailed);
    Client client = clientOver(fake);
    auto ctx = Context::Background();

    // The listing is kept as printed, even when systemctl fails.
    Partial<std::string> units = client.FailedUnits(ctx);
    // The one query here that returns its output and its error side by side; Show and Journal drop
    // what was printed when the tool fails.
    EXPECT_EQ(units.value, failed.out);
    EXPECT_TRUE(units.err.SameAs(failed.error));

    auto st = client.Show(ctx, "a.service");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(showFailed.error));

    auto lines = client.Journal(ctx, "", 0, 0);
    ASSERT_FALSE(lines);
    EXPECT_TRUE(lines.error().SameAs(journalFailed.error));

    EXPECT_TRUE(client.Enable(ctx, "a.service").SameAs(enableFailed.error));
}

// Empty lines and lines of spaces are dropped, but the indentation of a continued line survives,
// so lines are tested for blankness without being trimmed. The final line feed must not yield an
// extra empty entry.
TEST(Client, JournalKeepsLinesAsPrinted) {
    FakeExec fake;
    fake.answer({"journalctl", "--no-pager", "--output=short-iso", "-u", "cups.service"},
                exited(0,
                       "2025-03-04T10:20:30+0100 pos cupsd[812]: started\n\n"
                       "    continued line\n   \n"
                       "2025-03-04T10:20:31+0100 pos cupsd[812]: done\n"));
    Client client = clientOver(fake);
    auto lines = client.Journal(Context::Background(), "cups.service", 0, 0);
    ASSERT_TRUE(lines) << lines.error().Text();
    EXPECT_THAT(*lines,
                ElementsAre("2025-03-04T10:20:30+0100 pos cupsd[812]: started",
                            "    continued line", "2025-03-04T10:20:31+0100 pos cupsd[812]: done"));
}

// A journalctl that prints more than the lines asked for: only the newest of
// them are kept, blank ones not counted.
TEST(Client, JournalKeepsAtMostTheLinesAskedFor) {
    // Six lines, four of them not blank. Asked for 3, the client must answer two, three and four;
    // counting the blank line before "three" would lose "two". Asking for 9 gives the four there
    // are.
    const std::string printed = "one\n\ntwo\n   \nthree\nfour";
    struct Case {
        int lines;
        std::vector<std::string> want;
    } cases[] = {
        {1, {"four"}},
        {3, {"two", "three", "four"}},
        {4, {"one", "two", "three", "four"}},
        {9, {"one", "two", "three", "four"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        FakeExec fake;
        // Odd counts get a final line feed and the even one does not, so the last line is kept
        // whether or not it is terminated.
        fake.answer(
            {"journalctl", "--no-pager", "--output=short-iso", "-n", std::to_string(c.lines)},
            exited(0, printed + (c.lines % 2 ? "\n" : "")));
        Client client = clientOver(fake);
        auto lines = client.Journal(Context::Background(), "", 0, c.lines);
        ASSERT_TRUE(lines) << lines.error().Text();
        EXPECT_EQ(*lines, c.want);
    }
}

// A user who is not logged in has no user manager, which is a normal state and reads as a stopped
// unit. Other failures must stay kNoAnswer, or a broken query would pass for a stopped unit.
TEST(Client, ShowUserReadsOnlyAnAbsentUserManagerAsAnInactiveUnit) {
    Argv argv = {"systemctl",
                 "--user",
                 "-M",
                 "pos@",
                 "show",
                 "-p",
                 "LoadState",
                 "-p",
                 "ActiveState",
                 "-p",
                 "SubState",
                 "-p",
                 "NRestarts",
                 "-p",
                 "ActiveEnterTimestamp",
                 "pos-frontend.service"};
    // Loaded is left out, unlike in the running case, because no manager was there to say whether
    // the unit file was loaded.
    const UnitStatus inactive{
        .Unit = "pos-frontend.service", .ActiveState = "inactive", .SubState = "dead"};
    const std::string running =
        "LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=0\n";
    // The bus messages differ only in their last words: "No such file or directory" and
    // "Connection refused" mean nobody is there, while "Connection timed out" leaves it open and
    // is no answer. The case at its cap holds a complete, healthy status and is refused because it
    // fills 256 << 10 bytes, 262144, so more may have been cut off.
    struct Case {
        std::string name;
        Exec::Output answer;
        std::optional<UnitStatus> want;  // nullopt: no answer
    } cases[] = {
        {"no user manager", said(1, "", kNoBus), inactive},
        {"nobody on its bus", said(1, "", "Failed to connect to bus: Connection refused\n"),
         inactive},
        {"time limit", killedAtDeadline("LoadState=loaded\n"), std::nullopt},
        {"not started", notStarted("systemctl"), std::nullopt},
        {"failed without a reason", exited(1, ""), std::nullopt},
        {"bus timed out", said(1, "", "Failed to connect to bus: Connection timed out\n"),
         std::nullopt},
        {"over the budget", overBudget(""), std::nullopt},
        {"at its cap", atCap(running, 256 << 10), std::nullopt},
        {"running", exited(0, running),
         UnitStatus{.Unit = "pos-frontend.service",
                    .ActiveState = "active",
                    .SubState = "running",
                    .Loaded = true}},
    };
    for (const auto& c : cases) {
        FakeExec fake;
        fake.answer(argv, c.answer);
        Client client = clientOver(fake);
        auto st = client.ShowUser(Context::Background(), "pos", "pos-frontend.service");
        if (!c.want) {
            ASSERT_FALSE(st) << c.name;
            // Show passes the tool's error on as it is; ShowUser must mark its failures as
            // kNoAnswer so that callers can tell them from an absent manager.
            EXPECT_TRUE(Is(st.error(), kNoAnswer)) << c.name << ": " << st.error().Text();
            continue;
        }
        ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
        EXPECT_EQ(*st, *c.want) << c.name;
        // Holds for the absent manager as well: an inactive, dead unit that was never loaded must
        // not count as unhealthy.
        EXPECT_TRUE(st->Healthy()) << c.name;
    }
}

// Both methods read the printed word, not the exit status. "reloading" exits 0 and is still not
// active, while "activating" exits 3 and is running. A word from a killed, cut or capped run is
// not believed, even a valid "inactive".
TEST(Client, IsActiveAndIsRunningJudgeTheAnswer) {
    Argv argv = {"systemctl", "is-active", "kestova-pos.service"};
    struct Case {
        std::string name;
        Exec::Output answer;
        std::optional<bool> active;   // nullopt: an error
        std::optional<bool> running;  // nullopt: an error
    } cases[] = {
        {"active", exited(0, "active\n"), true, true},
        {"reloading", exited(0, "reloading\n"), false, true},
        {"inactive", exited(3, "inactive\n"), false, false},
        {"failed", exited(3, "failed\n"), false, false},
        {"activating", exited(3, "activating\n"), false, true},
        {"killed at the limit", killedAtDeadline("inactive\n"), std::nullopt, std::nullopt},
        {"not started", notStarted("systemctl"), std::nullopt, std::nullopt},
        {"garbage", exited(1, "Failed to connect to bus\n"), std::nullopt, std::nullopt},
        {"over the budget", overBudget("inactive\n"), std::nullopt, std::nullopt},
        {"a flood that ended", atCap("inactive\n", 64 << 10), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeExec fake;
        fake.answer(argv, c.answer);
        Client client = clientOver(fake);
        auto ctx = Context::Background();
        auto active = client.IsActive(ctx, "kestova-pos.service");
        if (c.active) {
            ASSERT_TRUE(active) << c.name << ": " << active.error().Text();
            EXPECT_EQ(*active, *c.active) << c.name;
        } else {
            ASSERT_FALSE(active) << c.name;
            EXPECT_TRUE(Is(active.error(), kNoAnswer)) << c.name << ": " << active.error().Text();
        }
        // Sends the same argv, so the same scripted answer is judged a second time. Its failure is
        // of another kind, kUnknownUnitState, where IsActive gives kNoAnswer.
        auto running = client.IsRunning(ctx, "kestova-pos.service");
        if (c.running) {
            ASSERT_TRUE(running) << c.name << ": " << running.error().Text();
            EXPECT_EQ(*running, *c.running) << c.name;
        } else {
            ASSERT_FALSE(running) << c.name;
            EXPECT_TRUE(Is(running.error(), kUnknownUnitState)) << c.name;
        }
    }

    // Looks closer at a tool that never started. IsActive's error must match the cause, kNotExist,
    // as well as kNoAnswer, while IsRunning's text quotes the state it was given, here nothing.
    FakeExec fake;
    fake.answer(argv, notStarted("systemctl"));
    Client client = clientOver(fake);
    auto active = client.IsActive(Context::Background(), "kestova-pos.service");
    ASSERT_FALSE(active);
    EXPECT_TRUE(Is(active.error(), kNotExist));
    EXPECT_EQ(client.IsRunning(Context::Background(), "kestova-pos.service").error().Text(),
              "systemd did not name a unit state: \"\"");
}

// An empty "Job=" is a real answer, no job, and differs from printing nothing at all, which is an
// error. A well-formed "Job=" is refused as well when the run failed, was killed or was cut, since
// a false "not queued" would look like a finished job.
TEST(Client, JobQueuedReadsOnlyAPrintedJob) {
    Argv argv = {"systemctl", "show", "-p", "Job", "kestova-apt-update.service"};
    struct Case {
        std::string name;
        Exec::Output answer;
        std::optional<bool> queued;  // nullopt: an error
    } cases[] = {
        {"none", exited(0, "Job=\n"), false},
        {"one queued", exited(0, "Job=9\n"), true},
        {"exited 0 printing nothing", exited(0), std::nullopt},
        {"exited 1", exited(1, "Job=\n"), std::nullopt},
        {"killed at the limit", killedAtDeadline("Job=\n"), std::nullopt},
        {"over the budget", overBudget("Job=\n"), std::nullopt},
    };
    for (const auto& c : cases) {
        FakeExec fake;
        fake.answer(argv, c.answer);
        Client client = clientOver(fake);
        auto queued = client.JobQueued(Context::Background(), "kestova-apt-update.service");
        if (c.queued) {
            ASSERT_TRUE(queued) << c.name << ": " << queued.error().Text();
            EXPECT_EQ(*queued, *c.queued) << c.name;
        } else {
            EXPECT_FALSE(queued) << c.name;
        }
    }
}

// Exit status 1 is normal here: "disabled" and "masked" come with it and are answers. When nothing
// is printed, standard error decides: a missing unit file means false, silence means an error.
TEST(Client, IsEnabledJudgesThePrintedState) {
    Argv argv = {"systemctl", "is-enabled", "teleport.service"};
    struct Case {
        std::string name;
        Exec::Output answer;
        std::optional<bool> enabled;  // nullopt: an error
    } cases[] = {
        {"enabled", exited(0, "enabled\n"), true},
        // Enabled for this boot alone does not survive the next one.
        {"enabled-runtime", exited(0, "enabled-runtime\n"), false},
        {"static", exited(0, "static\n"), false},
        {"disabled", exited(1, "disabled\n"), false},
        {"masked", exited(1, "masked\n"), false},
        {"not found", exited(1, "not-found\n"), false},
        {"no unit file",
         said(1, "",
              "Failed to get unit file state for teleport.service: No such file or directory\n"),
         false},
        {"not started", notStarted("systemctl"), std::nullopt},
        {"killed at the limit", killedAtDeadline("disabled\n"), std::nullopt},
        {"failed without a state", exited(1, ""), std::nullopt},
        {"over the budget", overBudget("disabled\n"), std::nullopt},
    };
    for (const auto& c : cases) {
        FakeExec fake;
        fake.answer(argv, c.answer);
        auto got = clientOver(fake).IsEnabled(Context::Background(), "teleport.service");
        if (c.enabled) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
            EXPECT_EQ(*got, *c.enabled) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            // The error has to come from judging the answer. A name refused up front would also
            // fail, but without the scripted output ever being read.
            EXPECT_FALSE(Is(got.error(), kInvalidUnitName)) << c.name;
        }
    }
}

// Must list the properties exactly as the client asks for them; otherwise the fake gives its empty
// default and the session looks unreadable.
Argv showSession(const std::string& id) {
    return {"loginctl", "show-session", id,      "-p", "Id",    "-p", "Name", "-p", "Seat",  "-p",
            "Type",     "-p",           "Class", "-p", "State", "-p", "VTNr", "-p", "Active"};
}

// With the defaults this is a graphical session: class "user", terminal 2 on seat0. A case changes
// one of them to make the session unfit. The active flag sets State and Active together, so the
// two never contradict each other.
std::string session(const std::string& id, const std::string& user, bool active,
                    const std::string& cls = "user", int vt = 2,
                    const std::string& seat = "seat0") {
    return fmt::format(
        "Id={}\nName={}\nSeat={}\nType=wayland\nClass={}\nState={}\nVTNr={}\n"
        "Active={}\n",
        id, user, seat, cls, active ? "active" : "online", vt, active ? "yes" : "no");
}

// The walk asks for sessions in listed order, stops at the first active graphical one and
// otherwise falls back on the first graphical one it met.
TEST(Client, GraphicalSessionPrefersTheActiveOneElseTheFirst) {
    const Argv list = {"loginctl", "list-sessions", "--no-legend", "--no-pager"};
    // In "others passed over", the sessions drop out in turn for user and class, terminal 0, no
    // seat, a user name that merely starts with "pos", and a failed read. Session 9 is inactive
    // but the one left, so all six are asked. The failed read of 8 does not spoil a match found
    // later.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, Exec::Output>> sessions;  // in listed order
        std::string want;                                            // id, or "" for no session
        size_t asked;  // show-session calls: the walk stops at an active one
    } cases[] = {
        {"neither active: the first",
         {{"3", exited(0, session("3", "pos", false))},
          {"4", exited(0, session("4", "pos", false))}},
         "3",
         2},
        {"second active",
         {{"3", exited(0, session("3", "pos", false))},
          {"4", exited(0, session("4", "pos", true))}},
         "4",
         2},
        {"first active ends the walk",
         {{"3", exited(0, session("3", "pos", true))}, {"4", exited(0, session("4", "pos", true))}},
         "3",
         1},
        {"others passed over",
         {{"c1", exited(0, session("c1", "gdm", true, "greeter", 1))},
          {"5", exited(0, session("5", "pos", true, "user", 0))},
          {"6", exited(0, session("6", "pos", true, "user", 2, ""))},
          {"7", exited(0, session("7", "posx", true))},
          {"8", exited(1, session("8", "pos", true))},
          {"9", exited(0, session("9", "pos", false))}},
         "9",
         6},
        {"none graphical", {{"5", exited(0, session("5", "pos", true, "greeter", 2))}}, "", 1},
        {"no sessions", {}, "", 0},
    };
    for (const auto& c : cases) {
        FakeExec fake;
        std::string listing;
        for (const auto& [id, out] : c.sessions) {
            // Ids are right-aligned to seven columns, so "3" follows six spaces that the client
            // has to skip. Each row names the user pos, even for sessions of gdm and posx, so the
            // match must rest on the Name from show-session and not on this column.
            listing += fmt::format("{:>7} 1000 pos seat0 tty2\n", id);
            fake.answer(showSession(id), out);
        }
        fake.answer(list, exited(0, listing));
        Client client = clientOver(fake);
        auto got = client.GraphicalSession(Context::Background(), "pos");
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().SameAs(kNoMatchingSession)) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
            EXPECT_EQ(got->ID, c.want) << c.name;
            EXPECT_EQ(got->User, "pos") << c.name;
        }
        // One call for the listing plus one for each session asked about. An empty listing leaves
        // the count at 1.
        EXPECT_EQ(fake.Calls().size(), 1 + c.asked) << c.name;
    }

    // With no listing there is nothing to walk. The tool's error must come back as it is, not as
    // kNoMatchingSession, which would claim that the user has no session.
    FakeExec fake;
    Exec::Output listFailed = exited(1);
    fake.answer(list, listFailed);
    Client client = clientOver(fake);
    auto got = client.GraphicalSession(Context::Background(), "pos");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(listFailed.error));
}

TEST(Client, ShowSessionReadsOnlyAnUnknownSessionAsNoMatchingSession) {
    FakeExec fake;
    // Exit status 1 alone would not do: it is the message on standard error that makes this an
    // unknown session. Session 8 in the test above fails with the same status but without a
    // message.
    fake.answer(showSession("2"),
                said(1, "", "Failed to get session path: No session '2' known\n"));
    fake.answer(showSession("3"), exited(0, session("3", "pos", true)));
    // The kill came after the first property was printed. The fragment must not be read as a
    // session with its other fields empty.
    fake.answer(showSession("4"), killedAtDeadline("Id=4\n"));
    Client client = clientOver(fake);
    auto got = client.ShowSession(Context::Background(), "2");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(kNoMatchingSession));
    got = client.ShowSession(Context::Background(), "3");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Active);
    EXPECT_EQ(got->VTNr, 2);
    got = client.ShowSession(Context::Background(), "4");
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kNoAnswer)) << got.error().Text();

    // A session that could not be read may be the till's: no answer, not
    // "no session".
    fake.answer({"loginctl", "list-sessions", "--no-legend", "--no-pager"},
                exited(0, "2 1000 pos seat0\n4 1000 pos seat0\n"));
    // The scripts for sessions 2 and 4 are still in force. Session 2 is known to be gone and can
    // be passed over, but 4 could not be read and nothing else matched, so the result must be
    // kNoAnswer.
    auto till = client.GraphicalSession(Context::Background(), "pos");
    ASSERT_FALSE(till);
    EXPECT_TRUE(Is(till.error(), kNoAnswer)) << till.error().Text();
}

}  // namespace
}  // namespace Systemd
