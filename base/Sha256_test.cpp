/*
 * Compares the one-call functions and the incremental digest with published test vectors, then
 * checks that reading a digest midway does not disturb it.
 */
#include "base/Sha256.h"

#include <gtest/gtest.h>

#include "base/Format.h"

namespace {

// Vectors of FIPS 180-2.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
    const std::string million(1000000, 'a');
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sha256::Hex(c.in), c.want) << c.in.substr(0, 10);
        EXPECT_EQ(HexEncode(Sha256::Sum(c.in)), c.want);
        Sha256::Digest d;
        // 7777 is no multiple of SHA-256's 64-byte block, so pieces end inside blocks. The million
        // bytes make 129 pieces, the last of 4544 bytes; the empty input makes none.
        for (size_t i = 0; i < c.in.size(); i += 7777) d.Update(c.in.substr(i, 7777));
        EXPECT_EQ(d.Hex(), c.want);
    }
    // Reading the digest so far leaves it to be fed on.
    Sha256::Digest d;
    d.Update("ab");
    EXPECT_EQ(d.Hex(), Sha256::Hex("ab"));
    // Uses the pointer and size overload; with the earlier "ab" this completes "abc".
    d.Update("c", 1);
    EXPECT_EQ(d.Hex(), cases[1].want);
}

}  // namespace
