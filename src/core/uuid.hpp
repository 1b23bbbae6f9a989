// Random (version 4) UUIDs in their 36-character text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sorvex::core {

// 16 random bytes with the version (4) and variant (10xx) bits set.
std::array<std::uint8_t, 16> uuid4_bytes();

// Writes the canonical lowercase text form (8-4-4-4-12) of `bytes` into `out`, which must hold 36 chars.
void format_uuid(const std::array<std::uint8_t, 16>& bytes, char* out);

// A new random UUID as text, such as "9b2c4a8e-1f3d-4c6e-8a7b-2d5e6f708192".
std::string uuid4();

}  // namespace sorvex::core
