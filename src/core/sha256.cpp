#include "core/sha256.hpp"

// The low-level SHA256_* functions are marked deprecated in OpenSSL 3 in favour of EVP, whose algorithm fetch
// on every call (EVP_Digest, and the one-call SHA256(), which goes through it) costs about as much as hashing a
// 1 KiB text; the direct functions stay supported and hash with the processor's SHA extensions where present.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace sorvex::core {

Sha256Digest sha256(const void* data, std::size_t size) {
  Sha256Digest out;
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, data, size);
  SHA256_Final(out.data(), &context);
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
