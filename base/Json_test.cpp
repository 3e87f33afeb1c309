/*
 * Runs sample records through Json::Encode and Json::Decode and compares exact text, field values
 * and error messages. Small records defined at the top and midway list their fields through visit,
 * as a real user of the codec would. Most groups of cases are tables, with a fresh record for each
 * entry so that one result cannot leak into the next. Expected texts depend on the order of the
 * visit calls, so reordering or adding a field means updating them.
 */
#include "base/Json.h"

#include <gtest/gtest.h>

namespace {

// Small record used nested, in lists and at top level. The tests fill it by position, so the
// member order matters.
struct Item {
    std::string name;
    int64_t n = 0;
    template <class V>
    void visit(V& v) {
        v("name", name);
        v("n", n);
    }
};

// Has a field for each branch of encode and decode, with the two flags used on always and note.
// The initialisers make Record{} the all-zero value that EmptyRecord expects.
struct Record {
    std::string text;
    int32_t count = 0;
    uint16_t port = 0;
    bool flag = false;
    double ratio = 0;
    Time at;
    Duration wait;
    std::vector<std::string> tags;
    std::vector<uint8_t> blob;
    std::map<std::string, int> counts;
    std::optional<int> maybe;
    Item inner;
    std::vector<Item> items;
    std::vector<std::string> always;  // written [] when empty
    std::string note;                 // left out when empty
    Json::Value raw;
    template <class V>
    void visit(V& v) {
        v("text", text);
        v("count", count);
        v("port", port);
        v("flag", flag);
        v("ratio", ratio);
        v("at", at);
        v("wait", wait);
        v("tags", tags);
        v("blob", blob);
        v("counts", counts);
        v("maybe", maybe);
        v("inner", inner);
        v("items", items);
        v("always", always, Json::kEmptyArray);
        v("note", note, Json::kOmitEmpty);
        v("raw", raw);
    }
};

// Pins how each kind of empty value is written: lists, maps, the optional and the raw value as
// null, always as [], and note with no key at all.
TEST(Json, EmptyRecord) {
    EXPECT_EQ(Json::Encode(Record{}),
              R"({"text":"","count":0,"port":0,"flag":false,"ratio":0,)"
              R"("at":"0001-01-01T00:00:00Z","wait":0,"tags":null,"blob":null,"counts":null,)"
              R"("maybe":null,"inner":{"name":"","n":0},"items":null,"always":[],"raw":null})");
}

TEST(Json, FilledRecordRoundTrip) {
    Record r;
    // Covers the three escaped HTML characters, a quote, a newline and U+2028, whose UTF-8 bytes
    // are E2 80 A8.
    r.text = "<a href=\"x\">&amp;</a>\n\xE2\x80\xA8";
    r.count = -7;
    r.port = 8443;
    r.flag = true;
    r.ratio = 0.25;
    // 05:06:07 at +01:00 is 04:06:07 UTC, and the single nanosecond must survive all nine digits
    // of the fraction.
    r.at = ParseRFC3339("2026-03-04T05:06:07.000000009+01:00").value();
    r.wait = kSecond * 5;
    r.tags = {"a", ""};
    // These two bytes encode to "+/8=", which shows both special characters of the standard
    // alphabet and the padding.
    r.blob = {0xfb, 0xff};
    // Listed with b first; the expected text has a first because the map sorts its keys.
    r.counts = {{"b", 2}, {"a", 1}};
    // A present zero must be written 0, not null as an empty optional is.
    r.maybe = 0;
    r.inner = {"in", 1};
    // This is 2^53 + 1, which a double cannot hold, so it would change if integers passed through
    // floating point.
    r.items = {{"x", 9007199254740993}};
    r.always = {"z"};
    r.note = "kept";
    r.raw = Json::Value::parse(R"({"free":[1,"two"]})");
    std::string text = Json::Encode(r);
    EXPECT_EQ(
        text,
        R"({"text":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\n\u2028","count":-7,)"
        R"("port":8443,"flag":true,"ratio":0.25,"at":"2026-03-04T04:06:07.000000009Z",)"
        R"("wait":5000000000,"tags":["a",""],"blob":"+/8=","counts":{"a":1,"b":2},)"
        R"("maybe":0,"inner":{"name":"in","n":1},"items":[{"name":"x","n":9007199254740993}],)"
        R"("always":["z"],"note":"kept","raw":{"free":[1,"two"]}})");

    Record back;
    ASSERT_FALSE(Json::Decode(text, back));
    // Record has no operator==, so encoding the copy again compares all the listed fields at once.
    EXPECT_EQ(Json::Encode(back), text);
    EXPECT_EQ(back.text, r.text);
    EXPECT_EQ(back.at, r.at);
    EXPECT_EQ(back.blob, r.blob);
    EXPECT_EQ(back.items[0].n, 9007199254740993);
}

TEST(Json, IndentedForm) {
    Item i{"a<b", 2};
    EXPECT_EQ(Json::Dump(Json::ToValue(i), 2), "{\n  \"name\": \"a\\u003cb\",\n  \"n\": 2\n}");
    // An empty list stays on one line even with indentation.
    EXPECT_EQ(Json::Dump(Json::ToValue(std::vector<Item>{}, Json::kEmptyArray), 2), "[]");
}

TEST(Json, DecodeRules) {
    // Each text must decode without an error; check then looks at the resulting record.
    struct Case {
        const char* name;
        const char* text;
        std::function<void(const Record&)> check;
    };
    // The first case also shows that keys are case-sensitive: "Text" must not overwrite "text".
    const Case cases[] = {
        {"unknown keys ignored", R"({"zzz":{"deep":[1,{"x":null}]},"text":"t","Text":"no"})",
         [](const Record& r) { EXPECT_EQ(r.text, "t"); }},
        {"missing keys keep zero values", R"({})",
         [](const Record& r) {
             EXPECT_EQ(r.text, "");
             EXPECT_TRUE(r.at.IsZero());
             EXPECT_TRUE(r.tags.empty());
             EXPECT_FALSE(r.maybe);
         }},
        {"null lists read as empty", R"({"tags":null,"blob":null,"counts":null,"items":null})",
         [](const Record& r) {
             EXPECT_TRUE(r.tags.empty());
             EXPECT_TRUE(r.blob.empty());
             EXPECT_TRUE(r.counts.empty());
         }},
        {"zero time reads as not set", R"({"at":"0001-01-01T00:00:00Z"})",
         [](const Record& r) { EXPECT_TRUE(r.at.IsZero()); }},
        {"offsets read as the same instant", R"({"at":"2026-01-01T01:00:00.5+01:00"})",
         [](const Record& r) { EXPECT_EQ(FormatRFC3339(r.at), "2026-01-01T00:00:00.5Z"); }},
        {"escapes read back", R"({"text":"\u003c\u0026\u003e \u00e9 \ud83d\ude00 \"\\\/"})",
         [](const Record& r) { EXPECT_EQ(r.text, "<&> \xC3\xA9 \xF0\x9F\x98\x80 \"\\/"); }},
        {"invalid UTF-8 becomes U+FFFD",
         "{\"text\":\"a\xff"
         "b\xE2\x82\"}",
         [](const Record& r) {
             // Each bad byte yields its own U+FFFD: one for ff and two for the cut-off sequence E2
             // 82. The literal is split because a b right after a hex escape would be read as one
             // more hex digit.
             EXPECT_EQ(r.text,
                       "a\xEF\xBF\xBD"
                       "b\xEF\xBF\xBD\xEF\xBF\xBD");
         }},
        {"empty Base64", R"({"blob":""})", [](const Record& r) { EXPECT_TRUE(r.blob.empty()); }},
        {"big and small integers", R"({"count":-2147483648,"port":65535})",
         [](const Record& r) {
             // The lowest int32_t takes the signed path of decode and the highest uint16_t the
             // unsigned one, so both limits are shown to be inclusive.
             EXPECT_EQ(r.count, -2147483648);
             EXPECT_EQ(r.port, 65535);
         }},
        {"integer into a double", R"({"ratio":3})",
         [](const Record& r) { EXPECT_EQ(r.ratio, 3.0); }},
        {"optional filled", R"({"maybe":5})", [](const Record& r) { EXPECT_EQ(r.maybe, 5); }},
        {"last duplicate wins", R"({"text":"one","text":"two"})",
         [](const Record& r) { EXPECT_EQ(r.text, "two"); }},
    };
    for (const auto& c : cases) {
        // Adds the case name to failures reported inside the shared check functions.
        SCOPED_TRACE(c.name);
        Record r;
        Error err = Json::Decode(c.text, r);
        EXPECT_FALSE(err) << err.Text();
        c.check(r);
    }
}

// Fields are filled beforehand, because on a default record "left alone" and "reset" would look
// the same.
TEST(Json, NullLeavesFieldsAsTheyAre) {
    Record r;
    r.text = "kept";
    r.tags = {"kept"};
    r.maybe = 3;
    ASSERT_FALSE(Json::Decode(R"({"text":null,"tags":null,"maybe":null})", r));
    EXPECT_EQ(r.text, "kept");
    EXPECT_EQ(r.tags, std::vector<std::string>{"kept"});
    EXPECT_EQ(r.maybe, 3);
    // A top-level null returns from FromValue before visit is called.
    ASSERT_FALSE(Json::Decode("null", r));
    EXPECT_EQ(r.text, "kept");
}

TEST(Json, WrongTypes) {
    struct Case {
        const char* text;
        const char* err;
    };
    // Full messages are compared. 65536 and -1 fail on different paths for port and so read
    // differently. A bad list element names the list, a bad map entry adds its key, and the last
    // case has two spaces because the top-level key is empty.
    const Case cases[] = {
        {R"({"text":5})", "json: cannot unmarshal number into field text of type string"},
        {R"({"count":"5"})", "json: cannot unmarshal string into field count of type integer"},
        {R"({"count":1.5})",
         "json: cannot unmarshal number with a fraction into field count of type integer"},
        {R"({"count":2.0})",
         "json: cannot unmarshal number with a fraction into field count of type integer"},
        {R"({"count":2147483648})",
         "json: cannot unmarshal number into field count of type integer (overflow)"},
        {R"({"port":-1})",
         "json: cannot unmarshal number into field port of type unsigned integer"},
        {R"({"port":65536})",
         "json: cannot unmarshal number into field port of type integer (overflow)"},
        {R"({"flag":1})", "json: cannot unmarshal number into field flag of type bool"},
        {R"({"at":"yesterday"})",
         "json: cannot unmarshal string into field at of type RFC 3339 time"},
        {R"({"at":0})", "json: cannot unmarshal number into field at of type RFC 3339 time"},
        {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type list"},
        {R"({"tags":[1]})", "json: cannot unmarshal number into field tags of type string"},
        {R"({"blob":"not base64!"})",
         "json: cannot unmarshal string into field blob of type base64 bytes"},
        {R"({"blob":[1,2]})", "json: cannot unmarshal array into field blob of type base64 bytes"},
        {R"({"counts":{"a":"x"}})",
         "json: cannot unmarshal string into field counts.a of type integer"},
        {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type object"},
        {R"({"wait":"5s"})", "json: cannot unmarshal string into field wait of type duration"},
        {R"([1])", "json: cannot unmarshal array into field  of type object"},
    };
    for (const auto& c : cases) {
        Record r;
        Error err = Json::Decode(c.text, r);
        EXPECT_EQ(err.Text(), c.err) << c.text;
    }
}

TEST(Json, TypeErrorKeepsTheRestDecoded) {
    // As Go's decoder: the bad field is skipped, every other one is filled,
    // and the first error is returned.
    Record r;
    // Both count and flag are wrong. The error names count because visit lists it first; the order
    // in the text plays no part.
    Error err = Json::Decode(R"({"text":"before","count":"x","flag":"y","port":80})", r);
    EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field count of type integer");
    EXPECT_EQ(r.text, "before");
    // port is visited after the failed count, so this shows that decoding went on.
    EXPECT_EQ(r.port, 80);
    EXPECT_EQ(r.count, 0);
}

TEST(Json, SyntaxErrors) {
    // Covers empty and blank text, unclosed objects, single quotes, a trailing comma, text after
    // the value, and an invalid byte outside a string, where the replacement character is no valid
    // JSON either.
    for (const char* bad : {"", " ", "{", R"({"text":"a")", "{'a':1}", "[1,]", "{} x", "\xff"}) {
        Record r;
        Error err = Json::Decode(bad, r);
        // The message carries the parser's detail, so the test matches the wrapped kSyntax and not
        // the text.
        EXPECT_TRUE(Is(err, Json::kSyntax)) << bad << " -> " << err.Text();
    }
}

// Holds any JSON as it stands, so the depth test can nest brackets freely.
struct Raw {
    Json::Value raw;
    template <class V>
    void visit(V& v) {
        v("raw", raw);
    }
};

struct At {
    Time at;
    template <class V>
    void visit(V& v) {
        v("at", at);
    }
};

// 2^40 seconds is more than 34,000 years, so the first two times fall beyond either end of the
// four-digit range and are written as the nearest limit. The third lies inside it and is written
// unchanged.
TEST(Json, TimesOutsideFourDigitYearsStayReadable) {
    struct Case {
        Time t;
        const char* text;
    };
    const Case cases[] = {
        {Time::FromUnix(int64_t(1) << 40), R"({"at":"9999-12-31T23:59:59.999999999Z"})"},
        {Time::FromUnix(-(int64_t(1) << 40)), R"({"at":"0000-01-01T00:00:00Z"})"},
        {Time::FromCivilUTC(9999, 12, 31, 23, 59, 59), R"({"at":"9999-12-31T23:59:59Z"})"},
    };
    for (const auto& c : cases) {
        std::string text = Json::Encode(At{c.t});
        EXPECT_EQ(text, c.text);
        At back;
        // The clamped text must also read back without an error.
        EXPECT_FALSE(Json::Decode(text, back)) << text;
    }
}

TEST(Json, NestingDepthIsBounded) {
    // The enclosing object is a level too, so the text is n + 1 deep: 999 brackets reach the limit
    // of 1000 exactly, and 1000 go one past it.
    auto nested = [](int n) {
        return R"({"raw":)" + std::string(size_t(n), '[') + std::string(size_t(n), ']') + "}";
    };
    Raw r;
    std::string deepest = nested(999);
    ASSERT_FALSE(Json::Decode(deepest, r));
    // Writing also recurses once per level, so the deepest accepted value is encoded as well as
    // parsed.
    EXPECT_EQ(Json::Encode(r), deepest);
    // Brackets inside strings do not count.
    EXPECT_FALSE(Json::Decode(R"({"raw":")" + std::string(20000, '[') + R"(\""})", r));
    Error e = Json::Decode(nested(1000), r);
    EXPECT_TRUE(Is(e, Json::kSyntax));
    EXPECT_EQ(e.Text(), "invalid JSON: exceeded max depth");
    // The depth scan stops at the first bracket past the limit, so this text never reaches the
    // recursive parser.
    EXPECT_TRUE(Is(Json::Decode(nested(1000000), r), Json::kSyntax));
}

TEST(Json, TopLevelLists) {
    std::vector<Item> none;
    // At top level the flags come from the call to Encode, as there is no visit to give them.
    EXPECT_EQ(Json::Encode(none), "null");
    EXPECT_EQ(Json::Encode(none, Json::kEmptyArray), "[]");
    ASSERT_FALSE(Json::Decode("null", none));
    EXPECT_TRUE(none.empty());
    ASSERT_FALSE(Json::Decode(R"([{"name":"a"},{"n":2}])", none));
    // Two elements with one key each: the missing key keeps its default value.
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].name, "a");
    EXPECT_EQ(none[1].n, 2);
    // A decoded list replaces what was there.
    ASSERT_FALSE(Json::Decode(R"([{"name":"b"}])", none));
    // A size of 1 shows the new list was not appended to the two elements already there.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].n, 0);
}

// Dump asks the library to replace bad bytes; with its default handler it would throw on this
// name.
TEST(Json, InvalidUTF8IsReplacedWhenWriting) {
    Item i{"a\xff", 0};
    std::string text = Json::Encode(i);
    Item back;
    ASSERT_FALSE(Json::Decode(text, back)) << text;
    // EF BF BD is the UTF-8 form of U+FFFD, which stands in the text as a valid character and so
    // reads back unchanged.
    EXPECT_EQ(back.name, "a\xEF\xBF\xBD");
}

}  // namespace
