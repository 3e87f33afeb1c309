// The backend against a real kernel: Debian's kernel boots under qemu with
// qemu's USB serial device (vendor class, bulk-OUT), the backend prints a job
// through the real usbfs inside the guest, and the device's output file on the
// host holds exactly the job's bytes. Gadgets on the guest's dummy host
// controller add a device with two configurations and a job cancelled while
// the device takes nothing. Skipped where qemu, a kernel or busybox-static are
// not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Exec.h"
#include "tests/support/Testing.h"

namespace {

using ::testing::HasSubstr;
using TestSupport::ReadFile;

TEST(RealKernel, JobThroughUsbfsReachesTheDevice) {
    char tmpl[] = "/tmp/kestova-qemu-XXXXXX";
    const std::string work = ::mkdtemp(tmpl);
    Exec::Command cmd;
    cmd.argv = {"bash", KESTOVA_QEMU_SCRIPT, KESTOVA_USB_BIN, work};
    cmd.timeout = kSecond * 600;  // software emulation on a busy machine
    auto out = Exec::Run(Context::Background(), cmd);
    const std::string sent = ReadFile(work + "/job");
    const std::string received = ReadFile(work + "/serial.out");
    std::filesystem::remove_all(work);
    if (out.exitCode == 77) GTEST_SKIP() << out.err;
    ASSERT_EQ(out.exitCode, 0) << out.err << out.out;

    EXPECT_THAT(out.out, HasSubstr("KESTOVA device=1-1 driver-before=ftdi_sio")) << out.out;
    EXPECT_THAT(out.out,
                HasSubstr("direct kestova-usb://0403/6001?serial=1-0000%3A00%3A04.0-1 \"QEMU QEMU "
                          "USB SERIAL\" \"QEMU QEMU USB SERIAL (0403:6001)\" \"\" \"\""));
    EXPECT_THAT(out.out, HasSubstr("DEBUG: detached the kernel driver from interface 0"));
    EXPECT_THAT(out.out, HasSubstr("INFO: sent 50000 bytes to 0:0:0x02"));
    EXPECT_THAT(out.out, HasSubstr("KESTOVA exit=0"));
    EXPECT_THAT(out.out, HasSubstr("KESTOVA exit-in=4"));
    EXPECT_THAT(out.out, HasSubstr("KESTOVA driver-after=ftdi_sio"));
    // A gadget with two configurations: only the active one (2) is laid out,
    // and its bulk endpoint lives in alternate setting 1.
    EXPECT_THAT(out.out, HasSubstr("configuration=2"));
    EXPECT_THAT(out.out, HasSubstr("direct kestova-usb://1209/000a?serial=TWOCFG "));
    EXPECT_THAT(out.out, HasSubstr("INFO: sent 50000 bytes to 1:1:0x"));
    EXPECT_THAT(out.out, HasSubstr("KESTOVA exit-two=0"));
    // A job cancelled while the device takes nothing gives the interface back.
    EXPECT_THAT(out.out, HasSubstr("driver-before=usb_serial_simple"));
    EXPECT_THAT(out.out, HasSubstr("DEBUG: the job was cancelled"));
    EXPECT_THAT(out.out, HasSubstr("KESTOVA exit-term=0"));
    EXPECT_THAT(out.out, HasSubstr("KESTOVA driver-after-term=usb_serial_simple"));
    ASSERT_EQ(sent.size(), 50000u);
    EXPECT_TRUE(received == sent) << "the device received " << received.size() << " bytes";
}

}  // namespace
