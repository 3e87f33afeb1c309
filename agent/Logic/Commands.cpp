/*
 * Builds an argument vector and a tool rule for each program, hands both to the caller's runner
 * and turns a failed run into one line of error text. The runCommand forms share one
 * implementation and discard the output of a success, while commandOutput returns it.
 */
#include "agent/Logic/Commands.h"

#include "base/Format.h"

namespace Logic {

namespace {

// The inherited locale: these programs' output is shown, not parsed.
// Of a combined output only the tail is read, for the error.
constexpr Exec::ToolRule kCombined{.cLocale = false,
                                   .timeout = kCommandLimit,
                                   .mergeOutput = true,
                                   .maxOutput = 64 << 10,
                                   .keepTail = true};
constexpr Exec::ToolRule kOutputOnly{.cLocale = false, .timeout = kCommandLimit};

// The name becomes element 0 and each argument stays an element of its own, so blanks or quotes in
// it are never split or interpreted.
std::vector<std::string> argv(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> v{name};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

}  // namespace

Exec::ToolRule boundedTool(Duration timeout) {
    return {.cLocale = false,
            .timeout = timeout,
            .mergeOutput = true,
            .maxOutput = 64 << 10,
            .keepTail = true};
}

Error runCommandIn(const Exec::Runner& runner, const Context& ctx, const std::string& dir,
                   const std::string& name, const std::vector<std::string>& args) {
    return runCommandIn(runner, ctx, dir, name, args, kCombined);
}

Error runCommandIn(const Exec::Runner& runner, const Context& ctx, const std::string& dir,
                   const std::string& name, const std::vector<std::string>& args,
                   Exec::ToolRule rule) {
    // Set whatever the rule says: the error quotes out.out, which would otherwise lack what the
    // program wrote to standard error.
    rule.mergeOutput = true;
    Exec::Command cmd = Exec::Tool(rule, argv(name, args));
    cmd.dir = dir;
    Exec::Output out = runner(ctx, cmd);
    if (!out.error) return {};
    return Errorf("{}: {}: {}", name, out.error, outputTail(out.out));
}

Error runCommand(const Exec::Runner& runner, const Context& ctx, const std::string& name,
                 const std::vector<std::string>& args) {
    return runCommandIn(runner, ctx, "", name, args);
}

Result<std::string> commandOutput(const Exec::Runner& runner, const Context& ctx,
                                  const std::string& name, const std::vector<std::string>& args) {
    // The streams are not merged here, so a program's warnings do not end up in the value
    // returned.
    Exec::Output out = runner(ctx, Exec::Tool(kOutputOnly, argv(name, args)));
    if (out.error) return std::unexpected(Errorf("{}: {}", name, out.error));
    return TrimSpace(out.out);
}

}  // namespace Logic
