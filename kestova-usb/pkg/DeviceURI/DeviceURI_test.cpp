/*
 * Tests the URI codec through tables of accepted and refused texts, the scheme test on its own,
 * and the writer in both spellings of a blank. Accepted texts are parsed, written in canonical
 * form and parsed again, so a change that breaks the round trip fails here even if a single parse
 * still works. Refused texts must carry ErrNotDeviceURI and, where a row gives it, the exact
 * wording that follows.
 */
#include "kestova-usb/pkg/DeviceURI/DeviceURI.h"

#include <gtest/gtest.h>

namespace DeviceURI {
namespace {

TEST(Parse, CanonicalForms) {
    struct Case {
        const char* in;
        const char* canonical;
    };
    // Zero is treated differently by key. iface=0 and alt=0 survive because a flag records that
    // they were given, while ep=0 vanishes because 0 itself means no endpoint. Values are decoded
    // once only: A%2520B becomes A%20B, whose percent sign is written back as %25. A second
    // decoding would turn it into a blank.
    const Case cases[] = {
        {"kestova-usb://0fe6/811e", "kestova-usb://0fe6/811e"},
        {"KESTOVA-USB://04B8/0202", "kestova-usb://04b8/0202"},
        {"  kestova-usb://04b8/0202\n", "kestova-usb://04b8/0202"},
        {"kestova-usb://0fe6/811e?port=1-1.2&ep=0x01",
         "kestova-usb://0fe6/811e?port=1-1.2&ep=0x01"},
        {"kestova-usb://04b8/0202?serial=X7C4%20A", "kestova-usb://04b8/0202?serial=X7C4%20A"},
        {"kestova-usb://04b8/0202?serial=A+B", "kestova-usb://04b8/0202?serial=A%20B"},
        {"kestova-usb://04b8/0202?serial=A%2bB%2B", "kestova-usb://04b8/0202?serial=A%2BB%2B"},
        {"kestova-usb://04b8/0202?serial=a%2fb", "kestova-usb://04b8/0202?serial=a%2Fb"},
        // Canonical key order, other keys and repeated values dropped, port kept.
        {"kestova-usb://04b8/0202?ep=81&alt=1&x=y&iface=007&port=3-2.4.1&serial=A&serial=B",
         "kestova-usb://04b8/0202?serial=A&port=3-2.4.1&iface=7&alt=1&ep=0x81"},
        {"kestova-usb://04b8/0202?ep=0X81", "kestova-usb://04b8/0202?ep=0x81"},
        {"kestova-usb://04b8/0202?ep=0x81", "kestova-usb://04b8/0202?ep=0x81"},
        {"kestova-usb://04b8/0202?ep=0", "kestova-usb://04b8/0202"},
        {"kestova-usb://04b8/0202?ep=0x00", "kestova-usb://04b8/0202"},
        {"kestova-usb://04b8/0202?ep=1", "kestova-usb://04b8/0202?ep=0x01"},
        {"kestova-usb://04b8/0202?iface=&alt=&ep=", "kestova-usb://04b8/0202"},
        {"kestova-usb://04b8/0202?iface=0&alt=0", "kestova-usb://04b8/0202?iface=0&alt=0"},
        {"kestova-usb://04b8/0202?iface=255", "kestova-usb://04b8/0202?iface=255"},
        {"kestova-usb://04b8/0202?&&serial=S&", "kestova-usb://04b8/0202?serial=S"},
        {"kestova-usb://04b8/%30202", "kestova-usb://04b8/0202"},
        {"Kestova-Usb://04b8/0202?port=1-1", "kestova-usb://04b8/0202?port=1-1"},
        {" \t kestova-usb://04b8/0202?serial=A%2520B \r\n",
         "kestova-usb://04b8/0202?serial=A%2520B"},
    };
    for (const auto& c : cases) {
        auto u = Parse(c.in);
        // A failed parse has to end the test here, since the next check reads through the result.
        ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
        EXPECT_EQ(u->String(), c.canonical) << c.in;
        // The canonical form reads back to itself.
        auto again = Parse(u->String());
        ASSERT_TRUE(again) << c.canonical;
        EXPECT_EQ(again->String(), c.canonical);
    }
    // The fields are checked directly as well: alt=0 and a missing alt both leave AlternateSetting
    // at 0, and only HasAlternate tells them apart.
    auto u = Parse("kestova-usb://04b8/0202?serial=A+B&iface=1&alt=0");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Serial, "A B");
    EXPECT_TRUE(u->HasInterface);
    EXPECT_EQ(u->Interface, 1);
    EXPECT_TRUE(u->HasAlternate);
    EXPECT_EQ(u->AlternateSetting, 0);
    EXPECT_EQ(u->Endpoint, 0);
}

TEST(Parse, BadURIs) {
    struct Case {
        const char* in;
        const char* error;  // after "not an kestova-usb device uri: "; empty: any detail
    };
    // Messages quote the decoded value, not the raw one: alt=+1 is reported as " 1" because the
    // plus is read as a blank before the number is checked. An encoded NUL in the path is caught
    // by the hex digit check, while one in the query, in a key or a value, has its own error.
    const Case cases[] = {
        {"usb://04b8/0202", "scheme is \"usb\""},
        {"04b8/0202", "scheme is \"\""},
        {"", "scheme is \"\""},
        {"kestova-usb://4b8/0202", "vendor id \"4b8\" is not four hex digits"},
        {"kestova-usb://04b8/0202/1", "product id \"0202/1\" is not four hex digits"},
        {"kestova-usb://04b8", "product id \"\" is not four hex digits"},
        {"kestova-usb:///0202", "vendor id \"\" is not four hex digits"},
        {"kestova-usb://04b8:80/0202", "vendor id \"04b8:80\" is not four hex digits"},
        {"kestova-usb://g4b8/0202", "vendor id \"g4b8\" is not four hex digits"},
        {"kestova-usb://04b8/020g", "product id \"020g\" is not four hex digits"},
        {"kestova-usb://04b8/0202?iface=256", "interface \"256\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?iface=-1", "interface \"-1\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?iface=0x01", "interface \"0x01\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?alt=one", "alternate setting \"one\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?alt=+1", "alternate setting \" 1\" is not a number in 0-255"},
        {"kestova-usb://04b8/0202?ep=0x", "endpoint \"0x\" is not a hex byte"},
        {"kestova-usb://04b8/0202?ep=100", "endpoint \"100\" is not a hex byte"},
        {"kestova-usb://04b8/0202?ep=0xZZ", "endpoint \"0xZZ\" is not a hex byte"},
        {"kestova-usb://04b8/0202?serial=a;port=1-1", "invalid semicolon separator in query"},
        {"kestova-usb://04b8/0202?serial=%zz", ""},
        {"kestova-usb://04 b8/0202", ""},
        // A NUL would end the value early wherever it is read as a C string.
        {"kestova-usb://04b8/0202?serial=A%00B", "NUL byte in query"},
        {"kestova-usb://04b8/0202?port=%00", "NUL byte in query"},
        {"kestova-usb://04b8/0202?x%00=1", "NUL byte in query"},
        {"kestova-usb://04b8/%00202", "product id \"\\x00202\" is not four hex digits"},
    };
    for (const auto& c : cases) {
        auto u = Parse(c.in);
        ASSERT_FALSE(u) << c.in;
        // The sentinel must still be found once detail has been added to its text, so that callers
        // can test for the kind of error without comparing words.
        EXPECT_TRUE(Is(u.error(), ErrNotDeviceURI)) << c.in;
        if (*c.error) {
            EXPECT_EQ(u.error().Text(), std::string("not an kestova-usb device uri: ") + c.error)
                << c.in;
        } else {
            EXPECT_TRUE(u.error().Text().starts_with("not an kestova-usb device uri: ")) << c.in;
        }
    }
}

TEST(Parse, RawNULIsRefused) {
    // The NUL is appended to a std::string because a plain literal would end at it, and the parser
    // would then see only the valid serial=A.
    auto u = Parse(std::string("kestova-usb://04b8/0202?serial=A") + '\0' + "B");
    ASSERT_FALSE(u);
    EXPECT_TRUE(Is(u.error(), ErrNotDeviceURI));
}

TEST(HasScheme, AsTheParserReadsTheScheme) {
    // A text with the scheme need not parse: the last one here has no ids at all.
    for (const char* yes : {"kestova-usb://04b8/0202", "KESTOVA-USB://x", "  kestova-usb://"})
        EXPECT_TRUE(HasScheme(yes)) << yes;
    // These miss by one slash, by an extra letter at either end of the scheme, or by having no
    // "://" at all.
    for (const char* no : {"usb://04b8/0202", "kestova-usb:/04b8", "kestova-usbx://04b8/0202",
                           "xkestova-usb://", "kestova-usb", ""})
        EXPECT_FALSE(HasScheme(no)) << no;
}

TEST(Write, BothForms) {
    // The serial holds both a blank and a real plus sign, the two that form data can confuse. The
    // plus must become %2B in either form, or it would read back as a blank.
    Query q{"AB 1+2", "1-1.2", "0", "1", "0x01"};
    EXPECT_EQ(Write("04b8", "0202", q, Blank::Plus),
              "kestova-usb://04b8/0202?serial=AB+1%2B2&port=1-1.2&iface=0&alt=1&ep=0x01");
    EXPECT_EQ(Write("04b8", "0202", q, Blank::Percent),
              "kestova-usb://04b8/0202?serial=AB%201%2B2&port=1-1.2&iface=0&alt=1&ep=0x01");
    // With no values to write, the question mark is left out too.
    EXPECT_EQ(Write("0fe6", "811e", {}, Blank::Plus), "kestova-usb://0fe6/811e");
    // The writer copies the endpoint text as given, so 81 stays 81, whereas String() on a parsed
    // URI would give 0x81.
    EXPECT_EQ(Write("0fe6", "811e", {.Endpoint = "81"}, Blank::Plus),
              "kestova-usb://0fe6/811e?ep=81");
    // The choice of blank may change the text but not the fields read back from it.
    for (Blank blank : {Blank::Plus, Blank::Percent}) {
        auto back = Parse(Write("04b8", "0202", q, blank));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->Serial, "AB 1+2");
        EXPECT_EQ(back->Port, "1-1.2");
        EXPECT_EQ(back->Endpoint, 0x01);
    }
}

}  // namespace
}  // namespace DeviceURI
