// The error reporter: every captured error is logged with its local time and,
// once the reporter is initialised with a transport, queued as a report that
// a background sender hands over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace ErrorRelay {

struct Frame {
    std::string function;  // demangled, "" when the symbol is not known
    std::string module;    // the function's namespace path, "" when not known
    uintptr_t address = 0;
};

// One error of the captured chain.
struct Exception {
    std::string type = "Error";
    std::string value;          // the error's text
    std::vector<Frame> frames;  // outermost call first; only the captured error has frames
};

struct Report {
    std::string id;
    std::string level = "error";
    std::string environment;
    Time timestamp;
    // The captured error first, then each error it wraps, depth first.
    std::vector<Exception> exceptions;
};

// Sends one report; called on the sender's thread.
using Transport = std::function<Error(const Report&)>;

// Prepares the reporter for the environment ("dev", "stg", "prod"). Where
// reports go is the transport's business: without one, captures are logged
// and nothing is sent.
Error Init(const std::string& environment, Transport transport = nullptr);

// Records err on the caller's span, logs
//   [SENTRY CONSOLE] <YYYY-MM-DD HH:MM:SS>: <text>
// at ERROR, and queues a report. Returns the report's id, or "" when none.
std::string CaptureExceptionWithCtx(const Context& ctx, const Error& err);

// Waits up to timeout for queued reports to be handed over; false when some
// were still waiting.
bool Flush(Duration timeout);

// Tests observe captures here; nullptr removes the observer.
void SetObserver(std::function<void(const Context&, const Error&)> observer);

// The frames that are not the reporter's own, in their order.
std::vector<Frame> cleanFrames(const std::vector<Frame>& frames);

// The report of err: one exception per error of its chain.
Report buildReport(const Error& err, std::vector<Frame> frames);

}  // namespace ErrorRelay
