// Running the programs that provisioning, Teleport, RustDesk and the
// decommission call: from an argv, never a shell, bound to the caller's
// context, in the agent's own environment and locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"

namespace Logic {

// What an error, a stored record or an event quotes of a tool's output.
inline constexpr size_t kQuotedOutput = Exec::kQuotedOutput;
// The output trimmed and cut to its last kQuotedOutput bytes, never inside a
// UTF-8 sequence.
inline std::string outputTail(std::string_view out) { return Exec::QuotedTail(out); }

// The limit of a program run without a rule of its own.
inline constexpr Duration kCommandLimit = 10 * kMinute;

// A tool that the server's payload sets going (an installer, a node's
// configuration): bounded by `timeout`, with the last 64 KiB of its merged
// output kept, in the agent's locale.
Exec::ToolRule boundedTool(Duration timeout);

// Runs name with args under kCommandLimit, standard output and error together. A failure to
// start, a non-zero exit or a kill reads "<name>: <run error>: <output>",
// the output's tail (outputTail).
Error runCommand(const Exec::Runner& runner, const Context& ctx, const std::string& name,
                 const std::vector<std::string>& args);
// The same, with dir as the working directory.
Error runCommandIn(const Exec::Runner& runner, const Context& ctx, const std::string& dir,
                   const std::string& name, const std::vector<std::string>& args);
// The same under rule (mergeOutput is set).
Error runCommandIn(const Exec::Runner& runner, const Context& ctx, const std::string& dir,
                   const std::string& name, const std::vector<std::string>& args,
                   Exec::ToolRule rule);
// Standard output trimmed of surrounding white space; a failure reads
// "<name>: <run error>" and gives no output.
Result<std::string> commandOutput(const Exec::Runner& runner, const Context& ctx,
                                  const std::string& name, const std::vector<std::string>& args);

}  // namespace Logic
