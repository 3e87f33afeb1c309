/*
 * Keeps the client's permanent password in its sealed form and reads the id, salt and proxy state
 * back from the client's files. Writing hashes password and salt, seals the hash under a key made
 * from the machine id and hands the text to the TOML line editor; checking undoes these layers in
 * reverse and compares hashes. A Store holds nothing but paths, so each call reads the files anew.
 * libsodium has to be initialised before random bytes are drawn, which the functions that need
 * them do themselves.
 */
#include <openssl/crypto.h>
#include <sodium.h>

#include <filesystem>
#include <mutex>

#include "agent/pkg/RustDeskConfig/RustDeskConfig.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Sha256.h"

namespace RustDeskConfig {

namespace {

constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;  // 24
// Version byte and nonce; a record must be longer than this.
constexpr size_t kRecordHead = 1 + kNonceSize;

// Initialises libsodium once per process, also when several threads arrive together. sodium_init
// returns 1 when it was initialised already, so only a negative result is an error; that result is
// kept and not tried again.
Error sodium() {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] { rc = sodium_init(); });
    return rc < 0 ? Error::New("libsodium did not initialise") : Error{};
}

// The machine id as a secretbox key: its first 32 bytes, zero-padded.
std::string boxKey(std::string_view key) {
    // An id of 8 characters becomes those 8 bytes and 24 zero bytes; one of 40 loses its last 8.
    // secretbox reads exactly 32 bytes, so the length must be right.
    std::string k(key.substr(0, crypto_secretbox_KEYBYTES));
    k.resize(crypto_secretbox_KEYBYTES, '\0');
    return k;
}

// Two updates give the digest of a followed by b. Both callers pass the password first; swapping
// the order would make every stored hash a mismatch.
std::string sha256(std::string_view a, std::string_view b) {
    return Sha256::Digest().Update(a).Update(b).Sum();
}

// Lays out the record: version byte 1, the nonce in bytes 1 to 24, then the 16-byte MAC and the
// ciphertext. 46 bytes of plain text give 25 + 16 + 46 = 87. The nonce must have at least 24
// bytes, since a shorter one would shrink the record through replace and move the box.
std::string seal(std::string_view plain, std::string_view key, std::string_view nonce) {
    const std::string k = boxKey(key);
    std::string record(kRecordHead + crypto_secretbox_MACBYTES + plain.size(), '\0');
    record[0] = 1;
    record.replace(1, kNonceSize, nonce.substr(0, kNonceSize));
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(record.data() + kRecordHead),
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          reinterpret_cast<const unsigned char*>(record.data() + 1),
                          reinterpret_cast<const unsigned char*>(k.data()));
    // sodium_memzero is not optimised away, as a memset of a buffer about to be freed could be.
    sodium_memzero(const_cast<char*>(k.data()), k.size());
    return record;
}

Result<std::string> base64(std::string_view text) {
    std::string out;
    if (!Base64Decode(text, out)) return std::unexpected(Error::New("illegal base64 data"));
    return out;
}

// A missing file reads as empty content.
Result<std::string> readOrEmpty(const std::string& path) {
    // Only not-exist counts as empty. Any other read error goes to the caller, or a file that
    // could not be read would be replaced by one with just the two new lines.
    auto content = File::Read(path);
    if (!content && Is(content.error(), kNotExist)) return std::string();
    return content;
}

}  // namespace

// --- the stored form ---

std::string encodeStorageWithNonce(std::string_view password, std::string_view salt,
                                   std::string_view key, std::string_view nonce) {
    const std::string inner = "00" + Base64Encode(sha256(password, salt));
    return "01" + Base64Encode(seal(inner, key, nonce));
}

Result<std::string> EncodeStorage(std::string_view password, std::string_view salt,
                                  std::string_view key) {
    // Must come before randombytes_buf. The nonce need not be secret, as it travels inside the
    // record, but a new one is needed for each sealing.
    if (Error err = sodium()) return std::unexpected(err);
    std::string nonce(kNonceSize, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    return encodeStorageWithNonce(password, salt, key, nonce);
}

Result<std::string> openSealed(std::string_view record, std::string_view key) {
    // 25 bytes of head and 16 of MAC make 41 the shortest record, with an empty plain text. The
    // bound also keeps the subtraction of the MAC size below from wrapping around and makes
    // record[0] valid.
    if (record.size() <= 40 || record[0] != 1) return std::unexpected(kNotSealed);
    if (Error err = sodium()) return std::unexpected(err);
    const std::string k = boxKey(key);
    const std::string_view box = record.substr(kRecordHead);
    std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
    // The MAC is checked as part of opening, so a wrong key, a changed nonce and a changed box all
    // give the same nonzero result.
    const int rc =
        crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                   reinterpret_cast<const unsigned char*>(record.data() + 1),
                                   reinterpret_cast<const unsigned char*>(k.data()));
    // Before the result is looked at, so the key copy is wiped on failure too.
    sodium_memzero(const_cast<char*>(k.data()), k.size());
    if (rc != 0) return std::unexpected(kWrongKey);
    return plain;
}

// Peels the layers from the outside: "01", Base64, sealed box, "00", Base64. Each step has its own
// error, so the caller can tell a foreign format from a foreign key.
Result<std::string> decodeStorage(std::string_view stored, std::string_view key) {
    if (!StartsWith(stored, "01")) return std::unexpected(kNotVersion01);
    auto record = base64(stored.substr(2));
    if (!record) return std::unexpected(record.error());
    auto plain = openSealed(*record, key);
    if (!plain) return std::unexpected(plain.error());
    if (!StartsWith(*plain, "00")) return std::unexpected(kNotAHash);
    auto hash = base64(std::string_view(*plain).substr(2));
    if (!hash) return std::unexpected(hash.error());
    // StorageMatches compares 32 bytes without looking at this length, so a shorter hash must not
    // get through.
    if (hash->size() != 32) return std::unexpected(kHashLength);
    return hash;
}

Result<bool> StorageMatches(std::string_view stored, std::string_view salt,
                            std::string_view password, std::string_view key) {
    if (stored.empty() || salt.empty()) return std::unexpected(kNoPassword);
    auto hash = decodeStorage(stored, key);
    if (!hash) return std::unexpected(hash.error());
    const std::string want = sha256(password, salt);
    // Compares in a time that does not depend on where the first difference is, unlike memcmp.
    return CRYPTO_memcmp(want.data(), hash->data(), want.size()) == 0;
}

std::string storedId(const TopLevel& fields, std::string_view key) {
    auto enc = fields.find("enc_id");
    // More than the two prefix characters are required, so "00" alone counts as no sealed id and
    // the plain one is used. Past this point a failure gives an empty id.
    if (enc != fields.end() && StartsWith(enc->second, "00") && enc->second.size() > 2) {
        auto record = base64(std::string_view(enc->second).substr(2));
        if (!record) return "";
        auto id = openSealed(*record, key);
        return id ? *id : "";
    }
    auto id = fields.find("id");
    return id == fields.end() ? "" : id->second;
}

Result<std::string> newSalt() {
    if (Error err = sodium()) return std::unexpected(err);
    std::string salt(32, '\0');
    // randombytes_uniform draws evenly below 57. A random byte modulo 57 would favour the first 28
    // characters, because 256 = 4 * 57 + 28.
    for (char& c : salt) c = kSaltAlphabet[randombytes_uniform(uint32_t(kSaltAlphabet.size()))];
    return salt;
}

Error writeAtomically(const std::string& path, std::string_view content) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent path, and there is nothing to create.
    if (!dir.empty()) {
        if (Error err = File::MkdirAll(dir, 0700)) return err;
    }
    return File::WriteAtomic(path, content, {.mode = 0600, .flushDir = true});
}

// --- the store ---

std::string Store::secondPath() const {
    std::string p = path_;
    // Five characters for ".toml": "a.toml" becomes "a2.toml", and a path without that ending just
    // gets "2.toml" appended.
    if (EndsWith(p, ".toml")) p.resize(p.size() - 5);
    return p + "2.toml";
}

Result<std::string> Store::machineKey() const {
    for (const auto& path : machineIdPaths_) {
        auto content = File::Read(path);
        // Any read error moves on to the next file, not just a missing one; kNoMachineId comes
        // only after the last.
        if (!content) continue;
        std::string id = TrimSpace(*content);
        if (!id.empty()) return id;
    }
    return std::unexpected(kNoMachineId);
}

Error Store::SetPermanentPassword(const std::string& password) const {
    return RestorePermanentPassword(password, "");
}

// Everything that can fail before the write is done first, so an error up to there leaves the file
// as it was.
Error Store::RestorePermanentPassword(const std::string& password, const std::string& salt) const {
    if (password.empty()) return kNoPassword;
    auto key = machineKey();
    if (!key) return key.error();
    auto content = readOrEmpty(path_);
    if (!content) return content.error();

    std::string useSalt = salt;
    // A missing key reads as an empty string through operator[], which leads on to a new salt.
    if (useSalt.empty()) useSalt = topLevelFields(*content)["salt"];
    if (useSalt.empty()) {
        auto fresh = newSalt();
        if (!fresh) return fresh.error();
        useSalt = *fresh;
    }
    auto stored = EncodeStorage(password, useSalt, *key);
    if (!stored) return stored.error();
    // Password and salt go out in one write, because the hash is valid only together with the salt
    // it was made with.
    return writeAtomically(path_,
                           setTopLevelFields(*content, {{"password", *stored}, {"salt", useSalt}}));
}

Result<bool> Store::PermanentPasswordMatches(const std::string& password) const {
    auto key = machineKey();
    if (!key) return std::unexpected(key.error());
    auto content = File::Read(path_);
    if (!content) return std::unexpected(content.error());
    TopLevel fields = topLevelFields(*content);
    // Keys missing from the file become empty strings here, and StorageMatches answers those with
    // kNoPassword.
    return StorageMatches(fields["password"], fields["salt"], password, *key);
}

Result<Reading> Store::Read(const std::string& password) const {
    auto key = machineKey();
    if (!key) return std::unexpected(key.error());
    auto content = File::Read(path_);
    if (!content) return std::unexpected(content.error());
    TopLevel fields = topLevelFields(*content);

    Reading r;
    r.Salt = fields["salt"];
    r.Id = storedId(fields, *key);
    // A wrong, undecodable or missing stored password is a mismatch here.
    r.PasswordMatches = StorageMatches(fields["password"], r.Salt, password, *key).value_or(false);

    // A missing second file leaves Proxy false. Another read error fails the whole call, since the
    // proxy state would be unknown.
    auto second = File::Read(secondPath());
    if (second) {
        r.Proxy = hasSocks(*second);
    } else if (!Is(second.error(), kNotExist)) {
        return std::unexpected(second.error());
    }
    return r;
}

Result<bool> Store::RemoveProxy() const {
    const std::string path = secondPath();
    auto content = File::Read(path);
    if (!content) {
        if (Is(content.error(), kNotExist)) return false;
        return std::unexpected(content.error());
    }
    // Without socks settings the file is not rewritten, so its bytes and mode stay untouched.
    if (!hasSocks(*content)) return false;
    if (Error err = writeAtomically(path, withoutSocks(*content))) return std::unexpected(err);
    return true;
}

}  // namespace RustDeskConfig
