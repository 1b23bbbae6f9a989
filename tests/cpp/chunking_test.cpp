/*
 * Checks how a text is cut into windows and how wide the characters of each window are. Window
 * positions are compared with fixed cases and with a plain loop that serves as the reference.
 * Widths read from the per-block table are compared with a direct measurement of the same window,
 * and copies are compared value by value. The random texts come from a fixed seed, so a failure
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "core/chunking.hpp"

namespace {

using sorvex::core::ChunkGrid;
using sorvex::core::Width;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The windows as the plain loop makes them: start at 0, cut min(start + size, length), stop once a cut
// reaches the end, else move on by step.
Spans reference_spans(std::size_t length, std::size_t size, std::size_t step) {
  Spans spans;
  for (std::size_t start = 0; start < length; start += step) {
    std::size_t end = std::min(start + size, length);
    spans.emplace_back(start, end);
    // Without this stop, 1000 characters with size 1000 and step 1 would give 999 further windows,
    // each a tail of the first.
    if (end == length) break;
  }
  return spans;
}

TEST(ChunkGrid, KnownWindows) {
  struct Case {
    std::size_t length, size, step;
    Spans expected;
  };
  // In the first case the starts are 0, 800 and 1600; the last window would end at 2600 and is cut
  // to 2500. An empty text has no window at all.
  const Case cases[] = {
      {2500, 1000, 800, {{0, 1000}, {800, 1800}, {1600, 2500}}},
      {12, 10, 1, {{0, 10}, {1, 11}, {2, 12}}},
      {2000, 1000, 1000, {{0, 1000}, {1000, 2000}}},
      {1001, 1000, 800, {{0, 1000}, {800, 1001}}},
      {10, 1000, 1000, {{0, 10}}},
      {0, 1000, 1000, {}},
      {1000, 1000, 1, {{0, 1000}}},
      {10, 2, 5, {{0, 2}, {5, 7}}},  // gaps between windows: the starts run out first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorvex::core::chunk_spans(c.length, c.size, c.step), c.expected)
        << c.length << "/" << c.size << "/" << c.step;
  }
}

TEST(ChunkGrid, MatchesThePlainLoopEverywhere) {
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t size = 1; size <= 24; ++size) {
      // Steps run past the size by up to 3, so overlapping, touching and gapped windows are all
      // covered.
      for (std::size_t step = 1; step <= size + 3; ++step) {
        ChunkGrid grid(length, size, step);
        ASSERT_EQ(sorvex::core::chunk_spans(length, size, step), reference_spans(length, size, step))
            << length << "/" << size << "/" << step;
        for (std::size_t i = 0; i < grid.count(); ++i) {
          // Window edges must fall on block borders, since a window's width is put together from
          // whole blocks. Only the end of the text may lie inside a block.
          ASSERT_EQ(grid.start(i) % grid.block(), 0u);
          ASSERT_TRUE(grid.end(i) % grid.block() == 0 || grid.end(i) == length);
        }
      }
    }
  }
}

TEST(ChunkGrid, HugeSizeIsOneWindow) {
  // With both values at the type's maximum, rounding up by adding the step to the length would
  // wrap around; the grid must still give one window, ending at 5.
  ChunkGrid grid(5, SIZE_MAX, SIZE_MAX);
  ASSERT_EQ(grid.count(), 1u);
  EXPECT_EQ(grid.end(0), 5u);
  EXPECT_EQ(grid.block_count(), 1u);
}

TEST(Width, ClassesFollowTheStorageThresholds) {
  // Each pair is a code point and its expected class, taken on both sides of the limits 0x7F, 0xFF
  // and 0xFFFF. 0xD800 is a lone surrogate and counts as an ordinary two-byte value.
  const std::uint32_t edges[][2] = {{0x7F, 0}, {0x80, 1}, {0xFF, 1}, {0x100, 2}, {0xD800, 2}, {0xFFFF, 2},
                                    {0x10000, 3}, {0x10FFFF, 3}};
  for (const auto& [cp, cls] : edges) {
    std::vector<std::uint32_t> text(37, 'a');
    // The deciding character sits last, at index 36 of 37, so a scan that works in groups of four
    // or eight and drops the remainder would miss it.
    text[36] = cp;
    EXPECT_EQ(static_cast<int>(sorvex::core::width_of(text.data(), 4, text.size())), static_cast<int>(cls)) << cp;
  }
  const std::uint16_t latin_and_ascii[] = {'a', 0xE9, 'b'};
  EXPECT_EQ(sorvex::core::width_of(latin_and_ascii, 2, 3), Width::kLatin1);
  // With a length of 1 only the 'a' counts; reading on to 0xE9 would give Latin-1.
  EXPECT_EQ(sorvex::core::width_of(latin_and_ascii, 2, 1), Width::kAscii);
}

// Random texts of each storage size, cut with random windows: every window's width from the block table
// equals the width measured over the window itself, and the copy into that width keeps every value.
template <class C>
void check_windows_and_copies(std::uint32_t top, std::mt19937& rng) {
  const std::uint32_t samples[] = {'a', 'z', 0xE9, 0xFF, 0x3B1, 0x4E2D, 0xD800, 0xFFFF, 0x1F600, 0x10FFFF};
  for (int round = 0; round < 200; ++round) {
    std::size_t length = rng() % 300;
    std::vector<C> text(length);
    // Mostly ASCII with rare wide characters, so windows of every class occur.
    for (C& c : text) {
      // Normally 'a' or 'z'; about one character in 40 is drawn again from all ten samples. Values
      // above top are clamped, so 0x4E2D becomes 0xFF in a one-byte text.
      std::uint32_t v = samples[rng() % 2];
      if (rng() % 40 == 0) v = samples[rng() % 10];
      c = static_cast<C>(std::min(v, top));
    }
    // The step lies between 1 and size, so these windows overlap or touch but never leave gaps.
    std::size_t size = 1 + rng() % 40, step = 1 + rng() % size;
    ChunkGrid grid(length, size, step);
    // 0xFF is no width class, so a block that neither call below fills would stand out in the
    // comparison.
    std::vector<std::uint8_t> widths(grid.block_count(), 0xFF);
    // measured in two pieces, as a long text is
    std::size_t middle = grid.block_count() / 2;
    // The ranges are half open: middle belongs to the second call only. With a single block,
    // middle is 0 and the first call has nothing to do.
    sorvex::core::block_widths(text.data(), sizeof(C), grid, 0, middle, widths.data());
    sorvex::core::block_widths(text.data(), sizeof(C), grid, middle, grid.block_count(), widths.data());
    if (grid.count() > 0) {
      ASSERT_EQ(grid.block_end(grid.count() - 1), grid.block_count());
    }
    for (std::size_t i = 0; i < grid.count(); ++i) {
      std::size_t start = grid.start(i), n = grid.end(i) - start;
      Width w = sorvex::core::window_width(widths.data(), grid, i);
      ASSERT_EQ(w, sorvex::core::width_of(text.data() + start, sizeof(C), n));
      // ASCII and Latin-1 windows both fit one byte per character, which is why four classes map
      // to three sizes.
      int to_size = w <= Width::kLatin1 ? 1 : w == Width::kBmp ? 2 : 4;
      std::vector<std::uint32_t> out(n + 1, 0xDEADBEEF);
      // One extra byte at the end acts as a guard; its 0xAB must survive the copy.
      std::vector<unsigned char> raw(n * to_size + 1, 0xAB);
      sorvex::core::copy_code_points(text.data() + start, sizeof(C), n, raw.data(), to_size);
      for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t got = to_size == 1   ? raw[k]
                            : to_size == 2 ? reinterpret_cast<const std::uint16_t*>(raw.data())[k]
                                           : reinterpret_cast<const std::uint32_t*>(raw.data())[k];
        ASSERT_EQ(got, static_cast<std::uint32_t>(text[start + k]));
      }
      ASSERT_EQ(raw[n * to_size], 0xAB);  // nothing written past the window
    }
  }
}

TEST(ChunkWindows, WidthsAndCopiesAgreeWithTheCharacters) {
  // One generator is passed by reference through all three runs, so each continues the sequence
  // and sees different texts.
  std::mt19937 rng(7);
  check_windows_and_copies<std::uint8_t>(0xFF, rng);
  check_windows_and_copies<std::uint16_t>(0xFFFF, rng);
  check_windows_and_copies<std::uint32_t>(0x10FFFF, rng);
}

// Bytes with the high bit set must widen as unsigned values: 0xE9 becomes 0x000000E9, with no sign
// extension.
TEST(CopyCodePoints, WidensFromOneByte) {
  const std::uint8_t from[] = {'h', 0xE9, 0xFF};
  std::uint32_t to[3];
  sorvex::core::copy_code_points(from, 1, 3, to, 4);
  EXPECT_EQ(std::vector<std::uint32_t>(to, to + 3), (std::vector<std::uint32_t>{'h', 0xE9, 0xFF}));
}

}  // namespace
