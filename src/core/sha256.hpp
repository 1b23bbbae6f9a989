// SHA-256 digests of byte strings, through the system's libcrypto (the library the interpreter's hashlib
// loads too, so the process holds one copy, and its SHA extensions path where the processor has one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvex::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `size` bytes at `data`.
Sha256Digest sha256(const void* data, std::size_t size);
inline Sha256Digest sha256(std::string_view bytes) { return sha256(bytes.data(), bytes.size()); }

// Writes the 64 lowercase hexadecimal characters of `digest` into `out`.
void to_hex(const Sha256Digest& digest, char* out);

// The lowercase hexadecimal digest of `bytes`, as hashlib.sha256(bytes).hexdigest() gives it.
std::string sha256_hex(std::string_view bytes);

// Hashing for unordered containers keyed by digests: the digest's first eight bytes are already uniform.
struct DigestHash {
  std::size_t operator()(const Sha256Digest& d) const noexcept {
    std::uint64_t h;
    static_assert(sizeof(h) <= sizeof(Sha256Digest));
    __builtin_memcpy(&h, d.data(), sizeof(h));
    return static_cast<std::size_t>(h);
  }
};

}  // namespace sorvex::core
