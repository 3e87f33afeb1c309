/*
 * Wraps an OpenSSL digest context that is set up on construction, fed by Update and read by Sum or
 * Hex; the free functions do all three steps on a temporary. A null context marks a failed setup,
 * after which Update does nothing and Sum returns an empty string.
 */
#include "base/Sha256.h"

#include "base/Format.h"

namespace Sha256 {

Digest::Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // Only an allocation failure stops this; it then hashes nothing and Sum is empty.
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}

Digest& Digest::Update(std::string_view data) {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
    return *this;
}

// Finishes a copy, because finalising ends a context and the original must still accept data.
std::string Digest::Sum() const {
    if (!ctx_) return "";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), md, &len) != 1)
        return "";
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Digest::Hex() const { return HexEncode(Sum()); }

std::string Sum(std::string_view data) { return Digest().Update(data).Sum(); }

std::string Hex(std::string_view data) { return HexEncode(Sum(data)); }

}  // namespace Sha256
