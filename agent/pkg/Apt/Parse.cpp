// Pure parsers of what apt, dpkg and the boot installer write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "agent/pkg/Apt/Apt.h"
#include "base/Format.h"

namespace Apt {
namespace {

bool parseInt64(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (*b == '+') b++;
    if (b == e) return false;
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e;
}

// A whole number (no sign) that fits an int.
bool parseWhole(std::string_view s, int& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool isLowerPackageChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isVersionChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == ':' || c == '~';
}

}  // namespace

bool validPackageName(std::string_view name) {
    if (name.size() < 2 || name.size() > 128) return false;
    if (name[0] == '+' || name[0] == '-' || name[0] == '.') return false;
    for (char c : name)
        if (!isLowerPackageChar(c)) return false;
    return true;
}

bool ValidPackageSpec(std::string_view spec) {
    size_t eq = spec.find('=');
    if (eq == std::string_view::npos) return validPackageName(spec);
    if (!validPackageName(spec.substr(0, eq))) return false;
    std::string_view version = spec.substr(eq + 1);
    if (version.empty() || version.size() > 128) return false;
    for (char c : version)
        if (!isVersionChar(c)) return false;
    return true;
}

bool IsSecurityOrigin(std::string_view origin) {
    return ToLower(origin).find("security") != std::string::npos;
}

std::vector<std::string> ParseApplied(std::string_view text) {
    std::vector<std::string> out;
    constexpr std::string_view kPrefix = "Setting up ";
    for (const auto& raw : Split(text, "\n")) {
        std::string line = TrimSpace(raw);
        if (!StartsWith(line, kPrefix)) continue;
        std::string_view rest = std::string_view(line).substr(kPrefix.size());
        size_t blank = rest.find(' ');
        if (blank == std::string_view::npos) continue;
        std::string_view word = rest.substr(0, blank);
        std::string_view tail = rest.substr(blank + 1);
        if (size_t colon = word.find(':'); colon != std::string_view::npos)
            word = word.substr(0, colon);
        if (word.empty()) continue;
        std::string entry(word);
        if (size_t open = tail.find('('); open != std::string_view::npos) {
            size_t close = tail.find(')', open + 1);
            if (close != std::string_view::npos)
                entry += "=" + TrimSpace(tail.substr(open + 1, close - open - 1));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Time parseUnixSeconds(std::string_view text) {
    int64_t v = 0;
    if (!parseInt64(TrimSpace(text), v) || v <= 0) return Time{};
    return Time::FromUnix(v);
}

BootResult ParseBootUpdateResult(std::string_view text) {
    BootResult r;
    r.Found = true;
    r.ExitCode = -1;
    for (const auto& raw : Split(text, "\n")) {
        std::string line = TrimSpace(raw);
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "exit") {
            int64_t v;
            if (parseInt64(value, v)) r.ExitCode = v;
        } else if (key == "count") {
            if (!parseWhole(value, r.Count)) r.Count = 0;
        } else if (key == "error") {
            r.Error = value;
        } else if (key == "started") {
            r.StartedAt = parseUnixSeconds(value);
        } else if (key == "finished") {
            r.FinishedAt = parseUnixSeconds(value);
        }
    }
    if (r.ExitCode != 0 && r.Error.empty()) r.Error = "apt exit " + std::to_string(r.ExitCode);
    return r;
}

bool parseInstLine(std::string_view line, InstLine& out) {
    if (!StartsWith(line, "Inst ")) return false;
    std::string rest = TrimSpace(line.substr(5));
    size_t blank = rest.find(' ');
    if (blank == std::string::npos || blank == 0) return false;
    InstLine r;
    r.pkg.Name = rest.substr(0, blank);
    std::string remainder = TrimSpace(std::string_view(rest).substr(blank + 1));
    if (StartsWith(remainder, "[")) {
        size_t close = remainder.find(']');
        if (close == std::string::npos) return false;
        r.pkg.CurrentVersion = TrimSpace(std::string_view(remainder).substr(1, close - 1));
        remainder = remainder.substr(close + 1);
    }
    size_t open = remainder.find('(');
    if (open == std::string::npos) return false;
    size_t close = remainder.find(')', open + 1);
    if (close == std::string::npos) return false;
    std::string paren = TrimSpace(std::string_view(remainder).substr(open + 1, close - open - 1));
    std::string originPart;
    if (size_t b = paren.find(' '); b != std::string::npos) {
        r.pkg.CandidateVersion = TrimSpace(std::string_view(paren).substr(0, b));
        originPart = paren.substr(b + 1);
    } else {
        r.pkg.CandidateVersion = paren;
    }
    std::string origin = originPart.substr(0, originPart.find('['));
    std::string collapsed;
    for (const auto& w : Fields(origin)) collapsed += (collapsed.empty() ? "" : " ") + w;
    r.pkg.Origin = collapsed;
    r.pkg.Security = IsSecurityOrigin(r.pkg.Origin);
    if (size_t lb = originPart.rfind('['); lb != std::string::npos) {
        size_t rb = originPart.find(']', lb + 1);
        if (rb != std::string::npos) r.arch = TrimSpace(originPart.substr(lb + 1, rb - lb - 1));
    }
    if (r.pkg.Name.empty() || r.pkg.CandidateVersion.empty()) return false;
    out = std::move(r);
    return true;
}

bool parseRetrievingCount(std::string_view message, int& done, int& total) {
    constexpr std::string_view kPrefix = "Retrieving file ";
    if (!StartsWith(message, kPrefix)) return false;
    std::string_view rest = message.substr(kPrefix.size());
    size_t of = rest.find(" of ");
    if (of == std::string_view::npos) return false;
    int d, t;
    if (!parseWhole(rest.substr(0, of), d)) return false;
    auto words = Fields(rest.substr(of + 4));
    if (words.empty() || !parseWhole(words[0], t)) return false;
    done = d;
    total = t;
    return true;
}

void parseUpgradeStatus(std::string_view text, Progress& p) {
    for (const auto& raw : Split(text, "\n")) {
        std::string line = TrimSpace(raw);
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string kind = line.substr(0, colon);
        if (kind != "dlstatus" && kind != "pmstatus") continue;
        // The message (third part) may hold further colons.
        std::string_view rest = std::string_view(line).substr(colon + 1);
        size_t c1 = rest.find(':');
        if (c1 == std::string_view::npos) continue;
        size_t c2 = rest.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        std::string percent(rest.substr(c1 + 1, c2 - c1 - 1));
        std::string message = TrimSpace(rest.substr(c2 + 1));
        char* end = nullptr;
        errno = 0;
        double v = percent.empty() ? 0 : std::strtod(percent.c_str(), &end);
        if (!percent.empty() && end == percent.c_str() + percent.size() && errno == 0 &&
            std::isfinite(v) && v > -2147483648.0 && v < 2147483648.0)
            p.Percent = int(std::trunc(v));
        p.Detail = message;
        parseRetrievingCount(message, p.Done, p.Total);
    }
}

std::string readTail(const std::string& path, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        off_t from = st.st_size > off_t(n) ? st.st_size - off_t(n) : 0;
        size_t want = size_t(st.st_size - from);
        out.resize(want);
        size_t got = 0;
        while (got < want) {
            ssize_t r = ::pread(fd, out.data() + got, want - got, from + off_t(got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                ok = false;
                break;
            }
            if (r == 0) break;
            got += size_t(r);
        }
        out.resize(got);
        if (ok && from > 0) {
            size_t lf = out.find('\n');
            if (lf != std::string::npos) out.erase(0, lf + 1);
        }
    }
    ::close(fd);
    return ok ? out : "";
}

}  // namespace Apt

namespace Apt {

::Result<std::string> readHead(const std::string& path, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "open " + path));
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            Error err = Error::FromErrno(errno, "read " + path);
            ::close(fd);
            return std::unexpected(err);
        }
        if (r == 0) break;
        got += size_t(r);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

std::string textTail(std::string_view s, size_t n) {
    if (s.size() <= n) return std::string(s);
    size_t from = s.size() - n;
    // Not in the middle of a UTF-8 sequence (at most three bytes follow a lead).
    for (int i = 0;
         i < 3 && from < s.size() && (static_cast<unsigned char>(s[from]) & 0xc0) == 0x80; i++)
        from++;
    return std::string(s.substr(from));
}

}  // namespace Apt

namespace Apt {

bool parseUnitExit(const std::vector<std::string>& lines, std::string_view unit, int64_t& code) {
    const std::string exited = std::string(unit) + ": Main process exited, code=exited, status=";
    const std::string succeeded = std::string(unit) + ": Deactivated successfully.";
    const std::string succeededOld = std::string(unit) + ": Succeeded.";
    // The unit's own name, not the end of a longer one.
    auto at = [](const std::string& line, const std::string& what) {
        for (size_t i = line.find(what); i != std::string::npos; i = line.find(what, i + 1))
            if (i == 0 || line[i - 1] == ' ') return i;
        return std::string::npos;
    };
    bool found = false;
    for (const auto& line : lines) {
        if (size_t i = at(line, exited); i != std::string::npos) {
            std::string_view rest = std::string_view(line).substr(i + exited.size());
            rest = rest.substr(0, rest.find('/'));
            int64_t v = 0;
            if (parseInt64(rest, v)) {
                code = v;
                found = true;
            }
        } else if (at(line, succeeded) != std::string::npos ||
                   at(line, succeededOld) != std::string::npos) {
            // The lines come in time order and a failed run logs no success:
            // this is a later run, which ended well, whatever came before.
            code = 0;
            found = true;
        }
    }
    return found;
}

}  // namespace Apt
