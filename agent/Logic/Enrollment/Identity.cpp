/*
 * Makes Ed25519 key pairs and derives the public PEM of a stored private one. Both paths end in
 * the same public-key encoder, so a key gives the same text when it is made and when it is read
 * back. Derived results go through a process-wide cache of one entry, guarded by its own mutex and
 * looked up by the digest of the private PEM.
 */
#include "agent/Logic/Enrollment/Identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/Mutex.h"
#include "base/Sha256.h"

namespace Logic {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string bioText(BIO* b) {
    // The pointer leads into the BIO's own buffer, so the text must be copied before the BIO is
    // freed.
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Result<std::string> encodePublicKey(EVP_PKEY* key) {
    Bio b(BIO_new(BIO_s_mem()), BIO_free);
    if (!b || PEM_write_bio_PUBKEY(b.get(), key) != 1)
        return std::unexpected(Error::New("encoding the device public key failed"));
    return bioText(b.get());
}

Result<std::string> encodePrivateKey(EVP_PKEY* key) {
    Bio b(BIO_new(BIO_s_secmem()), BIO_free);
    // The null cipher writes the key as unencrypted PEM.
    if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected(Error::New("encoding the device key failed"));
    return bioText(b.get());
}

}  // namespace

Result<DeviceKeyPair> generateDeviceKey() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key) return std::unexpected(Error::New("generating the device key failed"));
    auto priv = encodePrivateKey(key.get());
    if (!priv) return std::unexpected(priv.error());
    auto pub = encodePublicKey(key.get());
    if (!pub) return std::unexpected(pub.error());
    return DeviceKeyPair{std::move(*priv), std::move(*pub)};
}

namespace {

// The public half of the last key read. Every enrolment pass checks the
// stored key, and OpenSSL's decoders take milliseconds to parse it: an idle
// terminal spent half its own CPU time there. The key is known by its
// digest, so no further copy of it stays in memory.
struct DerivedKey {
    Mutex mu;
    std::string digest GUARDED_BY(mu);
    std::string publicPEM GUARDED_BY(mu);
};

// Made on first use and never destroyed, so a thread still running at exit finds it whole.
DerivedKey& lastDerived() {
    static DerivedKey* d = new DerivedKey;
    return *d;
}

Result<std::string> derivePublicKey(const std::string& privatePEM) {
    // The BIO reads the caller's string in place, so that string must outlive it.
    Bio b(BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size())), BIO_free);
    if (!b) return std::unexpected(Error::New("reading the device key failed"));
    PKey key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        return std::unexpected(Error::New("the device key is not an Ed25519 key"));
    return encodePublicKey(key.get());
}

}  // namespace

Result<std::string> publicKeyOf(const std::string& privatePEM) {
    const std::string digest = Sha256::Sum(privatePEM);
    DerivedKey& last = lastDerived();
    {
        // The lock is dropped before the parse. Two callers that both miss each parse, and the
        // later one's entry stays.
        MutexLock l(last.mu);
        if (last.digest == digest) return last.publicPEM;
    }
    auto pub = derivePublicKey(privatePEM);
    // A failed parse leaves the entry as it was, so the last good key still hits.
    if (!pub) return pub;
    MutexLock l(last.mu);
    last.digest = digest;
    last.publicPEM = *pub;
    return pub;
}

}  // namespace Logic
