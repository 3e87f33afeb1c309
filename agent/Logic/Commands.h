// Running the programs that provisioning, Teleport, RustDesk and the
// decommission call: from an argv, never a shell, bound to the caller's
// context, in the agent's own environment and locale.
#pragma once

#include <string>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"

namespace Logic {

// Runs name with args, standard output and error together. A failure to
// start, a non-zero exit or a kill reads "<name>: <run error>: <output>".
Error runCommand(const Exec::Runner& runner, const Context& ctx, const std::string& name,
                 const std::vector<std::string>& args);
// The same, with dir as the working directory.
Error runCommandIn(const Exec::Runner& runner, const Context& ctx, const std::string& dir,
                   const std::string& name, const std::vector<std::string>& args);
// Standard output trimmed of surrounding white space; a failure reads
// "<name>: <run error>" and gives no output.
Result<std::string> commandOutput(const Exec::Runner& runner, const Context& ctx,
                                  const std::string& name, const std::vector<std::string>& args);

}  // namespace Logic
