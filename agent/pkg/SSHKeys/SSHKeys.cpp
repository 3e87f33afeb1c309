#include "agent/pkg/SSHKeys/SSHKeys.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Sha256.h"

namespace SSHKeys {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated word of s from i on; i moves past it.
std::string_view word(std::string_view s, size_t& i) {
    while (i < s.size() && blank(s[i])) i++;
    size_t b = i;
    while (i < s.size() && !blank(s[i])) i++;
    return s.substr(b, i - b);
}

// "type base64 [comment]" whose blob names the same key type: the blob.
std::optional<std::string> plainKey(std::string_view s) {
    size_t i = 0;
    std::string_view type = word(s, i);
    std::string_view b64 = word(s, i);
    std::string blob;
    if (type.empty() || !Base64Decode(b64, blob) || blob.size() < 4) return std::nullopt;
    const uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                       (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
    if (n == 0 || n > blob.size() - 4 || std::string_view(blob).substr(4, n) != type)
        return std::nullopt;
    return blob;
}

// The length of the options prefix of an authorized_keys line: names joined
// by commas, each optionally ="value" (quotes escaped with a backslash), up to
// the first blank outside quotes. 0 when the line does not start with options.
size_t optionsLength(std::string_view line) {
    size_t i = 0;
    for (;;) {
        const size_t name = i;
        while (i < line.size() &&
               (std::isalnum(uint8_t(line[i])) || line[i] == '-' || line[i] == '_'))
            i++;
        if (i == name) return 0;
        if (i < line.size() && line[i] == '=') {
            if (++i >= line.size() || line[i] != '"') return 0;
            for (++i; i < line.size() && line[i] != '"'; ++i)
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') ++i;
            if (i >= line.size()) return 0;
            ++i;
        }
        if (i == line.size()) return 0;  // options and no key
        if (blank(line[i])) return i;
        if (line[i] != ',') return 0;
        ++i;
    }
}

// The key blob of an authorized_keys line, with or without leading options
// (restrict, from="...", command="..." with quoted blanks). Options are
// skipped as sshd skips them, so a word among them is never taken for a key.
std::optional<std::string> keyBlob(std::string_view line) {
    if (auto blob = plainKey(line)) return blob;
    const size_t n = optionsLength(line);
    if (n == 0) return std::nullopt;
    return plainKey(line.substr(n));
}

std::string sha256Fingerprint(std::string_view blob) {
    return "SHA256:" + TrimRight(Base64Encode(Sha256::Sum(blob)), "=");
}

// Why the trimmed entry at index (from 1) is no key line; empty when it is one.
Error refusal(std::string_view key, size_t index) {
    // A line break would add a line of its own (another root key); a NUL or
    // another control byte would go into the file as it stands.
    for (char c : key)
        if (uint8_t(c) < 0x20 || c == 0x7f) {
            if (c == '\r' || c == '\n')
                return Errorf("{}: entry {} holds a line break", kInvalidKey, index);
            return Errorf("{}: entry {} holds a control character", kInvalidKey, index);
        }
    if (!keyBlob(key)) return Errorf("{}: entry {} is not a key line", kInvalidKey, index);
    return {};
}

// The wanted entries as they are written: trimmed, empty ones dropped, each
// one key line.
Result<std::vector<std::string>> keyLines(const std::vector<std::string>& keys) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string key = TrimSpace(keys[i]);
        if (key.empty()) continue;
        if (Error err = refusal(key, i + 1)) return std::unexpected(err);
        lines.push_back(std::move(key));
    }
    return lines;
}

}  // namespace

Error Writer::Write(const std::vector<std::string>& keys) const {
    auto lines = keyLines(keys);
    if (!lines) return lines.error();

    const std::string dir = std::filesystem::path(path_).parent_path().string();
    if (!dir.empty()) {
        if (Error err = File::MkdirAll(dir, 0700)) return err;
        if (::chmod(dir.c_str(), 0700) != 0) return Error::FromErrno(errno, "chmod " + dir);
    }
    std::string text(kHeader);
    text += '\n';
    for (const auto& line : *lines) text += line + '\n';
    // The provisioning runner flushes the directory as the step's effect.
    return File::WriteAtomic(path_, text, {.mode = 0600, .flushDir = false});
}

Checked Check(const std::vector<std::string>& keys) {
    Checked out;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string key = TrimSpace(keys[i]);
        if (key.empty()) continue;
        if (Error err = refusal(key, i + 1))
            out.refused.push_back({i + 1, err});
        else
            out.valid.push_back(keys[i]);
    }
    return out;
}

bool Writer::Managed() const {
    auto text = File::Read(path_);
    if (!text) return false;
    return TrimSpace(std::string_view(*text).substr(0, text->find('\n'))) == kHeader;
}

Result<std::vector<std::string>> Writer::Fingerprints() const {
    auto text = File::Read(path_);
    if (!text) {
        if (Is(text.error(), kNotExist)) return std::vector<std::string>{};
        return std::unexpected(text.error());
    }
    std::vector<std::string> out;
    for (const auto& line : Split(*text, "\n"))
        if (auto fp = Fingerprint(line)) out.push_back(std::move(*fp));
    return out;
}

std::optional<std::string> Fingerprint(std::string_view line) {
    const std::string t = TrimSpace(line);
    if (t.empty() || t.front() == '#') return std::nullopt;
    auto blob = keyBlob(t);
    if (!blob) return std::nullopt;
    return sha256Fingerprint(*blob);
}

bool SSHKeysMatch(const Writer& writer, const std::vector<std::string>& keys) {
    if (!writer.Managed()) return false;
    auto text = File::Read(writer.Path());
    if (!text) return false;
    // Whole lines: the same key with other options is not the same access.
    std::vector<std::string> have;
    for (const auto& line : Split(*text, "\n")) {
        std::string t = TrimSpace(line);
        if (!t.empty() && t.front() != '#') have.push_back(std::move(t));
    }
    auto want = keyLines(keys);
    if (!want) return false;
    std::sort(have.begin(), have.end());
    std::sort(want->begin(), want->end());
    return have == *want;
}

}  // namespace SSHKeys
