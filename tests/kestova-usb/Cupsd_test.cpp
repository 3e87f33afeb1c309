// The backend installed in Debian's real cupsd (a private one in a temporary
// tree): the scheduler's device discovery lists our devices, a queue with a
// "kestova-usb://" URI prints, and our exit statuses move the queue as the
// spooler's retry policy says. Discovery runs the real program over a fake
// tree mounted on /sys in a private mount namespace (where the machine allows
// one); jobs run the same program over a fake sysfs root and a fake usbfs, as
// the process tests do.
#include "tests/cupsd/Cupsd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/Exec.h"
#include "base/Format.h"
#include "kestova-usb/testing/FakeSysFS.h"
#include "tests/support/Testing.h"

namespace {

using ::testing::HasSubstr;
using TestSupport::ReadFile;
using TestSupport::WaitFor;

Exec::Output tool(std::vector<std::string> argv) {
    Exec::Command cmd;
    cmd.argv = std::move(argv);
    cmd.timeout = kSecond * 30;
    return Exec::Run(Context::Background(), cmd);
}

class BackendInCupsd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sysfs_ = new FakeSysFS::Root();
        FakeSysFS::Device p = FakeSysFS::Printer("1-1.2");
        p.serial = "S1";
        p.manufacturer = "Acme";
        p.product = "R80";
        p.interfaces[0].deviceId = "MFG:Acme;MDL:R80;";
        sysfs_->Add(p);
        std::filesystem::create_directories(sysfs_->Path() + "/dev/bus/usb/001");
        std::ofstream(sysfs_->Path() + "/dev/bus/usb/001/002");
        // Still single-threaded here, as a new mount namespace requires; the
        // scheduler started below inherits it.
        realSys_ =
            ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount((sysfs_->Path() + "/sys").c_str(), "/sys", nullptr, MS_BIND, nullptr) == 0;
        std::filesystem::copy_file(KESTOVA_USB_BIN, sysfs_->Path() + "/kestova-usb");
        cupsd_ = TestSupport::Cupsd::Start(&why_).release();
        if (!cupsd_) return;
        // The scheduler clears the environment: the wrapper sets the fakes'
        // roots and keeps argument 0 as the scheduler gave it.
        const std::string r = sysfs_->Path();
        cupsd_->AddBackend("kestova-usb",
                           "#!/bin/bash\n"
                           "export KESTOVA_TEST_SYSFS_ROOT='" +
                               r + "' KESTOVA_TEST_DEV_ROOT='" + r +
                               "'\n"
                               "export KESTOVA_TEST_IOCTL_LOG='" +
                               r + "/ioctl.log' KESTOVA_TEST_PRINTED='" + r +
                               "/printed'\n"
                               "export KESTOVA_TEST_SCRIPT=\"$(cat '" +
                               r +
                               "/script' 2>/dev/null)\"\n"
                               "if [ $# -eq 0 ] && [ " +
                               (realSys_ ? "1" : "0") + " = 1 ]; then exec '" + r +
                               "/kestova-usb'; fi\n"
                               "exec -a \"$0\" '" KESTOVA_USB_FAKE_BIN "' \"$@\"\n");
    }
    static void TearDownTestSuite() {
        delete cupsd_;
        cupsd_ = nullptr;
        if (realSys_) ::umount("/sys");
        delete sysfs_;
        sysfs_ = nullptr;
    }
    void SetUp() override {
        if (!cupsd_) GTEST_SKIP() << why_;
        std::filesystem::remove(sysfs_->Path() + "/printed");
        std::filesystem::remove(sysfs_->Path() + "/ioctl.log");
        FakeSysFS::Root::Write(sysfs_->Path() + "/script", "");
    }
    void TearDown() override {
        if (cupsd_) tool({"lpadmin", "-x", "kq"});
    }

    static void createQueue(const std::string& uri) {
        auto out = tool({"lpadmin", "-p", "kq", "-E", "-v", uri, "-m", "raw"});
        ASSERT_EQ(out.exitCode, 0) << out.err << cupsd_->ErrorLog();
    }
    static std::string submit(const std::string& data) {
        std::string file = sysfs_->Path() + "/job";
        FakeSysFS::Root::Write(file, data);
        auto out = tool({"lp", "-d", "kq", "--", file});
        EXPECT_EQ(out.exitCode, 0) << out.err;
        return out.out;
    }
    static TestSupport::Cupsd* cupsd_;
    static FakeSysFS::Root* sysfs_;
    static std::string why_;
    static bool realSys_;
};

TestSupport::Cupsd* BackendInCupsd::cupsd_ = nullptr;
FakeSysFS::Root* BackendInCupsd::sysfs_ = nullptr;
std::string BackendInCupsd::why_;
bool BackendInCupsd::realSys_ = false;

TEST_F(BackendInCupsd, DiscoveryListsOurDevices) {
    if (!realSys_) std::cerr << "no private mount namespace: discovery runs over a sysfs root\n";
    auto out = tool({"lpinfo", "-l", "-v", "--include-schemes", "kestova-usb"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_THAT(out.out, HasSubstr("Device: uri = kestova-usb://0fe6/811e?serial=S1\n"));
    EXPECT_THAT(out.out, HasSubstr("class = direct\n"));
    EXPECT_THAT(out.out, HasSubstr("info = Acme R80 (0fe6:811e)\n"));
    EXPECT_THAT(out.out, HasSubstr("make-and-model = Acme R80\n"));
    EXPECT_THAT(out.out, HasSubstr("device-id = MFG:Acme;MDL:R80;\n"));
}

TEST_F(BackendInCupsd, QueuePrintsThroughTheBackend) {
    createQueue("kestova-usb://0fe6/811e?serial=S1");
    submit("receipt\n");
    const std::string printed = sysfs_->Path() + "/printed";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(printed) == "receipt\n"; })) << cupsd_->ErrorLog();
    EXPECT_TRUE(
        WaitFor([&] { return ReadFile(sysfs_->Path() + "/ioctl.log").ends_with("CONNECT 0\n"); }));
    EXPECT_TRUE(WaitFor([] { return tool({"lpstat", "-o", "kq"}).out.empty(); }));
}

TEST_F(BackendInCupsd, NoUsableEndpointStopsTheQueue) {
    // Endpoint 0x82 is bulk IN.
    createQueue("kestova-usb://0fe6/811e?serial=S1&ep=0x82");
    submit("x");
    EXPECT_TRUE(WaitFor([] {
        return tool({"lpstat", "-p", "kq"}).out.find("disabled") != std::string::npos;
    })) << tool({"lpstat", "-p", "kq"}).out
        << cupsd_->ErrorLog();
    EXPECT_THAT(tool({"lpstat", "-p", "kq"}).out, HasSubstr("endpoint 0x82 is not bulk-OUT"));
    EXPECT_EQ(ReadFile(sysfs_->Path() + "/printed"), "");
}

TEST_F(BackendInCupsd, BusyInterfaceIsRetriedLater) {
    FakeSysFS::Root::Write(sysfs_->Path() + "/script", "CLAIM=-16");
    createQueue("kestova-usb://0fe6/811e?serial=S1");
    submit("x");
    const std::string log = sysfs_->Path() + "/ioctl.log";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).ends_with("CONNECT 0\n"); }))
        << cupsd_->ErrorLog();
    // The job waits for its retry; the queue stays enabled.
    EXPECT_TRUE(WaitFor([] {
        return tool({"lpstat", "-l", "-o", "kq"}).out.find("kq-") != std::string::npos;
    }));
    EXPECT_THAT(tool({"lpstat", "-p", "kq"}).out, HasSubstr("enabled"));
}

}  // namespace
