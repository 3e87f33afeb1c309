// Text helpers shared by messages and logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Decodes the UTF-8 sequence at s[i]: its length and code point, or 0 when
// it is not valid UTF-8 (overlong, surrogate, cut short, beyond U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

// Go's %q / strconv.Quote: double-quoted with escapes; invalid UTF-8 bytes
// become \x escapes.
std::string Quote(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Valid UTF-8 whose every code point is printable as Go's unicode.IsPrint
// judges it (the ASCII space counts as printable).
bool IsPrintUTF8(std::string_view s);

std::string TrimSpace(std::string_view s);
std::string TrimRight(std::string_view s, std::string_view chars);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);
// One line of text: every run of white space and ASCII control characters
// becomes one blank, and none is left at either end.
std::string FoldLine(std::string_view s);
// s cut to at most max bytes at a character boundary, "..." added where it
// was cut; for quoting outside text in logs and messages.
std::string Clip(std::string_view s, size_t max);
bool StartsWith(std::string_view s, std::string_view p);
bool EndsWith(std::string_view s, std::string_view p);
std::string ToLower(std::string_view s);

std::string HexEncode(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; fails on anything else.
bool Base64Decode(std::string_view text, std::string& out);
