/*
 * Runs the spooler backend from arguments to exit code against a fake sysfs tree, a fake transport
 * and callbacks held by the fixture, so no USB device or spooler is needed. A fixture test adds
 * devices under the root, sets the inputs it cares about, builds a backend with make() and checks
 * what Run() returned and what the callbacks recorded. The callbacks hold a pointer to the
 * fixture, so a field changed after make() still reaches a backend already built. Nothing in
 * make() clears the recorders; tests that loop over cases reset them themselves. The last test
 * covers CleanPath alone.
 */
#include "kestova-usb/Backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "kestova-usb/testing/FakeSysFS.h"

namespace KestovaUSB {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A backend over a fake sysfs root and a fake transport. Status lines and the
// transport's own events go into one list, so their order is checked too.
class BackendTest : public ::testing::Test {
  protected:
    // Keeps its records in the fixture, not in itself, because the backend destroys the transport
    // before the test looks at the results.
    struct FakeTransport : Transport {
        BackendTest* t;
        explicit FakeTransport(BackendTest* owner) : t(owner) {}
        void Close() override {
            // Only the first close is recorded, so a repeated call, which the interface allows,
            // does not disturb the expected lines.
            if (!closed) t->lines.push_back("<close>");
            closed = true;
        }
        uint8_t Endpoint() const override { return t->target.Endpoint; }
        Error Write(std::string_view data) override {
            t->written += data;
            // The lookup has to happen during the write: once the job ends, its mapping may be
            // gone and the address would name nothing.
            t->writtenFrom = t->mappingOf(data.data());
            // Each write takes one error from the front, and an empty queue means success. The
            // data above is recorded even for a write that then fails.
            if (t->writeErrors.empty()) return {};
            Error e = t->writeErrors.front();
            t->writeErrors.pop_front();
            return e;
        }
        bool closed = false;
    };

    Backend make(std::vector<std::string> args) {
        Backend b;
        b.Arguments = std::move(args);
        b.Environment = [this](const std::string& k) -> std::optional<std::string> {
            auto it = env.find(k);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        b.Input = [this]() -> Result<std::string> { return stdinData; };
        b.Output = [this](std::string_view s) {
            output += s;
            return true;
        };
        b.Messages = [this](std::string_view s) {
            // The closing line feed is cut off so that expectations hold bare text; the check
            // below makes sure that it was one.
            lines.push_back(std::string(s.substr(0, s.size() - 1)));
            EXPECT_EQ(s.back(), '\n');
            return true;
        };
        b.Devices = SysFS::New(root.Path());
        b.Open = [this](const USBFS::Target& tg,
                        USBFS::Log log) -> Result<std::unique_ptr<Transport>> {
            // Failed attempts count too, and the log line comes before the error. A test that
            // expects no open at all can therefore rely on this counter being 0.
            opens++;
            target = tg;
            log("claimed");
            if (openError) return std::unexpected(openError);
            return std::make_unique<FakeTransport>(this);
        };
        // No time really passes. The printer is plugged in at the chosen sleep, so the scan after
        // it is the first that can find it; the default of -1 is never reached by a count that
        // goes up from 0.
        b.Sleep = [this](Duration d) {
            EXPECT_EQ(d, kSecond);
            sleeps++;
            if (sleeps == appearAfterSleeps) root.Add(printer);
        };
        b.Cancelled = [this] { return cancelled; };
        return b;
    }

    // Finds the mapping that holds an address, to tell a job file's own pages from a copy in
    // process memory.
    static std::string mappingOf(const void* p) {
        std::ifstream maps("/proc/self/maps");
        auto at = reinterpret_cast<uintptr_t>(p);
        for (std::string line; std::getline(maps, line);) {
            uintptr_t lo = 0, hi = 0;
            // The upper bound is exclusive: an address equal to it belongs to the next mapping.
            if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2 || at < lo || at >= hi)
                continue;
            // address perms offset dev inode path
            std::istringstream fields(line);
            std::string skip, path;
            // Anonymous memory has no sixth field, so the last read fails and the path stays
            // empty.
            for (int i = 0; i < 5; i++) fields >> skip;
            fields >> path;
            return path;
        }
        // Kept apart from the empty path, which means anonymous memory; an address outside every
        // mapping must not pass for it.
        return "?";
    }

    // Six arguments with no file name, so the job's data comes from standard input. The device URI
    // sits in position 0, and one copy is asked for.
    static std::vector<std::string> job(std::string uri = "kestova-usb://0fe6/811e") {
        return {uri, "42", "alice", "receipt", "1", ""};
    }

    FakeSysFS::Root root;
    FakeSysFS::Device printer = FakeSysFS::Printer("1-1.2");
    std::map<std::string, std::string> env;
    // Holds either the job's bytes or an error, so a test can make reading standard input fail.
    Result<std::string> stdinData = std::string("hello");
    std::string output;
    std::vector<std::string> lines;
    std::string written;
    // What /proc/self/maps names for the memory the last write came from:
    // a file's path, or "" for anonymous memory (the heap).
    std::string writtenFrom;
    std::deque<Error> writeErrors;
    Error openError;
    USBFS::Target target;
    int opens = 0;
    int sleeps = 0;
    int appearAfterSleeps = -1;
    bool cancelled = false;
};

TEST_F(BackendTest, WrongArgumentCountsPrintUsage) {
    // The counts left out between 0 and 9 are the accepted ones: 1 for discovery, 6 and 7 for a
    // job. With 0, even the program name is missing.
    for (size_t n : {0u, 2u, 3u, 4u, 5u, 8u, 9u}) {
        lines.clear();
        Backend b = make(std::vector<std::string>(n, "kestova-usb://0fe6/811e"));
        EXPECT_EQ(b.Run(), 1) << n;
        EXPECT_THAT(lines,
                    ElementsAre("Usage: kestova-usb job-id user title copies options [file]"));
    }
    EXPECT_EQ(opens, 0);
}

TEST_F(BackendTest, DiscoveryListsEveryDeviceWithBulkOut) {
    root.AddRootHub(1);
    root.Add(FakeSysFS::Printer("1-1.2"));
    FakeSysFS::Device named = FakeSysFS::Printer("1-1.10");
    named.vid = "04B8";
    named.pid = "0202";
    named.serial = "X7C4 A";
    named.manufacturer = " EPSON \"TM\" ";
    named.product = "T20\\II";
    // The device id comes from the sysfs interface that was chosen.
    named.interfaces = {{0, 0, 0xff, "MFG:IN;", {{0x81, "Bulk", 64}}},
                        {1, 0, 0xff, "MFG:EPSON;  CMD:ESC/POS;", {{0x02, "Bulk", 512}}}};
    root.Add(named);
    // Its only endpoint is interrupt IN, so nothing can be printed to it and it must not appear in
    // the listing. Neither must the root hub.
    FakeSysFS::Device keyboard = FakeSysFS::Printer("2-1");
    keyboard.interfaces = {{0, 0, 0x03, "", {{0x81, "Interrupt", 8}}}};
    root.Add(keyboard);
    // Line breaks and control characters from the device never split a line.
    FakeSysFS::Device hostile = FakeSysFS::Printer("2-2");
    hostile.serial = "H";
    hostile.manufacturer = "Evil\r\ndirect kestova-usb://0000/0000";
    hostile.product = "\x1b[2J\tP\x7f";
    root.Add(hostile);
    FakeSysFS::Device onlyProduct = FakeSysFS::Printer("3-1");
    onlyProduct.product = "Printer";
    onlyProduct.serial = "7";
    root.Add(onlyProduct);

    Backend b = make({"kestova-usb"});
    EXPECT_EQ(b.Run(), 0);
    // The listing does not follow the order of adding: 1-1.10 comes before 1-1.2. Vendor ids are
    // lowered, a space in a serial becomes %20, and quotes and backslashes are escaped inside the
    // quoted fields. The one device without a serial is named by its port instead.
    EXPECT_EQ(output,
              "direct kestova-usb://04b8/0202?serial=X7C4%20A \"EPSON \\\"TM\\\" T20\\\\II\" "
              "\"EPSON \\\"TM\\\" T20\\\\II (04b8:0202)\" \"MFG:EPSON; CMD:ESC/POS;\" \"\"\n"
              "direct kestova-usb://0fe6/811e?port=1-1.2 \"Unknown\" \"USB printer (0fe6:811e)\" "
              "\"\" \"\"\n"
              "direct kestova-usb://0fe6/811e?serial=H \"Evil direct kestova-usb://0000/0000 [2J "
              "P\" \"Evil direct kestova-usb://0000/0000 [2J P (0fe6:811e)\" \"\" \"\"\n"
              "direct kestova-usb://0fe6/811e?serial=7 \"Printer\" \"Printer (0fe6:811e)\" \"\" "
              "\"\"\n");
    EXPECT_TRUE(lines.empty());
}

TEST_F(BackendTest, DiscoveryWithoutDevicesOrOutput) {
    Backend b = make({"kestova-usb"});
    // A sysfs root that does not exist counts as a bus without devices: an empty listing and
    // success, not an error.
    b.Devices = SysFS::New(root.Path() + "/missing");
    EXPECT_EQ(b.Run(), 0);
    EXPECT_EQ(output, "");
    // The spooler stopped reading: the listing ends at the first failed write.
    root.Add(FakeSysFS::Printer("1-1"));
    root.Add(FakeSysFS::Printer("1-2"));
    Backend closed = make({"kestova-usb"});
    int writes = 0;
    closed.Output = [&](std::string_view) {
        writes++;
        return false;
    };
    // A reader that went away is no failure of discovery, so the exit code stays 0 although two
    // devices were there to list.
    EXPECT_EQ(closed.Run(), 0);
    EXPECT_EQ(writes, 1);
}

TEST_F(BackendTest, JobSendsDataAndReportsEachStep) {
    root.Add(printer);
    Backend b = make(job());
    EXPECT_EQ(b.Run(), 0);
    EXPECT_EQ(written, "hello");
    EXPECT_THAT(lines,
                ElementsAre("DEBUG: device uri kestova-usb://0fe6/811e",
                            // A reason left by an earlier job that gave up goes, the
                            // first scan included, and again once the job is sent.
                            "STATE: -offline-report", "STATE: +connecting-to-device",
                            "DEBUG: claimed", "STATE: -connecting-to-device",
                            "ATTR: kestova-usb-endpoint=0:0:0x01", "STATE: -other-report",
                            "STATE: -offline-report", "INFO: sent 5 bytes to 0:0:0x01", "<close>"));
    // Bus 1 and device 2 are the fake printer's own numbers; they form the node
    // /dev/bus/usb/001/002 seen in the failure messages further down.
    EXPECT_EQ(target.BusNumber, 1);
    EXPECT_EQ(target.DeviceNumber, 2);
    EXPECT_EQ(target.Endpoint, 0x01);
    // The endpoint is on a setting that sysfs already lists, so no switch of the alternate setting
    // is asked for.
    EXPECT_FALSE(target.SetAlternate);
}

TEST_F(BackendTest, DeviceURIComesFromTheEnvironmentFirst) {
    root.Add(printer);
    struct Case {
        std::optional<std::string> env;
        std::string argv0;
        int code;
        std::string first;  // first status line
    };
    // A DEVICE_URI that is set but wrong fails the job, even with a good URI in position 0; only
    // an unset or empty one falls back. The printed form is normalised: "ep=1" becomes "ep=0x01"
    // and upper case is lowered.
    const Case cases[] = {
        {"usb://0fe6/811e", "kestova-usb://0fe6/811e", 1,
         "ERROR: DEVICE_URI is not usable: not an kestova-usb device uri: scheme is \"usb\""},
        {"", "kestova-usb://0fe6/811e?ep=1", 0,
         "DEBUG: device uri kestova-usb://0fe6/811e?ep=0x01"},
        {std::nullopt, "KESTOVA-USB://0FE6/811E", 0, "DEBUG: device uri kestova-usb://0fe6/811e"},
        {"kestova-usb://0fe6/811e?alt=0", "kestova-usb", 0,
         "DEBUG: device uri kestova-usb://0fe6/811e?alt=0"},
        {std::nullopt, "kestova-usb", 1,
         "ERROR: no device uri: DEVICE_URI is unset and argv[0] is not an kestova-usb uri"},
        {"kestova-usb://0fe6/811e?iface=x", "kestova-usb://0fe6/811e", 1,
         "ERROR: DEVICE_URI is not usable: not an kestova-usb device uri: interface \"x\" is not a "
         "number in 0-255"},
    };
    for (const auto& c : cases) {
        lines.clear();
        env.clear();
        if (c.env) env["DEVICE_URI"] = *c.env;
        opens = 0;
        Backend b = make(job(c.argv0));
        EXPECT_EQ(b.Run(), c.code) << c.first;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.first);
        // A bad URI ends the job at once: one error line, with no wait for a device and no open.
        if (c.code != 0) {
            EXPECT_EQ(lines.size(), 1u);
            EXPECT_EQ(opens, 0);
        }
    }
}

TEST_F(BackendTest, JobData) {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/kestova-job-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    FakeSysFS::Root::Write(dir + "/job", "from a file");
    FakeSysFS::Root::Write(dir + "/empty", "");
    struct Case {
        std::vector<std::string> args;
        Result<std::string> in;
        int code;
        std::string written;
        std::string last;
    };
    auto args7 = [](std::string copies, std::string file) {
        return std::vector<std::string>{"kestova-usb://0fe6/811e", "1", "u", "t", copies, "", file};
    };
    // The device is absent: only the cases that never look for it succeed.
    const Case cases[] = {
        {job(), std::string(""), 0, "", "INFO: nothing to print"},
        {args7("1", dir + "/empty"), std::string("x"), 0, "", "INFO: nothing to print"},
        {args7("1", dir + "/./sub/..//missing"), std::string("x"), 1, "",
         "ERROR: reading the job file " + dir + "/./sub/..//missing: open " + dir +
             "/missing: no such file or directory"},
        {job(), std::unexpected(Error::New("broken pipe")), 1, "",
         "ERROR: reading the job from stdin: broken pipe"},
    };
    // The empty-file case has "x" on standard input and still prints nothing, which shows that a
    // named file wins. The missing-file case reports the path as given, while the open uses the
    // cleaned one.
    for (const auto& c : cases) {
        lines.clear();
        stdinData = c.in;
        EXPECT_EQ(make(c.args).Run(), c.code) << c.last;
        EXPECT_EQ(lines.back(), c.last);
        EXPECT_EQ(opens, 0);
    }

    root.Add(printer);
    // "sub" does not exist and "job" is a plain file, so opening this path as written would fail.
    // It works because the path is first reduced by its text alone to the directory followed by
    // "/job".
    EXPECT_EQ(make(args7("1", dir + "//sub/../job/")).Run(), 0);
    EXPECT_EQ(written, "from a file");
    // Written straight from the file's pages, not from a copy; standard
    // input from memory of the process.
    EXPECT_EQ(writtenFrom, dir + "/job");
    written.clear();
    // 65536 bytes do not fit inside a string object itself, so the data lies in allocated memory,
    // which the maps show as the heap or as an unnamed mapping.
    stdinData = std::string(1 << 16, 's');
    EXPECT_EQ(make(job()).Run(), 0);
    EXPECT_EQ(written, *stdinData);
    EXPECT_TRUE(writtenFrom.empty() || writtenFrom == "[heap]") << writtenFrom;
    std::filesystem::remove_all(dir);
}

TEST_F(BackendTest, Copies) {
    root.Add(printer);
    char tmpl[] = "/tmp/kestova-job-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    FakeSysFS::Root::Write(dir + "/job", "abcd");
    struct Case {
        std::string copies;
        bool file;
        int n;
    };
    // Zero, negative, non-numeric and empty counts all give one copy. The last case asks for 3 but
    // reads standard input, where the count is not applied.
    for (const Case& c : {Case{"3", true, 3}, Case{"0", true, 1}, Case{"-1", true, 1},
                          Case{"x", true, 1}, Case{"", true, 1}, Case{"3", false, 1}}) {
        lines.clear();
        written.clear();
        std::vector<std::string> args = {"kestova-usb://0fe6/811e", "1", "u", "t", c.copies, ""};
        if (c.file) args.push_back(dir + "/job");
        stdinData = std::string("abcd");
        EXPECT_EQ(make(args).Run(), 0);
        std::string want;
        for (int i = 0; i < c.n; i++) want += "abcd";
        EXPECT_EQ(written, want) << c.copies;
        int announced = 0;
        for (const auto& l : lines) announced += l.starts_with("INFO: printing copy ");
        // A single copy is not announced; with three, each of them is.
        EXPECT_EQ(announced, c.n > 1 ? c.n : 0) << c.copies;
        // The total covers all copies in one message: three copies of the 4-byte file give "sent
        // 12 bytes".
        EXPECT_THAT(lines,
                    ::testing::Contains(fmt::format("INFO: sent {} bytes to 0:0:0x01", 4 * c.n)));
    }
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains("INFO: printing copy 1 of 3")));
    std::filesystem::remove_all(dir);
}

TEST_F(BackendTest, DeviceThatStaysAwayIsRetried) {
    Backend b = make(job());
    EXPECT_EQ(b.Run(), 6);
    // A 30 s limit with a 1 s poll gives 30 scans, and 29 sleeps lie between them; there is no
    // sleep after the last scan.
    EXPECT_EQ(sleeps, 29);
    EXPECT_THAT(lines,
                ElementsAre("DEBUG: device uri kestova-usb://0fe6/811e", "STATE: +offline-report",
                            "INFO: waiting for the printer at kestova-usb://0fe6/811e",
                            "ERROR: the printer at kestova-usb://0fe6/811e did not appear "
                            "on the bus"));
    EXPECT_EQ(opens, 0);

    // A poll that is not below the time-out gives one scan.
    sleeps = 0;
    Backend once = make(job());
    // With both at 30 s, the first scan is also the last, so the job is put off for a retry
    // without sleeping.
    once.WaitPoll = once.WaitTimeout;
    EXPECT_EQ(once.Run(), 6);
    EXPECT_EQ(sleeps, 0);
}

TEST_F(BackendTest, DeviceThatComesBack) {
    // The first two scans find nothing and the third finds the printer. The offline reason is set
    // once, not at each scan, and taken back as soon as the device shows up.
    appearAfterSleeps = 2;
    Backend b = make(job());
    EXPECT_EQ(b.Run(), 0);
    EXPECT_EQ(sleeps, 2);
    EXPECT_THAT(lines,
                ElementsAre("DEBUG: device uri kestova-usb://0fe6/811e", "STATE: +offline-report",
                            "INFO: waiting for the printer at kestova-usb://0fe6/811e",
                            "STATE: -offline-report", "INFO: the printer is back on the bus",
                            "STATE: +connecting-to-device", "DEBUG: claimed",
                            "STATE: -connecting-to-device", "ATTR: kestova-usb-endpoint=0:0:0x01",
                            "STATE: -other-report", "STATE: -offline-report",
                            "INFO: sent 5 bytes to 0:0:0x01", "<close>"));
}

TEST_F(BackendTest, CancelledWhileWaiting) {
    // The flag is set from the start, yet one sleep is expected: cancelling is noticed in the
    // wait, after the first scan has failed. The exit code is 0, so the spooler does not try the
    // job again.
    cancelled = true;
    EXPECT_EQ(make(job()).Run(), 0);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(lines.back(), "DEBUG: the job was cancelled");
    EXPECT_EQ(opens, 0);
}

TEST_F(BackendTest, SeveralMatchesAreNoted) {
    // Both devices share the same vendor and product ids, so only the port hint in the URI can
    // tell them apart.
    root.Add(FakeSysFS::Printer("1-1.10"));
    root.Add(printer);
    Backend b = make(job("kestova-usb://0fe6/811e?port=1-1.10"));
    EXPECT_EQ(b.Run(), 0);
    EXPECT_EQ(lines.at(2), "INFO: 2 devices are 0fe6:811e; using the hinted port 1-1.10");
}

TEST_F(BackendTest, NoUsableEndpointStopsTheQueue) {
    root.Add(printer);
    struct Case {
        std::string uri;
        std::string error;
    };
    const std::string listing = "; device has 0:0 ep 0x01 bulk out 64, 0:0 ep 0x82 bulk in 64";
    const Case cases[] = {
        {"kestova-usb://0fe6/811e?ep=0x03", "no endpoint 0x03 on any interface" + listing},
        // An IN endpoint would make the write a read.
        {"kestova-usb://0fe6/811e?ep=0x82",
         "endpoint 0x82 is not bulk-OUT on any interface" + listing},
        {"kestova-usb://0fe6/811e?iface=1", "no bulk-OUT on interface 1" + listing},
    };
    // Exit code 4 stops the queue, since another attempt would meet the same endpoints. The choice
    // is made before the device is opened, so the open count stays 0.
    for (const auto& c : cases) {
        lines.clear();
        EXPECT_EQ(make(job(c.uri)).Run(), 4) << c.uri;
        // The first line repeats the URI, which differs from case to case, so it is matched by a
        // wildcard.
        EXPECT_THAT(lines, ElementsAre(::testing::_, "STATE: -offline-report",
                                       "STATE: +other-report", "ERROR: kestova-usb: " + c.error));
    }
    EXPECT_EQ(opens, 0);
}

TEST_F(BackendTest, AlternateSettingFoundOnlyInDescriptorsIsSelected) {
    // Sysfs shows only setting 0 of interface 1, which has no OUT endpoint. The descriptors add
    // setting 1 with endpoint 0x02, so the job can go there only if the opener is told to switch.
    printer.interfaces = {{1, 0, 0xff, "", {{0x81, "Bulk", 64}}}};
    printer.descriptors = FakeSysFS::Descriptors(
        {{1, 0, 0xff, "", {{0x81, "Bulk", 64}}}, {1, 1, 0xff, "", {{0x02, "Bulk", 64}}}});
    root.Add(printer);
    EXPECT_EQ(make(job()).Run(), 0);
    EXPECT_EQ(target.InterfaceNumber, 1);
    EXPECT_EQ(target.AlternateSetting, 1);
    EXPECT_EQ(target.Endpoint, 0x02);
    EXPECT_TRUE(target.SetAlternate);
}

TEST_F(BackendTest, OpenAndWriteFailures) {
    root.Add(printer);
    const std::string listing = "; device has 0:0 ep 0x01 bulk out 64, 0:0 ep 0x82 bulk in 64";
    // The wrapped error still counts as ErrTransferIncomplete, which turns the exit code from 1
    // into 6.
    const Error incomplete = Wrap(USBFS::ErrTransferIncomplete, "interface 0 is busy");
    struct Case {
        Error open;
        std::deque<Error> writes;
        int code;
        std::string error;
        bool closed;
    };
    const Case cases[] = {
        {incomplete,
         {},
         6,
         "opening /dev/bus/usb/001/002 at 0:0:0x01: usb transfer did not complete: interface 0 "
         "is busy" +
             listing,
         false},
        {Error::New("open /dev/bus/usb/001/002: permission denied"),
         {},
         1,
         "opening /dev/bus/usb/001/002 at 0:0:0x01: open /dev/bus/usb/001/002: permission denied" +
             listing,
         false},
        {{},
         {Wrap(USBFS::ErrTransferIncomplete, "the printer left the bus mid-job")},
         6,
         "writing to 0:0:0x01: usb transfer did not complete: the printer left the bus mid-job" +
             listing,
         true},
        {{},
         {Error::New("writing to endpoint 0x01: broken pipe\nand more")},
         1,
         "writing to 0:0:0x01: writing to endpoint 0x01: broken pipe and more" + listing,
         true},
    };
    for (const auto& c : cases) {
        lines.clear();
        openError = c.open;
        // Assigning replaces the whole queue, so an error left unused by one case cannot leak into
        // the next.
        writeErrors = c.writes;
        EXPECT_EQ(make(job()).Run(), c.code) << c.error;
        std::vector<std::string> tail = {"STATE: +other-report", "ERROR: kestova-usb: " + c.error};
        // A close is expected only where the open succeeded; after a failed open there is no
        // transport to close.
        if (c.closed) tail.push_back("<close>");
        ASSERT_GE(lines.size(), tail.size());
        // Only the end of the list is compared, because the lines before it depend on how far the
        // job got.
        EXPECT_EQ(std::vector<std::string>(lines.end() - long(tail.size()), lines.end()), tail);
        if (!c.closed) {
            // The connecting reason has to be withdrawn after a failed open too, or it would stay
            // on the printer after the job has ended.
            EXPECT_THAT(lines, ::testing::Contains("STATE: -connecting-to-device"));
        }
    }
}

TEST_F(BackendTest, CancelledWriteClosesAndEnds) {
    root.Add(printer);
    // A cancelled write is an ordinary end, not a printer fault: exit code 0 and no failure state,
    // but the device is still closed, after the last status line.
    writeErrors = {USBFS::ErrCancelled};
    EXPECT_EQ(make(job()).Run(), 0);
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains("STATE: +other-report")));
    EXPECT_EQ(lines.back(), "<close>");
    EXPECT_EQ(lines.at(lines.size() - 2), "DEBUG: the job was cancelled");
}

TEST_F(BackendTest, QuirkHooks) {
    root.Add(printer);
    struct Case {
        const char* hook;
        Error err;
        int code;
        std::string error;
        bool opened;
    };
    // The three hooks run at different stages: the first fails before any open, the other two with
    // the device already open. A hook's error sets the exit code as any other does, 6 for an
    // incomplete transfer and 1 otherwise.
    const Case cases[] = {
        {"before-claim", Error::New("no reset"), 1, "0fe6:811e before claiming 0:0:0x01: no reset",
         false},
        {"after-claim", Wrap(USBFS::ErrTransferIncomplete, "x"), 6,
         "0fe6:811e after claiming 0:0:0x01: usb transfer did not complete: x", true},
        {"before-write", Error::New("init"), 1, "0fe6:811e before writing to 0:0:0x01: init", true},
    };
    for (const auto& c : cases) {
        lines.clear();
        opens = 0;
        Backend b = make(job());
        std::string hook = c.hook;
        // The hooks refer to this copy instead of owning it, so it must outlive the run below.
        Error err = c.err;
        b.Quirks = [&](const std::string& vidpid) {
            EXPECT_EQ(vidpid, "0fe6:811e");
            Quirk q;
            if (hook == "before-claim") q.BeforeClaim = [&](auto&, auto&) { return err; };
            if (hook == "after-claim") q.AfterClaim = [&](Transport&) { return err; };
            if (hook == "before-write")
                q.BeforeWrite = [&](Transport&, std::string_view) { return err; };
            return q;
        };
        EXPECT_EQ(b.Run(), c.code) << c.hook;
        EXPECT_EQ(opens, c.opened ? 1 : 0) << c.hook;
        EXPECT_THAT(lines, ::testing::Contains("ERROR: kestova-usb: " + c.error)) << c.hook;
        if (c.opened) {
            // Once the device is open, a failing hook must not leave it open.
            EXPECT_EQ(lines.back(), "<close>") << c.hook;
        }
    }
    // The real lookup gives this printer no such hook, so the failures above come from the hooks
    // set in this test.
    EXPECT_FALSE(QuirkFor("0fe6:811e").BeforeClaim);
}

TEST(CleanPath, IsLexical) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In "../a/..", the second ".." cancels "a" while the leading one has nothing to cancel and
    // stays. At the root, ".." is dropped, and a path with nothing left becomes ".".
    for (const Case& c : {Case{"a//b/", "a/b"}, Case{"/a/./b/../c", "/a/c"}, Case{"/../a", "/a"},
                          Case{"../a/..", ".."}, Case{"", "."}, Case{"./", "."}, Case{"/", "/"}}) {
        EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace KestovaUSB
