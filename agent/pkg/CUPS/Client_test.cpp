/*
 * Drives the CUPS client against a scripted command runner, so the cases need no print spooler. A
 * test scripts what an exact command line answers, calls the client, then checks both the parsed
 * result and the command lines recorded on the way. Waiting is faked too: the injected sleep
 * counts its calls and returns at once, and some tests use it to change the script between two
 * attempts. The script must be in place before the client call that needs it, because an
 * unscripted line is itself a failure case. The URI matching rules are tested directly as a plain
 * function, without a spooler.
 */
#include "agent/pkg/CUPS/Client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "agent/pkg/enums/error.h"
#include "base/Exec.h"
#include "tests/support/FakeRunner.h"

namespace CUPS {
namespace {

using testing::ElementsAre;

// Answers each command line from a script and records what ran; a line
// without an answer fails with exit status 1.
struct FakeSpooler : TestSupport::FakeRunner {
    // Pauses the client asked for. Tests compare it with the number of attempts, and some replace
    // the sleep function and count here themselves.
    int sleeps = 0;

    FakeSpooler() { Otherwise(Exited(1)); }
    void ok(const std::string& l, std::string out = "") { On(l, std::move(out)); }
    std::vector<std::string> calls() const { return Lines(); }
    // Compares whole command lines, so a call with one more argument is not counted.
    long count(const std::string& line) const {
        auto l = Lines();
        return std::count(l.begin(), l.end(), line);
    }
    // Holds input only from calls that had some, so an index here is not an index into calls(). A
    // call given empty input still adds an empty string.
    std::vector<std::string> stdinData() const {
        std::vector<std::string> in;
        for (const auto& c : Calls())
            if (c.stdinData) in.push_back(*c.stdinData);
        return in;
    }

    // The client keeps a sleep function that points back at this object, so the spooler must
    // outlive the client and stay where it is. adjust runs last and can therefore replace the fake
    // runner or sleep as well as the paths.
    Client client(const std::function<void(Client::Options&)>& adjust = {}) {
        Client::Options o{.runner = Runner(), .sleep = [this](const Context& ctx, Duration) {
                              sleeps++;
                              // False once the context is done, which is how the client's wait
                              // loops learn to stop early.
                              return !ctx.Done();
                          }};
        if (adjust) adjust(o);
        return Client(std::move(o));
    }
};

// Must match the client's arguments word for word; otherwise the report counts as failed and the
// tests would exercise the lpstat path instead.
constexpr const char* kIPP = "ipptool -t -v ipp://localhost/ get-printers.test";

// Two records split by the separator line. The second leaves out state, reasons, job count and
// message, so the parser has to cope with missing attributes.
const std::string kTwoQueues =
    "  printer-name (nameWithoutLanguage) = tm-t88v-k012345\n"
    "  device-uri (uri) = usb://EPSON/TM-T88V?serial=J3FK012345\n"
    "  printer-state (enum) = idle\n"
    "  printer-state-reasons (keyword) = none\n"
    "  queued-job-count (integer) = 3\n"
    "  printer-state-message (textWithoutLanguage) = warming up\n"
    "-- separator --\n"
    "  printer-name (nameWithoutLanguage) = usb_printer-port_1-2\n"
    "  device-uri (uri) = kestova-usb://0fe6/811e?port=1-2\n"
    "  printer-is-accepting-jobs (boolean) = false\n";

TEST(ListQueues, FromTheIPPReport) {
    FakeSpooler s;
    s.ok(kIPP, kTwoQueues);
    s.ok("lpstat -d", "system default destination: tm-t88v-k012345\n");
    auto listed = s.client().ListQueues(Context::Background());
    ASSERT_TRUE(listed) << listed.error().Text();
    auto& got = *listed;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Name, "tm-t88v-k012345");
    EXPECT_TRUE(got[0].IsDefault);
    EXPECT_FALSE(got[0].PortBound);
    EXPECT_EQ(got[0].Transport, "cups-usb");
    EXPECT_EQ(got[0].QueuedJobs, 3);
    // The reason comes from the state message. The keyword "none" stands for no reason at all, so
    // it must not turn up as an entry in StateReasons.
    EXPECT_EQ(got[0].Reason, "warming up");
    EXPECT_TRUE(got[0].StateReasons.empty());
    EXPECT_FALSE(got[0].Certified);
    EXPECT_EQ(got[1].Transport, "kestova-usb");
    // This queue has a port in its name and in its URI; the first has one in neither.
    EXPECT_TRUE(got[1].PortBound);
    EXPECT_TRUE(got[1].Rejecting);
    EXPECT_FALSE(got[1].IsDefault);
    // The default queue is not in the report, so it costs one lpstat call. A good report needs
    // none of the other listings.
    EXPECT_THAT(s.calls(), ElementsAre(kIPP, "lpstat -d"));
}

// A report ipptool did not pass may have stopped before the last queue: the
// listings answer instead.
TEST(ListQueues, NotFromAReportIpptoolFailed) {
    FakeSpooler s;
    // The output is complete and would parse, so only the error can make the client discard it.
    s.On(kIPP, kTwoQueues, Error::New("exit status 1"));
    // bar is not in the report, so finding it alone proves that nothing was kept from there.
    s.ok("lpstat -v", "device for bar: serial:/dev/ttyS0?baud=9600\n");
    for (const char* l : {"lpstat -p", "lpstat -d", "lpstat -o", "lpstat -a"}) s.ok(l, "");
    auto got = s.client().ListQueues(Context::Background());
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Name, "bar");
}

TEST(ListQueues, FallsBackToLpstat) {
    FakeSpooler s;
    // ipptool succeeds here but prints no printer record, which must also lead to the listings.
    s.ok(kIPP, "ipptool: Unable to connect\n");
    // This listing decides which queues exist; the others only add to them. quiet appears in none
    // of the others and still comes out, as idle and without a reason.
    s.ok("lpstat -v",
         "device for bar: serial:/dev/ttyS0?baud=9600\n"
         "device for kitchen: usb://EPSON/TM?serial=1\n"
         "device for quiet: kestova-usb://04b8/0202\n");
    // "disabled" becomes the state "stopped", and the indented line below it becomes that
    // printer's reason.
    s.ok("lpstat -p",
         "printer bar is idle.  enabled since Tue Dec 15 21:15:42 2026\n"
         "printer kitchen disabled since Tue Dec 15 21:15:42 2026 -\n"
         "\tPaper out\n");
    s.ok("lpstat -d", "system default destination: bar\n");
    // In "kitchen-3" the 3 is the job's number, not a count: this one line makes QueuedJobs 1. The
    // queue name is what stands before the last hyphen.
    s.ok("lpstat -o", "kitchen-3 root 1024 Tue Dec 15 21:15:42 2026\n");
    s.ok("lpstat -a", "bar not accepting requests since Tue Dec 15 21:15:42 2026 -\n");
    auto got = s.client().ListQueues(Context::Background());
    ASSERT_TRUE(got) << got.error().Text();
    std::map<std::string, DataStructures::Printer> byName;
    // Keyed by name so that the test does not depend on the order of the queues.
    for (auto& p : *got) byName[p.Name] = p;
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName["bar"].State, "idle");
    EXPECT_TRUE(byName["bar"].IsDefault);
    EXPECT_TRUE(byName["bar"].Rejecting);
    EXPECT_EQ(byName["bar"].Transport, "serial");
    EXPECT_EQ(byName["kitchen"].State, "stopped");
    EXPECT_EQ(byName["kitchen"].Reason, "Paper out");
    EXPECT_EQ(byName["kitchen"].QueuedJobs, 1);
    EXPECT_EQ(byName["quiet"].State, "idle");
    EXPECT_EQ(byName["quiet"].Reason, "");
    EXPECT_TRUE(byName["quiet"].StateReasons.empty());
}

TEST(ListQueues, NoDeviceLinesMeansNothingElseRuns) {
    FakeSpooler s;
    s.ok("lpstat -v", "lpstat: No destinations added.\n");
    Client c = s.client([](Client::Options& o) { o.ipptoolPath = ""; });
    EXPECT_TRUE(c.ListQueues(Context::Background())->empty());
    EXPECT_THAT(s.calls(), ElementsAre("lpstat -v"));
}

// lpstat exits 1 both for a spooler without queues and for one it cannot
// reach: only its own word for no queues is an empty list; any other failure
// of a listing, or its time limit, is the spooler's error, never a list.
TEST(ListQueues, ASpoolerThatDoesNotAnswerIsNoEmptyList) {
    // A run that ended with this exit status and wrote err to standard error.
    auto failed = [](int status, std::string err) {
        Exec::Output o = TestSupport::FakeRunner::Exited(status);
        o.err = std::move(err);
        return o;
    };
    const std::string device = "device for bar: serial:/dev/ttyS0?baud=9600\n";
    // Each case spoils one listing and leaves the rest good. The expected text shows how the error
    // is built: the command, its exit status, then what it wrote to standard error without the
    // final newline. When nothing was written, as in "jobs fail", the text ends at the status.
    struct Case {
        std::string name, failing;
        Exec::Output answer;
        std::string error;  // "" for an empty list
    } cases[] = {
        {"no queues", "lpstat -v", failed(1, "lpstat: No destinations added.\n"), ""},
        {"not running", "lpstat -v", failed(1, "lpstat: Scheduler is not running.\n"),
         "the print spooler did not answer: lpstat -v: exit status 1: lpstat: Scheduler is not "
         "running."},
        {"at its limit", "lpstat -v", TestSupport::FakeRunner::KilledAtDeadline(),
         "the print spooler did not answer: lpstat -v: signal: killed: context deadline "
         "exceeded"},
        {"states fail", "lpstat -p", failed(1, "lpstat: Unable to connect to server\n"),
         "the print spooler did not answer: lpstat -p: exit status 1: lpstat: Unable to connect "
         "to server"},
        {"jobs fail", "lpstat -o", failed(2, ""),
         "the print spooler did not answer: lpstat -o: exit status 2"},
    };
    for (const auto& c : cases) {
        FakeSpooler s;
        // Without a report every case has to go through the listings.
        s.Fails(kIPP, 1, "");
        for (const char* l : {"lpstat -v", "lpstat -p", "lpstat -d", "lpstat -o", "lpstat -a"})
            s.ok(l, std::string(l) == "lpstat -v" ? device : "");
        // Must follow the loop above, since it replaces the good answer given there for this one
        // command.
        s.Answer(c.failing, c.answer);
        auto got = s.client().ListQueues(Context::Background());
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
            EXPECT_TRUE(got->empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(Is(got.error(), error::kSpoolerUnavailable)) << c.name;
        EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
}

TEST(Queries, AnswerFromTheirListings) {
    FakeSpooler s;
    s.ok("lpstat -r", "scheduler is running\n");
    s.ok("lpstat -d", "no system default destination\n");
    s.ok("lpstat -v", "device for a: usb://X/1\ndevice for b: usb://X/2\n");
    s.ok("lpstat -t", "scheduler is running\n...\n");
    Client c = s.client();
    auto ctx = Context::Background();
    EXPECT_TRUE(c.SchedulerReady(ctx));
    // A plain false, not an error: the spooler answered and said that it has no default.
    EXPECT_EQ(c.HasDefault(ctx), false);
    EXPECT_EQ(c.defaultQueue(ctx), "");
    EXPECT_THAT(c.QueueNames(ctx).value(), testing::UnorderedElementsAre("a", "b"));
    EXPECT_EQ(c.QueueForURI(ctx, "usb://X/2"), "b");
    // No match in a listing that did arrive is an empty optional, unlike the error checked below
    // for a listing that failed.
    EXPECT_EQ(c.QueueForURI(ctx, "usb://X/3"), std::nullopt);
    EXPECT_EQ(c.URIForQueue(ctx, "a"), "usb://X/1");
    EXPECT_EQ(c.URIForQueue(ctx, "c"), std::nullopt);
    EXPECT_EQ(c.StatusReport(ctx), "scheduler is running\n...\n");
    // A failing tool counts as an empty listing.
    FakeSpooler failing;
    Client f = failing.client();
    EXPECT_FALSE(f.SchedulerReady(ctx));
    // ...but never as no queues: a name taken as free could be one in use.
    auto down = [](const auto& r) { return !r && Is(r.error(), error::kSpoolerUnavailable); };
    EXPECT_TRUE(down(f.QueueNames(ctx)));
    EXPECT_TRUE(down(f.QueueForURI(ctx, "usb://X/1")));
    EXPECT_TRUE(down(f.URIForQueue(ctx, "a")));
    EXPECT_TRUE(f.AvailableURIs(ctx).empty());
    EXPECT_EQ(f.StatusReport(ctx), "");
}

TEST(WaitForScheduler, ChecksUpToSixtyTimesAndEndsWithTheContext) {
    FakeSpooler s;
    Client c = s.client();
    EXPECT_FALSE(c.WaitForScheduler(Context::Background()));
    EXPECT_EQ(s.calls().size(), 60u);
    // As many pauses as checks: the client also sleeps after the last failed check.
    EXPECT_EQ(s.sleeps, 60);

    FakeSpooler late;
    Client l = late.client([&](Client::Options& o) {
        o.sleep = [&](const Context&, Duration) {
            // The answer changes during the third pause, so three checks fail and the fourth
            // succeeds, which gives the 4 calls expected below.
            if (++late.sleeps == 3) late.ok("lpstat -r", "scheduler is running\n");
            return true;
        };
    });
    EXPECT_TRUE(l.WaitForScheduler(Context::Background()));
    EXPECT_EQ(late.calls().size(), 4u);

    FakeSpooler cancelled;
    Client x = cancelled.client();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_FALSE(x.WaitForScheduler(ctx));
    // The check comes before the pause, so even a context that has already ended gets one look at
    // the scheduler.
    EXPECT_EQ(cancelled.calls().size(), 1u);
}

TEST(MatchUSBURI, Rules) {
    // This serial is the beginning of the next one, J3FK012345, so a prefix or substring match
    // would confuse the two printers.
    const std::string a = "usb://EPSON/TM-T88V?serial=J3FK0123";
    const std::string b = "usb://EPSON/TM-T88V?serial=J3FK012345";
    const std::string t1 = "usb://EPSON/TM%20T20III?serial=1";
    // These two differ only in the interface number. The model name cannot tell them apart, so the
    // queues that already hold a URI must decide: with n1 held by "other", n2 is the free one.
    const std::string n1 = "usb://EPSON/TM-T20III";
    const std::string n2 = "usb://EPSON/TM-T20III?interface=1";
    struct Case {
        std::string name;
        std::vector<std::string> offered;
        std::string serial, model, queue;
        std::map<std::string, std::string> queues;
        // Empty when the choice is not certain; the function must not guess between candidates.
        std::optional<std::string> want;
    } cases[] = {
        {"the serial picks its own URI", {a, b}, "J3FK012345", "TM-T88V", "", {}, b},
        {"a serial that begins another's is not matched by it",
         {b, a},
         "J3FK0123",
         "TM-T88V",
         "",
         {},
         a},
        {"underscore model matches %20", {t1, n1}, "", "TM_T20III", "", {}, t1},
        {"the free one of two identical models",
         {n1, n2},
         "",
         "TM-T20III",
         "q",
         {{"other", n1}},
         n2},
        {"two free URIs match nothing", {n1, n2}, "", "TM-T20III", "q", {}, std::nullopt},
        {"no free URI but one own", {n1, n2}, "", "", "q", {{"q", n1}, {"other", n2}}, n1},
        {"an empty queue name has no own URIs", {n1}, "", "", "", {{"q", n1}}, std::nullopt},
        {"nothing offered", {}, "S", "M", "q", {}, std::nullopt},
        // A printer with a serial is never bound to another printer's URI.
        {"a known serial never takes the model's URI",
         {t1},
         "S",
         "TM_T20III",
         "",
         {},
         std::nullopt},
        {"a known serial never takes the one free URI", {b}, "S", "", "q", {}, std::nullopt},
        {"a known serial never takes its queue's URI",
         {n1},
         "S",
         "",
         "q",
         {{"q", n1}},
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchUSBURI(c.offered, c.serial, c.model, c.queue, c.queues), c.want) << c.name;
}

TEST(ResolveUSBURI, RetriesThenFailsWithWhatWasOffered) {
    FakeSpooler s;
    s.ok("lpinfo -v", "direct usb://A/1\ndirect usb://A/2\n");
    s.ok("lpstat -v", "");
    // With neither serial nor model, only a single free URI could match. Two are free, so each
    // attempt stays undecided and all of them are used up.
    auto got = s.client().ResolveUSBURI(Context::Background(), "", "", "q");
    ASSERT_FALSE(got.has_value());
    // The error still compares equal to the constant although its text has the offered URIs added.
    EXPECT_TRUE(Is(got.error(), kNoUSBDeviceURI));
    EXPECT_EQ(got.error().Text(),
              "no usb:// device URI for this printer (lpinfo -v offered usb://A/1 usb://A/2)");
    EXPECT_EQ(s.sleeps, 15);
    EXPECT_EQ(s.count("lpinfo -v"), 15);

    FakeSpooler none;
    // lpinfo has no answer here, so it fails each time. That reads as nothing offered, and the
    // message says so.
    none.ok("lpstat -v");
    auto empty = none.client().ResolveUSBURI(Context::Background(), "S", "", "q");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().Text(),
              "no usb:// device URI for this printer (lpinfo -v offered no usb:// URI at all)");
}

TEST(ResolveUSBURI, FindsThePrinterOnceItAppearsAndStopsWithTheContext) {
    // A spooler without queues: a failing listing is no free URI.
    FakeSpooler s;
    s.ok("lpstat -v");
    Client c = s.client([&](Client::Options& o) {
        o.sleep = [&](const Context&, Duration) {
            // The printer appears during the second pause, so the third attempt finds it.
            if (++s.sleeps == 2) s.ok("lpinfo -v", "direct usb://EPSON/TM?serial=S1\n");
            return true;
        };
    });
    EXPECT_EQ(c.ResolveUSBURI(Context::Background(), "S1", "", "q").value_or(""),
              "usb://EPSON/TM?serial=S1");

    FakeSpooler stopped;
    stopped.ok("lpinfo -v", "direct usb://A/1\ndirect usb://A/2\n");
    stopped.ok("lpstat -v");
    Client d = stopped.client(
        [](Client::Options& o) { o.sleep = [](const Context&, Duration) { return false; }; });
    auto got = d.ResolveUSBURI(Context::Background(), "", "", "q");
    ASSERT_FALSE(got.has_value());
    // A sleep that returns false ends the attempts at once, yet the error still lists what the
    // single attempt saw.
    EXPECT_EQ(stopped.count("lpinfo -v"), 1);
    EXPECT_THAT(got.error().Text(), testing::EndsWith("offered usb://A/1 usb://A/2)"));
}

TEST(QueueChanges, ArgumentVectors) {
    FakeSpooler s;
    // Unscripted lines fail, so a changed argument or order shows up as an error from the call
    // concerned.
    for (const char* l :
         {"lpadmin -p q -E -v usb://X/1 -m raw", "cupsenable q", "cupsaccept q", "lpadmin -d q",
          "lpadmin -x q", "lpadmin -p q -v usb://X/2", "cancel -a -x q", "lp -d q -o raw -"})
        s.ok(l);
    Client c = s.client();
    auto ctx = Context::Background();
    // An Error is true when something failed, so EXPECT_FALSE means success.
    EXPECT_FALSE(c.CreateRaw(ctx, "q", "usb://X/1"));
    EXPECT_FALSE(c.Enable(ctx, "q"));
    EXPECT_FALSE(c.Accept(ctx, "q"));
    EXPECT_FALSE(c.SetDefault(ctx, "q"));
    EXPECT_FALSE(c.Remove(ctx, "q"));
    EXPECT_FALSE(c.SetURI(ctx, "q", "usb://X/2"));
    EXPECT_FALSE(c.CancelJobs(ctx, "q"));
    // The length is given because the data holds a zero byte: built from the literal alone, the
    // string would end after 2 of its 4 bytes. Printer data must arrive whole.
    EXPECT_FALSE(c.PrintRaw(ctx, "q", std::string("\x1b@\0x", 4)));
    EXPECT_THAT(s.stdinData(), ElementsAre(std::string("\x1b@\0x", 4)));
    EXPECT_EQ(s.calls().size(), 8u);
}

TEST(QueueChanges, RawModelRefusedFallsBackAndErrorsPassUnchanged) {
    FakeSpooler s;
    // Only the form without "-m raw" is scripted, so the first lpadmin fails and the client has to
    // try again without the model.
    s.ok("lpadmin -p q -E -v usb://X/1");
    Client c = s.client();
    EXPECT_FALSE(c.CreateRaw(Context::Background(), "q", "usb://X/1"));
    EXPECT_THAT(s.calls(),
                ElementsAre("lpadmin -p q -E -v usb://X/1 -m raw", "lpadmin -p q -E -v usb://X/1"));
    Error refused = Error::New("exit status 5");
    s.On("cupsenable q", "", refused);
    // The runner's own error comes back, not a new one wrapped around it.
    EXPECT_TRUE(c.Enable(Context::Background(), "q").SameAs(refused));
}

TEST(QueueChanges, NamesTheSpoolerWouldRefuseRunNothing) {
    FakeSpooler s;
    Client c = s.client();
    auto ctx = Context::Background();
    // An empty name, one that reads as an option, and ones with a space, a slash or an at sign.
    for (std::string bad : {"", "-h", "a b", "a/b", "q@evil"}) {
        EXPECT_TRUE(Is(c.Enable(ctx, bad), error::kInvalidData)) << bad;
        EXPECT_TRUE(Is(c.Remove(ctx, bad), error::kInvalidData)) << bad;
        EXPECT_TRUE(Is(c.CancelJobs(ctx, bad), error::kInvalidData)) << bad;
        EXPECT_TRUE(Is(c.PrintRaw(ctx, bad, "x"), error::kInvalidData)) << bad;
        EXPECT_TRUE(Is(c.CreateRaw(ctx, bad, "usb://X/1"), error::kInvalidData)) << bad;
    }
    EXPECT_TRUE(s.calls().empty());
}

TEST(CreateSerial, OnlyTerminalDevices) {
    FakeSpooler s;
    Client c = s.client();
    auto ctx = Context::Background();
    // The list mixes names that break the pattern with one that fits it, /dev/ttyNOPE99, which
    // fails because no such device is expected to exist. "/dev/tty" lacks the characters required
    // after "tty", and "?x=1" would add an option to the serial URI.
    for (const char* tty : {"/dev/null", "/dev/ttyNOPE99", "/dev/tty", "/dev/ttyS0/../sda",
                            "/dev/ttyS0?x=1", "relative/ttyS0", ""})
        EXPECT_TRUE(Is(c.CreateSerial(ctx, "bar", tty, 9600), error::kInvalidData)) << tty;
    // A name that fits the pattern is not enough: it must be a character device.
    char regular[] = "/tmp/ttyKestovaXXXXXX";
    // mkstemp writes the final name into the array, which is why it is not a const string. The
    // result is an existing regular file whose name fits the pattern set below.
    int fd = ::mkstemp(regular);
    ASSERT_GE(fd, 0);
    ::close(fd);
    Client tmpTTY = s.client(
        [](Client::Options& o) { o.serialDevicePattern = "^/tmp/ttyKestova[A-Za-z0-9]+$"; });
    EXPECT_TRUE(Is(tmpTTY.CreateSerial(ctx, "bar", regular, 9600), error::kInvalidData));
    ::unlink(regular);
    // Covers both clients, since they share this spooler's runner.
    EXPECT_TRUE(s.calls().empty());
}

TEST(CreateSerial, CreatesEnablesAndAccepts) {
    FakeSpooler s;
    s.ok("lpadmin -p bar -E -v serial:/dev/null?baud=9600 -m raw");
    s.ok("cupsenable bar");
    s.ok("cupsaccept bar");
    // /dev/null stands in for a terminal device: a character device.
    Client c = s.client([](Client::Options& o) { o.serialDevicePattern = "^/dev/null$"; });
    EXPECT_FALSE(c.CreateSerial(Context::Background(), "bar", "/dev/null", 9600));
    EXPECT_THAT(s.calls(), ElementsAre("lpadmin -p bar -E -v serial:/dev/null?baud=9600 -m raw",
                                       "cupsenable bar", "cupsaccept bar"));
    s.Fails("cupsenable bar", 1);
    // The record keeps growing, so the second run is measured from here: lpadmin and cupsenable
    // make 2, and cupsaccept is not reached.
    size_t before = s.calls().size();
    EXPECT_TRUE(c.CreateSerial(Context::Background(), "bar", "/dev/null", 9600));
    EXPECT_EQ(s.calls().size() - before, 2u);  // stops at the failed cupsenable
}

TEST(QueueChanges, ToolsRunInTheCLocaleWithTheLimitAndPrintingKeepsBothStreams) {
    FakeSpooler s;
    s.ok("lpstat -r", "scheduler is running\n");
    s.ok("lp -d q -o raw -");
    Client c = s.client();
    EXPECT_TRUE(c.SchedulerReady(Context::Background()));
    EXPECT_FALSE(c.PrintRaw(Context::Background(), "q", "job"));
    auto calls = s.Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& cmd : calls) {
        EXPECT_THAT(cmd.env, ElementsAre("LC_ALL=C", "LANG=C"));
        EXPECT_EQ(cmd.timeout, kSecond * 10);
        EXPECT_FALSE(cmd.captureStderr);
    }
    // A query keeps standard error out of the text that gets parsed, while printing parses nothing
    // and can merge both streams.
    EXPECT_FALSE(calls[0].mergeOutput);
    EXPECT_FALSE(calls[0].stdinData);
    EXPECT_TRUE(calls[1].mergeOutput);
    EXPECT_EQ(calls[1].stdinData, "job");
}

}  // namespace
}  // namespace CUPS
