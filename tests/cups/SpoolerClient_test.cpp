// The spooler client against Debian's real cupsd, in a private tree: queues
// are created, changed and removed with the real tools, jobs go through the
// real scheduler to a fake usb backend or a serial line on a pty, and the
// client reads it all back through the IPP report and the lpstat listings.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/CUPS/DeviceURI.h"
#include "agent/pkg/CUPS/TestTicket.h"
#include "agent/pkg/enums/error.h"
#include "base/Exec.h"
#include "tests/cupsd/CupsdSuite.h"
#include "tests/support/Testing.h"

namespace {

using DataStructures::Printer;
using testing::UnorderedElementsAre;

const std::string kSerialLong = "usb://Kestova/TM-T88V?serial=J3FK012345";
const std::string kSerialShort = "usb://Kestova/TM-T88V?serial=J3FK0123";
const std::string kNoSerial = "usb://Kestova/TM%20T20III";

class SpoolerClient : public TestSupport::CupsdSuite {
  protected:
    static void offerStandardDevices() {
        cupsd_->SetUSBDevices({
            "direct " + kSerialLong +
                " \"Kestova TM-T88V\" \"Kestova TM-T88V\" \"MFG:Kestova;\" \"\"",
            "direct " + kSerialShort + " \"Kestova TM-T88V\" \"Kestova TM-T88V\" \"\" \"\"",
            "direct " + kNoSerial + " \"Kestova TM T20III\" \"Kestova TM T20III\" \"\" \"\"",
        });
    }
    void SetUp() override {
        CupsdSuite::SetUp();
        if (IsSkipped()) return;
        offerStandardDevices();
        opts_.sleep = [](const Context& ctx, Duration) { return !ctx.Done(); };
        client_ = CUPS::Client(opts_);
    }
    void TearDown() override {
        if (!cupsd_) return;
        for (const auto& q : client_.QueueNames(ctx_).value())
            EXPECT_FALSE(client_.Remove(ctx_, q)) << q;
    }

    static std::map<std::string, Printer> byName(const Result<std::vector<Printer>>& list) {
        std::map<std::string, Printer> m;
        EXPECT_TRUE(list) << list.error().Text();
        if (list)
            for (const auto& p : *list) m[p.Name] = p;
        return m;
    }

    // The lpstat fallback must tell the same as the IPP report, but for the
    // state reasons that only the report has.
    std::map<std::string, Printer> listBothWays() {
        auto ipp = byName(client_.ListQueues(ctx_));
        CUPS::Client::Options o = opts_;
        o.ipptoolPath = "";
        CUPS::Client lpstat(o);
        auto fallback = byName(lpstat.ListQueues(ctx_));
        EXPECT_EQ(ipp.size(), fallback.size());
        for (auto& [name, p] : ipp) {
            const Printer& f = fallback[name];
            EXPECT_EQ(f.DeviceURI, p.DeviceURI) << name;
            EXPECT_EQ(f.State, p.State) << name;
            EXPECT_EQ(f.IsDefault, p.IsDefault) << name;
            EXPECT_EQ(f.Rejecting, p.Rejecting) << name;
            EXPECT_EQ(f.QueuedJobs, p.QueuedJobs) << name;
            EXPECT_EQ(f.Transport, p.Transport) << name;
            EXPECT_EQ(f.PortBound, p.PortBound) << name;
            EXPECT_TRUE(f.StateReasons.empty()) << name;
        }
        return ipp;
    }

    CUPS::Client::Options opts_;
    CUPS::Client client_{opts_};
    Context ctx_ = Context::Background();
};

TEST_F(SpoolerClient, SchedulerWithoutQueues) {
    EXPECT_TRUE(client_.SchedulerReady(ctx_));
    EXPECT_TRUE(client_.WaitForScheduler(ctx_));
    auto none = client_.ListQueues(ctx_);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(client_.HasDefault(ctx_), false);
    EXPECT_EQ(client_.defaultQueue(ctx_), "");
    // lpstat -t fails without queues.
    EXPECT_EQ(client_.StatusReport(ctx_), "");
}

// The real tools against a scheduler socket that nobody serves: the listing
// is the spooler's error, not an empty list.
TEST_F(SpoolerClient, ASchedulerThatDoesNotAnswerIsAnError) {
    CUPS::Client::Options o = opts_;
    const std::string gone = cupsd_->Root() + "/nobody.sock";
    o.runner = [gone](const Context& ctx, const Exec::Command& c) {
        Exec::Command cmd = c;
        cmd.env.push_back("CUPS_SERVER=" + gone);
        return Exec::Run(ctx, cmd);
    };
    auto got = CUPS::Client(o).ListQueues(ctx_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), error::kSpoolerUnavailable)) << got.error().Text();
    EXPECT_THAT(
        got.error().Text(),
        testing::StartsWith("the print spooler did not answer: lpstat -v: exit status 1: "));
    EXPECT_THAT(got.error().Text(), testing::HasSubstr("Scheduler is not running"));
    // The lookups a new queue's name is chosen by: no queues would free a
    // name in use.
    CUPS::Client down(o);
    auto failed = [](const auto& r) { return !r && Is(r.error(), error::kSpoolerUnavailable); };
    EXPECT_TRUE(failed(down.QueueNames(ctx_)));
    EXPECT_TRUE(failed(down.QueueForURI(ctx_, kNoSerial)));
    EXPECT_TRUE(failed(down.URIForQueue(ctx_, "q")));
    // Nor may a default that could not be read pass for none.
    EXPECT_TRUE(failed(down.HasDefault(ctx_)));
}

// A tool that stops half-way through its report, by failing, by its time
// limit or at its cap: the queues it did not print are not gone.
TEST_F(SpoolerClient, AReportCutShortIsNoShorterList) {
    ASSERT_FALSE(client_.CreateRaw(ctx_, "bar", "serial:/dev/ttyS0?baud=9600"));
    ASSERT_FALSE(client_.CreateRaw(ctx_, "kitchen", "serial:/dev/ttyS1?baud=9600"));
    ASSERT_EQ(byName(client_.ListQueues(ctx_)).size(), 2u);
    enum class Cut { Failed, Killed, AtCap };
    struct Case {
        std::string name, tool;
        Cut cut;
        bool listed;  // false: the spooler's error
    } cases[] = {
        {"ipptool fails half-way", "ipptool", Cut::Failed, true},
        {"ipptool killed half-way", "ipptool", Cut::Killed, true},
        {"ipptool at its cap", "ipptool", Cut::AtCap, true},
        {"lpstat fails half-way", "lpstat", Cut::Failed, false},
        {"lpstat at its cap", "lpstat", Cut::AtCap, false},
    };
    for (const auto& c : cases) {
        CUPS::Client::Options o = opts_;
        if (c.tool == "lpstat") o.ipptoolPath = "";
        o.runner = [&c](const Context& ctx, const Exec::Command& cmd) {
            Exec::Output out = Exec::Run(ctx, cmd);
            if (cmd.argv[0] != c.tool || cmd.argv.back() == "-d") return out;
            out.out.resize(out.out.size() / 2);
            if (c.cut == Cut::Failed) {
                out.exitCode = 1;
                out.error = Error::New("exit status 1");
            } else if (c.cut == Cut::Killed) {
                out.exitCode = -1;
                out.signal = 9;
                out.timedOut = true;
                out.error = Error::Make("signal: killed", {kDeadlineExceeded});
            } else {
                out.out.resize(cmd.maxOutput, ' ');
            }
            return out;
        };
        auto got = CUPS::Client(o).ListQueues(ctx_);
        if (c.listed) {
            EXPECT_EQ(byName(got).size(), 2u) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name << ": " << got->size();
            EXPECT_TRUE(Is(got.error(), error::kSpoolerUnavailable)) << c.name;
        }
    }
}

TEST_F(SpoolerClient, ResolvesTheOfferedUSBURIs) {
    EXPECT_THAT(client_.AvailableURIs(ctx_),
                UnorderedElementsAre(kSerialLong, kSerialShort, kNoSerial));
    // The shorter serial is a prefix of the other printer's: only its own URI.
    EXPECT_EQ(client_.ResolveUSBURI(ctx_, "J3FK0123", "TM-T88V", "q").value_or(""), kSerialShort);
    EXPECT_EQ(client_.ResolveUSBURI(ctx_, "J3FK012345", "", "q").value_or(""), kSerialLong);
    EXPECT_EQ(client_.ResolveUSBURI(ctx_, "", "TM_T20III", "q").value_or(""), kNoSerial);
    // Two printers of one model, no serial: the one without a queue.
    ASSERT_FALSE(client_.CreateRaw(ctx_, "other", kSerialLong));
    ASSERT_FALSE(client_.CreateRaw(ctx_, "third", kNoSerial));
    EXPECT_EQ(client_.ResolveUSBURI(ctx_, "", "TM-T88V", "q").value_or(""), kSerialShort);
    // A queue's own URI once no other is free.
    ASSERT_FALSE(client_.CreateRaw(ctx_, "q", kSerialShort));
    EXPECT_EQ(client_.ResolveUSBURI(ctx_, "", "TM-T88V", "q").value_or(""), kSerialShort);
    // One attempt: the caller's context ends in the first wait.
    opts_.sleep = [](const Context&, Duration) { return false; };
    client_ = CUPS::Client(opts_);
    auto none = client_.ResolveUSBURI(ctx_, "NOPE", "", "nobody");
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error(), CUPS::kNoUSBDeviceURI));
    EXPECT_THAT(none.error().Text(), testing::HasSubstr("(lpinfo -v offered usb://"));
}

TEST_F(SpoolerClient, APrinterWithASerialWaitsForItsOwnURI) {
    // The printer is not discovered yet; another one is, with a free URI.
    cupsd_->SetUSBDevices({"direct " + kNoSerial + " \"Kestova TM T20III\" \"\" \"\" \"\""});
    const std::string own = "usb://Kestova/TM-T88V?serial=NEW%2001";
    int waits = 0;
    opts_.sleep = [&](const Context& ctx, Duration) {
        if (++waits == 2)
            cupsd_->SetUSBDevices({"direct " + kNoSerial + " \"Kestova TM T20III\" \"\" \"\" \"\"",
                                   "direct " + own + " \"Kestova TM-T88V\" \"\" \"\" \"\""});
        return !ctx.Done();
    };
    client_ = CUPS::Client(opts_);
    EXPECT_EQ(client_.ResolveUSBURI(ctx_, "NEW 01", "TM_T20III", "q").value_or(""), own);
    EXPECT_EQ(waits, 2);

    // It never appears: every attempt passes over the other printer's URI.
    waits = 0;
    cupsd_->SetUSBDevices({"direct " + kNoSerial + " \"Kestova TM T20III\" \"\" \"\" \"\""});
    opts_.sleep = [&](const Context& ctx, Duration) { return ++waits < 3 && !ctx.Done(); };
    client_ = CUPS::Client(opts_);
    auto got = client_.ResolveUSBURI(ctx_, "NEW 01", "", "q");
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_TRUE(Is(got.error(), CUPS::kNoUSBDeviceURI));
    EXPECT_THAT(got.error().Text(), testing::EndsWith("(lpinfo -v offered " + kNoSerial + ")"));
    EXPECT_EQ(waits, 3);
}

TEST_F(SpoolerClient, RawQueuePrintsTheTicketByteForByte) {
    const std::string queue = "tm-t88v-k012345";
    ASSERT_FALSE(client_.CreateRaw(ctx_, queue, kSerialLong)) << cupsd_->ErrorLog();
    // Changing an existing queue in place.
    ASSERT_FALSE(client_.CreateRaw(ctx_, queue, kSerialLong));
    EXPECT_THAT(client_.QueueNames(ctx_).value(), testing::ElementsAre(queue));
    EXPECT_EQ(client_.QueueForURI(ctx_, kSerialLong).value(), queue);
    EXPECT_EQ(client_.URIForQueue(ctx_, queue).value(), kSerialLong);
    EXPECT_EQ(client_.URIForQueue(ctx_, "missing").value(), std::nullopt);

    ASSERT_FALSE(client_.SetDefault(ctx_, queue));
    EXPECT_EQ(client_.HasDefault(ctx_), true);
    EXPECT_EQ(client_.defaultQueue(ctx_), queue);
    EXPECT_THAT(client_.StatusReport(ctx_), testing::HasSubstr("device for " + queue + ": "));
    auto list = listBothWays();
    ASSERT_EQ(list.size(), 1u);
    const Printer& p = list[queue];
    EXPECT_EQ(p.DeviceURI, kSerialLong);
    EXPECT_EQ(p.State, "idle");
    EXPECT_TRUE(p.IsDefault);
    EXPECT_EQ(p.Transport, "cups-usb");
    EXPECT_FALSE(p.Rejecting);
    EXPECT_TRUE(p.StateReasons.empty());

    std::string ticket = CUPS::TestTicket(queue, "till-01", Time::Now());
    ASSERT_FALSE(client_.PrintRaw(ctx_, queue, ticket));
    EXPECT_EQ(cupsd_->WaitForJobBytes(ticket.size()), ticket) << cupsd_->ErrorLog();

    ASSERT_FALSE(client_.SetURI(ctx_, queue, kNoSerial));
    EXPECT_EQ(client_.URIForQueue(ctx_, queue).value(), kNoSerial);
    ASSERT_FALSE(client_.Remove(ctx_, queue));
    EXPECT_TRUE(client_.QueueNames(ctx_).value().empty());
    EXPECT_TRUE(client_.Remove(ctx_, queue));  // the spooler's refusal, unchanged
}

TEST_F(SpoolerClient, StoppedRejectingAndCancelled) {
    const std::string queue = "kitchen";
    ASSERT_FALSE(client_.CreateRaw(ctx_, queue, kNoSerial));
    tool({"cupsdisable", "-r", "Paper out", queue});
    ASSERT_FALSE(client_.PrintRaw(ctx_, queue, "one"));
    ASSERT_FALSE(client_.PrintRaw(ctx_, queue, "two"));
    auto stopped = listBothWays()[queue];
    EXPECT_EQ(stopped.State, "stopped");
    EXPECT_EQ(stopped.Reason, "Paper out");
    EXPECT_EQ(stopped.QueuedJobs, 2);
    EXPECT_THAT(stopped.StateReasons, testing::Contains("paused"));

    tool({"cupsreject", "-r", "closed", queue});
    EXPECT_TRUE(listBothWays()[queue].Rejecting);
    EXPECT_TRUE(client_.PrintRaw(ctx_, queue, "refused"));

    ASSERT_FALSE(client_.CancelJobs(ctx_, queue));
    ASSERT_FALSE(client_.Enable(ctx_, queue));
    ASSERT_FALSE(client_.Accept(ctx_, queue));
    auto again = listBothWays()[queue];
    EXPECT_EQ(again.State, "idle");
    EXPECT_EQ(again.QueuedJobs, 0);
    EXPECT_FALSE(again.Rejecting);
    // The cancelled jobs never reached the printer.
    EXPECT_EQ(cupsd_->Jobs(), "");
}

TEST_F(SpoolerClient, SerialQueueOnAPty) {
    int master = -1, slave = -1;
    char name[64] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // A pty stands in for the serial line; the default accepts only /dev/tty*.
    EXPECT_TRUE(Is(client_.CreateSerial(ctx_, "bar", name, 9600), error::kInvalidData));
    opts_.serialDevicePattern = "^/dev/pts/[0-9]+$";
    client_ = CUPS::Client(opts_);
    ASSERT_FALSE(client_.CreateSerial(ctx_, "bar", name, 9600)) << cupsd_->ErrorLog();
    auto list = listBothWays();
    EXPECT_EQ(list["bar"].DeviceURI, CUPS::SerialURI(name, 9600));
    EXPECT_EQ(list["bar"].Transport, "serial");

    std::string ticket = CUPS::TestTicket("bar", "till-01", Time::Now());
    ASSERT_FALSE(client_.PrintRaw(ctx_, "bar", ticket));
    EXPECT_EQ(TestSupport::ReadAtLeast(master, ticket.size()), ticket) << cupsd_->ErrorLog();
    ::close(master);
    ::close(slave);
}

}  // namespace
