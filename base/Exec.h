// Runs a program from an argv (no shell), bound to a context and a time
// limit; the whole process group is killed at the end, so nothing it started
// outlives the call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Exec {

struct Command {
    std::vector<std::string> argv{};
    // "KEY=VALUE" entries that replace any inherited entry of the same key.
    std::vector<std::string> env{};
    // Start from an empty environment instead of the inherited one.
    bool clearEnv = false;
    std::optional<std::string> stdinData{};
    // Standard error goes into `out` with standard output, in order.
    bool mergeOutput = false;
    // Standard error is discarded (not captured) when false and not merged.
    bool captureStderr = true;
    // Bytes kept of each captured stream (0: all of it).
    size_t maxOutput = 0;
    // Past maxOutput the last bytes are kept instead of the first: where a
    // program says why it failed.
    bool keepTail = false;
    // When set, standard output goes here as it arrives (at most maxOutput
    // bytes, the rest read and dropped) instead of into `out`: output that
    // is written to a file never waits in memory. Called on the runner's
    // thread.
    std::function<void(std::string_view)> outputSink{};
    // Zero means only the context's deadline applies.
    Duration timeout{};
    std::string dir{};
};

struct Output {
    std::string out;
    std::string err;
    int exitCode = -1;  // -1 when it did not exit normally
    int signal = 0;
    // Empty on exit status 0. "exit status N", "signal: killed", a start
    // failure, or the context's error wrapped when the limit or the context
    // ended it (Is(error, kDeadlineExceeded) / kCanceled).
    Error error;
    // Killed because a time limit passed: the command's own or the
    // context's deadline.
    bool timedOut = false;
};

// What the runs under way may hold of their output in memory, all of them
// together. A run that would take more keeps what it has, drops the rest and
// fails with kOutputBudget, so a few flooding tools cannot take the agent's
// memory whatever their caps.
inline constexpr size_t kOutputBudget = 24 << 20;
inline const Error kOutputOverBudget = Error::New("tool output over the runner's budget");

// The runner's own accounting: the bytes of output the runs under way hold
// now, and the most they held at once since the process started.
size_t BufferedOutput();
size_t PeakBufferedOutput();

Output Run(const Context& ctx, const Command& cmd);

// The injected form every client takes.
using Runner = std::function<Output(const Context&, const Command&)>;
inline Runner DefaultRunner() { return Run; }

// Environment entries with LC_ALL=C and LANG=C.
std::vector<std::string> CLocale(std::vector<std::string> extra = {});

// How a client runs one kind of tool call. A client states its rules once and
// builds every call with Tool(), so the locale and the limit cannot drift
// between calls.
struct ToolRule {
    // Output that is parsed needs the untranslated texts: LC_ALL=C and LANG=C
    // replace the inherited entries. Off, the agent's own locale stays.
    bool cLocale = true;
    Duration timeout{};
    // Standard error joins standard output; otherwise it is discarded.
    bool mergeOutput = false;
    // Bytes kept of the output (0: kDefaultToolOutput).
    size_t maxOutput = 0;
    // The last maxOutput bytes are kept rather than the first.
    bool keepTail = false;
};

// What a tool call keeps of its output when its rule names no cap: above any
// short answer the agent parses, far below what a runaway tool can print.
// Listings state their own cap.
inline constexpr size_t kDefaultToolOutput = 256 << 10;
// What an error, a stored record or an event quotes of a tool's output.
inline constexpr size_t kQuotedOutput = 4096;

// The command that runs argv (program first) under `rule`.
Command Tool(const ToolRule& rule, std::vector<std::string> argv,
             std::optional<std::string> stdinData = std::nullopt);

// A failed call as callers and logs show it: "program args: error: output",
// the output's QuotedTail (and no ": " when that is empty). Empty when the
// call succeeded.
Error Failure(const Command& cmd, const Output& out);

// The output trimmed and cut to its last kQuotedOutput bytes, never inside a
// UTF-8 sequence.
std::string QuotedTail(std::string_view out);

// PATH lookup as execvp does it; "" when not found.
std::string LookPath(const std::string& name, const std::string& pathEnv);

// Exit status of an Output's error: N for "exit status N", else -1.
int ExitStatus(const Error& err);

inline const Error kExitError = Error::New("exit status");

}  // namespace Exec
