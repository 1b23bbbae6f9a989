#include "core/sha256.hpp"

// The one-call SHA256 function is marked deprecated in OpenSSL 3 in favour of EVP_Digest, whose algorithm
// fetch on every call costs several times the hash of a short text; the direct function stays supported.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace sorvex::core {

Sha256Digest sha256(const void* data, std::size_t size) {
  Sha256Digest out;
  SHA256(static_cast<const unsigned char*>(data), size, out.data());
  return out;
}

void to_hex(const Sha256Digest& digest, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
}

std::string sha256_hex(std::string_view bytes) {
  std::string hex(64, '\0');
  to_hex(sha256(bytes), hex.data());
  return hex;
}

}  // namespace sorvex::core
