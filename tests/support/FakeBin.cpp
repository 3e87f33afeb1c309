/*
 * Keeps the fake tools in one temporary directory: bin/ holds symlinks to a single script, rules/
 * one JSON array per tool, and calls.jsonl one JSON object per recorded call. The rule methods all
 * write through addRule and Calls() reads the records back, so a test and the processes it starts
 * share state only through files. Env() leads the tools to that directory; Runner() adds it to
 * single commands, while Activate() sets it in this process until the Activation is destroyed.
 */
#include "tests/support/FakeBin.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/Format.h"
#include "base/Fsync.h"

#ifndef KESTOVA_FAKE_TOOL
#error "KESTOVA_FAKE_TOOL must name the fake-tool script"
#endif

namespace TestSupport {
namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> Call::Getenv(std::string_view key) const {
    for (const auto& e : env) {
        // The size must be strictly greater so that e[key.size()] exists. The '=' check keeps a
        // key from matching a longer one: "PATH" fails on "PATHEXT=x", while "PATH=" matches and
        // yields an empty value, not nullopt.
        if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
            return e.substr(key.size() + 1);
    }
    return std::nullopt;
}

int Call::EnvCount(std::string_view key) const {
    int n = 0;
    for (const auto& e : env) {
        if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
            n++;
    }
    return n;
}

FakeBin::FakeBin(const std::vector<std::string>& tools) : dir_("kestova-fakebin") {
    // Has to come before Install, as create_symlink makes no parent directories.
    fs::create_directories(BinDir());
    fs::create_directories(dir_.Join("rules"));
    for (const auto& t : tools) Install(t);
}

void FakeBin::Install(const std::string& tool) {
    std::error_code ec;
    fs::path link = fs::path(BinDir()) / tool;
    // create_symlink fails on a name that exists, so an earlier link goes first and a tool can be
    // installed twice.
    fs::remove(link, ec);
    fs::create_symlink(KESTOVA_FAKE_TOOL, link);
}

void FakeBin::addRule(const std::string& tool, const std::string& matchKey,
                      std::optional<std::vector<std::string>> words, const Reply& reply) {
    std::string path = dir_.Join("rules/" + tool + ".json");
    json rules = json::array();
    // The whole array is read, extended and written back, which keeps the rules in the order they
    // were added.
    if (auto text = File::Read(path)) rules = json::parse(*text);
    json rule = json::object();
    // Without words the rule gets neither "args" nor "prefix".
    if (words) rule[matchKey] = *words;
    // Fields at their defaults are left out: {.out = "x\n", .times = 1} adds just "stdout" and
    // "times".
    if (!reply.out.empty()) rule["stdout"] = reply.out;
    if (!reply.err.empty()) rule["stderr"] = reply.err;
    if (reply.exit) rule["exit"] = reply.exit;
    if (reply.sleep.Nanoseconds() > 0) rule["sleep"] = reply.sleep.SecondsF();
    if (!reply.script.empty()) rule["script"] = reply.script;
    if (reply.times) rule["times"] = reply.times;
    if (reply.readStdin) rule["stdin"] = true;
    rules.push_back(std::move(rule));
    if (auto err = File::WriteAtomic(path, rules.dump(), {.mode = 0644, .flushDir = false}))
        throw std::runtime_error("fake rules: " + err.Text());
}

void FakeBin::On(const std::string& tool, std::vector<std::string> args, const Reply& reply) {
    addRule(tool, "args", std::move(args), reply);
}

void FakeBin::OnPrefix(const std::string& tool, std::vector<std::string> prefix,
                       const Reply& reply) {
    addRule(tool, "prefix", std::move(prefix), reply);
}

void FakeBin::OnAny(const std::string& tool, const Reply& reply) {
    addRule(tool, "", std::nullopt, reply);
}

std::vector<Call> FakeBin::Calls() const {
    std::vector<Call> calls;
    auto text = File::Read(dir_.Join("calls.jsonl"));
    if (!text) return calls;
    // A line without its end is a call whose record is still being written:
    // the next read has it whole.
    text->resize(text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1);
    for (const auto& line : Split(*text, "\n")) {
        // The text ends in a newline, so a split can leave an empty last piece, on which
        // json::parse would throw.
        if (line.empty()) continue;
        json j = json::parse(line);
        Call c;
        c.tool = j.value("tool", "");
        c.args = j.value("args", std::vector<std::string>{});
        c.env = j.value("env", std::vector<std::string>{});
        c.cwd = j.value("cwd", "");
        c.stdinData = j.value("stdin", "");
        calls.push_back(std::move(c));
    }
    return calls;
}

std::vector<Call> FakeBin::Calls(const std::string& tool) const {
    std::vector<Call> out;
    for (auto& c : Calls())
        if (c.tool == tool) out.push_back(std::move(c));
    return out;
}

void FakeBin::ClearCalls() { (void)File::Remove(dir_.Join("calls.jsonl")); }

std::vector<std::string> FakeBin::Env() const {
    const char* path = std::getenv("PATH");
    std::string p = BinDir();
    // With PATH unset or empty no colon is added, since an empty PATH entry means the current
    // directory.
    if (path && *path) p += std::string(":") + path;
    return {"PATH=" + p, "KESTOVA_FAKE_DIR=" + Dir()};
}

Exec::Runner FakeBin::Runner() const {
    // The environment is captured when Runner() is called; a later change of PATH does not reach
    // this runner.
    return [env = Env()](const Context& ctx, const Exec::Command& cmd) {
        Exec::Command c = cmd;
        c.env = env;
        c.env.insert(c.env.end(), cmd.env.begin(), cmd.env.end());
        return Exec::Run(ctx, c);
    };
}

FakeBin::Activation FakeBin::Activate() const {
    Activation a;
    for (const auto& e : Env()) {
        auto eq = e.find('=');
        std::string key = e.substr(0, eq);
        const char* old = std::getenv(key.c_str());
        // Copied before setenv, which may invalidate the pointer from getenv. nullopt marks a key
        // that was unset, as distinct from one set to "".
        a.saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(key.c_str(), e.c_str() + eq + 1, 1);
    }
    return a;
}

FakeBin::Activation::~Activation() {
    // Undone in reverse, so the value saved first is the one that ends up in place. A moved-from
    // Activation has an empty list and restores nothing.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

}  // namespace TestSupport
