/*
 * Checks that exact_mean rounds once, from the exact sum, so doubles are compared with EXPECT_EQ
 * and no tolerance. Ordinary lists go through mean_of, which unwraps the optional; the strided and
 * declined cases call exact_mean directly, since they need the stride argument or the empty result
 * itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/exact_mean.hpp"

namespace {

using sorvex::core::exact_mean;

double mean_of(const std::vector<double>& v) {
  auto m = exact_mean(v.data(), v.size());
  EXPECT_TRUE(m.has_value());
  // NaN equals nothing, so an empty result also fails the caller's comparison, and the remaining
  // checks still run.
  return m.value_or(std::nan(""));
}

// Expected values from statistics.mean on the same lists.
TEST(ExactMean, MatchesStatisticsMean) {
  EXPECT_EQ(mean_of({1.0, 3.0, 5.0}), 3.0);
  EXPECT_EQ(mean_of({0.1, 0.2, 0.3}), 0.2);  // a double sum gives 0.20000000000000004
  EXPECT_EQ(mean_of({1.0, 1.0, 2.0}), 1.3333333333333333);
  EXPECT_EQ(mean_of({1e-3, -2.5, 7.25, 1e-7}), 1.187750025);
  EXPECT_EQ(mean_of({1e10, 1e-10, 3.0}), 3333333334.3333335);
  // The stored doubles sum to just under 0.8 in magnitude, so this neighbour of -0.4 is the
  // nearest double to their mean.
  EXPECT_EQ(mean_of({-0.1, -0.7}), -0.39999999999999997);
  EXPECT_EQ(mean_of({0.0, -0.0}), 0.0);
  EXPECT_EQ(mean_of({42.5}), 42.5);
  std::vector<double> random = {
      -1.1788417512306717, -1.1481606807908016, 0.6694689143859696,   -2.293910094631911,  -0.1433838383004689,
      -2.2560772673958667, 1.1009715963243587,  0.20289811175252268,  1.3563159867990546,  -0.5041825699791492,
      0.39819491214293934, -0.28587736278104525, -0.7383269512797096, 0.14532433504702602, -1.2572075323652374,
      -0.3546617995131103, 0.6965956779135348,  0.057528964061944306, -0.4102882238887119, 2.189470397926486,
      0.05817264861398786, -0.5868394905348463, 0.15956589141844824,  -0.5228002382607753, -0.38510398433117615,
      -0.35020771378194304, 2.0252556854835784, 0.022586158576862626, 0.1755622648852323,  0.6742012298026274,
      2.016878757925889,   -0.2236774708914543, -0.6238758053956998,  2.474637337144243,   -1.4596326925574292,
      -0.3671882493119428, 0.6668829904355691};
  EXPECT_EQ(mean_of(random), 7.247119414150599e-06);  // a double sum gives 7.247119414142253e-06
}

TEST(ExactMean, StridedColumns) {
  // Token vectors [1, 2], [3, 4], [5, 9] pool to [3, 5].
  std::vector<double> rows = {1.0, 2.0, 3.0, 4.0, 5.0, 9.0};
  // The stride counts doubles, not bytes: indices 0, 2 and 4 hold 1, 3 and 5, whose mean is 3.
  EXPECT_EQ(exact_mean(rows.data(), 3, 2), 3.0);
  EXPECT_EQ(exact_mean(rows.data() + 1, 3, 2), 5.0);
}

TEST(ExactMean, DeclinesWhatItCannotDoExactly) {
  std::vector<double> inf = {1.0, std::numeric_limits<double>::infinity()};
  std::vector<double> far = {1e300, 1e-300};
  // Half of the smallest positive double has no double of its own.
  std::vector<double> tiny = {5e-324, 0.0};
  EXPECT_FALSE(exact_mean(inf.data(), inf.size()));
  EXPECT_FALSE(exact_mean(far.data(), far.size()));
  EXPECT_FALSE(exact_mean(tiny.data(), tiny.size()));
  EXPECT_FALSE(exact_mean(nullptr, 0));
}

}  // namespace
