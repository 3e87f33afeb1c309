/*
 * Drives the spooler through its command line tools: a method builds an argument list, hands it to
 * o_.runner and turns the text that comes back into queues, URIs or an error. Listings that decide
 * something go through lpstatListing, which keeps "no queues" apart from "no answer", while
 * changes to a queue go through runChange, which checks the queue name before a command is run.
 * ListQueues prefers one ipptool report and falls back to several lpstat listings joined by queue
 * name. ResolveUSBURI polls the offered devices and the existing queues until matchUSBURI can
 * settle on one URI. Spooler state is read afresh on each call and not cached here.
 */
#include "agent/pkg/CUPS/Client.h"

#include <fmt/ranges.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "agent/pkg/CUPS/DeviceURI.h"
#include "agent/pkg/CUPS/Naming.h"
#include "agent/pkg/CUPS/Parse.h"
#include "agent/pkg/enums/error.h"
#include "base/Exec.h"
#include "base/Format.h"

namespace CUPS {
namespace {

// This limits one command, not one method. ListQueues can run ipptool and then five lpstat
// listings, so its worst case is about 60 seconds.
constexpr Duration kCommandTimeout = kSecond * 10;
constexpr Duration kRetryWait = kSecond;

// Queries read standard output; printing feeds the job on standard input and
// keeps what lp says on either stream.
// A listing of many queues and their jobs stays far below the query's cap.
constexpr Exec::ToolRule kQuery{.cLocale = true, .timeout = kCommandTimeout, .maxOutput = 1 << 20};
constexpr Exec::ToolRule kPrint{
    .cLocale = true, .timeout = kCommandTimeout, .mergeOutput = true, .maxOutput = 64 << 10};

DataStructures::Printer printerOf(std::string name, std::string uri, std::string state,
                                  const std::string& defaultName) {
    DataStructures::Printer p;
    // Without a default the name is empty, and the first test keeps an empty name from matching
    // it.
    p.IsDefault = !defaultName.empty() && name == defaultName;
    p.PortBound = portBound(name, uri);
    p.Transport = TransportForURI(uri);
    // The moves come last because the default, port and transport checks above still read name and
    // uri.
    p.Name = std::move(name);
    p.DeviceURI = std::move(uri);
    p.State = std::move(state);
    return p;
}

}  // namespace

// Runs one query and leaves its judgement to the caller. Unlike lpstatListing it neither asks for
// standard error nor rejects output that reached the cap, so it suits callers for which a failure
// and an empty answer mean the same.
Exec::Output Client::run(const Context& ctx, std::vector<std::string> argv) const {
    return o_.runner(ctx, Exec::Tool(kQuery, std::move(argv)));
}

Result<std::vector<DataStructures::Printer>> Client::ListQueues(const Context& ctx) const {
    if (!o_.ipptoolPath.empty()) {
        // Only a report ipptool finished and passed is every queue: one it
        // failed, was killed in or was cut at the cap may stop half-way, and
        // the lpstat listings answer instead.
        Exec::Command cmd = Exec::Tool(
            kQuery, {o_.ipptoolPath, "-t", "-v", "ipp://localhost/", "get-printers.test"});
        Exec::Output report = o_.runner(ctx, cmd);
        std::vector<IPPQueue> queues;
        // Output of exactly maxOutput bytes (1048576) counts as cut, since a full buffer cannot
        // show whether more was to come.
        if (!report.error && report.out.size() < cmd.maxOutput) queues = parseIPPReport(report.out);
        // An empty vector means a failed report or one without queues. Both go on to lpstat, which
        // can tell an empty spooler from an unreachable one.
        if (!queues.empty()) {
            // The default is asked for separately. If that fails, the whole call fails rather than
            // listing the printers with none marked as default.
            auto defaults = lpstatListing(ctx, "-d");
            if (!defaults) return std::unexpected(defaults.error());
            std::string def = parseDefault(*defaults);
            std::vector<DataStructures::Printer> out;
            out.reserve(queues.size());
            for (auto& q : queues) {
                auto p =
                    printerOf(std::move(q.name), std::move(q.deviceURI), std::move(q.state), def);
                p.QueuedJobs = q.queuedJobs;
                p.Reason = std::move(q.message);
                p.Rejecting = q.rejecting;
                p.StateReasons = std::move(q.reasons);
                out.push_back(std::move(p));
            }
            return out;
        }
    }
    return listFromLpstat(ctx);
}

// Returns the full listing for one flag, an empty string when the spooler has no queues, or an
// error. Callers may therefore read an empty result as a fact about the spooler and not as a
// failed command.
Result<std::string> Client::lpstatListing(const Context& ctx, const char* flag) const {
    Exec::Command cmd = Exec::Tool(kQuery, {o_.lpstatPath, flag});
    // Why it failed is on standard error; so is its word for no queues.
    cmd.captureStderr = true;
    Exec::Output r = o_.runner(ctx, cmd);
    // A listing cut at the cap is a shorter one.
    if (!r.error && r.out.size() >= cmd.maxOutput)
        return std::unexpected(Errorf("{}: {} {}: the listing reached its cap of {} bytes",
                                      error::kSpoolerUnavailable, o_.lpstatPath, flag,
                                      cmd.maxOutput));
    if (!r.error) return std::move(r.out);
    // lpstat exits 1 both when the spooler has no queue and when it cannot
    // reach it; only the first is an empty list.
    if (!r.timedOut && r.exitCode == 1 && r.err.find("No destinations added.") != std::string::npos)
        return std::string();
    // Puts the error stream ahead of the output in the result that Exec::Failure describes, so the
    // reason lpstat gave is not lost.
    r.out = r.err + r.out;
    return std::unexpected(Errorf("{}: {}", error::kSpoolerUnavailable, Exec::Failure(cmd, r)));
}

// The -v listing decides which queues exist; the other four only add details to them. A queue that
// appears only in a later listing, for example because it was created in between, is left out.
Result<std::vector<DataStructures::Printer>> Client::listFromLpstat(const Context& ctx) const {
    auto devices = lpstatListing(ctx, "-v");
    if (!devices) return std::unexpected(devices.error());
    std::vector<QueueURI> uris = parseDeviceURIs(*devices);
    if (uris.empty()) return std::vector<DataStructures::Printer>{};
    // A listing that failed half-way would report queues in states they are
    // not in.
    std::string listings[4];
    // The order fixes the indexes used below: 0 is states, 1 the default, 2 jobs and 3 rejecting
    // queues. Change both together.
    const char* flags[] = {"-p", "-d", "-o", "-a"};
    for (int i = 0; i < 4; i++) {
        auto l = lpstatListing(ctx, flags[i]);
        if (!l) return std::unexpected(l.error());
        listings[i] = std::move(*l);
    }
    auto states = parseQueueStates(listings[0]);
    std::string def = parseDefault(listings[1]);
    auto jobs = parseJobCounts(listings[2]);
    auto rejectingList = parseRejecting(listings[3]);
    std::set<std::string> rejecting(rejectingList.begin(), rejectingList.end());

    std::vector<DataStructures::Printer> out;
    out.reserve(uris.size());
    for (auto& q : uris) {
        // A queue that -p does not mention is reported as idle with no reason.
        std::string state = "idle", reason;
        if (auto it = states.find(q.name); it != states.end()) {
            state = it->second.state;
            reason = it->second.reason;
        }
        // The name is copied and the URI moved; from here on the lookups use p.Name.
        auto p = printerOf(q.name, std::move(q.uri), std::move(state), def);
        if (auto it = jobs.find(p.Name); it != jobs.end()) p.QueuedJobs = it->second;
        p.Reason = std::move(reason);
        p.Rejecting = rejecting.contains(p.Name);
        out.push_back(std::move(p));
    }
    return out;
}

// Needs both a successful exit and the phrase. "scheduler is not running" does not contain "is
// running", so it counts as not ready.
bool Client::SchedulerReady(const Context& ctx) const {
    Exec::Output r = run(ctx, {o_.lpstatPath, "-r"});
    return !r.error && r.out.find("is running") != std::string::npos;
}

// Checks first and sleeps after each failed check, so a running scheduler costs no wait. False
// means either that the checks ran out or that the sleep was cut short.
bool Client::WaitForScheduler(const Context& ctx) const {
    for (int i = 0; i < kSchedulerChecks; i++) {
        if (SchedulerReady(ctx)) return true;
        if (!o_.sleep(ctx, kRetryWait)) return false;
    }
    return false;
}

// Three outcomes: true, false once the scheduler has confirmed it is up, or an error. A spooler
// without queues gives an empty listing and so also passes through the SchedulerReady check.
Result<bool> Client::HasDefault(const Context& ctx) const {
    auto listing = lpstatListing(ctx, "-d");
    if (!listing) return std::unexpected(listing.error());
    if (listing->find("system default destination:") != std::string::npos) return true;
    // lpstat -d says "no system default destination" also when it cannot
    // reach the scheduler: only a scheduler that answers makes it true.
    if (!SchedulerReady(ctx))
        return std::unexpected(Errorf("{}: {} -d: the scheduler did not answer",
                                      error::kSpoolerUnavailable, o_.lpstatPath));
    return false;
}

// An empty string stands for both "no default" and "lpstat failed"; HasDefault tells them apart.
std::string Client::defaultQueue(const Context& ctx) const {
    Exec::Output r = run(ctx, {o_.lpstatPath, "-d"});
    return r.error ? "" : parseDefault(r.out);
}

Result<std::map<std::string, std::string>> Client::queueURIs(const Context& ctx) const {
    auto listing = lpstatListing(ctx, "-v");
    if (!listing) return std::unexpected(listing.error());
    std::map<std::string, std::string> out;
    // emplace keeps the first URI if a name is listed twice. The map also sorts by name, which
    // gives QueueNames its order.
    for (auto& q : parseDeviceURIs(*listing)) out.emplace(std::move(q.name), std::move(q.uri));
    return out;
}

Result<std::vector<std::string>> Client::QueueNames(const Context& ctx) const {
    auto uris = queueURIs(ctx);
    if (!uris) return std::unexpected(uris.error());
    std::vector<std::string> names;
    for (auto& [name, uri] : *uris) names.push_back(name);
    return names;
}

Result<std::optional<std::string>> Client::QueueForURI(const Context& ctx,
                                                       std::string_view uri) const {
    auto uris = queueURIs(ctx);
    if (!uris) return std::unexpected(uris.error());
    // If several queues share the URI, the first in name order is returned: "bar" before
    // "kitchen".
    for (const auto& [name, u] : *uris)
        if (u == uri) return name;
    return std::nullopt;
}

// An empty optional means the spooler answered and has no such queue; a spooler that did not
// answer is an error.
Result<std::optional<std::string>> Client::URIForQueue(const Context& ctx,
                                                       std::string_view queue) const {
    auto uris = queueURIs(ctx);
    if (!uris) return std::unexpected(uris.error());
    auto it = uris->find(std::string(queue));
    if (it == uris->end()) return std::nullopt;
    return it->second;
}

// A failed lpinfo looks like no devices. ResolveUSBURI relies on this to try again instead of
// giving up.
std::vector<std::string> Client::AvailableURIs(const Context& ctx) const {
    Exec::Output r = run(ctx, {"lpinfo", "-v"});
    return r.error ? std::vector<std::string>{} : parseAvailableURIs(r.out);
}

// Picks a URI from the strongest evidence down: the serial, then a model that fits exactly one
// URI, then elimination by which queues already hold the URIs. An empty optional means undecided,
// and the caller may ask again.
std::optional<std::string> matchUSBURI(const std::vector<std::string>& offered,
                                       std::string_view serial, std::string_view model,
                                       std::string_view queueName,
                                       const std::map<std::string, std::string>& queueURIs) {
    if (!serial.empty()) {
        // A known serial names one printer: any other URI belongs to another
        // printer, however well its model fits. The retries wait for it.
        for (const auto& uri : offered)
            if (URISerial(uri) == serial) return uri;
        return std::nullopt;
    }
    if (!model.empty()) {
        std::string spaced;
        // Device URIs may write a space as %20 where the model has an underscore, so "TM_T20" is
        // also searched for as "TM%20T20".
        for (char ch : model) spaced += ch == '_' ? std::string("%20") : std::string(1, ch);
        std::vector<std::string> hits;
        for (const auto& uri : offered)
            if (uri.find(model) != std::string::npos || uri.find(spaced) != std::string::npos)
                hits.push_back(uri);
        // Two printers of one model give two hits, which decide nothing, so the choice falls to
        // the queues below.
        if (hits.size() == 1) return hits[0];
    }
    // free holds URIs that no queue uses, own those that queueName uses. A URI held only by other
    // queues enters neither list, so it cannot be taken from them here.
    std::vector<std::string> free, own;
    for (const auto& uri : offered) {
        bool held = false, mine = false;
        for (const auto& [name, u] : queueURIs) {
            if (u != uri) continue;
            held = true;
            if (!queueName.empty() && name == queueName) mine = true;
        }
        if (!held)
            free.push_back(uri);
        else if (mine)
            own.push_back(uri);
    }
    // A single free URI wins even over the queue's own: with A held by queueName and B unused, B
    // is chosen. The own URI is kept only when nothing is free, and two free ones stay undecided.
    if (free.size() == 1) return free[0];
    if (free.empty() && own.size() == 1) return own[0];
    return std::nullopt;
}

Result<std::string> Client::ResolveUSBURI(const Context& ctx, std::string_view serial,
                                          std::string_view model,
                                          std::string_view queueName) const {
    std::vector<std::string> offered;
    for (int attempt = 0; attempt < kResolveAttempts; attempt++) {
        // Both lists are read again on each attempt, since a printer may appear or a queue change
        // during the wait. An unreachable spooler ends the loop at once, while an empty offer is
        // retried.
        offered = AvailableURIs(ctx);
        auto uris = queueURIs(ctx);
        if (!uris) return std::unexpected(uris.error());
        if (auto uri = matchUSBURI(offered, serial, model, queueName, *uris)) return *uri;
        if (!o_.sleep(ctx, kRetryWait)) break;
    }
    // The message shows what the last attempt saw, also when an interrupted sleep ended the loop
    // early.
    if (offered.empty())
        return std::unexpected(
            Errorf("{} (lpinfo -v offered no usb:// URI at all)", kNoUSBDeviceURI));
    return std::unexpected(
        Errorf("{} (lpinfo -v offered {})", kNoUSBDeviceURI, fmt::join(offered, " ")));
}

// Common path for changes to a queue: an invalid name is refused before any command runs, and an
// empty Error means success. A method with a second queue name has to check that one itself, as
// MoveJobs does.
Error Client::runChange(const Context& ctx, std::string_view queue,
                        std::vector<std::string> argv) const {
    if (!ValidQueueName(queue)) return Wrap(error::kInvalidData, "queue name " + Quote(queue));
    return run(ctx, std::move(argv)).error;
}

// An empty Error from the first lpadmin ends the call. Any failure leads to the second attempt,
// whose error is the one returned.
Error Client::CreateRaw(const Context& ctx, std::string_view queue, std::string_view uri) const {
    std::string q(queue), u(uri);
    // Newer spoolers refuse the raw model; the queue is then made without one.
    if (!runChange(ctx, queue, {"lpadmin", "-p", q, "-E", "-v", u, "-m", "raw"})) return {};
    return runChange(ctx, queue, {"lpadmin", "-p", q, "-E", "-v", u});
}

Error Client::CreateSerial(const Context& ctx, std::string_view queue, std::string_view tty,
                           int baud) const {
    if (!ValidQueueName(queue)) return Wrap(error::kInvalidData, "queue name " + Quote(queue));
    // The serial backend opens the device as root: only a terminal device.
    struct stat st {};
    // The order matters: stat runs only on a path that matched the pattern, and st is read only
    // after stat succeeded. stat follows symbolic links, so a link to a character device passes.
    std::string device(tty);
    if (baud <= 0 || !RE2::FullMatch(device, o_.serialDevicePattern) ||
        ::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return Wrap(error::kInvalidData, "serial device " + Quote(device));
    // The queue must exist before it can be enabled and told to accept jobs. If a later step
    // fails, the queue stays in place and the error goes to the caller.
    if (Error err = CreateRaw(ctx, queue, SerialURI(tty, baud))) return err;
    if (Error err = Enable(ctx, queue)) return err;
    return Accept(ctx, queue);
}

// Enabling lets the queue print; taking in new jobs is a separate switch, set by Accept.
Error Client::Enable(const Context& ctx, std::string_view queue) const {
    return runChange(ctx, queue, {"cupsenable", std::string(queue)});
}

Error Client::Accept(const Context& ctx, std::string_view queue) const {
    return runChange(ctx, queue, {"cupsaccept", std::string(queue)});
}

Error Client::SetDefault(const Context& ctx, std::string_view queue) const {
    return runChange(ctx, queue, {"lpadmin", "-d", std::string(queue)});
}

Error Client::Remove(const Context& ctx, std::string_view queue) const {
    return runChange(ctx, queue, {"lpadmin", "-x", std::string(queue)});
}

Error Client::SetURI(const Context& ctx, std::string_view queue, std::string_view uri) const {
    return runChange(ctx, queue, {"lpadmin", "-p", std::string(queue), "-v", std::string(uri)});
}

// -a cancels all jobs of the queue, and -x also deletes their data files.
Error Client::CancelJobs(const Context& ctx, std::string_view queue) const {
    return runChange(ctx, queue, {"cancel", "-a", "-x", std::string(queue)});
}

// Moves every job of one queue. The source name is checked here and the target by runChange, so
// both are valid before lpmove runs.
Error Client::MoveJobs(const Context& ctx, std::string_view from, std::string_view to) const {
    if (!ValidQueueName(from)) return Wrap(error::kInvalidData, "queue name " + Quote(from));
    return runChange(ctx, to, {"lpmove", std::string(from), std::string(to)});
}

// Calls the runner directly because run applies the query rule, not kPrint. The bytes travel on
// standard input, which the final "-" selects, and "-o raw" keeps the spooler's filters from
// changing them.
Error Client::PrintRaw(const Context& ctx, std::string_view queue, std::string_view data) const {
    if (!ValidQueueName(queue)) return Wrap(error::kInvalidData, "queue name " + Quote(queue));
    return o_
        .runner(ctx, Exec::Tool(kPrint, {"lp", "-d", std::string(queue), "-o", "raw", "-"},
                                std::string(data)))
        .error;
}

// Returns lpstat's text unparsed; an empty string also stands for a failed command.
std::string Client::StatusReport(const Context& ctx) const {
    Exec::Output r = run(ctx, {o_.lpstatPath, "-t"});
    return r.error ? "" : std::move(r.out);
}

}  // namespace CUPS
