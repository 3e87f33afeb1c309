// The managed authorized_keys file: the agent owns it whole, marks it with a
// header line, and reports the fingerprints of the keys it holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace SSHKeys {

// 63 bytes; the dash is U+2014.
inline constexpr std::string_view kHeader =
    "# kestova-managed \xe2\x80\x94 written by kestova-pos-agent, do not edit";

// An entry that is not one key line; nothing is written.
inline const Error kInvalidKey = Error::New("invalid authorized key");

// An entry that Write refuses: its place in the list (from 1) and why, in
// words that never quote the entry.
struct Refused {
    size_t index = 0;
    Error error;
};
struct Checked {
    std::vector<std::string> valid;  // as given, empty entries dropped
    std::vector<Refused> refused;
};
// Parts the entries into those Write takes and those it refuses.
Checked Check(const std::vector<std::string>& keys);

class Writer {
  public:
    explicit Writer(std::string path) : path_(std::move(path)) {}

    const std::string& Path() const { return path_; }

    // Replaces the file with the header and one trimmed key a line (empty
    // entries dropped), mode 0600 in a directory of mode 0700.
    Error Write(const std::vector<std::string>& keys) const;
    // The file's first line is the header.
    bool Managed() const;
    // The fingerprint of every key line in file order; a missing file has none.
    Result<std::vector<std::string>> Fingerprints() const;

  private:
    std::string path_;
};

// "SHA256:" and the unpadded Base64 of the key blob's SHA-256, as ssh-keygen
// prints it; none for comments, blank lines and lines that are not a key.
std::optional<std::string> Fingerprint(std::string_view line);

// The file is managed and holds exactly the wanted key lines, in any order,
// each as often as wanted.
bool SSHKeysMatch(const Writer& writer, const std::vector<std::string>& keys);

}  // namespace SSHKeys
