// A stand-in for Exec::Run: answers command lines from a table and records
// every call, so clients that take a runner are tested without the tools.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Exec.h"

namespace TestSupport {

class FakeRunner {
  public:
    // The answer to the command whose argv, joined by blanks, is `line`.
    FakeRunner& On(const std::string& line, std::string out, Error err = {}) {
        std::lock_guard l(s_->mu);
        s_->answers[line] = {std::move(out), std::move(err)};
        return *this;
    }
    // Exit status `status` with the given output.
    FakeRunner& Fails(const std::string& line, int status, std::string out = "") {
        return On(line, std::move(out),
                  Error::Make("exit status " + std::to_string(status), {Exec::kExitError}));
    }

    // Unknown commands fail as a missing program does.
    Exec::Runner Runner() const {
        auto s = s_;
        return [s](const Context&, const Exec::Command& cmd) {
            std::string line;
            for (const auto& a : cmd.argv) line += (line.empty() ? "" : " ") + a;
            std::lock_guard l(s->mu);
            s->calls.push_back(cmd);
            Exec::Output o;
            auto it = s->answers.find(line);
            if (it == s->answers.end()) {
                o.error = Error::Make("exec: \"" + (cmd.argv.empty() ? "" : cmd.argv[0]) +
                                          "\": executable file not found in $PATH",
                                      {kNotExist});
                return o;
            }
            o.out = it->second.out;
            o.error = it->second.err;
            o.exitCode = o.error ? Exec::ExitStatus(o.error) : 0;
            return o;
        };
    }

    std::vector<Exec::Command> Calls() const {
        std::lock_guard l(s_->mu);
        return s_->calls;
    }
    // The command lines run so far, in order.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const auto& c : Calls()) {
            std::string line;
            for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
            out.push_back(line);
        }
        return out;
    }

  private:
    struct Answer {
        std::string out;
        Error err;
    };
    struct State {
        mutable std::mutex mu;
        std::map<std::string, Answer> answers;
        std::vector<Exec::Command> calls;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace TestSupport
