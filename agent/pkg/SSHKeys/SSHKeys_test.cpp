#include "agent/pkg/SSHKeys/SSHKeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Exec.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/FileMode.h"
#include "tests/support/Testing.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string run(std::vector<std::string> argv) {
    auto out = Exec::Run(Context::Background(), {.argv = std::move(argv), .timeout = 60 * kSecond});
    EXPECT_FALSE(out.error) << out.err;
    return out.out;
}

using TestSupport::ModeOf;

// Public keys made by ssh-keygen, once for the whole suite.
struct Keys : ::testing::Test {
    static inline TestSupport::TempDir* keyDir = nullptr;
    static inline std::string ed25519, rsa, ecdsa;

    static std::string make(const std::string& type, const std::string& comment) {
        const std::string path = keyDir->Join(type);
        run({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", comment, "-f", path});
        return TrimSpace(File::Read(path + ".pub").value_or(""));
    }
    static void SetUpTestSuite() {
        keyDir = new TestSupport::TempDir("kestova-keys");
        ed25519 = make("ed25519", "till@shop");
        rsa = make("rsa", "support laptop");
        ecdsa = make("ecdsa", "ops");
    }
    static void TearDownTestSuite() {
        delete keyDir;
        keyDir = nullptr;
    }

    TestSupport::TempDir tmp;
    std::string path = tmp.Join("root/.ssh/authorized_keys");
    SSHKeys::Writer writer{path};
    std::string header = std::string(SSHKeys::kHeader) + "\n";

    std::string content() { return File::Read(path).value_or("<missing>"); }
};

TEST_F(Keys, WriteTrimsDropsEmptiesAndKeepsOrder) {
    ASSERT_EQ(SSHKeys::kHeader.size(), 63u);
    ASSERT_FALSE(writer.Write({"  " + rsa + " \t", "", "   ", ed25519, rsa}));
    EXPECT_EQ(content(), header + rsa + "\n" + ed25519 + "\n" + rsa + "\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(tmp.Join("root/.ssh")), 0700u);

    ASSERT_FALSE(writer.Write({}));
    EXPECT_EQ(content(), header);
}

TEST_F(Keys, WriteTightensAnExistingDirectory) {
    ASSERT_FALSE(File::MkdirAll(tmp.Join("root/.ssh"), 0755));
    ::chmod(tmp.Join("root/.ssh").c_str(), 0755);
    ASSERT_FALSE(writer.Write({ed25519}));
    EXPECT_EQ(ModeOf(tmp.Join("root/.ssh")), 0700u);
}

TEST_F(Keys, EntriesThatAreNotOneKeyLineAreRefused) {
    ASSERT_FALSE(writer.Write({ed25519}));
    const std::string before = content();
    std::string blob = Fields(ed25519).at(1);
    const std::string refused[] = {
        ed25519 + "\n" + rsa,                  // a second key smuggled in
        ed25519 + "\r" + rsa,                  //
        "hello world",                         //
        "# " + ed25519,                        // a comment, not a key
        "ssh-rsa " + blob + " x",              // the blob is another type's
        "ssh-ed25519 !!notbase64 x",           //
        "from=\"10.0.0.1 " + ed25519,          // unterminated quote
        ed25519 + std::string(1, '\0') + "x",  // a NUL in the comment
        ed25519 + " \x1b[2J",                  // a terminal escape
        ed25519 + "\x7f",                      //
    };
    for (const auto& entry : refused) {
        Error err = writer.Write({rsa, entry});
        EXPECT_TRUE(Is(err, SSHKeys::kInvalidKey)) << entry << ": " << err.Text();
        EXPECT_EQ(content(), before) << entry;
    }
    // A trailing line break is only surrounding white space.
    EXPECT_FALSE(writer.Write({ed25519 + "\n"}));
}

TEST_F(Keys, CheckPartsTheEntriesIntoValidAndRefused) {
    SSHKeys::Checked c =
        SSHKeys::Check({" " + rsa, "", ed25519 + "\n" + rsa, "ssh-rsa x", ed25519 + '\0'});
    EXPECT_THAT(c.valid, ElementsAre(" " + rsa)) << "as given";
    ASSERT_EQ(c.refused.size(), 3u);
    const char* why[] = {"entry 3 holds a line break", "entry 4 is not a key line",
                         "entry 5 holds a control character"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(c.refused[i].index, i + 3);
        EXPECT_TRUE(Is(c.refused[i].error, SSHKeys::kInvalidKey));
        EXPECT_EQ(c.refused[i].error.Text(), std::string("invalid authorized key: ") + why[i]);
    }
    EXPECT_FALSE(writer.Write(c.valid));
}

TEST_F(Keys, Managed) {
    ::mkdir(tmp.Join("root").c_str(), 0700);
    ::mkdir(tmp.Join("root/.ssh").c_str(), 0700);
    EXPECT_FALSE(writer.Managed());  // missing
    struct Case {
        std::string text;
        bool managed;
    } cases[] = {
        {header, true},
        {std::string(SSHKeys::kHeader), true},
        {"  " + std::string(SSHKeys::kHeader) + " \n" + ed25519 + "\n", true},
        {ed25519 + "\n" + header, false},
        {"# kestova-managed - written by kestova-pos-agent, do not edit\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(File::WriteAtomic(path, c.text));
        EXPECT_EQ(writer.Managed(), c.managed) << c.text;
    }
}

TEST_F(Keys, FingerprintsAgreeWithSSHKeygen) {
    const std::vector<std::string> keys = {
        ed25519,
        rsa,
        "restrict " + ecdsa,  // "restrict" decodes as Base64; it is not the key
        "restrict,command=\"echo a b\",from=\"10.0.0.0/8\" " + ed25519,
        "no-pty,environment=\"A=B \\\"C\\\"\" " + rsa,
    };
    ASSERT_FALSE(writer.Write(keys));

    std::vector<std::string> want;
    for (const auto& line : Split(run({"ssh-keygen", "-lf", path}), "\n"))
        if (!line.empty()) want.push_back(Fields(line).at(1));
    ASSERT_EQ(want.size(), keys.size());

    auto got = writer.Fingerprints();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
    for (const auto& fp : *got) EXPECT_EQ(fp.size(), 7u + 43u) << fp;
}

TEST_F(Keys, LinesWithoutAFingerprint) {
    const std::string blob = Fields(ed25519).at(1);
    for (const std::string& line : std::vector<std::string>{
             "", "   ", "# " + ed25519, "ssh-ed25519 AAAA", "ssh-ed25519 " + blob.substr(1)})
        EXPECT_EQ(SSHKeys::Fingerprint(line), std::nullopt) << line;
    EXPECT_NE(SSHKeys::Fingerprint("  " + ed25519 + "  "), std::nullopt);

    auto none = writer.Fingerprints();
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_THAT(*none, IsEmpty());

    ASSERT_FALSE(File::MkdirAll(path, 0700));  // a directory where the file should be
    EXPECT_FALSE(writer.Fingerprints());
}

TEST_F(Keys, MatchComparesWholeLinesInAnyOrder) {
    const std::string withOptions = "restrict " + ed25519;
    ASSERT_FALSE(writer.Write({ed25519, rsa, withOptions}));
    const std::string otherComment = Fields(rsa).at(0) + " " + Fields(rsa).at(1) + " other";
    struct Case {
        std::string name;
        std::vector<std::string> want;
        bool match;
    } cases[] = {
        {"same", {ed25519, rsa, withOptions}, true},
        {"other order, padded", {withOptions, " " + rsa, ed25519, ""}, true},
        {"one removed", {ed25519, rsa}, false},
        {"one added", {ed25519, rsa, withOptions, ecdsa}, false},
        {"copies count", {ed25519, rsa, rsa}, false},
        {"options differ", {ed25519, rsa, ed25519}, false},
        {"comment differs", {ed25519, otherComment, withOptions}, false},
        {"a wanted entry is no key", {ed25519, rsa, withOptions, "nonsense"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(SSHKeys::SSHKeysMatch(writer, c.want), c.match) << c.name;

    ASSERT_FALSE(writer.Write({}));
    EXPECT_TRUE(SSHKeys::SSHKeysMatch(writer, {}));

    // The same keys written by hand, without the header.
    ASSERT_FALSE(File::WriteAtomic(path, ed25519 + "\n"));
    EXPECT_FALSE(SSHKeys::SSHKeysMatch(writer, {ed25519}));
}

}  // namespace
