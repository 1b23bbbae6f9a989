/*
 * Measures and copies windows of a text block by block. ChunkGrid fixes the number of windows and
 * the block size, block_widths reduces each block to one class byte, window_width takes the
 * maximum of a window's bytes, and copy_code_points moves the characters. The table must already
 * cover each block a window touches when window_width reads it. The functions that take untyped
 * text switch on the character size once and hand over to a typed template, so the inner loops
 * need no branch on it.
 */
#include "core/chunking.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace sorvex::core {
namespace {

// Adding the remainder test, not b - 1 beforehand, keeps a large `a` from overflowing: ceil_div(7,
// 3) = 2 + 1 = 3. `b` must not be zero.
std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

// The class of a value that is the bitwise OR of code points: the thresholds are powers of two, so the OR
// of a run falls in the same class as its largest member.
Width classify(std::uint32_t bits) {
  // For example 0x41 | 0x3B1 = 0x3F1, which is kBmp, the class of 0x3B1 alone.
  if (bits < 0x80) return Width::kAscii;
  if (bits < 0x100) return Width::kLatin1;
  if (bits < 0x10000) return Width::kBmp;
  return Width::kAstral;
}

template <class C>
std::uint32_t or_of(const C* p, std::size_t n) {
  // An empty run leaves 0, which classifies as kAscii.
  C bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits |= p[i];  // a plain reduction the compiler vectorises
  return bits;
}

template <class C>
void block_widths_of(const C* text, std::size_t length, std::size_t block, std::size_t first, std::size_t last,
                     std::uint8_t* out) {
  for (std::size_t b = first; b < last; ++b) {
    std::size_t start = b * block;
    // The last block may be short: with length 10 and block 4, block 2 starts at 8 and reads 2
    // characters. A block past the end would make length - start wrap around. `out` is indexed by
    // absolute block number, so separate calls can fill one table.
    out[b] = static_cast<std::uint8_t>(classify(or_of(text + start, std::min(block, length - start))));
  }
}

template <class From, class To>
void convert(const From* from, std::size_t n, To* to) {
  for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<To>(from[i]);
}

template <class From>
void convert_from(const From* from, std::size_t n, void* to, int to_size) {
  switch (to_size) {
    case 1:
      convert(from, n, static_cast<std::uint8_t*>(to));
      return;
    case 2:
      convert(from, n, static_cast<std::uint16_t*>(to));
      return;
    default:
      convert(from, n, static_cast<std::uint32_t*>(to));
      return;
  }
}

}  // namespace

ChunkGrid::ChunkGrid(std::size_t length, std::size_t size, std::size_t step)
    : length_(length), size_(size), step_(step), count_(0), block_(0) {
  if (length == 0) return;
  // Taken separately because length - size below would wrap around for a shorter text.
  if (length <= size) {
    count_ = 1;
    block_ = length;
    return;
  }
  // The window that first reaches the end starts at ceil((length - size) / step) * step; with gaps
  // between windows (step > size) the starts may run out before that.
  count_ = std::min(1 + ceil_div(length - size, step), ceil_div(length, step));
  // Length 12, size 4, step 6 gives min(1 + 2, 2) = 2 windows, [0, 4) and [6, 10), and blocks of
  // gcd(4, 6) = 2.
  block_ = std::gcd(size, step);
}

Width width_of(const void* text, int char_size, std::size_t n) {
  switch (char_size) {
    case 1:
      return classify(or_of(static_cast<const std::uint8_t*>(text), n));
    case 2:
      return classify(or_of(static_cast<const std::uint16_t*>(text), n));
    default:
      return classify(or_of(static_cast<const std::uint32_t*>(text), n));
  }
}

void block_widths(const void* text, int char_size, const ChunkGrid& grid, std::size_t first, std::size_t last,
                  std::uint8_t* out) {
  switch (char_size) {
    case 1:
      block_widths_of(static_cast<const std::uint8_t*>(text), grid.length(), grid.block(), first, last, out);
      return;
    case 2:
      block_widths_of(static_cast<const std::uint16_t*>(text), grid.length(), grid.block(), first, last, out);
      return;
    default:
      block_widths_of(static_cast<const std::uint32_t*>(text), grid.length(), grid.block(), first, last, out);
      return;
  }
}

Width window_width(const std::uint8_t* widths, const ChunkGrid& grid, std::size_t i) {
  // The start divides exactly; the end is rounded up to take in a short final block. With size 4,
  // step 2 and block 2, window [2, 6) reads blocks 1 and 2.
  std::size_t first = grid.start(i) / grid.block();
  std::size_t last = ceil_div(grid.end(i), grid.block());
  std::uint8_t widest = 0;
  // The maximum works because the Width values rise with the storage they need.
  for (std::size_t b = first; b < last; ++b) widest = std::max(widest, widths[b]);
  return static_cast<Width>(widest);
}

void copy_code_points(const void* from, int from_size, std::size_t n, void* to, int to_size) {
  // Equal sizes need no conversion; memcpy requires that the buffers do not overlap.
  if (from_size == to_size) {
    std::memcpy(to, from, n * static_cast<std::size_t>(from_size));
    return;
  }
  switch (from_size) {
    case 1:
      convert_from(static_cast<const std::uint8_t*>(from), n, to, to_size);
      return;
    case 2:
      convert_from(static_cast<const std::uint16_t*>(from), n, to, to_size);
      return;
    default:
      convert_from(static_cast<const std::uint32_t*>(from), n, to, to_size);
      return;
  }
}

std::vector<std::pair<std::size_t, std::size_t>> chunk_spans(std::size_t length, std::size_t size, std::size_t step) {
  ChunkGrid grid(length, size, step);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(grid.count());
  for (std::size_t i = 0; i < grid.count(); ++i) spans.emplace_back(grid.start(i), grid.end(i));
  return spans;
}

}  // namespace sorvex::core
