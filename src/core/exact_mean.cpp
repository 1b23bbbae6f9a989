#include "core/exact_mean.hpp"

#include <climits>
#include <cmath>
#include <cstdint>

namespace sorvex::core {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

int bit_length(u128 x) {
  int n = 0;
  while (x != 0) {
    x >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

std::optional<double> exact_mean(const double* values, std::size_t count, std::size_t stride) {
  if (count == 0) return std::nullopt;
  // Each nonzero value is M * 2^(e - 53) with M a 53-bit integer; the sum is formed in units of the
  // smallest such power of two.
  int low = INT_MAX, high = INT_MIN;
  for (std::size_t i = 0; i < count; ++i) {
    double v = values[i * stride];
    if (!std::isfinite(v)) return std::nullopt;
    if (v == 0) continue;
    int e;
    std::frexp(v, &e);
    if (e - 53 < low) low = e - 53;
    if (e > high) high = e;
  }
  if (low == INT_MAX) return 0.0;
  int headroom = bit_length(static_cast<u128>(count));
  if (high - low + headroom > 125) return std::nullopt;
  i128 sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    double v = values[i * stride];
    if (v == 0) continue;
    int e;
    double m = std::frexp(v, &e);
    auto mantissa = static_cast<std::int64_t>(std::ldexp(m, 53));  // exact: 53 bits
    sum += static_cast<i128>(mantissa) << (e - 53 - low);
  }
  if (sum == 0) return 0.0;
  bool negative = sum < 0;
  u128 magnitude = negative ? static_cast<u128>(-sum) : static_cast<u128>(sum);

  // magnitude / count as a 64-bit significand with its top bit set, a binary exponent and a sticky bit.
  const u128 n = count;
  u128 q = magnitude / n, r = magnitude % n;
  int length = bit_length(q);
  std::uint64_t sig;
  int exp2;
  bool sticky;
  if (length >= 64) {
    int shift = length - 64;
    sig = static_cast<std::uint64_t>(q >> shift);
    sticky = (q & ((static_cast<u128>(1) << shift) - 1)) != 0 || r != 0;
    exp2 = shift;
  } else {
    u128 s = q;
    exp2 = 0;
    while (bit_length(s) < 64) {
      r <<= 1;
      s <<= 1;
      if (r >= n) {
        r -= n;
        s |= 1;
      }
      --exp2;
    }
    sig = static_cast<std::uint64_t>(s);
    sticky = r != 0;
  }
  // Round the 64-bit significand to 53 bits, to nearest, ties to even.
  std::uint64_t dropped = sig & 0x7FF, base = sig >> 11;
  constexpr std::uint64_t kHalf = 0x400;
  if (dropped > kHalf || (dropped == kHalf && (sticky || (base & 1)))) ++base;
  int exponent = exp2 + 11 + low;
  // A subnormal result would be rounded a second time by ldexp.
  if (exponent + 53 < -1021) return std::nullopt;
  double mean = std::ldexp(static_cast<double>(base), exponent);
  return negative ? -mean : mean;
}

}  // namespace sorvex::core
