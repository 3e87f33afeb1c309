/*
 * Tests the usbfs handle without a USB device. FakeIoctl takes the place of the kernel: it writes
 * down requests as text and answers from a script, so a test sets the answers, runs Open(),
 * Write() and Close(), then compares the calls with what it expects. The fixture supplies an empty
 * file as the device node and collects the log lines. The order of the calls matters as much as
 * their content, since the interface must be released before the driver is reattached.
 */
#include "kestova-usb/pkg/USBFS/USBFS.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

namespace USBFS {
namespace {

// Records every request by name and answers from a script: per request name a
// queue of errno values (negative) or byte counts; success (the full length
// for a bulk transfer) when the queue is empty.
struct FakeIoctl {
    std::vector<std::string> calls;
    std::map<std::string, std::deque<int>> script;
    // Lets a transfer be recorded as an offset into the data and not as an address, which could
    // differ from run to run; a test sets it before Write().
    const char* base = nullptr;  // start of the data being written
    // Cancellation is reported once this many transfers have been made; -1 means never.
    int cancelAfterBulks = -1;
    int bulks = 0;

    // The returned function points back to this object, so the fake must outlive the Device, whose
    // destructor may still send requests. The tests declare the fake first, so it is destroyed
    // last.
    Ioctl Fn() {
        return [this](int, unsigned long request, void* arg) -> Result<int> {
            std::string name;
            int full = 0;
            if (request == kIoctl) {
                auto* w = static_cast<IoctlWrapper*>(arg);
                name = w->IoctlCode == kDisconnect ? "DISCONNECT" : "CONNECT";
                calls.push_back(fmt::format("{} {}", name, w->InterfaceNumber));
            } else if (request == kClaimInterface || request == kReleaseInterface) {
                name = request == kClaimInterface ? "CLAIM" : "RELEASE";
                calls.push_back(fmt::format("{} {}", name, *static_cast<unsigned*>(arg)));
            } else if (request == kSetInterface) {
                auto* s = static_cast<SetInterface*>(arg);
                name = "SETINTERFACE";
                calls.push_back(
                    fmt::format("{} {} {}", name, s->InterfaceNumber, s->AlternateSetting));
            } else if (request == kClearHalt) {
                name = "CLEAR_HALT";
                calls.push_back(fmt::format("{} 0x{:02x}", name, *static_cast<unsigned*>(arg)));
            } else if (request == kBulk) {
                auto* t = static_cast<BulkTransfer*>(arg);
                name = "BULK";
                full = int(t->Length);
                EXPECT_EQ(t->Timeout, 15000u);
                calls.push_back(fmt::format("{} 0x{:02x} {}+{}", name, t->Endpoint,
                                            static_cast<const char*>(t->Data) - base, t->Length));
                bulks++;
            } else {
                ADD_FAILURE() << "unexpected request " << request;
                return std::unexpected(Error::FromErrno(EINVAL));
            }
            // Indexing creates an empty queue for a request with no script, which then succeeds:
            // with the full length for a transfer, with 0 for the others.
            auto& q = script[name];
            if (q.empty()) return full;
            int v = q.front();
            q.pop_front();
            // Negative entries become errors; a 0 for a transfer is a success that took no bytes,
            // which writeChunk() has to retry.
            if (v < 0) return std::unexpected(Error::FromErrno(-v));
            return v;
        };
    }
};

class USBFSTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the final name into this array, so a string literal would not do.
        char tmpl[] = "/tmp/kestova-usbfs-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/dev/bus/usb/003");
        // A plain empty file is enough: Open() opens it for real, but the requests on it go to the
        // fake.
        std::ofstream(root_ + NodePath(3, 7));
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    Result<std::unique_ptr<Device>> open(FakeIoctl& fake, Target t = {}) {
        // Fills in what the test left at 0, so an empty Target means bus 3, device 7, endpoint
        // 0x01, which matches the node made in SetUp().
        if (t.BusNumber == 0) {
            t.BusNumber = 3;
            t.DeviceNumber = 7;
        }
        if (t.Endpoint == 0) t.Endpoint = 0x01;
        return Open(
            t, [this](const std::string& line) { log_.push_back(line); },
            Options{fake.Fn(), root_, [&fake] {
                        return fake.cancelAfterBulks >= 0 && fake.bulks >= fake.cancelAfterBulks;
                    }});
    }

    std::string root_;
    std::vector<std::string> log_;
};

TEST_F(USBFSTest, NodePathHasThreeDigitsEach) {
    EXPECT_EQ(NodePath(1, 4), "/dev/bus/usb/001/004");
    EXPECT_EQ(NodePath(12, 123), "/dev/bus/usb/012/123");
}

// 40000 bytes go out in three transfers. The first two take 16384 and 10000; the queue is then
// empty, so the third, 40000 - 26384 = 13616 bytes, is taken whole. Closing twice releases and
// reattaches once.
TEST_F(USBFSTest, WritesInChunksAndGivesTheInterfaceBack) {
    FakeIoctl fake;
    auto d = open(fake, Target{3, 7, 1, 2, false, 0x02});
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ((*d)->Endpoint(), 0x02);
    std::string data(40000, 'x');
    fake.base = data.data();
    // The device takes only part of the second chunk; the next starts after it.
    fake.script["BULK"] = {16384, 10000};
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the write
    // succeeded.
    EXPECT_FALSE((*d)->Write(data));
    (*d)->Close();
    (*d)->Close();
    // No SETINTERFACE without SetAlternate, even for alternate setting 2.
    EXPECT_THAT(fake.calls, ::testing::ElementsAre("DISCONNECT 1", "CLAIM 1", "BULK 0x02 0+16384",
                                                   "BULK 0x02 16384+16384", "BULK 0x02 26384+13616",
                                                   "RELEASE 1", "CONNECT 1"));
    EXPECT_THAT(log_, ::testing::ElementsAre("detached the kernel driver from interface 1",
                                             "claimed interface 1, endpoint 0x02"));
}

TEST_F(USBFSTest, OpenUndoesWhatItDidOnFailure) {
    struct Case {
        const char* name;
        std::map<std::string, std::deque<int>> script;
        bool setAlternate;
        std::vector<std::string> calls;
        std::string error;
        bool incomplete;
    };
    // For a case that fails, calls is the full list, undo steps included, because Open() cleans up
    // before it returns. For one that succeeds it stops at the end of Open(), and the loop checks
    // the rest after Close(). "claim refused" has neither RELEASE nor CONNECT, since neither the
    // detach nor the claim succeeded.
    const Case cases[] = {
        {"no driver bound",
         {{"DISCONNECT", {-ENODATA}}},
         false,
         {"DISCONNECT 0", "CLAIM 0"},
         "",
         false},
        {"busy after detach",
         {{"CLAIM", {-EBUSY}}},
         false,
         {"DISCONNECT 0", "CLAIM 0", "CONNECT 0"},
         "usb transfer did not complete: interface 0 is busy",
         true},
        {"claim refused",
         {{"DISCONNECT", {-ENOTTY}}, {"CLAIM", {-EPERM}}},
         false,
         {"DISCONNECT 0", "CLAIM 0"},
         "claiming interface 0: operation not permitted",
         false},
        {"detach refused",
         {{"DISCONNECT", {-EPERM}}},
         false,
         {"DISCONNECT 0"},
         "detaching the kernel driver from interface 0: operation not permitted",
         false},
        {"alternate setting selected",
         {},
         true,
         {"DISCONNECT 0", "CLAIM 0", "SETINTERFACE 0 3"},
         "",
         false},
        {"alternate setting refused",
         {{"SETINTERFACE", {-EINVAL}}},
         true,
         {"DISCONNECT 0", "CLAIM 0", "SETINTERFACE 0 3", "RELEASE 0", "CONNECT 0"},
         "selecting alternate setting 3 on interface 0: invalid argument",
         false},
    };
    for (const auto& c : cases) {
        FakeIoctl fake;
        fake.script = c.script;
        // Setting 3 is given in every case, but is sent only where setAlternate is true.
        auto d = open(fake, Target{3, 7, 0, 3, c.setAlternate, 0x01});
        if (c.error.empty()) {
            ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
            EXPECT_EQ(fake.calls, c.calls) << c.name;
            (*d)->Close();
            // Only what this handle did is undone: the driver stays detached
            // only when it was detached by us.
            auto undone = std::vector<std::string>(fake.calls.begin() + long(c.calls.size()),
                                                   fake.calls.end());
            std::vector<std::string> want = {"RELEASE 0"};
            // "no driver bound" is the one successful case in which the detach failed, so there is
            // no driver to put back.
            if (std::string(c.name) != "no driver bound") want.push_back("CONNECT 0");
            EXPECT_EQ(undone, want) << c.name;
        } else {
            ASSERT_FALSE(d) << c.name;
            EXPECT_EQ(d.error().Text(), c.error) << c.name;
            EXPECT_EQ(Is(d.error(), ErrTransferIncomplete), c.incomplete) << c.name;
            EXPECT_EQ(fake.calls, c.calls) << c.name;
        }
    }
}

TEST_F(USBFSTest, MissingNodeIsRetryable) {
    FakeIoctl fake;
    // SetUp() made only node 003/007, so device 8 is missing and Open() fails before any request
    // is sent.
    auto d = open(fake, Target{3, 8, 0, 0, false, 0x01});
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), ErrTransferIncomplete));
    EXPECT_EQ(d.error().Text(),
              "usb transfer did not complete: " + root_ + "/dev/bus/usb/003/008 is gone");
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(USBFSTest, ChunkRetries) {
    struct Case {
        const char* name;
        std::deque<int> bulk;
        std::deque<int> clearHalt;
        std::vector<std::string> calls;  // after the claim, before the release
        std::string error;               // empty: the write succeeds
        bool incomplete;
    };
    // Every retry sends the same 100 bytes from offset 0 again, since nothing was taken.
    const std::string b = "BULK 0x01 0+100";
    // A chunk has four attempts, shared by all causes. Three time-outs leave one for success; four
    // use them up. A stall costs one too, so after it three empty transfers end the write. Only
    // one stall is cleared, and a second is reported at once. The last column tells failures that
    // a later attempt may cure, such as a lost device, from the rest.
    const Case cases[] = {
        {"stall cleared once", {-EPIPE}, {}, {b, "CLEAR_HALT 0x01", b}, "", false},
        {"second stall",
         {-EPIPE, -EPIPE},
         {},
         {b, "CLEAR_HALT 0x01", b},
         "writing to endpoint 0x01: broken pipe",
         false},
        {"stall not clearable",
         {-EPIPE},
         {-EIO},
         {b, "CLEAR_HALT 0x01"},
         "clearing the stall on endpoint 0x01: input/output error",
         false},
        {"three time-outs then success",
         {-ETIMEDOUT, -EAGAIN, -ETIMEDOUT},
         {},
         {b, b, b, b},
         "",
         false},
        {"four time-outs",
         {-ETIMEDOUT, -ETIMEDOUT, -ETIMEDOUT, -ETIMEDOUT},
         {},
         {b, b, b, b},
         "usb transfer did not complete: endpoint 0x01 took nothing in 4 attempts",
         true},
        {"nothing taken four times",
         {0, 0, 0, 0},
         {},
         {b, b, b, b},
         "usb transfer did not complete: endpoint 0x01 took nothing in 4 attempts",
         true},
        {"stall uses up an attempt",
         {-EPIPE, 0, 0, 0},
         {},
         {b, "CLEAR_HALT 0x01", b, b, b},
         "usb transfer did not complete: endpoint 0x01 took nothing in 4 attempts",
         true},
        {"printer left the bus",
         {-ENODEV},
         {},
         {b},
         "usb transfer did not complete: the printer left the bus mid-job",
         true},
        {"shut down",
         {-ESHUTDOWN},
         {},
         {b},
         "usb transfer did not complete: the printer left the bus mid-job",
         true},
        {"other error",
         {-EOVERFLOW},
         {},
         {b},
         "writing to endpoint 0x01: value too large for defined data type",
         false},
    };
    for (const auto& c : cases) {
        FakeIoctl fake;
        auto d = open(fake);
        ASSERT_TRUE(d) << c.name;
        std::string data(100, 'y');
        fake.base = data.data();
        fake.script["BULK"] = c.bulk;
        fake.script["CLEAR_HALT"] = c.clearHalt;
        Error err = (*d)->Write(data);
        // A successful write gives an Error with empty text, so the same comparison covers both
        // outcomes.
        EXPECT_EQ(err.Text(), c.error) << c.name;
        EXPECT_EQ(Is(err, ErrTransferIncomplete), c.incomplete) << c.name;
        (*d)->Close();
        // Whatever happened to the write, the interface is released and the driver reattached.
        std::vector<std::string> want = {"DISCONNECT 0", "CLAIM 0"};
        want.insert(want.end(), c.calls.begin(), c.calls.end());
        want.insert(want.end(), {"RELEASE 0", "CONNECT 0"});
        EXPECT_EQ(fake.calls, want) << c.name;
    }
}

TEST_F(USBFSTest, RetryMessagesAreLogged) {
    FakeIoctl fake;
    auto d = open(fake);
    ASSERT_TRUE(d);
    std::string data(10, 'z');
    fake.base = data.data();
    // Three different failures in one chunk; the fourth attempt finds the queue empty and succeeds
    // with all 10 bytes. A cleared stall is logged without an attempt number, though it used the
    // third.
    fake.script["BULK"] = {0, -ETIMEDOUT, -EPIPE};
    EXPECT_FALSE((*d)->Write(data));
    EXPECT_THAT(log_, ::testing::ElementsAre("detached the kernel driver from interface 0",
                                             "claimed interface 0, endpoint 0x01",
                                             "endpoint 0x01 took no bytes (attempt 1/4)",
                                             "endpoint 0x01 timed out (attempt 2/4)",
                                             "cleared a stall on endpoint 0x01"));
}

TEST_F(USBFSTest, CancelledWriteStopsBetweenChunksAndStillReattaches) {
    FakeIoctl fake;
    auto d = open(fake);
    ASSERT_TRUE(d);
    std::string data(3 * kChunkSize, 'c');
    fake.base = data.data();
    // The check runs before each transfer: with 0 made it is false, with 1 it is true, so the
    // second of three chunks is never sent.
    fake.cancelAfterBulks = 1;
    Error err = (*d)->Write(data);
    EXPECT_TRUE(Is(err, ErrCancelled));
    d->reset();  // the destructor closes too
    EXPECT_THAT(fake.calls, ::testing::ElementsAre("DISCONNECT 0", "CLAIM 0", "BULK 0x01 0+16384",
                                                   "RELEASE 0", "CONNECT 0"));
}

// Both undo steps fail here. The driver is still asked back after the failed release, and Close()
// reports the errors only through the log.
TEST_F(USBFSTest, CloseLogsWhatItCouldNotUndo) {
    FakeIoctl fake;
    fake.script["RELEASE"] = {-ENODEV};
    fake.script["CONNECT"] = {-ENODEV};
    auto d = open(fake);
    ASSERT_TRUE(d);
    (*d)->Close();
    EXPECT_THAT(log_, ::testing::Contains("releasing interface 0: no such device"));
    EXPECT_THAT(log_, ::testing::Contains("reattaching the kernel driver to interface 0: no such "
                                          "device"));
}

}  // namespace
}  // namespace USBFS
