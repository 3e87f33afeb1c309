/*
 * Checks the test ticket as raw bytes, once against a hexadecimal fixture and then by length and
 * content for other names. The character encoder underneath is also tested alone with a table.
 */
#include "agent/pkg/CUPS/TestTicket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/Format.h"

namespace CUPS {
namespace {

// Reads a fixture of hexadecimal bytes with "#" comments.
std::string readHexFixture(const std::string& name) {
    // Without the variable the path is relative to the working directory, so the test must then
    // run from the source root.
    const char* src = std::getenv("KESTOVA_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/agent/pkg/CUPS/testdata/" + name);
    // Not fatal, because gtest's ASSERT macros cannot be used in a function that returns a value;
    // a missing fixture gives an empty string, which fails the caller's size check.
    EXPECT_TRUE(in) << name;
    std::string bytes, line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string w;
        while (words >> w) bytes += char(std::stoi(w, nullptr, 16));
    }
    return bytes;
}

TEST(TestTicket, MatchesTheFixtureByteForByte) {
    // Single-digit fields exercise the zero padding: the ticket shows "2025-03-05 07:04:09".
    Time at = Time::FromCivilLocal(2025, 3, 5, 7, 4, 9);
    std::string got = TestTicket("usb_04b8_0202", "till-01", at);
    std::string want = readHexFixture("test-ticket.hex");
    // 227 fixed bytes plus 13 for the queue name and 7 for the terminal.
    ASSERT_EQ(want.size(), 247u);
    EXPECT_EQ(HexEncode(got), HexEncode(want));
}

TEST(TestTicket, LengthFollowsTheNames) {
    Time at = Time::FromCivilLocal(2025, 3, 5, 7, 4, 9);
    std::string empty = TestTicket("", "", at);
    EXPECT_EQ(empty.size(), 227u);
    EXPECT_NE(empty.find("Queue:    \nTerminal: \n"), std::string::npos);
    // One byte per character, whatever its UTF-8 length.
    std::string odd = TestTicket("q",
                                 "stra\xC3\x9F"
                                 "e-\xD0\x96",
                                 at);
    EXPECT_EQ(odd.size(), 227u + 1 + 8);
    EXPECT_NE(odd.find("Terminal: stra?e-?\n"), std::string::npos);
}

TEST(EncodeCP852, Table) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"\xC4\x8D \xC5\xA1 \xC5\xBE \xC4\x8C \xC5\xA0 \xC5\xBD", "\x9F \xE7 \xA7 \xAC \xE6 \xA6"},
        {"\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3\xC3\xBA", "\xA0\x82\xA1\xA2\xA3"},
        {"ASCII ~\x7f", "ASCII ~\x7f"},
        {"\xC3\x9F\xD0\x96\xE2\x82\xAC", "???"},  // ß, Ж, €
        {"a\xC4"
         "b\xFF",
         "a?b?"},  // invalid UTF-8, byte by byte
    };
    for (const auto& c : cases) EXPECT_EQ(HexEncode(EncodeCP852(c.in)), HexEncode(c.want));
}

}  // namespace
}  // namespace CUPS
