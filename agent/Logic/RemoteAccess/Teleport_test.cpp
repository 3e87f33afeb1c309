// The Teleport node: the installer fetched from a loopback https server with
// a test certificate authority and run by the real bash, a fake teleport and
// systemctl on PATH that record their calls, and lock holders in python3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/Logic/RemoteAccess/RemoteAccess.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/FakeBin.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OpenSSLServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/Testing.h"

namespace Logic {

// The area with the node's configuration, which the tests run on its own.
struct RemoteAccessTestPeer : RemoteAccess {
    using RemoteAccess::configureTeleportNode;
    using RemoteAccess::RemoteAccess;
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A distinctive value, so that a search of arguments, logs and files finds the token wherever it
// leaks.
const std::string kToken = "join-4f1c9a-secret";

// The fake tool writes the configuration where --output points, and notes
// what it found in the token file it was given.
const char* kFakeTeleport = R"sh(for a in "$@"; do
  case "$a" in
    --token=*) f="${a#--token=}"
               cat "$f" > "$KESTOVA_FAKE_DIR/token-seen"
               stat -c '%a' "$f" "$(dirname "$f")" > "$KESTOVA_FAKE_DIR/token-modes" ;;
    --output=file://*) printf 'version: v3\n' > "${a#--output=file://}" ;;
  esac
done)sh";

// The argument is the list of key=value pairs joined by commas, in key order whatever order the
// labels were given in.
TEST(TeleportLabels, KeptSortedWithoutEmptyValues) {
    // The empty site is dropped and env moves before role, which gives env=prod,role=till.
    EXPECT_EQ(teleportLabelArgument({{"role", "till"}, {"site", ""}, {"env", "prod"}}),
              "env=prod,role=till");
    EXPECT_EQ(teleportLabelArgument({}), "");
    // A map with nothing but empty values ends up the same as no labels at all.
    EXPECT_EQ(teleportLabelArgument({{"site", ""}}), "");
}

// Everything a configuration run needs: directory, fake tools, clock, options and a minimal
// payload. It is separate from the googletest fixture so that a table test can build a fresh one
// for each row.
struct TeleportKit {
    // The order of the members matters: they are initialised from top to bottom, and the
    // initialisers of opts use both bin and apt.
    TestSupport::TempDir dir;
    TestSupport::FakeBin bin{{"systemctl", "teleport"}};
    // The clock of the apt client. It moves when the sleep hook below is called, so a wait of
    // minutes takes no real time.
    Time now = Time::FromUnix(1765800000);
    // Called after each fake sleep, when set. A test uses it to change something in the middle of
    // a wait, such as releasing a lock.
    std::function<void()> onSleep;
    // Both hooks capture this, so a kit has to stay at its address for as long as the client is in
    // use.
    std::shared_ptr<Apt::Client> apt = std::make_shared<Apt::Client>(
        Apt::Client::Options{.now = [this] { return now; },
                             .sleep =
                                 [this](const Context& ctx, Duration d) {
                                     // The clock moves before onSleep runs, so the callback
                                     // already sees the time after the sleep.
                                     now = now.Add(d);
                                     // Calling an empty std::function throws, and most tests leave
                                     // this one unset.
                                     if (onSleep) onSleep();
                                     // The result tells the waiting client whether its context is
                                     // still live.
                                     return !ctx.Done();
                                 }});
    // systemd and the tool share the runner of one FakeBin, so bin.Calls() shows the calls of
    // both.
    RemoteAccessOptions opts{.systemd = std::make_shared<Systemd::Client>(
                                 Systemd::Client::Options{.runner = bin.Runner()}),
                             .apt = apt,
                             .runner = bin.Runner()};
    DataStructures::Provisioning payload;

    TeleportKit() {
        // This answers any teleport call, whatever its arguments. A test that needs a failing tool
        // builds its own FakeBin.
        bin.OnAny("teleport", {.script = kFakeTeleport});
        opts.teleportProgram = "teleport";
        opts.teleportConfigPath = dir.Join("etc/teleport.yaml");
        // The stamp and the token share the state directory, which is not created here, unlike
        // etc. The code under test has to make it, and a test checks the mode it gets.
        opts.teleportStampPath = dir.Join("state/teleport-node.sha256");
        opts.teleportTokenPath = dir.Join("state/teleport-join-token");
        // Two lock files, so that a test can hold the second and show that the wait covers more
        // than the first.
        opts.lockFiles = {dir.Join("lock-frontend"), dir.Join("lock")};
        EXPECT_EQ(::mkdir(dir.Join("etc").c_str(), 0755), 0);
        // Token and proxy are enough to configure a node. Pin, labels, version and script address
        // stay empty until a test sets them.
        payload.TeleportToken = kToken;
        payload.TeleportProxyAddr = "tele.example:443";
    }
    // Built from opts at the time of the call, so a test changes opts first and then calls this.
    RemoteAccessTestPeer access() { return RemoteAccessTestPeer(opts); }
    bool tokenKept() { return File::Exists(opts.teleportTokenPath); }
};

// googletest makes a new fixture object for each test, so files, recorded calls and the clock
// start afresh every time.
struct Teleport : ::testing::Test, TeleportKit {};

// Follows one full configuration: the arguments of the tool, the token file it reads, the
// systemctl calls after it, and the absence of the token from arguments and logs.
TEST_F(Teleport, ConfigureRunsTheToolInOrderWithTheTokenInAFile) {
    payload.TeleportCAPin = "sha256:abcd";
    payload.TeleportLabels = {{"role", "till"}, {"site", ""}, {"env", "prod"}};
    // The capture has to exist before the call, or the lines logged during it would be missed.
    TestSupport::LogCapture logs;
    Error cerr = access().configureTeleportNode(Context::Background(), payload);
    ASSERT_FALSE(cerr) << cerr.Text();

    auto calls = bin.Calls("teleport");
    ASSERT_EQ(calls.size(), 1u);
    const auto& args = calls[0].args;
    // Two words, node and configure, and six options: output, proxy, token, join method, pin and
    // labels.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 4),
                ElementsAre("node", "configure", "--output=file://" + opts.teleportConfigPath,
                            "--proxy=tele.example:443"));
    // The option carries the path of the token file and not the token, because a command line can
    // be read in the process list.
    EXPECT_EQ(args[4], "--token=" + opts.teleportTokenPath);
    // The labels arrive sorted and without the empty site, as teleportLabelArgument builds them.
    EXPECT_THAT(
        std::vector<std::string>(args.begin() + 5, args.end()),
        ElementsAre("--join-method=token", "--ca-pin=sha256:abcd", "--labels=env=prod,role=till"));
    // The tool found the token in a 0600 file of a 0700 directory, kept for
    // the node, which reads it when it joins after its start.
    EXPECT_EQ(File::Read(bin.Dir() + "/token-seen").value_or(""), kToken);
    // stat was given the file first and its directory second, so 600 belongs to the file and 700
    // to the directory.
    EXPECT_EQ(File::Read(bin.Dir() + "/token-modes").value_or(""), "600\n700\n");
    // Read after the call has returned, so this shows that the file outlives the configuration.
    EXPECT_EQ(File::Read(opts.teleportTokenPath).value_or(""), kToken);

    std::vector<std::string> systemctl;
    // Each call becomes one string, so the comparison below covers the arguments and the order of
    // the calls together.
    for (const auto& c : bin.Calls("systemctl"))
        systemctl.push_back(fmt::format("{}", fmt::join(c.args, " ")));
    // ElementsAre also fails on an extra call. The reload comes first, so that systemd knows the
    // current unit files before it enables and starts the unit.
    EXPECT_THAT(systemctl, ElementsAre("daemon-reload", "enable --now teleport.service",
                                       "start teleport.service"));
    // Covers the calls of both fake tools, systemctl as well as teleport.
    for (const auto& c : bin.Calls())
        for (const auto& a : c.args) EXPECT_EQ(a.find(kToken), std::string::npos) << a;
    EXPECT_EQ(logs.Count(kToken), 0);
}

TEST_F(Teleport, OptionalArgumentsAreLeftOutAndLabelsThatInjectAreRefused) {
    Error cerr = access().configureTeleportNode(Context::Background(), payload);
    ASSERT_FALSE(cerr) << cerr.Text();
    auto calls = bin.Calls("teleport");
    ASSERT_EQ(calls.size(), 1u);
    // The eight arguments of a full call less the two optional ones.
    EXPECT_EQ(calls[0].args.size(), 6u) << "no --ca-pin and no --labels";
    EXPECT_EQ(calls[0].args.back(), "--join-method=token");

    // Each of these would change the meaning of the joined list. The value till,admin=yes would
    // read as two labels, role=till and admin=yes; the others put a separator into the key or
    // leave the key empty.
    for (auto labels : std::vector<std::map<std::string, std::string>>{
             {{"role", "till,admin=yes"}}, {{"a=b", "c"}}, {{"x,y", "z"}}, {{"", "x"}}}) {
        // The calls of the successful run above, which used the same bin, must not count in the
        // check below.
        bin.ClearCalls();
        payload.TeleportLabels = labels;
        Error err = access().configureTeleportNode(Context::Background(), payload);
        EXPECT_TRUE(Is(err, kInvalidTeleportLabel)) << err.Text();
        EXPECT_TRUE(bin.Calls().empty()) << "nothing runs";
    }
}

// What the node was configured from is part of its record: another proxy,
// pin, label, version or token configures it again.
TEST_F(Teleport, ChangedInputsAreNotConfigured) {
    // Every input that is varied below starts with a value, so each case can change or clear one
    // of them against a known base.
    payload.TeleportProxyAddr = "old-proxy:443";
    payload.TeleportCAPin = "sha256:old";
    payload.TeleportLabels = {{"role", "till"}};
    payload.TeleportVersion = "16.4.2";
    // The answer also depends on the unit. With systemctl reporting enabled and active, the inputs
    // alone decide the cases.
    bin.On("systemctl", {"is-enabled", "teleport.service"}, {.out = "enabled\n"});
    bin.On("systemctl", {"is-active", "teleport.service"}, {.out = "active\n"});
    RemoteAccessTestPeer a = access();
    ASSERT_FALSE(a.configureTeleportNode(Context::Background(), payload));
    // The result can be without a value, and then it equals neither true nor false, so this also
    // fails when the state could not be read.
    ASSERT_EQ(a.TeleportConfigured(Context::Background(), payload), true);
    // Each case edits a copy of the payload and says whether the node still counts as configured.
    // An empty site leaves the label argument at role=till, so nothing has changed; role=kiosk
    // alters it, so the node has to be configured again.
    struct Case {
        const char* what;
        std::function<void(DataStructures::Provisioning&)> change;
        bool configured;
    } cases[] = {
        {"the same", [](auto&) {}, true},
        {"an empty label", [](auto& p) { p.TeleportLabels["site"] = ""; }, true},
        {"proxy", [](auto& p) { p.TeleportProxyAddr = "new-proxy:443"; }, false},
        {"ca pin", [](auto& p) { p.TeleportCAPin = "sha256:new"; }, false},
        {"no ca pin", [](auto& p) { p.TeleportCAPin.clear(); }, false},
        {"label", [](auto& p) { p.TeleportLabels["role"] = "kiosk"; }, false},
        {"another label", [](auto& p) { p.TeleportLabels["env"] = "prod"; }, false},
        {"version", [](auto& p) { p.TeleportVersion = "17.0.0"; }, false},
        {"token", [](auto& p) { p.TeleportToken = "join-other"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that the changes do not add up.
        auto p = payload;
        c.change(p);
        EXPECT_EQ(a.TeleportConfigured(Context::Background(), p), c.configured) << c.what;
    }
    // Configured again from the new inputs, the new payload holds.
    auto moved = payload;
    moved.TeleportProxyAddr = "new-proxy:443";
    ASSERT_FALSE(a.configureTeleportNode(Context::Background(), moved));
    EXPECT_EQ(a.TeleportConfigured(Context::Background(), moved), true);
    // The record holds the latest inputs alone, so going back to the old proxy counts as a change
    // too.
    EXPECT_EQ(a.TeleportConfigured(Context::Background(), payload), false);
    // A changed token is noticed above although the record does not contain the token in readable
    // form.
    EXPECT_EQ(File::Read(opts.teleportStampPath).value_or("").find(kToken), std::string::npos);
}

TEST_F(Teleport, AFailingToolIsReportedWithItsOutputAndStopsTheSteps) {
    // A second set of tools with its own list of calls. Both opts.runner and opts.systemd have to
    // move to it, or the systemctl calls would be recorded in bin and the check below would look
    // at the wrong list.
    TestSupport::FakeBin failing({"systemctl", "teleport"});
    failing.OnAny("teleport", {.out = "no proxy at tele.example\n", .exit = 2});
    opts.runner = failing.Runner();
    opts.systemd =
        std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = failing.Runner()});
    Error err = access().configureTeleportNode(Context::Background(), payload);
    // The tool's name, its exit status and its output, without the newline that ended the output.
    EXPECT_EQ(err.Text(), "teleport: exit status 2: no proxy at tele.example");
    // The added text keeps the underlying error, so callers can still test for its kind.
    EXPECT_TRUE(Is(err, Exec::kExitError));
    // The tool runs before systemd is touched, so its failure leaves the unit as it was.
    EXPECT_TRUE(failing.Calls("systemctl").empty());
    EXPECT_FALSE(tokenKept()) << "no node reads the token of a failed configuration";
}

// A node counts as configured when the file is the one the agent had written, the payload has a
// token, and the unit is both enabled and active. Each row breaks one of these, apart from the
// first.
TEST_F(Teleport, ConfiguredOnlyWhenTheAgentConfiguredItAndTheUnitRuns) {
    struct Case {
        const char* name;
        bool configure;           // the agent configured the node first
        const char* handWritten;  // then the file holds this, when set
        const char* enabled;
        const char* active;
        bool token;
        // Compared only when the result has a value; in the rows with read set to false it plays
        // no part.
        bool want;
        // The unit's state could not be read: neither configured nor not.
        bool read = true;
    };
    for (const auto& tc : std::vector<Case>{
             {"configured and running", true, nullptr, "enabled", "active", true, true},
             {"no token in the payload", true, nullptr, "enabled", "active", false, false},
             {"written by hand", false, "version: v3\nproxy: other\n", "enabled", "active", true,
              false},
             {"edited after", true, "version: v3\nproxy: other\n", "enabled", "active", true,
              false},
             {"disabled", true, nullptr, "disabled", "active", true, false},
             {"stopped", true, nullptr, "enabled", "inactive", true, false},
             {"nothing there", false, nullptr, "enabled", "active", true, false},
             {"is-enabled failed", true, nullptr, "", "active", true, false, false},
             {"is-active failed", true, nullptr, "enabled", "", true, false, false},
         }) {
        // A new kit for each row, since files and programmed answers would otherwise carry over to
        // the next one.
        TeleportKit t;
        RemoteAccessTestPeer a = t.access();
        if (tc.configure) {
            ASSERT_FALSE(a.configureTeleportNode(Context::Background(), t.payload));
        }
        // After a configuration this replaces the file the agent had written; without one it is a
        // file the agent has no record of.
        if (tc.handWritten) {
            ASSERT_FALSE(File::WriteAtomic(t.opts.teleportConfigPath, tc.handWritten, {}));
        }
        // Exit codes follow systemctl: is-enabled fails for a disabled unit, and is-active returns
        // 3 for a stopped one. An empty state prints a bare newline and fails, which stands for an
        // answer that could not be read. The std::string makes this a comparison of text and not
        // of pointers.
        t.bin.On("systemctl", {"is-enabled", "teleport.service"},
                 {.out = std::string(tc.enabled) + "\n",
                  .exit = tc.enabled == std::string("enabled") ? 0 : 1});
        t.bin.On("systemctl", {"is-active", "teleport.service"},
                 {.out = std::string(tc.active) + "\n",
                  .exit = tc.active == std::string("active") ? 0 : 3});
        // Cleared only now, because the configuration above needed the token.
        if (!tc.token) t.payload.TeleportToken.clear();
        auto got = a.TeleportConfigured(Context::Background(), t.payload);
        EXPECT_EQ(got.has_value(), tc.read) << tc.name;
        if (got) EXPECT_EQ(*got, tc.want) << tc.name;
    }
}

// The installer from a loopback https server signed by a test CA.
struct Installer : Teleport {
    // Filled in SetUp, as is the server. Members of this struct are destroyed before its bases, so
    // the server is gone before the temporary directory it serves from.
    std::optional<TestSupport::TestCertificates> certs;
    std::unique_ptr<TestSupport::OpenSSLServer> server;
    std::string www;

    // The work is done here and not in a constructor because the ASSERT macros return from the
    // function, which a constructor does not allow.
    void SetUp() override {
        www = dir.Join("www");
        ASSERT_EQ(::mkdir(www.c_str(), 0755), 0);
        auto c = TestSupport::MakeTestCertificates(www);
        ASSERT_TRUE(c) << c.error().Text();
        certs = *c;
        // Makes the download accept the test authority. A test that clears it gets a certificate
        // the client does not trust.
        opts.artifact.caFile = certs->caFile;
        // The script writes the number of its arguments and the arguments themselves to a file,
        // which shows both that it ran and what it was given.
        ASSERT_FALSE(File::WriteAtomic(
            www + "/install.sh", "echo \"installing $# $*\" > \"$KESTOVA_FAKE_DIR/installed\"\n",
            {.mode = 0644}));
        server = std::make_unique<TestSupport::OpenSSLServer>(www, *certs);
        ASSERT_GT(server->Port(), 0);
        // Set last, because url() needs the port of the running server.
        payload.TeleportInstallScriptURL = url("/install.sh");
    }
    std::string url(const std::string& path) {
        return "https://localhost:" + std::to_string(server->Port()) + path;
    }
    // Empty means that the script did not run, as a run writes at least the word installing.
    std::string installed() { return File::Read(bin.Dir() + "/installed").value_or(""); }
};

TEST_F(Installer, RunsTheScriptWithItsArgumentsThenJoinsTheNode) {
    payload.TeleportVersion = "16.4.2";
    TestSupport::LogCapture logs;
    auto skipped = access().InstallTeleport(Context::Background(), payload);
    ASSERT_TRUE(skipped) << skipped.error().Text();
    // False means that the step did its work; true would mean there was nothing to do.
    EXPECT_FALSE(*skipped);
    // Two arguments reached the script, the version and oss.
    EXPECT_EQ(installed(), "installing 2 16.4.2 oss\n");
    // The same call goes on to configure the node once the script has succeeded.
    EXPECT_EQ(bin.Calls("teleport").size(), 1u);
    EXPECT_EQ(logs.Count("waited for the apt locks"), 0) << "no lock was held";
    EXPECT_EQ(logs.Count(kToken), 0);

    // Without this the next check could read the result of the first run.
    ASSERT_FALSE(::unlink((bin.Dir() + "/installed").c_str()));
    payload.TeleportVersion.clear();
    ASSERT_TRUE(access().InstallTeleport(Context::Background(), payload));
    // With no version the script gets no arguments at all, so the count is 0 and the space before
    // the empty list remains.
    EXPECT_EQ(installed(), "installing 0 \n") << "bash gets only -s and --";
}

TEST_F(Installer, NothingIsFetchedWithoutATokenOrAScript) {
    for (auto edit : std::vector<std::function<void(DataStructures::Provisioning&)>>{
             [](auto& p) { p.TeleportToken.clear(); },
             [](auto& p) { p.TeleportInstallScriptURL.clear(); }}) {
        auto p = payload;
        // Nothing is expected to listen on this port, so an attempt to fetch would end in an error
        // and not in a skip. It is set before edit runs, so that the second case can clear it
        // again.
        p.TeleportInstallScriptURL = "https://127.0.0.1:1/never";
        edit(p);
        auto skipped = access().InstallTeleport(Context::Background(), p);
        ASSERT_TRUE(skipped);
        EXPECT_TRUE(*skipped);
    }
    EXPECT_TRUE(bin.Calls().empty());
}

TEST_F(Installer, RefusesPlainHTTPAndUntrustedOrOversizedScripts) {
    // One comment line of 4194304 characters, so the command after it takes the file just over 4
    // MiB. bash would ignore the comment and run the command, so a script that was run in spite of
    // its size would show in installed().
    std::string big(size_t(4) << 20, '#');
    big += "\necho ran > \"$KESTOVA_FAKE_DIR/installed\"\n";
    ASSERT_FALSE(File::WriteAtomic(www + "/big.sh", big, {.mode = 0644}));
    struct Case {
        const char* name;
        std::string url;
        bool trustCA;
        // A predicate, since two rows expect a particular error while the certificate row only
        // asks for some message.
        std::function<bool(const Error&)> want;
    };
    for (const auto& tc : std::vector<Case>{
             {"plain http", "http://localhost:" + std::to_string(server->Port()) + "/install.sh",
              true, [](const Error& e) { return Is(e, kInstallerNotHTTPS); }},
             {"untrusted certificate", url("/install.sh"), false,
              [](const Error& e) { return !e.Text().empty(); }},
             {"over 4 MiB", url("/big.sh"), true,
              [](const Error& e) { return Is(e, Artifact::kTooLarge); }},
         }) {
        // A copy, so that clearing the authority affects this row alone.
        auto o = opts;
        if (!tc.trustCA) o.artifact.caFile.clear();
        payload.TeleportInstallScriptURL = tc.url;
        auto r = RemoteAccess(o).InstallTeleport(Context::Background(), payload);
        ASSERT_FALSE(r) << tc.name;
        EXPECT_TRUE(tc.want(r.error())) << tc.name << ": " << r.error().Text();
        // A refused script must neither run nor lead on to the configuration.
        EXPECT_EQ(installed(), "") << tc.name;
        EXPECT_TRUE(bin.Calls().empty()) << tc.name;
    }
}

TEST_F(Installer, WaitsForThePackageLocks) {
    // Holds the second lock file from another process, whose pid the error has to name.
    auto holder = std::make_unique<TestSupport::LockHolder>(opts.lockFiles[1]);
    const int pid = holder->Pid();
    // Still held when the wait is over: the step fails naming the holder.
    auto held = access().InstallTeleport(Context::Background(), payload);
    // The five minutes pass on the fake clock, through the sleep hook, so the test does not wait
    // for them.
    ASSERT_FALSE(held);
    EXPECT_TRUE(Is(held.error(), Apt::kLockStillHeld));
    EXPECT_THAT(held.error().Text(),
                HasSubstr(opts.lockFiles[1] + " by pid " + std::to_string(pid) + " after 5m0s"));
    EXPECT_EQ(installed(), "");

    // Released after five polls: the installer runs and the wait is logged.
    int polls = 0;
    // The callback refers to locals of this test, so it is good only for calls made before the
    // test returns.
    onSleep = [&] {
        if (++polls == 5) holder->Release();
    };
    TestSupport::LogCapture logs;
    ASSERT_TRUE(access().InstallTeleport(Context::Background(), payload));
    EXPECT_NE(installed(), "");
    // Five sleeps of one second each on the fake clock give waited=5s.
    EXPECT_EQ(logs.Count("waited for the apt locks before the Teleport installer waited=5s"), 1)
        << logs.Text();
}

TEST_F(Installer, AFailingScriptReportsItsOutput) {
    ASSERT_FALSE(File::WriteAtomic(www + "/fail.sh", "echo 'no repo for this arch'; exit 7\n",
                                   {.mode = 0644}));
    payload.TeleportInstallScriptURL = url("/fail.sh");
    auto r = access().InstallTeleport(Context::Background(), payload);
    ASSERT_FALSE(r);
    // What the script printed follows the exit status, so the reason for the failure is in the
    // error itself.
    EXPECT_EQ(r.error().Text(), "teleport install script: exit status 7: no repo for this arch");
    // A failed install ends the step before the node is configured.
    EXPECT_TRUE(bin.Calls("teleport").empty());
}

// The script and the tool are bounded in time, and what an error quotes of
// their output is its last 4 KiB.
TEST_F(Installer, ScriptAndToolRunWithinBounds) {
    // One line of 3000000 times x and then the reason on a line of its own, far more than an error
    // may quote. The reason comes last, so it survives only if the end of the output is kept.
    const std::string flood = "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo 'the reason'";
    ASSERT_FALSE(File::WriteAtomic(www + "/flood.sh", flood + "; exit 7\n", {.mode = 0644}));
    // exec replaces the shell with sleep, so ending that one process ends the script and leaves no
    // child behind.
    ASSERT_FALSE(File::WriteAtomic(www + "/hang.sh", "exec sleep 300\n", {.mode = 0644}));
    // Checks that the error is the prefix plus at most 4096 bytes, and that those bytes are the
    // end of the output.
    auto bounded = [](const Error& err, const std::string& prefix) {
        EXPECT_THAT(err.Text(), ::testing::StartsWith(prefix));
        EXPECT_THAT(err.Text(), ::testing::EndsWith("xxxx\nthe reason"));
        EXPECT_LE(err.Text().size(), prefix.size() + 4096);
    };
    payload.TeleportInstallScriptURL = url("/flood.sh");
    auto r = access().InstallTeleport(Context::Background(), payload);
    ASSERT_FALSE(r);
    bounded(r.error(), "teleport install script: exit status 7: ");

    TestSupport::FakeBin flooding({"systemctl", "teleport"});
    flooding.OnAny("teleport", {.script = flood + "; exit 2"});
    auto o = opts;
    // Only the tool's runner is replaced: the tool fails, so systemd is not reached.
    o.runner = flooding.Runner();
    Error cerr = RemoteAccessTestPeer(o).configureTeleportNode(Context::Background(), payload);
    bounded(cerr, "teleport: exit status 2: ");

    // Starts again from opts, which drops the flooding runner.
    o = opts;
    // A fifth of a second, against a script that sleeps for 300.
    o.installerTimeout = kSecond / 5;
    payload.TeleportInstallScriptURL = url("/hang.sh");
    auto start = std::chrono::steady_clock::now();
    r = RemoteAccess(o).InstallTeleport(Context::Background(), payload);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().Text();
    // A generous limit for slow machines, yet well below the 300 seconds the script would take if
    // it were left to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    TestSupport::FakeBin hanging({"systemctl", "teleport"});
    hanging.OnAny("teleport", {.script = "exec sleep 30"});
    o = opts;
    o.runner = hanging.Runner();
    // The tool has a limit of its own, apart from the installer's.
    o.configureTimeout = kSecond / 5;
    cerr = RemoteAccessTestPeer(o).configureTeleportNode(Context::Background(), payload);
    EXPECT_TRUE(Is(cerr, kDeadlineExceeded)) << cerr.Text();
}

// A label that would be refused stops the step before the installer runs,
// not after it on every pass.
TEST_F(Installer, LabelsAreCheckedBeforeTheInstallerRuns) {
    for (auto labels :
         std::vector<std::map<std::string, std::string>>{{{"a=b", "c"}}, {{"", "x"}}}) {
        payload.TeleportLabels = labels;
        auto r = access().InstallTeleport(Context::Background(), payload);
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), kInvalidTeleportLabel)) << r.error().Text();
        // The script itself would have been served and run, so an empty result shows that the
        // labels were checked first.
        EXPECT_EQ(installed(), "");
        EXPECT_TRUE(bin.Calls().empty());
    }
}

}  // namespace
}  // namespace Logic
