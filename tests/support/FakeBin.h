// Fake system tools for tests: a bin directory of stand-ins (systemctl,
// systemd-run, loginctl, journalctl, or any other name) that record every call
// and answer from rules the test writes. Put BinDir() first on PATH of the
// code under test, through Runner(), Env() or Activate().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exec.h"
#include "base/Time.h"
#include "tests/support/Testing.h"

namespace TestSupport {

// What a fake tool does when a rule matches.
struct Reply {
    std::string out;  // written to standard output first
    std::string err;  // then to standard error
    int exit = 0;
    Duration sleep{};    // after the output, before the exit
    std::string script;  // sh code run last, "$@" = the call's arguments; its status wins
    int times = 0;       // how many calls the rule answers; 0 = every one
    bool readStdin = false;
};

// One recorded call.
struct Call {
    std::string tool;
    std::vector<std::string> args;  // without the program name
    std::vector<std::string> env;   // "KEY=VALUE" as the process got them, duplicates kept
    std::string cwd;
    std::string stdinData;

    // The value getenv would give (the first entry of the key).
    std::optional<std::string> Getenv(std::string_view key) const;
    // How many entries the environment has for the key.
    int EnvCount(std::string_view key) const;
};

class FakeBin {
  public:
    static std::vector<std::string> ServiceManagerTools() {
        return {"systemctl", "systemd-run", "loginctl", "journalctl"};
    }

    explicit FakeBin(const std::vector<std::string>& tools = ServiceManagerTools());
    FakeBin(const FakeBin&) = delete;
    FakeBin& operator=(const FakeBin&) = delete;

    // Adds one more fake tool under this name.
    void Install(const std::string& tool);

    // Rules are tried in the order they were added; the first that matches
    // and is not spent answers. "*" in a pattern matches any one word.
    void On(const std::string& tool, std::vector<std::string> args, const Reply& reply);
    void OnPrefix(const std::string& tool, std::vector<std::string> prefix, const Reply& reply);
    void OnAny(const std::string& tool, const Reply& reply);

    // Every call so far in order, or those of one tool.
    std::vector<Call> Calls() const;
    std::vector<Call> Calls(const std::string& tool) const;
    void ClearCalls();

    const std::string& Dir() const { return dir_.Path(); }
    std::string BinDir() const { return dir_.Path() + "/bin"; }
    // "PATH=<bin dir>:<this process's PATH>" and "KESTOVA_FAKE_DIR=<dir>".
    std::vector<std::string> Env() const;
    // Exec::Run with Env() added to each command (the command's own entries win).
    Exec::Runner Runner() const;

    // Puts Env() into this process's environment until destroyed, for code
    // that runs tools with the inherited environment. Not thread-safe: use
    // it before threads start.
    class Activation {
      public:
        Activation(Activation&&) = default;
        ~Activation();

      private:
        friend class FakeBin;
        Activation() = default;
        std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    };
    [[nodiscard]] Activation Activate() const;

  private:
    void addRule(const std::string& tool, const std::string& matchKey,
                 std::optional<std::vector<std::string>> words, const Reply& reply);
    TempDir dir_;
};

}  // namespace TestSupport
