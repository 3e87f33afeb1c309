// The one stand-in for Exec::Run in client tests: answers command lines from
// a table (or a handler) and records every call with the caller's deadline,
// so clients that take an Exec::Runner are tested without the tools.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Exec.h"

namespace TestSupport {

class FakeRunner {
  public:
    // Outputs as the real runner gives them.
    static Exec::Output Exited(int status, std::string out = "") {
        Exec::Output o;
        o.out = std::move(out);
        o.exitCode = status;
        if (status != 0)
            o.error = Error::Make("exit status " + std::to_string(status), {Exec::kExitError});
        return o;
    }
    static Exec::Output NotFound(const std::string& program) {
        Exec::Output o;
        o.error = Error::Make("exec: \"" + program + "\": executable file not found in $PATH",
                              {kNotExist}, ENOENT);
        return o;
    }
    static Exec::Output KilledAtDeadline(std::string out = "") {
        Exec::Output o;
        o.out = std::move(out);
        o.signal = 9;
        o.timedOut = true;
        o.error = Error::Make("signal: killed: context deadline exceeded", {kDeadlineExceeded});
        return o;
    }

    // The argv joined by blanks: the key of the table.
    static std::string Line(const std::vector<std::string>& argv) {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        return line;
    }

    // The answer to the command whose argv, joined by blanks, is `line`.
    FakeRunner& Answer(const std::string& line, Exec::Output out) {
        std::lock_guard l(s_->mu);
        s_->answers[line] = std::move(out);
        return *this;
    }
    // Success with this output, or the given error with it.
    FakeRunner& On(const std::string& line, std::string out, Error err = {}) {
        Exec::Output o = Exited(0, std::move(out));
        if (err) {
            o.error = err;
            o.exitCode = Exec::ExitStatus(err);
        }
        return Answer(line, std::move(o));
    }
    // Exit status `status` with the given output.
    FakeRunner& Fails(const std::string& line, int status, std::string out = "") {
        return Answer(line, Exited(status, std::move(out)));
    }
    // The answer to commands in no table entry; by default they fail as a
    // missing program does.
    FakeRunner& Otherwise(Exec::Output out) {
        std::lock_guard l(s_->mu);
        s_->otherwise = std::move(out);
        return *this;
    }
    // Asked before the table; nullopt passes the command on to it.
    using Handler = std::function<std::optional<Exec::Output>(const Exec::Command&)>;
    FakeRunner& Handle(Handler h) {
        std::lock_guard l(s_->mu);
        s_->handler = std::move(h);
        return *this;
    }

    Exec::Runner Runner() const {
        auto s = s_;
        return [s](const Context& ctx, const Exec::Command& cmd) {
            Handler handler;
            {
                std::lock_guard l(s->mu);
                s->calls.push_back(cmd);
                s->deadlines.push_back(ctx.Deadline());
                handler = s->handler;
            }
            auto answer = [&]() -> Exec::Output {
                if (handler)
                    if (auto o = handler(cmd)) return *o;
                std::lock_guard l(s->mu);
                auto it = s->answers.find(Line(cmd.argv));
                if (it != s->answers.end()) return it->second;
                if (s->otherwise) return *s->otherwise;
                return NotFound(cmd.argv.empty() ? "" : cmd.argv[0]);
            };
            Exec::Output o = answer();
            // Streamed output reaches the sink, as the real runner hands it.
            if (cmd.outputSink && !o.out.empty()) {
                cmd.outputSink(o.out);
                o.out.clear();
            }
            return o;
        };
    }

    std::vector<Exec::Command> Calls() const {
        std::lock_guard l(s_->mu);
        return s_->calls;
    }
    // The context deadline of each call, in order.
    std::vector<std::optional<Context::SteadyTime>> Deadlines() const {
        std::lock_guard l(s_->mu);
        return s_->deadlines;
    }
    // The command lines run so far, in order.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const auto& c : Calls()) out.push_back(Line(c.argv));
        return out;
    }

  private:
    struct State {
        mutable std::mutex mu;
        std::map<std::string, Exec::Output> answers;
        std::optional<Exec::Output> otherwise;
        Handler handler;
        std::vector<Exec::Command> calls;
        std::vector<std::optional<Context::SteadyTime>> deadlines;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace TestSupport
