/*
 * Builds and checks compact tokens of three base64url segments joined by dots: header, payload and
 * signature. Sign encodes the header and claims, runs HMAC over that text and appends the result.
 * Verify goes the other way: it splits the token, settles the algorithm from the header and the
 * caller's list, and recomputes the HMAC over the received text before it hands out any claims.
 * Unverified shares the splitting and decoding but stops short of the signature. Failures come
 * back as the error values from the header, so callers can test for them with Is.
 */
#include "agent/pkg/JWT/JWT.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace JWT {

namespace {

// The position of a character is its 6-bit value; Base64URLDecode spells out the same mapping by
// ranges, so the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const EVP_MD* digestOf(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    // Names are matched exactly, so "none", "hs256" and the RSA names all end here, and both
    // callers turn that into kAlgorithm.
    return nullptr;
}

Result<std::string> mac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &n))
        return std::unexpected(Error::New("hmac failed"));
    // The digest is raw bytes that may include zeros, so the length has to be passed along.
    return std::string(reinterpret_cast<const char*>(out), n);
}

// Views into the caller's token, valid only as long as its text lives.
struct Parts {
    std::string_view signingInput, header, payload, signature;
};

Result<Parts> split(std::string_view token) {
    size_t a = token.find('.');
    if (a == std::string_view::npos) return std::unexpected(kMalformed);
    size_t b = token.find('.', a + 1);
    // Exactly two dots are allowed. Segments may be empty at this stage; an empty header or
    // payload fails later as JSON.
    if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
        return std::unexpected(kMalformed);
    // The signing input is header, dot and payload just as received. Encoding the parsed JSON
    // again could change spacing or key order and so the signature.
    return Parts{token.substr(0, b), token.substr(0, a), token.substr(a + 1, b - a - 1),
                 token.substr(b + 1)};
}

Result<Json::Value> decodeObject(std::string_view segment) {
    std::string raw;
    if (!Base64URLDecode(segment, raw)) return std::unexpected(kMalformed);
    auto v = Json::Parse(raw);
    if (!v || !v->is_object()) return std::unexpected(kMalformed);
    return *v;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
    std::string out;
    // Exact length without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    // Bytes go through uint8_t first, since a negative char would otherwise spread its sign bits
    // over the whole group.
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint32_t(uint8_t(bytes[i + 2]));
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

bool Base64URLDecode(std::string_view text, std::string& out) {
    out.clear();
    // A single character left over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return false;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return false;
        buffer = (buffer << 6) | uint32_t(v);
        bits += 6;
        // For "Zg" the values 25 and 32 make 25 * 64 + 32 = 1632 in 12 bits. Shifting by 4 gives
        // 102, which is "f", and the 4 spare bits are zero. Older bits may run off the top of
        // buffer, as they were already written out.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((buffer >> bits) & 0xFF));
        }
    }
    // The spare bits of a last partial group must be zero, so one token has
    // exactly one spelling.
    return (buffer & ((1u << bits) - 1)) == 0;
}

Result<std::string> Sign(const Json::Value& claims, std::string_view alg, std::string_view key) {
    const EVP_MD* md = digestOf(alg);
    if (!md) return std::unexpected(kAlgorithm);
    // HMAC itself would take an empty key, and anyone could then produce the signature.
    if (key.empty()) return std::unexpected(kKey);
    Json::Value header = Json::Value::object();
    header["alg"] = std::string(alg);
    header["typ"] = "JWT";
    std::string input =
        Base64URLEncode(Json::Dump(header)) + "." + Base64URLEncode(Json::Dump(claims));
    auto sig = mac(md, key, input);
    if (!sig) return std::unexpected(sig.error());
    return input + "." + Base64URLEncode(*sig);
}

Result<Json::Value> Verify(std::string_view token, std::string_view key,
                           const std::vector<std::string>& algorithms) {
    auto parts = split(token);
    if (!parts) return std::unexpected(parts.error());
    auto header = decodeObject(parts->header);
    if (!header) return std::unexpected(header.error());
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string()) return std::unexpected(kAlgorithm);
    std::string name = alg->get<std::string>();
    const EVP_MD* md = digestOf(name);
    // The header is not yet verified here, so its algorithm counts only if the caller listed it.
    if (!md || std::find(algorithms.begin(), algorithms.end(), name) == algorithms.end())
        return std::unexpected(kAlgorithm);
    if (key.empty()) return std::unexpected(kKey);
    // Decoded before the signature is compared, so a broken payload reports kMalformed rather than
    // kSignature. The claims are returned only after the comparison has passed.
    auto claims = decodeObject(parts->payload);
    if (!claims) return std::unexpected(claims.error());
    std::string got;
    if (!Base64URLDecode(parts->signature, got)) return std::unexpected(kMalformed);
    auto want = mac(md, key, parts->signingInput);
    if (!want) return std::unexpected(want.error());
    // The lengths are compared first because CRYPTO_memcmp reads got.size() bytes from both sides.
    // It takes the same time wherever the bytes differ, unlike memcmp.
    if (got.size() != want->size() || CRYPTO_memcmp(got.data(), want->data(), got.size()) != 0)
        return std::unexpected(kSignature);
    return *claims;
}

Result<Json::Value> Unverified(std::string_view token) {
    auto parts = split(token);
    if (!parts) return std::unexpected(parts.error());
    // The header must be a JSON object, but its algorithm is not looked at, and the signature
    // segment is not even decoded.
    auto header = decodeObject(parts->header);
    if (!header) return std::unexpected(header.error());
    return decodeObject(parts->payload);
}

}  // namespace JWT
