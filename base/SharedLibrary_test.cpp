/*
 * Exercises the lazy loader against the real zlib: a resolver function fills a struct of pointers,
 * Get hands that struct out, and calls go through it. Failures are provoked with an unknown
 * library and an unknown function.
 */
#include "base/SharedLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using ::testing::HasSubstr;

// Each member takes its name and type from the declaration in zlib.h, so a call through it is
// type-checked like a direct one.
struct Zlib {
    KESTOVA_LIBRARY_MEMBER(zlibVersion);
    KESTOVA_LIBRARY_MEMBER(crc32);
};

Error resolveZlib(const SharedLibrary::Handle& handle, Zlib& out) {
    KESTOVA_LIBRARY_RESOLVE(zlibVersion);
    KESTOVA_LIBRARY_RESOLVE(crc32);
    return {};
}

TEST(SharedLibrary, OpensOnceAndCallsThrough) {
    SharedLibrary::Lazy<Zlib> lib("libz.so.1", resolveZlib);
    auto first = lib.Get();
    ASSERT_TRUE(first) << first.error().Text();
    // Holds only where the library loaded at run time has the version of the header compiled
    // against.
    EXPECT_STREQ((*first)->zlibVersion(), ZLIB_VERSION);
    const Bytef data[] = {'k', 'e', 's', 't', 'o', 'v', 'a'};
    EXPECT_EQ((*first)->crc32(0, data, sizeof data), 378599423ul);
    auto again = lib.Get();
    ASSERT_TRUE(again);
    // The same address: the second call returns the stored struct.
    EXPECT_EQ(*again, *first);
}

Error resolveMissing(const SharedLibrary::Handle& handle, Zlib& out) {
    if (Error e = handle.Resolve("kestova_no_such_function", out.crc32)) return e;
    return {};
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsAnError) {
    struct Case {
        const char* soname;
        SharedLibrary::Lazy<Zlib>::Fill fill;
        const char* want;
    };
    const Case cases[] = {
        {"libkestova-missing.so.1", resolveZlib, "libkestova-missing.so.1"},
        {"libz.so.1", resolveMissing, "libz.so.1 has no kestova_no_such_function"},
    };
    for (const auto& c : cases) {
        SharedLibrary::Lazy<Zlib> lib(c.soname, c.fill);
        // The second round shows that a failure is not remembered as success and yields the same
        // error again.
        for (int attempt = 0; attempt < 2; attempt++) {
            auto got = lib.Get();
            ASSERT_FALSE(got) << c.soname;
            EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
        }
    }
}

}  // namespace
