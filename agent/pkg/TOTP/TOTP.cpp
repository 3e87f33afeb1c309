/*
 * Turns stored secrets into keys and checks one-time codes against them. Valid and ValidSecret
 * both go through secretKey, so they agree on which secrets count, and an empty key is the sign of
 * one that gives none. For each usable key, Valid computes the HOTP value of the current time step
 * and its neighbours and stops at the first match. Nothing is kept between calls.
 */
#include "agent/pkg/TOTP/TOTP.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "base/Format.h"

namespace TOTP {

// Gathers five bits a character and emits a byte once eight are there: "MY" is 12 and 24, bits
// 01100 11000, which gives 0x66 ("f") and drops the last two bits. On false, out may still hold
// the bytes decoded before the bad character.
bool Base32Decode(std::string_view text, std::string& out) {
    out.clear();
    // Lengths that leave 1, 3 or 6 characters over cannot come from whole bytes.
    switch (text.size() % 8) {
        case 1:
        case 3:
        case 6:
            return false;
    }
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        uint32_t v;
        if (c >= 'A' && c <= 'Z')
            v = uint32_t(c - 'A');
        else if (c >= '2' && c <= '7')
            v = uint32_t(c - '2' + 26);
        else
            return false;
        buffer = (buffer << 5) | v;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((buffer >> bits) & 0xFF));
        }
    }
    return true;
}

namespace {

// The key of a secret; empty when it gives none.
std::string secretKey(std::string_view secret) {
    std::string text = TrimSpace(secret);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    std::string key;
    // A secret of blanks alone decodes to no key at all, and codes of the
    // empty key are anyone's to compute.
    if (!Base32Decode(text, key)) key.clear();
    return key;
}

}  // namespace

bool ValidSecret(std::string_view secret) { return !secretKey(secret).empty(); }

std::string HOTP(std::string_view key, uint64_t counter) {
    unsigned char msg[8];
    // The counter goes in big-endian, so the lowest byte is written last in the array.
    for (int i = 7; i >= 0; i--) {
        msg[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (!HMAC(EVP_sha1(), key.data(), int(key.size()), msg, sizeof msg, mac, &macLen) ||
        macLen != 20)
        return "";
    // The offset is 0 to 15, so the four bytes read end at index 18 at most, within the 20 of
    // SHA-1.
    int off = mac[macLen - 1] & 0x0F;
    uint32_t bin = (uint32_t(mac[off] & 0x7F) << 24) | (uint32_t(mac[off + 1]) << 16) |
                   (uint32_t(mac[off + 2]) << 8) | uint32_t(mac[off + 3]);
    return fmt::format("{:06d}", bin % 1000000);
}

bool Valid(std::string_view code, Time t, const std::vector<std::string>& secrets) {
    int64_t unix = t.Unix();
    // Rounded down, also before 1970.
    int64_t step = unix / kStepSeconds - (unix % kStepSeconds < 0 ? 1 : 0);
    for (const auto& secret : secrets) {
        std::string key = secretKey(secret);
        if (key.empty()) continue;
        // At 1970's first step the delta of -1 gives counter -1, which is skipped rather than
        // wrapped to a huge unsigned value.
        for (int64_t delta : {-1, 0, 1}) {
            int64_t counter = step + delta;
            if (counter < 0) continue;
            std::string want = HOTP(key, uint64_t(counter));
            // The sizes must agree first, since the constant-time compare reads code.size() bytes
            // from both.
            if (want.size() == code.size() &&
                CRYPTO_memcmp(want.data(), code.data(), code.size()) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace TOTP
