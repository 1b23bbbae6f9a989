/*
 * Draws 16 random bytes, stamps the fixed version and variant bits on them, and renders the result
 * as hexadecimal text.
 */
#include "core/uuid.hpp"

#include "core/random.hpp"

namespace sorvex::core {

std::array<std::uint8_t, 16> uuid4_bytes() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  // Keeps the low four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

void format_uuid(const std::array<std::uint8_t, 16>& bytes, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t o = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Four dashes and 32 digits fill exactly 36 characters; no terminator is written.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kHex[bytes[i] >> 4];
    out[o++] = kHex[bytes[i] & 0x0F];
  }
}

std::string uuid4() {
  std::string s(36, '\0');
  format_uuid(uuid4_bytes(), s.data());
  return s;
}

}  // namespace sorvex::core
