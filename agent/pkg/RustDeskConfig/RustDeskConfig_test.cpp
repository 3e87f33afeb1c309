/*
 * Checks the stored password format and the TOML line edits twice over: against fixed expected
 * texts, and against Python, whose NaCl binding opens and seals the same boxes and whose tomllib
 * reads the written files. The free functions come first, mostly as tables of input and expected
 * output, then the Store methods on real files below a temporary directory. The fixture hands the
 * store its own configuration and machine-id paths, so the host's files play no part. Sizes,
 * prefixes and error texts are compared literally, so a change of format has to be made here as
 * well.
 */
#include "agent/pkg/RustDeskConfig/RustDeskConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/Exec.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/FileMode.h"
#include "tests/support/Testing.h"

namespace {

using namespace RustDeskConfig;
using ::testing::IsEmpty;

// Exactly 32 characters, the size of a secretbox key, so this id is used without padding or
// cutting.
const std::string kMachineId = "3f9a1c0e5b7d4e2a8c6f1b0d9e7a5c3b";

// python3-nacl and hashlib, through nacl_tool.py.
std::string nacl(std::vector<std::string> args) {
    // args is a copy, so the caller's list stays as it was. The caller's first element lands right
    // after the script and is the tool's command: "open", "seal" or "hash".
    args.insert(args.begin(), {"/usr/bin/python3", KESTOVA_NACL_TOOL});
    auto out = Exec::Run(Context::Background(), {.argv = args, .timeout = 30 * kSecond});
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and does not
    // compile in a function that returns a string.
    EXPECT_FALSE(out.error) << out.err;
    return TrimSpace(out.out);
}

// A top-level value as Python's own TOML reader reads the file.
std::string tomlValue(const std::string& content, const std::string& key) {
    // The file goes in through stdin and the key as an argument. With "-c" Python sets argv[0] to
    // "-c", so the key is argv[1]. tomllib raises on invalid TOML, which makes this a syntax check
    // as well as a lookup.
    auto out = Exec::Run(
        Context::Background(),
        {.argv =
             {"/usr/bin/python3", "-c",
              "import sys, tomllib; sys.stdout.write(tomllib.loads(sys.stdin.read())[sys.argv[1]])",
              key},
         .stdinData = content,
         .timeout = 30 * kSecond});
    EXPECT_FALSE(out.error) << out.err;
    // Not trimmed, unlike the result of nacl(): a value under test may end in a line feed or a
    // tab, and losing it would hide a difference.
    return out.out;
}

using TestSupport::ModeOf;

// The rows fix which lines may change. A replaced line is rebuilt whole, so its indent and
// trailing comment go ("  password = \"old\" # note" becomes "password = \"P\""), while a line
// with another key, a comment or a table's own key comes through byte for byte. Content of nothing
// but blank lines counts as empty.
TEST(RustDeskToml, SetTopLevelFields) {
    const TopLevel fields = {{"password", "P"}, {"salt", "S"}};
    struct Case {
        std::string name, before, after;
    } cases[] = {
        {"empty file", "", "password = \"P\"\nsalt = \"S\"\n"},
        {"only blank lines", "\n \n", "password = \"P\"\nsalt = \"S\"\n"},
        {"neither key: new lines at the very top",
         "# written by the client\n\nid = '123'\n[options]\nx = 1\n",
         "password = \"P\"\nsalt = \"S\"\n# written by the client\n\nid = '123'\n[options]\nx = "
         "1\n"},
        {"replaced in place, duplicates too, other lines kept",
         "enc_id = \"00abc\"\n  password = \"old\" # note\nsalt='old'\nunknown = [1, 2]\n"
         "password=\"again\"\n\n[options]\npassword = \"table's own\"\n",
         "enc_id = \"00abc\"\npassword = \"P\"\nsalt = \"S\"\nunknown = [1, 2]\n"
         "password = \"P\"\n\n[options]\npassword = \"table's own\"\n"},
        {"one key present, the other added on top", "salt = \"old\"\nrendezvous = 'r'",
         "password = \"P\"\nsalt = \"S\"\nrendezvous = 'r'"},
        {"a key inside a table does not count", "[options]\nsalt = \"x\"\n",
         "password = \"P\"\nsalt = \"S\"\n[options]\nsalt = \"x\"\n"},
        {"comment naming a key is not the key", "# password = \"x\"\n",
         "password = \"P\"\nsalt = \"S\"\n# password = \"x\"\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(setTopLevelFields(c.before, fields), c.after) << c.name;

    // Only escapes that TOML knows, so the client reads the value back.
    struct Escape {
        std::string value, written;
    } escapes[] = {
        {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
        {std::string("\x01\x7f\a\v\b\f\r\t", 8), "\"\\u0001\\u007F\\u0007\\u000B\\b\\f\\r\\t\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& e : escapes) {
        const std::string file = setTopLevelFields("", {{"password", e.value}});
        EXPECT_EQ(file, "password = " + e.written + "\n");
        // Read back by the project's own parser and then by Python's, so an error shared by writer
        // and reader here would still show.
        EXPECT_EQ(topLevelFields(file)["password"], e.value);
        EXPECT_EQ(tomlValue(file, "password"), e.value) << e.written;
    }
}

// The reader takes more than the writer produces: \x41 and the octal \101 both give "A" although
// tomlQuote never writes them. A value it cannot unquote stays as raw text, quotes and trailing
// comment included, instead of being dropped.
TEST(RustDeskToml, TopLevelFieldsAndUnquote) {
    const std::string content =
        "id = '123 456'\n"
        "  salt = \"ab\\\"c\\u00e9\\x41\\101\"  \n"
        "plain = 42\n"
        "broken = \"no end\n"
        "trailer = \"x\" # comment\n"
        "# note\n"
        "no equals here\n"
        "id = \"second\"\n"
        "[options]\n"
        "password = \"below the header\"\n";
    // The literal is split before "AA" because a C++ hex escape takes every hex digit that
    // follows, and \xa9AA would be read as one escape.
    TopLevel want = {{"id", "second"},
                     {"salt",
                      "ab\"c\xc3\xa9"
                      "AA"},
                     {"plain", "42"},
                     {"broken", "\"no end"},
                     {"trailer", "\"x\" # comment"}};
    EXPECT_EQ(topLevelFields(content), want);

    // A value that is not one complete string comes back unchanged: a lone quote, two strings in a
    // row, an unknown escape or a surrogate. The eight-digit form reaches beyond 16 bits, here
    // U+1F600 as four UTF-8 bytes.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"\"", "\""},
        {"''", ""},
        {"'a \\n b'", "a \\n b"},  // literal: no escapes
        {"\"\"", ""},
        {"\"a\\tb\"", "a\tb"},
        {"\"a\" \"b\"", "\"a\" \"b\""},  // two strings
        {"\"\\q\"", "\"\\q\""},          // unknown escape
        {"\"\\ud800\"", "\"\\ud800\""},  // a surrogate is no character
        {"\"\\U0001F600\"", "\xf0\x9f\x98\x80"},
        {"bare", "bare"},
    };
    for (const auto& c : cases) EXPECT_EQ(unquote(c.in), c.out) << c.in;
}

// Each row runs detection and removal on the same text, because RemoveProxy relies on both
// following the same rules. Rows without socks settings must come back unchanged.
TEST(RustDeskToml, SocksProxy) {
    struct Case {
        std::string name, before;
        bool socks;
        std::string after;
    } cases[] = {
        {"none", "rendezvous_server = 'r'\n[options]\nkey = 'k'\n", false,
         "rendezvous_server = 'r'\n[options]\nkey = 'k'\n"},
        {"top-level key", "a = 1\nsocks = \"127.0.0.1:1080\"\nb = 2\n", true, "a = 1\nb = 2\n"},
        {"top-level dotted key", "  socks.proxy = 'p'\n# kept\n", true, "# kept\n"},
        {"table up to the next header",
         "a = 1\n[socks]\nproxy = 'p'\n\nusername = 'u'\n[options]\nk = 'v'\n", true,
         "a = 1\n[options]\nk = 'v'\n"},
        // The final empty line belongs to the socks table and goes with it.
        {"sub-table after another table", "[options]\nk = 'v'\n[socks.auth]\nu = 1\n", true,
         "[options]\nk = 'v'"},
        {"socks key inside another table", "[options]\nsocks = 'p'\n", false,
         "[options]\nsocks = 'p'\n"},
        {"a longer name is not socks", "socksify = 1\n[socksy]\nx = 1\n", false,
         "socksify = 1\n[socksy]\nx = 1\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasSocks(c.before), c.socks) << c.name;
        EXPECT_EQ(withoutSocks(c.before), c.after) << c.name;
    }
    // Without an "=" the line has no key at all, whatever word it holds.
    EXPECT_FALSE(isSocksKey("socks"));
    EXPECT_TRUE(isSocksKey(" socks.x = 1"));
}

// The three ids cover the ways a key is made: 32 characters used as they are, 8 padded with zero
// bytes, and a long one cut to its first 32.
TEST(RustDeskStorage, PythonNaClOpensTheStoredPassword) {
    for (const std::string& id :
         {kMachineId, std::string("short-id"), kMachineId + "-and-then-longer-than-the-key"}) {
        auto stored = EncodeStorage("Till#2024", "salt0123", id);
        ASSERT_TRUE(stored) << stored.error().Text();
        // The inner text is "00" plus 44 Base64 characters for 32 hash bytes, 46 in all. Version
        // byte, 24 nonce bytes, 16 MAC bytes and those 46 make 87, which Base64 turns into 116,
        // and the "01" in front makes 118.
        EXPECT_EQ(stored->size(), 118u);
        EXPECT_TRUE(StartsWith(*stored, "01"));
        const std::string inner = nacl({"open", id, *stored});
        EXPECT_EQ(inner.size(), 46u);
        EXPECT_EQ(inner, nacl({"hash", "Till#2024", "salt0123"})) << id;
    }
}

// With the nonce fixed the sealed box is deterministic, so the two implementations can be compared
// text for text. With random nonces only the opened content could be.
TEST(RustDeskStorage, SameAsPythonForAGivenNonce) {
    const std::string nonce(24, '\x07');
    const std::string inner = nacl({"hash", "pw", "salt"});
    EXPECT_EQ(encodeStorageWithNonce("pw", "salt", kMachineId, nonce),
              "01" + nacl({"seal", kMachineId, HexEncode(nonce), inner}));
}

// A fresh nonce for each write makes the stored texts differ although password, salt and key are
// the same, so stored texts cannot be compared to find out whether a password is unchanged.
TEST(RustDeskStorage, TwoWritesDiffer) {
    auto a = EncodeStorage("pw", "salt", kMachineId);
    auto b = EncodeStorage("pw", "salt", kMachineId);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(StorageMatches(*a, "salt", "pw", kMachineId).value_or(false));
    EXPECT_TRUE(StorageMatches(*b, "salt", "pw", kMachineId).value_or(false));
    // The fallback is the opposite of the expected answer, so an error fails the check instead of
    // passing for a mismatch.
    EXPECT_FALSE(StorageMatches(*a, "salt", "pW", kMachineId).value_or(true));
    EXPECT_FALSE(StorageMatches(*a, "salT", "pw", kMachineId).value_or(true));
}

TEST(RustDeskStorage, SaltAlphabetAndLength) {
    ASSERT_EQ(kSaltAlphabet.size(), 57u);
    EXPECT_EQ(std::set<char>(kSaltAlphabet.begin(), kSaltAlphabet.end()).size(), 57u);
    for (char c : std::string("0O1lI")) EXPECT_EQ(kSaltAlphabet.find(c), std::string::npos) << c;
    std::set<char> seen;
    std::set<std::string> salts;
    for (int i = 0; i < 200; ++i) {
        auto salt = newSalt();
        ASSERT_TRUE(salt);
        ASSERT_EQ(salt->size(), 32u);
        for (char c : *salt) {
            ASSERT_NE(kSaltAlphabet.find(c), std::string::npos) << *salt;
            seen.insert(c);
        }
        salts.insert(*salt);
    }
    EXPECT_EQ(salts.size(), 200u);
    // Each character is expected about 112 times (6400 / 57), so one missing by chance is
    // practically impossible.
    EXPECT_EQ(seen.size(), 57u);  // 6400 draws reach every character
}

// The rows follow the order of the checks in StorageMatches, decodeStorage and openSealed, each
// passing the earlier checks and failing the next. The second row holds a well-formed hash but no
// salt, and still counts as no password. A record of 40 bytes is the longest one refused for its
// size; the next has enough bytes but the wrong version byte.
TEST(RustDeskStorage, ErrorTexts) {
    const std::string nonce = HexEncode(std::string(24, '\x01'));
    auto sealed = [&](const std::string& plain) {
        return "01" + nacl({"seal", kMachineId, nonce, plain});
    };
    auto short16 = Base64Encode(std::string(16, 'h'));
    struct Case {
        std::string stored, salt, text;
    } cases[] = {
        {"", "salt", "no permanent password stored"},
        {sealed("00" + Base64Encode(std::string(32, 'h'))), "", "no permanent password stored"},
        {"02" + Base64Encode(std::string(87, '\x01')), "salt",
         "stored password is not version 01 storage"},
        {"01" + Base64Encode("\x01" + std::string(39, 'x')), "salt",
         "stored value is not a v1 sealed box"},
        {"01" + Base64Encode("\x02" + std::string(86, 'x')), "salt",
         "stored value is not a v1 sealed box"},
        {"01" + Base64Encode("\x01" + std::string(86, 'x')), "salt",
         "stored value does not decrypt with this machine's key"},
        {sealed("11" + Base64Encode(std::string(32, 'h'))), "salt",
         "stored password is not a hash"},
        {sealed("00" + short16), "salt", "stored password hash has the wrong length"},
    };
    for (const auto& c : cases) {
        auto got = StorageMatches(c.stored, c.salt, "pw", kMachineId);
        ASSERT_FALSE(got) << c.stored;
        EXPECT_EQ(got.error().Text(), c.text);
    }
    EXPECT_FALSE(StorageMatches("01!!", "s", "pw", kMachineId));  // the decoder's own error
}

// Paths for a store that starts with a machine id but without a configuration directory, so a
// first write has to create it. Members are initialised in the order of declaration: tmp must come
// before the paths, and the paths before store.
struct StoreTest : ::testing::Test {
    TestSupport::TempDir tmp;
    std::string dir = tmp.Join("root/.config/kestova-rustdesk");
    std::string main = dir + "/kestova-rustdesk.toml";
    std::string second = dir + "/kestova-rustdesk2.toml";
    std::string dbusId = tmp.Join("dbus-machine-id"), etcId = tmp.Join("etc-machine-id");
    Store store{main, {dbusId, etcId}};

    // Only the second machine-id file is written, so by default the key comes through the
    // fallback. Its line feed must be trimmed, or the key would differ from kMachineId. An Error
    // is true when something failed, hence ASSERT_FALSE.
    void SetUp() override { ASSERT_FALSE(File::WriteAtomic(etcId, kMachineId + "\n")); }
    std::string content(const std::string& p) { return File::Read(p).value_or("<missing>"); }
    void put(const std::string& p, const std::string& text) {
        ASSERT_FALSE(File::MkdirAll(dir, 0700));
        ASSERT_FALSE(File::WriteAtomic(p, text));
    }
};

// Covers the whole path from an empty disk: directory, modes, line layout and then the content,
// read back through the store and through Python.
TEST_F(StoreTest, FirstWriteMakesAPrivateFileOfTwoLines) {
    EXPECT_EQ(store.Path(), main);
    EXPECT_EQ(store.secondPath(), second);
    EXPECT_EQ(Store("/x/config").secondPath(), "/x/config2.toml");

    ASSERT_FALSE(store.SetPermanentPassword("Till#2024"));
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(main), 0600u);
    const auto lines = Split(content(main), "\n");
    // Two lines and the empty piece that Split leaves after the last line feed.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(StartsWith(lines[0], "password = \"01")) << lines[0];
    EXPECT_EQ(lines[0].size(), std::string("password = \"\"").size() + 118);
    EXPECT_TRUE(StartsWith(lines[1], "salt = \"")) << lines[1];
    EXPECT_EQ(lines[2], "");
    // A single directory entry: no temporary file stays behind and the second configuration file
    // is not created.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    const std::string salt = topLevelFields(content(main))["salt"];
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_EQ(tomlValue(content(main), "salt"), salt);
    // Checked independently too.
    EXPECT_EQ(nacl({"open", kMachineId, topLevelFields(content(main))["password"]}),
              nacl({"hash", "Till#2024", salt}));

    EXPECT_TRUE(store.PermanentPasswordMatches("Till#2024").value_or(false));
    EXPECT_FALSE(store.PermanentPasswordMatches("till#2024").value_or(true));
    auto r = store.Read("Till#2024");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Salt, salt);
    EXPECT_TRUE(r->PasswordMatches);
    EXPECT_FALSE(r->Proxy);
    EXPECT_EQ(r->Id, "");
}

// Order of preference for the salt: a given one, then the one in the file. The single-quoted salt
// is a valid old value and is kept, though its line is rewritten with double quotes.
TEST_F(StoreTest, SaltKeptOrReplacedAndOtherLinesKept) {
    put(main,
        "# client settings\nsalt = 'FileSalt'\nid = '987 654'\npassword = 'x'\n\n"
        "[options]\npassword = 'mine'\n");
    ASSERT_FALSE(store.SetPermanentPassword("pw"));
    auto fields = topLevelFields(content(main));
    EXPECT_EQ(fields["salt"], "FileSalt");
    EXPECT_TRUE(store.Read("pw").value().PasswordMatches);
    EXPECT_EQ(store.Read("pw").value().Id, "987 654");

    ASSERT_FALSE(store.RestorePermanentPassword("pw", "GivenSalt"));
    const std::string after = content(main);
    EXPECT_EQ(topLevelFields(after)["salt"], "GivenSalt");
    EXPECT_TRUE(store.PermanentPasswordMatches("pw").value_or(false));
    const std::string stored = topLevelFields(after)["password"];
    // The password text depends on a random nonce, so the expected file is built around the value
    // just read. Everything else is fixed, including the password of the [options] table.
    EXPECT_EQ(after, "# client settings\nsalt = \"GivenSalt\"\nid = '987 654'\npassword = \"" +
                         stored + "\"\n\n[options]\npassword = 'mine'\n");
}

// A machine-id file with blank content is skipped like a missing one; as soon as the first file
// has content, it wins over the second.
TEST_F(StoreTest, MachineIdFallbackAndAbsence) {
    ASSERT_FALSE(File::WriteAtomic(dbusId, " \n"));
    EXPECT_EQ(store.machineKey().value_or("?"), kMachineId);
    ASSERT_FALSE(File::WriteAtomic(dbusId, "dbus-id\n"));
    EXPECT_EQ(store.machineKey().value_or("?"), "dbus-id");

    Store none(main, {tmp.Join("nope1"), tmp.Join("nope2")});
    put(main, "salt = 's'\n");
    put(second, "socks = 'p'\n");
    // The key is fetched before the configuration is read or written, so all three calls report
    // the missing id and the main file stays as it was.
    EXPECT_EQ(none.SetPermanentPassword("pw").Text(), "no machine id");
    EXPECT_TRUE(Is(none.PermanentPasswordMatches("pw").error(), kNoMachineId));
    EXPECT_TRUE(Is(none.Read("pw").error(), kNoMachineId));
    EXPECT_EQ(content(main), "salt = 's'\n");
}

// The same failure seen by both readers: Read reports a plain mismatch and still delivers the
// other fields, while PermanentPasswordMatches passes on the reason.
TEST_F(StoreTest, AnotherMachinesPassword) {
    Store other(main, {tmp.Join("other-id")});
    ASSERT_FALSE(File::WriteAtomic(tmp.Join("other-id"), "another machine\n"));
    ASSERT_FALSE(other.SetPermanentPassword("pw"));

    auto r = store.Read("pw");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->PasswordMatches);
    auto m = store.PermanentPasswordMatches("pw");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "stored value does not decrypt with this machine's key");
}

TEST_F(StoreTest, WithoutAFileOrAPassword) {
    EXPECT_TRUE(Is(store.Read("pw").error(), kNotExist));
    EXPECT_TRUE(Is(store.PermanentPasswordMatches("pw").error(), kNotExist));
    // An empty password is refused before anything is written, so no file appears.
    EXPECT_EQ(store.SetPermanentPassword("").Text(), "no permanent password stored");
    EXPECT_FALSE(File::Exists(main));

    put(main, "salt = 's'\n");
    EXPECT_EQ(store.PermanentPasswordMatches("pw").error().Text(), "no permanent password stored");
    EXPECT_FALSE(store.Read("pw").value().PasswordMatches);
}

// The sealed id holds the bare digits, without the inner "00" of a password. Once enc_id has the
// prefix and some text after it, the plain id is no longer consulted, even if decoding or opening
// fails; "00" alone or another prefix falls back to it.
TEST_F(StoreTest, StoredId) {
    const std::string sealedId =
        "00" + nacl({"seal", kMachineId, HexEncode(std::string(24, '\x05')), "123456789"});
    struct Case {
        std::string name;
        TopLevel fields;
        std::string id;
    } cases[] = {
        {"sealed", {{"enc_id", sealedId}, {"id", "plain"}}, "123456789"},
        {"exactly 00", {{"enc_id", "00"}, {"id", "plain"}}, "plain"},
        {"other prefix", {{"enc_id", "01abc"}, {"id", "plain"}}, "plain"},
        {"does not open", {{"enc_id", "00" + Base64Encode("\x01" + std::string(60, 'x'))}}, ""},
        {"not Base64", {{"enc_id", "00!!"}, {"id", "plain"}}, ""},
        {"none", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(storedId(c.fields, kMachineId), c.id) << c.name;

    put(main, "enc_id = \"" + sealedId + "\"\n");
    EXPECT_EQ(store.Read("pw").value().Id, "123456789");
}

TEST_F(StoreTest, Proxy) {
    // The main file must exist, since Read fails without it before it gets to the second file.
    put(main, "salt = 's'\n");
    EXPECT_FALSE(store.Read("pw").value().Proxy);
    EXPECT_FALSE(store.RemoveProxy().value_or(true));
    EXPECT_FALSE(File::Exists(second));

    const std::string before = "a = 1\n[socks]\nproxy = 'p'\n[options]\nsocks = 'kept'\n";
    put(second, before);
    EXPECT_TRUE(store.Read("pw").value().Proxy);
    EXPECT_TRUE(store.RemoveProxy().value_or(false));
    // Only the [socks] table goes; the key of the same name inside [options] belongs to that table
    // and stays.
    EXPECT_EQ(content(second), "a = 1\n[options]\nsocks = 'kept'\n");
    EXPECT_EQ(ModeOf(second), 0600u);
    EXPECT_FALSE(store.Read("pw").value().Proxy);
    EXPECT_FALSE(store.RemoveProxy().value_or(true));

    // A second path that cannot be read is an error, not "no proxy".
    std::filesystem::remove(second);
    // Reading a directory fails with something other than not-exist, and does so for root too,
    // which a file without read permission would not.
    ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
    EXPECT_FALSE(store.Read("pw"));
    EXPECT_FALSE(store.RemoveProxy());
}

}  // namespace
