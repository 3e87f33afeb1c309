// Parsing and directory helpers shared by the reader's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Hardware::parse {

// A finite decimal number ("12345.99", "+1e3"); nullopt otherwise.
std::optional<double> Float(std::string_view s);
// Unsigned decimal without sign.
std::optional<uint64_t> Uint(std::string_view s);
// Signed decimal with an optional sign.
std::optional<int64_t> Int(std::string_view s);
// Hexadecimal without prefix, at most `bits` wide.
std::optional<uint64_t> Hex(std::string_view s, int bits = 64);

// The value cut towards zero, or 0 when it does not fit in 64 bits.
int64_t Truncate(double v);

// Lines split at line feeds (a trailing line feed adds no empty line).
std::vector<std::string_view> Lines(std::string_view s);

// Text before and after the first `sep`; found is false when absent.
struct Cut {
    std::string_view before, after;
    bool found = false;
};
Cut CutAt(std::string_view s, char sep);

}  // namespace Hardware::parse

namespace Hardware {

// Entry names of a directory (absolute path), sorted; empty when unreadable.
std::vector<std::string> ListDirectory(const std::string& dir);

}  // namespace Hardware
