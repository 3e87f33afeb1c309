/*
 * Runs the fake tools as real child processes and checks both sides of each call: what the caller
 * gets back and what Calls() has recorded. Most tests go through run(), which uses the runner's
 * environment; the last one uses Activate() and the inherited environment instead. Each test has
 * its own FakeBin, so rules and records do not carry over.
 */
#include "tests/support/FakeBin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/Fsync.h"

namespace TestSupport {
namespace {

using ::testing::ElementsAre;

Exec::Output run(const FakeBin& bin, std::vector<std::string> argv, Exec::Command extra = {}) {
    // Replaces any argv in extra, which is there to carry the environment, input, directory and
    // timeout.
    extra.argv = std::move(argv);
    return bin.Runner()(Context::Background(), extra);
}

TEST(FakeBin, RulesMatchInOrderAndSpendTheirUses) {
    FakeBin bin;
    bin.On("systemctl", {"is-active", "a.service"}, {.out = "activating\n", .times = 1});
    bin.On("systemctl", {"is-active", "*"}, {.out = "active\n"});
    bin.OnPrefix("systemctl", {"show"}, {.out = "LoadState=loaded\n", .exit = 3});
    bin.OnAny("systemctl", {.err = "no answer\n", .exit = 9});

    // The order of the cases matters: the first call spends the one-use rule, so the same words
    // then fall to the "*" rule. "is-active" alone has one word, too few for either two-word
    // pattern, and reaches OnAny, whose text goes to standard error and leaves out empty.
    struct Case {
        std::vector<std::string> argv;
        std::string out;
        int exit;
    } cases[] = {
        {{"systemctl", "is-active", "a.service"}, "activating\n", 0},
        {{"systemctl", "is-active", "a.service"}, "active\n", 0},
        {{"systemctl", "is-active", "b.service"}, "active\n", 0},
        {{"systemctl", "is-active"}, "", 9},
        {{"systemctl", "show", "-p", "LoadState", "x.service"}, "LoadState=loaded\n", 3},
        {{"systemctl", "reboot"}, "", 9},
    };
    for (const auto& c : cases) {
        auto out = run(bin, c.argv);
        EXPECT_EQ(out.out, c.out) << fmt::format("{}", fmt::join(c.argv, " "));
        EXPECT_EQ(out.exitCode, c.exit) << fmt::format("{}", fmt::join(c.argv, " "));
    }
    // A tool without rules answers nothing and succeeds.
    auto out = run(bin, {"loginctl", "list-sessions"});
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.out, "");
    // The extra one is the loginctl call: Calls() without a name counts every tool.
    EXPECT_EQ(bin.Calls().size(), std::size(cases) + 1);
}

TEST(FakeBin, RecordsArgumentsEnvironmentDirectoryAndInput) {
    // Starts with no tools, so that bash can come from Install alone.
    FakeBin bin(std::vector<std::string>{});
    bin.Install("bash");
    bin.OnAny("bash", {.readStdin = true});
    Exec::Command cmd;
    cmd.env = {"LC_ALL=C", "KESTOVA_X=one two"};
    cmd.stdinData = "echo hi\n";
    cmd.dir = "/";
    ASSERT_FALSE(run(bin, {"bash", "-s", "--", "a b", ""}, cmd).error);

    auto calls = bin.Calls("bash");
    ASSERT_EQ(calls.size(), 1u);
    // The word with a space stays whole and the empty last word is not dropped.
    EXPECT_THAT(calls[0].args, ElementsAre("-s", "--", "a b", ""));
    EXPECT_EQ(calls[0].Getenv("KESTOVA_X"), "one two");
    EXPECT_EQ(calls[0].EnvCount("LC_ALL"), 1);
    EXPECT_EQ(calls[0].Getenv("NOT_THERE"), std::nullopt);
    EXPECT_EQ(calls[0].cwd, "/");
    EXPECT_EQ(calls[0].stdinData, "echo hi\n");

    // A record still being written is not read as a call, nor as a fault.
    {
        // Half a record without its newline. Calls() cuts the text after the last newline, so the
        // count stays 1 and the JSON parser does not see the fragment.
        std::ofstream f(bin.Dir() + "/calls.jsonl", std::ios::app);
        f << R"({"tool": "bash", "args": ["-)";
    }
    EXPECT_EQ(bin.Calls("bash").size(), 1u);
    bin.ClearCalls();
    EXPECT_TRUE(bin.Calls().empty());
}

TEST(FakeBin, ScriptSeesTheArgumentsAndSetsTheStatus) {
    FakeBin bin;
    std::string marker = bin.Dir() + "/ran";
    // The empty prefix matches whatever the arguments are. printf repeats its format for each one,
    // which gives "--unit=x.service|/bin/true|". The reply leaves exit at 0, so the 4 can come
    // only from the script.
    bin.OnPrefix("systemd-run", {},
                 {.out = "queued\n", .script = "printf '%s|' \"$@\" > " + marker + "; exit 4"});
    auto out = run(bin, {"systemd-run", "--unit=x.service", "/bin/true"});
    EXPECT_EQ(out.out, "queued\n");
    EXPECT_EQ(out.exitCode, 4);
    EXPECT_EQ(File::Read(marker).value_or(""), "--unit=x.service|/bin/true|");
}

TEST(FakeBin, SleepingToolIsKilledWithItsOutputKeptAndItsCallRecorded) {
    FakeBin bin;
    // The sleep is 600 s, the timeout 10 s and the bound checked below 60 s, so passing shows that
    // the tool was stopped and did not sleep to its end.
    bin.OnAny("journalctl", {.out = "first line\n", .sleep = kSecond * 600});
    Exec::Command cmd;
    // Long enough for the stand-in to start and print on a loaded machine.
    cmd.timeout = kSecond * 10;
    auto start = std::chrono::steady_clock::now();
    auto out = run(bin, {"journalctl"}, cmd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(out.timedOut);
    EXPECT_EQ(out.out, "first line\n");
    EXPECT_EQ(bin.Calls("journalctl").size(), 1u);
}

TEST(FakeBin, ActivationPutsTheBinDirectoryOnPathUntilDestroyed) {
    FakeBin bin;
    // Copied into a string, because activation replaces the value that getenv points to.
    std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
    {
        auto active = bin.Activate();
        EXPECT_EQ(Exec::LookPath("loginctl", std::getenv("PATH")), bin.BinDir() + "/loginctl");
        // The command names no environment of its own, so the tool finds its rules through the one
        // it inherits.
        EXPECT_EQ(Exec::Run(Context::Background(), {.argv = {"loginctl", "x"}}).exitCode, 0);
        EXPECT_EQ(bin.Calls("loginctl").size(), 1u);
    }
    EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", before);
    // Holds only if the variable was unset before the test, as the destructor puts an earlier
    // value back.
    EXPECT_EQ(std::getenv("KESTOVA_FAKE_DIR"), nullptr);
}

}  // namespace
}  // namespace TestSupport
