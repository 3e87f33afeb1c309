/*
 * Checks the text helpers against fixed pairs of input and expected output, mostly rows of a table
 * walked by one loop. The tests share no state and can run in any order. Awkward bytes are written
 * as escapes, and inputs with a NUL inside give their length, since a plain literal would stop at
 * it.
 */
#include "base/Format.h"

#include <gtest/gtest.h>

namespace {

// Expected texts are what Go's fmt %q (strconv.Quote) prints.
TEST(Format, QuoteLikeGo) {
    struct Case {
        // A std::string, not a char pointer, so a row can hold a NUL byte.
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"a b", R"("a b")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0x", 2), R"("\x00x")"},
        {"\x1b[0m", R"("\x1b[0m")"},
        {"\x7f", R"("\x7f")"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji: printable
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD itself is printable
        {"\xC2\x85", R"("\u0085")"},                   // C1 control
        {"a\xC2\xA0z", R"("a\u00a0z")"},               // no-break space
        {"\xC2\xAD", R"("\u00ad")"},                   // soft hyphen
        {"\xE2\x80\x8B", R"("\u200b")"},               // zero-width space
        {"\xE2\x80\xA8", R"("\u2028")"},               // line separator
        {"\xE2\x80\xAE", R"("\u202e")"},               // right-to-left override
        {"\xE3\x80\x80", R"("\u3000")"},               // ideographic space
        {"\xEE\x80\x80", R"("\ue000")"},               // private use
        {"\xEF\xBB\xBF", R"("\ufeff")"},               // byte order mark
        {"\xEF\xBF\xBE", R"("\ufffe")"},               // non-character
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // language tag
        {"\xff", R"("\xff")"},                         // invalid byte
        {"\xE2\x82", R"("\xe2\x82")"},                 // cut-short sequence
        {"\xC0\xAF", R"("\xc0\xaf")"},                 // overlong form
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate
        {"ok\xffok", R"("ok\xffok")"},
    };
    // The wanted text is the failure message and so names the row.
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Format, UTF8Checks) {
    EXPECT_TRUE(IsValidUTF8("caf\xC3\xA9"));
    // C3 announces two bytes and the text ends after one.
    EXPECT_FALSE(IsValidUTF8("caf\xC3"));
    // The stray FF gives one replacement; the sequence cut after E2 82 gives two, one for each
    // byte.
    EXPECT_EQ(ValidUTF8("a\xffz\xE2\x82"), "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(ValidUTF8("\xE6\x97\xA5"), "\xE6\x97\xA5");
    EXPECT_TRUE(IsPrintUTF8("a b\xC3\xA9"));
    EXPECT_FALSE(IsPrintUTF8("a\tb"));
    // Valid UTF-8, yet the no-break space is in the unprintable table.
    EXPECT_FALSE(IsPrintUTF8("a\xC2\xA0"));
    EXPECT_FALSE(IsPrintUTF8("\xff"));
}

TEST(Format, FoldLine) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  EPSON\r\nTM-T88V \t", "EPSON TM-T88V"},
        {std::string("a\0b\x1b[2Jc\x7f", 9), "a b [2Jc"},
        {"\n\n", ""},
        {"caf\xC3\xA9  bar", "caf\xC3\xA9 bar"},  // UTF-8 stays whole
    };
    // In the second row ESC alone becomes a blank, so "[2J" stays; the closing 0x7F is a trailing
    // gap and vanishes.
    for (const auto& c : cases) EXPECT_EQ(FoldLine(c.in), c.want) << Quote(c.in);
}

TEST(Format, TrimSplitFields) {
    EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
    EXPECT_EQ(TrimSpace(" \n "), "");
    EXPECT_EQ(TrimRight("v1 \r\n", " \r\n"), "v1");
    EXPECT_EQ(TrimRight(" v1", " "), " v1");

    using V = std::vector<std::string>;
    EXPECT_EQ(Split("a,,b", ","), (V{"a", "", "b"}));
    // Split keeps empty pieces, so empty text gives one; Fields below drops them and gives none
    // for blank text.
    EXPECT_EQ(Split("", ","), (V{""}));
    EXPECT_EQ(Split("a::b::", "::"), (V{"a", "b", ""}));
    EXPECT_EQ(Fields("  a \t b\n\nc  "), (V{"a", "b", "c"}));
    EXPECT_EQ(Fields(" \t "), V{});
    EXPECT_EQ(ToLower("AbC-1"), "abc-1");
}

TEST(Format, Clip) {
    EXPECT_EQ(Clip("abc", 3), "abc");
    EXPECT_EQ(Clip("abcd", 3), "abc...");
    EXPECT_EQ(Clip("", 0), "");
    // "é" is two bytes: never split.
    EXPECT_EQ(Clip("a\xc3\xa9z", 2), "a...");
    EXPECT_EQ(Clip("a\xc3\xa9z", 3), "a\xc3\xa9...");
    // 1024 bytes kept plus the three dots.
    EXPECT_EQ(Clip(std::string(5000, 'x'), 1024).size(), 1027u);
}

TEST(Format, Base64AndHex) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"\xfb\xff", "+/8="},
        {std::string("\0\x01\x02\xfa\xfb\xff", 6), "AAEC+vv/"},
    };
    // The rows cover each remainder of the length by three, and so no, one and two pads.
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.bytes), c.text);
        std::string back;
        ASSERT_TRUE(Base64Decode(c.text, back)) << c.text;
        EXPECT_EQ(back, c.bytes);
    }
    // Only the padded standard alphabet is accepted.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v=", "-_8=", "Zm 9v", "Zg==Zg==", "=Zg="}) {
        std::string out;
        // Four rows fail on a length that is not a multiple of four; the others have a foreign
        // digit or padding out of place.
        EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    }
    // Bytes above 0x7F check that the high half is taken unsigned.
    EXPECT_EQ(HexEncode(std::string("\x00\x9f\xff", 3)), "009fff");
}

}  // namespace
