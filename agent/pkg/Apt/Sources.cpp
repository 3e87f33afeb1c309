// The agent's deb822 sources file: only its "URIs:" and "Suites:" lines are
// read and rewritten, every other line is kept as it is.
#include <uriparser/Uri.h>

#include "agent/pkg/Apt/Apt.h"
#include "base/Format.h"
#include "base/Fsync.h"

namespace Apt {
namespace {

// uriparser points into the caller's text instead of copying it, and leaves both pointers null for
// a part the URI lacks. Such a part comes back as "".
std::string range(const UriTextRangeA& r) {
    if (!r.first || !r.afterLast) return "";
    return std::string(r.first, r.afterLast);
}

// The bytes are taken as unsigned char: a signed char would make those from 0x80 up, as in UTF-8
// text, negative and so count them as control characters.
bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Compared by ASCII range, so the locale plays no part. A slash is allowed, which lets
// "stable/updates" through, while '+', '~' and ':' are refused.
bool suiteChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '/' || c == '-';
}

// The first blank-separated word after "key:" of a trimmed line.
std::string firstWord(std::string_view afterPrefix) {
    auto words = Fields(afterPrefix);
    return words.empty() ? "" : words[0];
}

}  // namespace

// An empty URI passes because SetSources takes it as "leave this field alone". An empty Error
// means accepted.
Error checkSourceURI(const std::string& uri) {
    if (uri.empty()) return {};
    // Before parsing: the parser would end the text at a NUL and pass
    // whatever follows it unseen into the file.
    if (hasControl(uri)) return Wrap(kUnsafeSource, "the archive URI holds a control character");
    UriUriA parsed;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&parsed, uri.data(), uri.data() + uri.size(), &errorPos) !=
        URI_SUCCESS)
        return Wrap(kUnsafeSource, "the archive URI does not parse");
    std::string scheme = ToLower(range(parsed.scheme));
    bool credentials = parsed.userInfo.first != nullptr;
    bool host = !range(parsed.hostText).empty() || parsed.hostData.ip4 || parsed.hostData.ip6;
    uriFreeUriMembersA(&parsed);
    // The URI itself is left out of these texts: it may carry a password.
    if (scheme != "http" && scheme != "https" && scheme != "file")
        return Wrap(kUnsafeSource, "the archive URI must be http, https or file");
    if (credentials) return Wrap(kUnsafeSource, "credentials do not belong in the archive URI");
    if (scheme != "file" && !host) return Wrap(kUnsafeSource, "the archive URI names no host");
    return {};
}

Error checkSuite(const std::string& suite) {
    if (suite.empty()) return {};
    if (hasControl(suite)) return Errorf("{}: the suite holds a control character", kUnsafeSource);
    // True while no word has begun, so a blank met now would be a leading or a doubled one.
    // "bookworm bookworm-updates" passes, and a second blank between the words is refused.
    bool wordStart = true;
    for (char c : suite) {
        if (c == ' ') {
            if (wordStart) return Errorf("{}: suite {}", kUnsafeSource, Quote(suite));
            wordStart = true;
        } else if (suiteChar(c)) {
            wordStart = false;
        } else {
            return Errorf("{}: suite {}", kUnsafeSource, Quote(suite));
        }
    }
    // Still true at the end means a trailing blank. rewriteField compares with a trimmed value, so
    // such a suite would never match and would be written again on each call.
    if (wordStart) return Errorf("{}: suite {}", kUnsafeSource, Quote(suite));
    return {};
}

// A file that cannot be read gives the same empty answer as one without these lines. The first
// line of each key wins, even if its value is empty, and only its first word is returned.
Apt::Sources Client::Sources() const {
    auto content = File::Read(o_.sourcesPath);
    if (!content) return {};
    Apt::Sources s;
    bool haveURI = false, haveSuite = false;
    for (const auto& raw : Split(*content, "\n")) {
        std::string line = TrimSpace(raw);
        if (!haveURI && StartsWith(line, "URIs:")) {
            s.uri = firstWord(std::string_view(line).substr(5));
            haveURI = true;
        } else if (!haveSuite && StartsWith(line, "Suites:")) {
            s.suite = firstWord(std::string_view(line).substr(7));
            haveSuite = true;
        }
    }
    return s;
}

// Works in place on each line with the key, not just the first. found says that the key exists,
// changed that at least one line had another value; a rewritten line loses its indentation. A
// commented line starts with '#' after trimming and does not match.
FieldRewrite rewriteField(std::vector<std::string>& lines, std::string_view key,
                          const std::string& value) {
    FieldRewrite r;
    std::string prefix = std::string(key) + ":";
    for (auto& line : lines) {
        std::string trimmed = TrimSpace(line);
        if (!StartsWith(trimmed, prefix)) continue;
        r.found = true;
        // The whole value decides, so "bookworm bookworm-updates" written
        // once stays unchanged afterwards.
        if (TrimSpace(std::string_view(trimmed).substr(prefix.size())) == value) continue;
        line = prefix + " " + value;
        r.changed = true;
    }
    return r;
}

// Both values are checked before the file is read, and both fields are rewritten in memory before
// it is written. A file that lacks one requested key therefore stays wholly unchanged, even if the
// other was found.
SetResult Client::SetSources(const std::string& uri, const std::string& suite) const {
    if (uri.empty() && suite.empty())
        return {false, Error::New("apt: refusing to write an empty archive and an empty suite")};
    // A line break would end the field and start a new line of the file. Testing here gives an
    // error that names the field.
    for (auto [name, value] : {std::pair{"URIs", &uri}, std::pair{"Suites", &suite}})
        if (value->find_first_of("\r\n") != std::string::npos)
            return {false, Errorf("apt: refusing a {} value with a line break", name)};
    if (auto err = checkSourceURI(uri)) return {false, err};
    if (auto err = checkSuite(suite)) return {false, err};

    auto content = File::Read(o_.sourcesPath);
    if (!content) {
        if (Is(content.error(), kNotExist))
            return {false, Errorf("{}: {}", kSourcesFileMissing, o_.sourcesPath)};
        return {false, content.error()};
    }
    std::vector<std::string> lines = Split(*content, "\n");
    FieldRewrite u, s;
    if (!uri.empty()) u = rewriteField(lines, "URIs", uri);
    if (!suite.empty()) s = rewriteField(lines, "Suites", suite);
    if (!uri.empty() && !u.found)
        return {false, Errorf("apt: {} has no {} line", o_.sourcesPath, "URIs")};
    if (!suite.empty() && !s.found)
        return {false, Errorf("apt: {} has no {} line", o_.sourcesPath, "Suites")};
    // With both values already in place the file is not touched, so repeating a call costs one
    // read.
    if (!u.changed && !s.changed) return {};
    std::string data;
    for (size_t i = 0; i < lines.size(); i++) data += (i ? "\n" : "") + lines[i];
    // The true stands for an attempted write; whether it succeeded is told by the error beside it.
    return {true, File::WriteAtomic(o_.sourcesPath, data, {.mode = 0644, .flushDir = false})};
}

}  // namespace Apt
