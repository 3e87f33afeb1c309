/*
 * Checks that errors are told apart by identity rather than text, that identity and errno survive
 * wrapping, and that texts are composed exactly. The cases build small cause trees with Wrap,
 * Errorf and Join, then query them with Is, Errno and Text.
 */
#include "base/Error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

const Error kInvalidData = Error::New("invalid data");
const Error kNotFound = Error::New("item not found");

TEST(Error, EmptyIsSuccess) {
    Error ok;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ok.Ok());
    EXPECT_EQ(ok.Text(), "");
    EXPECT_EQ(fmt::format("{}", ok), "<nil>");
    EXPECT_TRUE(Is(ok, Error{}));
    EXPECT_FALSE(Is(ok, kInvalidData));
    // An empty target matches success alone; it is no wildcard for failures.
    EXPECT_FALSE(Is(kInvalidData, Error{}));
}

TEST(Error, IdentityNotText) {
    // Two values with the same text are still different errors.
    Error lookalike = Error::New("invalid data");
    EXPECT_FALSE(Is(lookalike, kInvalidData));
    EXPECT_FALSE(Is(Wrap(lookalike, "x"), kInvalidData));
    EXPECT_TRUE(Is(kInvalidData, kInvalidData));
}

TEST(Error, IdentityThroughWrapsAndJoins) {
    Error wrapped = Wrap(kInvalidData, "name too long");
    Error formatted = Errorf("decode {}: {}", "config.json", wrapped);
    Error joined = Join({Error::New("first"), formatted, Error{}});
    Error outer = Errorf("save: {}", joined);
    // The longest chain runs from twice through outer, joined, formatted and wrapped to
    // kInvalidData, while kNotFound hangs on a separate branch of twice.
    Error twice = Join({outer, Wrap(kNotFound, "printer")});

    // The braced list copies the errors, which keeps their identity because copies share one
    // record.
    for (const Error& e : {wrapped, formatted, joined, outer, twice}) {
        EXPECT_TRUE(Is(e, kInvalidData)) << e.Text();
    }
    EXPECT_TRUE(Is(twice, kNotFound));
    EXPECT_FALSE(Is(outer, kNotFound));
    // An intermediate wrapper is itself a target.
    EXPECT_TRUE(Is(twice, formatted));
    EXPECT_TRUE(Is(outer, wrapped));
    // Wrapping is searched one way, from the outer error to its causes, so the inner error does
    // not match its wrapper.
    EXPECT_FALSE(Is(wrapped, formatted));
}

TEST(Error, Texts) {
    struct Case {
        Error err;
        const char* text;
    };
    // Covers the edges of text building: {:?} quotes a string, an empty error prints as <nil> but
    // is skipped by Join without leaving a blank line, and a number unknown to the system falls
    // back to "errno 9999".
    const Case cases[] = {
        {Wrap(kInvalidData, "detail"), "invalid data: detail"},
        {Wrap(Wrap(kInvalidData, "a"), "b"), "invalid data: a: b"},
        {Errorf("open {}: {}", "/x/y", Error::New("boom")), "open /x/y: boom"},
        {Errorf("n={} q={:?}", 3, std::string("a b")), "n=3 q=\"a b\""},
        {Errorf("missing: {}", Error{}), "missing: <nil>"},
        {Join({Error::New("one"), Error{}, Error::New("two")}), "one\ntwo"},
        {Join({Error::New("only")}), "only"},
        {Error::FromErrno(ENOENT), "no such file or directory"},
        {Error::FromErrno(EEXIST), "file exists"},
        {Error::FromErrno(9999), "errno 9999"},
        {Error::FromErrno(EACCES, "open /etc/x"), "open /etc/x: permission denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text);
}

TEST(Error, JoinOfNothingIsSuccess) {
    EXPECT_FALSE(Join({}));
    EXPECT_FALSE(Join({Error{}, Error{}}));
    // A single error stays that error's identity.
    EXPECT_TRUE(Is(Join({Error{}, kNotFound}), kNotFound));
}

TEST(Error, ErrnoSentinels) {
    struct Case {
        int errnum;
        const Error* target;
        bool matches;
    };
    // The false rows matter as much as the true ones: ENOENT must not pass for kExist, EIO belongs
    // to no sentinel tested here, and an ordinary error such as kInvalidData is not matched by
    // number.
    const Case cases[] = {
        {ENOENT, &kNotExist, true},   {EEXIST, &kExist, true},        {ENOTEMPTY, &kExist, true},
        {EACCES, &kPermission, true}, {EPERM, &kPermission, true},    {ENOENT, &kExist, false},
        {EIO, &kNotExist, false},     {ENOENT, &kInvalidData, false},
    };
    for (const auto& c : cases) {
        Error os = Error::FromErrno(c.errnum, "stat /x");
        EXPECT_EQ(Is(os, *c.target), c.matches) << c.errnum << " " << c.target->Text();
        // Still recognised once wrapped by callers.
        Error wrapped = Errorf("read config: {}", Wrap(os, "more"));
        EXPECT_EQ(Is(wrapped, *c.target), c.matches) << c.errnum;
        // Neither wrapper stores a number of its own, so Errno() has to descend two levels to
        // reach the one in os.
        EXPECT_EQ(wrapped.Errno(), c.errnum);
    }
    EXPECT_EQ(kInvalidData.Errno(), 0);
    EXPECT_TRUE(Is(kNotExist, kNotExist));
}

TEST(Error, ResultCarriesError) {
    auto parse = [](bool good) -> Result<int> {
        if (!good) return std::unexpected(Wrap(kInvalidData, "bad"));
        return 7;
    };
    EXPECT_EQ(parse(true).value(), 7);
    auto r = parse(false);
    // A Result converts to true when it holds a value, the reverse of Error, where true means
    // failure. The assertion stops the test here because error() may be read only when there is no
    // value.
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kInvalidData));
}

}  // namespace
