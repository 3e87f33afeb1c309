// scripts/run as a newcomer meets it: it builds the three programs it needs
// and no test, seeds a technician secret, prints the oathtool command for a
// code, and a code from oathtool opens a session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/Exec.h"
#include "base/Format.h"
#include "base/Json.h"
#include "tests/support/Testing.h"

namespace {

// How long the driver waits for the trial's login line and its API; ctest's
// limit for this test (tests/trial/CMakeLists.txt) leaves room above it.
constexpr int kWaitSeconds = 720;

// Starts the trial, waits for its login line and its API, signs in with the
// printed command's code, then stops it with an interrupt.
const char* kDriver = R"(
set -u
set -m
log=$T/run.out
"$SRC/scripts/run" >"$log" 2>&1 </dev/null &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null' EXIT
# Bounds on the wall clock, not on a count of polls: on a busy machine the
# build check and the start can take minutes.
until grep -q '^login code:' "$log"; do ((SECONDS < LIMIT)) || break; sleep 0.2; done
until curl -s -o /dev/null "http://127.0.0.1:$PORT/api/kestova-pos-agent/v1/ping"; do
    ((SECONDS < LIMIT)) || break
    sleep 0.2
done
cmd=$(sed -n 's/^login code: *//p' "$log")
code=$($cmd)
curl -s -o "$T/login.json" -w '%{http_code}' -X POST -d "{\"code\":\"$code\"}" \
    "http://127.0.0.1:$PORT/api/kestova-pos-agent/v1/login" > "$T/login.status"
kill -INT "$pid"
wait "$pid"
echo "exit $?"
)";

using TestSupport::ReadFile;

TEST(Trial, BuildsWhatItRunsAndPrintsHowToSignIn) {
    if (Exec::Run(Context::Background(), {.argv = {"oathtool", "--version"}}).error)
        GTEST_SKIP() << "no oathtool";
    const char* src = getenv("KESTOVA_SOURCE_DIR");
    const char* build = getenv("KESTOVA_BINARY_DIR");
    ASSERT_TRUE(src && build) << "run by ctest, which names the source and build directories";
    TestSupport::TempDir t;
    // cmake as the trial calls it, recorded.
    std::string bin = t.Join("bin");
    std::string cmake =
        Exec::Run(Context::Background(), {.argv = {"sh", "-c", "command -v cmake"}}).out;
    ASSERT_FALSE(TrimSpace(cmake).empty());
    Exec::Run(Context::Background(),
              {.argv = {"sh", "-c",
                        "mkdir -p " + bin + " && printf '#!/bin/sh\\necho \"$*\" >> " +
                            t.Join("cmake.calls") + "\\nexec " + TrimSpace(cmake) +
                            " \"$@\"\\n' > " + bin + "/cmake && chmod +x " + bin + "/cmake"}});
    int port = TestSupport::ListenPort();
    ASSERT_NE(port, 0);
    Exec::Command c{.argv = {"bash", "-c", kDriver}};
    c.env = {"T=" + t.Path(),
             std::string("SRC=") + src,
             std::string("BUILD_DIR=") + build,
             "RUN_DIR=" + t.Join("run"),
             "HTTP_PORT=:" + std::to_string(port),
             "PORT=" + std::to_string(port),
             "SKIP_WEB=1",
             "LIMIT=" + std::to_string(kWaitSeconds),
             "PATH=" + bin + ":" + getenv("PATH")};
    c.mergeOutput = true;
    c.timeout = (kWaitSeconds + 60) * kSecond;
    auto out = Exec::Run(Context::Background(), c);
    std::string log = ReadFile(t.Join("run.out"));
    // Stopped by the interrupt (the agent's own status, or the script's).
    EXPECT_NE(out.out.find("exit "), std::string::npos) << out.out << log;

    // The secret is in the state directory's configuration, the command beside
    // the web address.
    std::string config = ReadFile(t.Join("run/state/config.json"));
    std::string secret;
    for (const auto& line : Split(log, "\n"))
        if (line.starts_with("login code:")) secret = line.substr(line.rfind(' ') + 1);
    EXPECT_NE(log.find("web interface:        http://127.0.0.1:" + std::to_string(port) + "/"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("login code:           oathtool --totp -b " + secret), std::string::npos);
    ASSERT_EQ(secret.size(), 32u) << log;
    auto cfg = Json::Parse(config);
    ASSERT_TRUE(cfg) << config;
    EXPECT_EQ((*cfg)["totp_secret"], secret) << config;
    EXPECT_EQ(ReadFile(t.Join("login.status")), "200") << ReadFile(t.Join("login.json")) << log;
    EXPECT_NE(ReadFile(t.Join("login.json")).find("\"token\""), std::string::npos);

    // One build, of the three programs only.
    std::string calls = ReadFile(t.Join("cmake.calls"));
    int builds = 0;
    for (const auto& line : Split(calls, "\n")) {
        if (!line.starts_with("--build")) continue;
        builds++;
        EXPECT_NE(line.find("--target agent --target kestova-usb --target "
                            "kestova-fake-management-server"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(builds, 1) << calls;
}

}  // namespace
