// The error reporter: every captured error is logged with its local time and
// handed to the reporting backend with the caller's context.
#pragma once

#include <functional>
#include <string>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace ErrorRelay {

// Prepares the reporter for the environment ("dev", "stg", "prod").
Error Init(const std::string& environment);

// Records err on the caller's span, logs
//   [SENTRY CONSOLE] <YYYY-MM-DD HH:MM:SS>: <text>
// at ERROR, and queues a report. Returns the report's id, or "" when none.
std::string CaptureExceptionWithCtx(const Context& ctx, const Error& err);

// Waits up to timeout for queued reports to be handed over.
bool Flush(Duration timeout);

// Tests observe captures here; nullptr removes the observer.
void SetObserver(std::function<void(const Context&, const Error&)> observer);

}  // namespace ErrorRelay
