// The backend run as a process, as the spooler runs it: the real program for
// what needs no device, and the same program over a fake sysfs root and a
// fake usbfs for discovery and jobs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/Exec.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "kestova-usb/testing/FakeSysFS.h"
#include "tests/support/Testing.h"

namespace {

using ::testing::ElementsAre;
using TestSupport::ReadFile;

// Splits output into lines for whole-list comparison. Text that ends in a newline can leave an
// empty last piece, which is dropped so that "a\nb\n" gives {"a", "b"}; only that one piece goes,
// so blank lines in the middle still count.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out = Split(text, "\n");
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// gtest builds a new fixture for each test, so every test has its own root with its own device
// tree, request log and printed bytes. Tests add devices to root before calling fake(), which
// starts a process that reads them.
class ProcessTest : public ::testing::Test {
  protected:
    // The empty file takes the place of the device node the job opens. Its 001/002 must match the
    // bus and device numbers FakeSysFS::Printer reports, as the path in the ExitCodes messages
    // shows.
    void SetUp() override {
        std::filesystem::create_directories(root.Path() + "/dev/bus/usb/001");
        std::ofstream(root.Path() + "/dev/bus/usb/001/002");
    }

    // Runs the fake-usbfs program to its end and returns its exit status and output. args must not
    // be empty: at(0) throws otherwise.
    Exec::Output fake(std::vector<std::string> args, std::optional<std::string> input = {},
                      std::vector<std::string> env = {}) {
        // args[0] is argument 0 as the spooler gives it: the program name in
        // discovery, the device URI in a job.
        Exec::Command cmd;
        // bash takes the word after the script as $0 and the rest as $@. With args {"kestova-usb",
        // "7", "alice"} it executes the fake binary with argument 0 "kestova-usb" and arguments
        // "7" and "alice".
        cmd.argv = {"bash", "-c", "exec -a \"$0\" \"$@\"", args.at(0), KESTOVA_USB_FAKE_BIN};
        cmd.argv.insert(cmd.argv.end(), args.begin() + 1, args.end());
        cmd.env = {"KESTOVA_TEST_SYSFS_ROOT=" + root.Path(), "KESTOVA_TEST_DEV_ROOT=" + root.Path(),
                   "KESTOVA_TEST_IOCTL_LOG=" + ioctlLog(), "KESTOVA_TEST_PRINTED=" + printed(),
                   "DEVICE_URI="};
        // The caller's entries come last, after the empty DEVICE_URI. A test that passes its own
        // DEVICE_URI relies on the later entry winning; one that passes none relies on argument 0
        // for the URI.
        cmd.env.insert(cmd.env.end(), env.begin(), env.end());
        cmd.stdinData = std::move(input);
        cmd.timeout = kSecond * 20;
        return Exec::Run(Context::Background(), cmd);
    }

    std::string ioctlLog() const { return root.Path() + "/ioctl.log"; }
    std::string printed() const { return root.Path() + "/printed"; }

    FakeSysFS::Root root;
};

// Runs argv directly, with no shell and none of the KESTOVA_TEST_ variables added, so argument 0
// stays the path of the binary and a job's URI has to come through DEVICE_URI.
Exec::Output real(std::vector<std::string> argv, std::optional<std::string> input,
                  std::vector<std::string> env) {
    Exec::Command cmd;
    cmd.argv = std::move(argv);
    cmd.env = std::move(env);
    cmd.stdinData = std::move(input);
    cmd.timeout = kSecond * 20;
    return Exec::Run(Context::Background(), cmd);
}

TEST(RealProgram, FailsWithoutTouchingADevice) {
    struct Case {
        std::vector<std::string> argv;
        std::string deviceURI;
        std::string input;
        int code;
        std::string err;
    };
    const std::string bin = KESTOVA_USB_BIN;
    // Five or six arguments make a job, the sixth being the file. The first two cases pass one and
    // seven, and get only the usage text although DEVICE_URI is empty too, so the count is checked
    // first. Empty input is no failure: it exits 0.
    const Case cases[] = {
        {{bin, "1"}, "", "", 1, "Usage: kestova-usb job-id user title copies options [file]\n"},
        {{bin, "1", "u", "t", "1", "", "f", "x"},
         "",
         "",
         1,
         "Usage: kestova-usb job-id user title copies options [file]\n"},
        {{bin, "1", "u", "t", "1", ""},
         "usb://0fe6/811e",
         "data",
         1,
         "ERROR: DEVICE_URI is not usable: not an kestova-usb device uri: scheme is \"usb\"\n"},
        {{bin, "1", "u", "t", "1", ""},
         "kestova-usb://0fe6/811e",
         "",
         0,
         "DEBUG: device uri kestova-usb://0fe6/811e\nINFO: nothing to print\n"},
        {{bin, "1", "u", "t", "1", "", "/nonexistent/job"},
         "kestova-usb://0fe6/811e",
         "",
         1,
         "DEBUG: device uri kestova-usb://0fe6/811e\nERROR: reading the job file "
         "/nonexistent/job: open /nonexistent/job: no such file or directory\n"},
    };
    for (const auto& c : cases) {
        auto out = real(c.argv, c.input, {"DEVICE_URI=" + c.deviceURI});
        EXPECT_EQ(out.exitCode, c.code) << c.err;
        // The whole of stderr is compared, so a new DEBUG line in the program needs a change here
        // too.
        EXPECT_EQ(out.err, c.err);
        EXPECT_EQ(out.out, "");
    }
}

// The real program's discovery over a fake tree mounted on /sys in a private
// mount namespace; skipped where namespaces are not available.
TEST_F(ProcessTest, RealProgramDiscoversUnderAPrivateSys) {
    root.Add(FakeSysFS::Printer("1-1.2"));
    // Tries a harmless command in a new mount namespace first, so that a machine which forbids
    // namespaces skips the test while a failure of the backend itself still fails it.
    auto probe = real({"unshare", "-m", "--", "true"}, std::nullopt, {});
    if (probe.exitCode != 0) GTEST_SKIP() << "no mount namespaces here: " << probe.err;
    // The word "sh" after the script fills $0, which leaves $1 for the fake tree and $2 for the
    // binary. The bind mount exists only inside the new namespace, and exec makes the exit status
    // and output the backend's own.
    auto out = real({"unshare", "-m", "--", "sh", "-c", "mount --bind \"$1\" /sys && exec \"$2\"",
                     "sh", root.Path() + "/sys", KESTOVA_USB_BIN},
                    std::nullopt, {});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    // This printer has no serial, so the URI names its port instead, and with no manufacturer or
    // product the model is "Unknown".
    EXPECT_EQ(out.out,
              "direct kestova-usb://0fe6/811e?port=1-1.2 \"Unknown\" \"USB printer (0fe6:811e)\" "
              "\"\" \"\"\n");
}

TEST_F(ProcessTest, Discovery) {
    root.AddRootHub(1);
    FakeSysFS::Device p = FakeSysFS::Printer("1-1");
    p.serial = "S1";
    p.manufacturer = "Acme";
    p.product = "Receipt 80";
    p.interfaces[0].deviceId = "MFG:Acme;MDL:R80;";
    root.Add(p);
    FakeSysFS::Device mouse = FakeSysFS::Printer("1-2");
    // Built from the same printer template, the mouse differs by its interface alone: class 0x03
    // (HID) with one interrupt IN endpoint. It and the root hub must not be listed.
    mouse.interfaces = {{0, 0, 0x03, "", {{0x81, "Interrupt", 8}}}};
    root.Add(mouse);
    auto out = fake({"kestova-usb"});
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.out,
              "direct kestova-usb://0fe6/811e?serial=S1 \"Acme Receipt 80\" \"Acme Receipt 80 "
              "(0fe6:811e)\" \"MFG:Acme;MDL:R80;\" \"\"\n");
    EXPECT_EQ(out.err, "");
}

TEST_F(ProcessTest, JobFromStdin) {
    root.Add(FakeSysFS::Printer("1-1"));
    std::string data(20000, 'r');
    auto out = fake({"kestova-usb", "7", "alice", "receipt", "2", ""}, data,
                    {"DEVICE_URI=kestova-usb://0fe6/811e?port=1-1"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(ReadFile(printed()), data);
    // 20000 bytes go out as 16384 + 3616. The driver is detached before the claim and reconnected
    // only after the release. The copies argument is 2, yet data from stdin is sent once.
    EXPECT_THAT(lines(ReadFile(ioctlLog())),
                ElementsAre("DISCONNECT 0", "CLAIM 0", "BULK 0x01 16384", "BULK 0x01 3616",
                            "RELEASE 0", "CONNECT 0"));
    EXPECT_THAT(
        lines(out.err),
        ElementsAre("DEBUG: device uri kestova-usb://0fe6/811e?port=1-1", "STATE: -offline-report",
                    "STATE: +connecting-to-device",
                    "DEBUG: detached the kernel driver from interface 0",
                    "DEBUG: claimed interface 0, endpoint 0x01", "STATE: -connecting-to-device",
                    "ATTR: kestova-usb-endpoint=0:0:0x01", "STATE: -other-report",
                    "STATE: -offline-report", "INFO: sent 20000 bytes to 0:0:0x01"));
}

TEST_F(ProcessTest, JobFromFileWithCopies) {
    root.Add(FakeSysFS::Printer("1-1"));
    File::WriteAtomic(root.Path() + "/job", "ticket\n");
    // Here the URI comes in argument 0. With a named job file the backend makes the copies itself:
    // 3 times the 7 bytes of "ticket\n" is 21.
    auto out =
        fake({"kestova-usb://0fe6/811e", "7", "alice", "receipt", "3", "", root.Path() + "/job"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(ReadFile(printed()), "ticket\nticket\nticket\n");
    EXPECT_THAT(out.err, ::testing::HasSubstr("INFO: printing copy 3 of 3\n"));
    EXPECT_THAT(out.err, ::testing::EndsWith("INFO: sent 21 bytes to 0:0:0x01\n"));
}

TEST_F(ProcessTest, ExitCodes) {
    FakeSysFS::Device p = FakeSysFS::Printer("1-1");
    root.Add(p);
    struct Case {
        std::string uri;
        std::string script;
        int code;
        std::string lastLine;
    };
    // Exit 6 asks the spooler to retry the job, 4 stops the queue and 1 is a plain failure. Script
    // values are negative errno numbers, used up one per request; an empty list answers with full
    // success. So -110 is given four times to exhaust the attempts, and a single -32 would let a
    // second write succeed.
    const Case cases[] = {
        {"kestova-usb://0fe6/811e", "CLAIM=-16", 6,
         "ERROR: kestova-usb: opening /dev/bus/usb/001/002 at 0:0:0x01: usb transfer did not "
         "complete: interface 0 is busy; device has 0:0 ep 0x01 bulk out 64, 0:0 ep 0x82 bulk in "
         "64"},
        {"kestova-usb://0fe6/811e", "BULK=-110,-110,-110,-110", 6,
         "ERROR: kestova-usb: writing to 0:0:0x01: usb transfer did not complete: endpoint 0x01 "
         "took nothing in 4 attempts; device has 0:0 ep 0x01 bulk out 64, 0:0 ep 0x82 bulk in 64"},
        {"kestova-usb://0fe6/811e", "BULK=-32,-32", 1,
         "ERROR: kestova-usb: writing to 0:0:0x01: writing to endpoint 0x01: broken pipe; device "
         "has 0:0 ep 0x01 bulk out 64, 0:0 ep 0x82 bulk in 64"},
        {"kestova-usb://0fe6/811e?ep=0x82", "", 4,
         "ERROR: kestova-usb: endpoint 0x82 is not bulk-OUT on any interface; device has 0:0 ep "
         "0x01 bulk out 64, 0:0 ep 0x82 bulk in 64"},
        {"kestova-usb://0fe6/811e?alt=0", "SETINTERFACE=-22", 1,
         "ERROR: kestova-usb: opening /dev/bus/usb/001/002 at 0:0:0x01: selecting alternate "
         "setting 0 on interface 0: invalid argument; device has 0:0 ep 0x01 bulk out 64, 0:0 ep "
         "0x82 bulk in 64"},
    };
    for (const auto& c : cases) {
        // The fake appends to its log, so a "CONNECT 0" left by the previous case could satisfy
        // the check below.
        std::filesystem::remove(ioctlLog());
        auto out =
            fake({c.uri, "1", "u", "t", "1", ""}, "data", {"KESTOVA_TEST_SCRIPT=" + c.script});
        EXPECT_EQ(out.exitCode, c.code) << c.script;
        auto l = lines(out.err);
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back(), c.lastLine);
        // Whatever happened, the kernel driver is given back.
        auto calls = lines(ReadFile(ioctlLog()));
        // The case with exit 4 fails while choosing the endpoint, so no closing CONNECT is
        // demanded of it.
        if (c.code != 4) {
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back(), "CONNECT 0") << c.script;
        }
    }
}

TEST_F(ProcessTest, CancelledJobGivesTheInterfaceBack) {
    root.Add(FakeSysFS::Printer("1-1"));
    const std::string gate = root.Path() + "/gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string pidFile = root.Path() + "/pid";

    Exec::Output out;
    // fake() blocks until the process exits, so it needs a thread of its own while the test
    // signals that process. out belongs to the thread until join().
    std::thread job([&] {
        out = fake({"kestova-usb://0fe6/811e", "1", "u", "t", "1", ""}, std::string(100000, 'j'),
                   {"KESTOVA_TEST_BULK_GATE=" + gate, "KESTOVA_TEST_PIDFILE=" + pidFile});
        // Lets the writer's open below return should the job never reach the gate.
        ::close(::open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    });
    // Opening the write end waits until the job sits inside its first transfer.
    int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The fake writes its process id before it starts the backend, so the id is complete once the
    // gate has opened. An empty one means the job never got that far; that is asserted only after
    // the join.
    const std::string pid = ReadFile(pidFile);
    if (!pid.empty()) {
        // Sent while the write end is still open, so the signal arrives before the first transfer
        // can finish and a second one start.
        EXPECT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    }
    ::close(fd);
    job.join();
    ASSERT_FALSE(pid.empty()) << out.err;

    EXPECT_EQ(out.exitCode, 0) << out.err;
    // 100000 bytes would take seven transfers. A single BULK line shows that the job stopped after
    // the one in progress, and still released the interface and reconnected the driver.
    EXPECT_THAT(
        lines(ReadFile(ioctlLog())),
        ElementsAre("DISCONNECT 0", "CLAIM 0", "BULK 0x01 16384", "RELEASE 0", "CONNECT 0"));
    // The fake records a transfer's bytes before it waits at the gate, so the first block counts
    // as printed in full.
    EXPECT_EQ(ReadFile(printed()).size(), 16384u);
    EXPECT_THAT(out.err, ::testing::HasSubstr("DEBUG: the job was cancelled\n"));
    EXPECT_THAT(out.err, ::testing::Not(::testing::HasSubstr("other-report")));
}

}  // namespace
