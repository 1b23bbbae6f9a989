#include "core/rank_fusion.hpp"

#include <algorithm>
#include <numeric>

namespace sorvex::core {

bool rrf_term(std::int64_t k, std::int64_t rank, double& term) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(k, rank, &sum) || __builtin_add_overflow(sum, std::int64_t{1}, &sum) || sum == 0) {
    return false;
  }
  term = 1.0 / static_cast<double>(sum);
  return true;
}

std::vector<std::size_t> rank_descending(const std::vector<double>& scores, std::size_t limit) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ties broken by index make the order total, so a partial sort gives what a stable full sort would.
  auto before = [&scores](std::size_t a, std::size_t b) {
    return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
  };
  if (limit < order.size()) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(), before);
    order.resize(limit);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  return order;
}

}  // namespace sorvex::core
