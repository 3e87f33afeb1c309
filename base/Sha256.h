// SHA-256 on OpenSSL: the one digest every hash, stamp and checksum of the
// agent is built on.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace Sha256 {

// Bytes in a digest.
inline constexpr size_t kSize = 32;

// The 32 raw bytes of the digest of data.
std::string Sum(std::string_view data);
// The same as 64 lower-case hexadecimal digits.
std::string Hex(std::string_view data);

// A digest fed in pieces; Sum and Hex read it so far and it can be fed on.
class Digest {
  public:
    Digest();
    Digest& Update(std::string_view data);
    Digest& Update(const void* data, size_t size) {
        return Update(std::string_view(static_cast<const char*>(data), size));
    }
    std::string Sum() const;
    std::string Hex() const;

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace Sha256
