/*
 * Construction settles where reads happen and what runs the tools; the small helpers here then
 * turn root-relative names into file texts, pattern matches, directory listings and command
 * output. File access goes through path(), so a different root redirects all of it, and failures
 * come back as empty values.
 */
#include "agent/pkg/Hardware/Reader.h"

#include <glob.h>

#include <algorithm>

#include "agent/pkg/Hardware/Internal.h"
#include "base/Fsync.h"

namespace Hardware {

Reader::Reader() : Reader(Options{}) {}

Reader::Reader(Options opts)
    : root_(opts.root.empty() ? "/" : std::move(opts.root)),
      runner_(std::move(opts.runner)),
      interfaces_(std::move(opts.interfaces)),
      resolver_(std::move(opts.resolver)),
      dnsProbeHost_(std::move(opts.dnsProbeHost)),
      resolveTimeout_(opts.resolveTimeout) {}

Exec::Output Reader::run(const Context& ctx, std::vector<std::string> argv, Duration limit) const {
    return runner_(ctx, Exec::Tool({.cLocale = true, .timeout = limit}, std::move(argv)));
}

std::string Reader::path(std::string_view rel) const {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string p = root_;
    // The constructor turns an empty root into "/", so back() has a character to look at. Root
    // "/tmp/r" with "/proc/stat" gives "/tmp/r/proc/stat".
    if (p.back() != '/') p += '/';
    p += rel;
    return p;
}

std::string Reader::readFile(std::string_view rel) const {
    auto r = File::Read(path(rel));
    // An unreadable file and an empty one look the same to callers.
    return r ? std::move(*r) : std::string();
}

std::vector<std::string> Reader::glob(std::string_view relPattern) const {
    // The root is taken literally; only the relative part is a pattern.
    std::string pattern;
    // A root "/tmp/a[1]" becomes "/tmp/a\[1]/", matching that directory alone.
    for (char c : path("")) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
        pattern += c;
    }
    while (!relPattern.empty() && relPattern.front() == '/') relPattern.remove_prefix(1);
    pattern += relPattern;
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        // Matches carry the root already, so they must not go through path() again.
        for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Reader::listDir(std::string_view rel) const {
    return ListDirectory(path(rel));
}

}  // namespace Hardware
