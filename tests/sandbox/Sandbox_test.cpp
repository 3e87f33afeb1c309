// scripts/sandbox, under which the local trial runs the agent as root: what
// the command writes, renames or removes in the system's directories stays in
// its namespace, and the kept directory is the real one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/Exec.h"
#include "base/Format.h"
#include "tests/support/Testing.h"

namespace fs = std::filesystem;

namespace {

// Unlikely names, so the checks below cannot meet a real file.
const char* kPaths[] = {
    "/etc/udev/rules.d/99-kestova-sandbox-test.rules",
    "/etc/systemd/system/kestova-sandbox-test.service",
    "/etc/kestova-sandbox-test.yaml",
    "/opt/kestova-sandbox-test/pos",
    "/root/.config/kestova-sandbox-test/x.toml",
    "/run/kestova-sandbox-test.status",
    "/usr/sbin/kestova-sandbox-test-policy-rc.d",
    "/usr/lib/systemd/system/kestova-sandbox-test.service",
    "/usr/share/doc/kestova-sandbox-test/README",
    "/var/lib/kestova-sandbox-test/stamp",
    "/home/kestova-sandbox-test",
};

TEST(Sandbox, NothingTheCommandWritesReachesTheMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox mounts, which needs root";
    TestSupport::TempDir keep("kestova-sandbox-keep");
    for (const char* p : kPaths) ASSERT_FALSE(fs::exists(p)) << p << " exists before the test";
    // A file on the machine (the test's own) that the command removes.
    // Named by process: checkouts on one machine may run this test at once.
    const std::string victim = "/var/tmp/kestova-sandbox-test-victim-" + std::to_string(::getpid());
    Exec::Run(Context::Background(), {.argv = {"sh", "-c", "echo machine > " + victim}});
    struct stat before {};
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);

    std::string script =
        "set -e\n"
        "for p in \"$@\"; do mkdir -p \"$(dirname \"$p\")\"; echo x > \"$p\"; done\n"
        "rm \"$VICTIM\"\n"
        "echo inside > \"$KEEP/seen\"\n"
        "test ! -e \"$VICTIM\"\n"
        "for p in \"$@\"; do test -f \"$p\"; done\n";
    Exec::Command cmd;
    cmd.argv = {std::string(getenv("KESTOVA_SOURCE_DIR")) + "/scripts/sandbox",
                "--keep",
                keep.Path(),
                "sh",
                "-c",
                script,
                "sh"};
    for (const char* p : kPaths) cmd.argv.push_back(p);
    cmd.env = {"KEEP=" + keep.Path(), "VICTIM=" + victim};
    cmd.timeout = 60 * kSecond;
    auto out = Exec::Run(Context::Background(), cmd);
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;

    for (const char* p : kPaths) {
        EXPECT_FALSE(fs::exists(p)) << p << " reached the machine";
        fs::remove(p);
    }
    for (const char* d : {"/opt/kestova-sandbox-test", "/root/.config/kestova-sandbox-test",
                          "/var/lib/kestova-sandbox-test", "/usr/share/doc/kestova-sandbox-test"})
        fs::remove_all(d);
    struct stat after {};
    EXPECT_EQ(::stat(victim.c_str(), &after), 0) << "the machine's file was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Exec::Run(Context::Background(), {.argv = {"cat", victim}}).out, "machine\n");
    fs::remove(victim);
    EXPECT_EQ(Exec::Run(Context::Background(), {.argv = {"cat", keep.Join("seen")}}).out,
              "inside\n");
}

}  // namespace
