/*
 * Checks the two steps of a rank fusion: rank_descending turns scores into an ordered list of
 * indices, and rrf_term turns a zero-based rank into a weight. rrf_term reports success through
 * its return value and writes the weight to its last argument.
 */
#include "core/rank_fusion.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using sorvex::core::rank_descending;
using sorvex::core::rrf_term;

TEST(RrfTerm, OneOverKPlusOneBasedRank) {
  double term = -1.0;
  ASSERT_TRUE(rrf_term(60, 0, term));
  EXPECT_EQ(term, 1.0 / 61.0);
  ASSERT_TRUE(rrf_term(60, 1, term));
  EXPECT_EQ(term, 1.0 / 62.0);
  ASSERT_TRUE(rrf_term(0, 0, term));
  EXPECT_EQ(term, 1.0);
  ASSERT_TRUE(rrf_term(0, 1, term));
  EXPECT_EQ(term, 0.5);
}

TEST(RrfTerm, IntegerSumIsExactBeforeTheDivision) {
  // 2^53 + 1 is not a double; the sum is formed as an integer and rounded once by the conversion.
  const std::int64_t k = (std::int64_t{1} << 53);
  double term = 0.0;
  ASSERT_TRUE(rrf_term(k, 0, term));
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53, so the expected
  // term is 2^-53.
  EXPECT_EQ(term, 1.0 / static_cast<double>(k + 1));
}

TEST(RrfTerm, RefusesSumsItCannotForm) {
  // 7.0 is a marker: a refused call must leave the output as it was.
  double term = 7.0;
  EXPECT_FALSE(rrf_term(std::numeric_limits<std::int64_t>::max(), 0, term));
  EXPECT_FALSE(rrf_term(std::numeric_limits<std::int64_t>::max() - 1, 1, term));
  EXPECT_FALSE(rrf_term(-1, 0, term));  // a zero divisor
  EXPECT_EQ(term, 7.0);
}

TEST(RankDescending, HighestFirstTiesInIndexOrder) {
  std::vector<double> scores = {0.2, 0.9, 0.5, 0.9, 0.5, 0.1};
  EXPECT_EQ(rank_descending(scores, 100), (std::vector<std::size_t>{1, 3, 2, 4, 0, 5}));
}

TEST(RankDescending, LimitCutsAfterOrdering) {
  std::vector<double> scores = {0.2, 0.9, 0.5, 0.9, 0.5, 0.1};
  // The cut falls inside the tie at 0.5, so index 2 stays and index 4 goes.
  EXPECT_EQ(rank_descending(scores, 3), (std::vector<std::size_t>{1, 3, 2}));
  EXPECT_EQ(rank_descending(scores, 4), (std::vector<std::size_t>{1, 3, 2, 4}));
  EXPECT_TRUE(rank_descending(scores, 0).empty());
  EXPECT_TRUE(rank_descending({}, 5).empty());
}

// A partial sort is not stable by itself, so the index has to settle equal scores.
TEST(RankDescending, ManyTiesStayStableUnderAPartialSort) {
  std::vector<double> scores(1000, 1.0);
  scores[500] = 2.0;
  std::vector<std::size_t> top = rank_descending(scores, 10);
  std::vector<std::size_t> expected = {500, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(top, expected);
}

}  // namespace
