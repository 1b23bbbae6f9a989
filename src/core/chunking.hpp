// Fixed-size chunking of a code-point sequence: where the windows fall, how wide a character each window
// holds, and copying a window into storage of another width. The caller owns every buffer; nothing here
// allocates except the width table it is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sorvex::core {

// The windows [i * step, min(i * step + size, length)) for i = 0, 1, ..., stopping after the first window
// that reaches `length` (or before a start that would not be below `length`). An empty sequence has none;
// a sequence of at most `size` code points has one window holding all of it.
class ChunkGrid {
 public:
  // size >= 1 and step >= 1 (step <= size gives overlapping or touching windows).
  ChunkGrid(std::size_t length, std::size_t size, std::size_t step);

  std::size_t length() const { return length_; }
  std::size_t count() const { return count_; }
  std::size_t start(std::size_t i) const { return i * step_; }
  std::size_t end(std::size_t i) const {
    std::size_t s = start(i);
    return length_ - s <= size_ ? length_ : s + size_;
  }

  // Every window starts on a multiple of block() and ends on one or at `length`: the gcd of size and step
  // (the whole sequence when there is only one window). Widths measured per block combine into the width
  // of any window without looking at a character twice.
  std::size_t block() const { return block_; }
  std::size_t block_count() const { return block_ == 0 ? 0 : (length_ + block_ - 1) / block_; }
  // One past the last block that window `i` touches.
  std::size_t block_end(std::size_t i) const { return (end(i) + block_ - 1) / block_; }

 private:
  std::size_t length_, size_, step_, count_, block_;
};

// The narrowest storage that holds a run of code points, in the interpreter's four classes.
enum class Width : std::uint8_t { kAscii = 0, kLatin1 = 1, kBmp = 2, kAstral = 3 };

// The largest code point of each class: the value to request storage of that class with.
constexpr std::uint32_t max_char_of(Width w) {
  constexpr std::uint32_t kMax[] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};
  return kMax[static_cast<int>(w)];
}

// The width of `n` code points stored `char_size` bytes each (1, 2 or 4).
Width width_of(const void* text, int char_size, std::size_t n);

// Fills `out[b]` with the Width of block b of `text`, for the blocks first <= b < last of `grid`
// (last <= grid.block_count()), so a long text can be measured piece by piece just ahead of its copies.
void block_widths(const void* text, int char_size, const ChunkGrid& grid, std::size_t first, std::size_t last,
                  std::uint8_t* out);

// The width of window `i`: the widest of its blocks in a table made by block_widths.
Width window_width(const std::uint8_t* widths, const ChunkGrid& grid, std::size_t i);

// Copies `n` code points from storage of `from_size` bytes each to storage of `to_size` bytes each,
// widening or narrowing each value; narrowing requires every value to fit (the Width says whether it does).
void copy_code_points(const void* from, int from_size, std::size_t n, void* to, int to_size);

// The windows as (start, end) pairs.
std::vector<std::pair<std::size_t, std::size_t>> chunk_spans(std::size_t length, std::size_t size, std::size_t step);

}  // namespace sorvex::core
