// The agent's only way to the CUPS print spooler: runs its command-line tools,
// parses what they print and turns the spooler's view into Printer records.
// Holds no state beyond the tool paths and the runners; every call asks the
// spooler afresh, so one client may be used from several tasks at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DataStructures/Printing.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"

namespace CUPS {

inline const Error kNoUSBDeviceURI = Error::New("no usb:// device URI for this printer");

inline constexpr int kSchedulerChecks = 60;
inline constexpr int kResolveAttempts = 15;

// Terminal devices a serial queue may name by default: the spooler's serial
// backend opens them as root.
inline constexpr std::string_view kSerialDevicePattern = "^/dev/tty[A-Za-z0-9]+$";

class Client {
  public:
    struct Options {
        // Every tool runs with a 10 s limit under the caller's context, in
        // the C locale (the parsers read the untranslated texts).
        Exec::Runner runner = Exec::DefaultRunner();
        std::string lpstatPath = "lpstat";
        // Empty skips the IPP report; the lpstat listing is used instead.
        std::string ipptoolPath = "ipptool";
        // The wait between scheduler checks and between URI resolution
        // attempts.
        SleepFn sleep = ::Sleep;
        // Terminal devices a serial queue may name: the spooler's serial
        // backend opens them as root.
        std::string serialDevicePattern = std::string(kSerialDevicePattern);
    };
    explicit Client(Options o) : o_(std::move(o)) {}

    // Every queue, from the IPP report or else the lpstat listings. A
    // spooler that does not answer is error::kSpoolerUnavailable, never an
    // empty list.
    Result<std::vector<DataStructures::Printer>> ListQueues(const Context& ctx) const;

    bool SchedulerReady(const Context& ctx) const;
    // Up to a minute of checks 1 s apart; false when the context ends first.
    bool WaitForScheduler(const Context& ctx) const;
    // error::kSpoolerUnavailable when lpstat did not answer: a queue made the
    // default on that would take it from the one that has it.
    Result<bool> HasDefault(const Context& ctx) const;
    std::string defaultQueue(const Context& ctx) const;

    // A spooler that does not answer is error::kSpoolerUnavailable: a name
    // taken as free could be one in use.
    Result<std::vector<std::string>> QueueNames(const Context& ctx) const;
    Result<std::optional<std::string>> QueueForURI(const Context& ctx, std::string_view uri) const;
    Result<std::optional<std::string>> URIForQueue(const Context& ctx,
                                                   std::string_view queue) const;
    std::vector<std::string> AvailableURIs(const Context& ctx) const;
    // The "usb://" URI of one attached printer; tries for about 15 s while the
    // spooler's USB discovery catches up.
    Result<std::string> ResolveUSBURI(const Context& ctx, std::string_view serial,
                                      std::string_view model, std::string_view queueName) const;

    // Queue changes. Names that the spooler would refuse, or that a tool
    // could take for an option, are "invalid data" and nothing is run.
    Error CreateRaw(const Context& ctx, std::string_view queue, std::string_view uri) const;
    Error CreateSerial(const Context& ctx, std::string_view queue, std::string_view tty,
                       int baud) const;
    Error Enable(const Context& ctx, std::string_view queue) const;
    Error Accept(const Context& ctx, std::string_view queue) const;
    Error SetDefault(const Context& ctx, std::string_view queue) const;
    Error Remove(const Context& ctx, std::string_view queue) const;
    Error SetURI(const Context& ctx, std::string_view queue, std::string_view uri) const;
    Error CancelJobs(const Context& ctx, std::string_view queue) const;
    // Moves every job waiting on from to the queue to.
    Error MoveJobs(const Context& ctx, std::string_view from, std::string_view to) const;
    Error PrintRaw(const Context& ctx, std::string_view queue, std::string_view data) const;
    // lpstat -t as printed, or "" when it fails.
    std::string StatusReport(const Context& ctx) const;

  private:
    Result<std::vector<DataStructures::Printer>> listFromLpstat(const Context& ctx) const;
    // What lpstat prints with this flag; "" when the spooler has no queue.
    Result<std::string> lpstatListing(const Context& ctx, const char* flag) const;
    Result<std::map<std::string, std::string>> queueURIs(const Context& ctx) const;
    // Standard output only; standard error is dropped.
    Exec::Output run(const Context& ctx, std::vector<std::string> argv) const;
    Error runChange(const Context& ctx, std::string_view queue,
                    std::vector<std::string> argv) const;

    Options o_;
};

// The USB URI matching of ResolveUSBURI: by exact serial when the printer has
// one (and nothing else then), else by the one URI that names the model, else
// the one URI that no other queue holds.
std::optional<std::string> matchUSBURI(const std::vector<std::string>& offered,
                                       std::string_view serial, std::string_view model,
                                       std::string_view queueName,
                                       const std::map<std::string, std::string>& queueURIs);

}  // namespace CUPS
