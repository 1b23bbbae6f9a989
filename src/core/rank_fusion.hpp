// Reciprocal rank fusion and best-first ordering of scores, without the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvex::core {

// The reciprocal-rank term of a 0-based `rank` under the fusion constant `k`: first the integer sum
// k + rank + 1, then 1.0 divided by it in double precision. Returns false, leaving `term` alone, when the
// sum does not fit in 64 bits or is zero; the caller then computes it with arbitrary-precision integers.
bool rrf_term(std::int64_t k, std::int64_t rank, double& term);

// The indices of `scores`, highest score first; equal scores keep their index order (a stable sort).
// At most `limit` indices come back. Scores must not be NaN.
std::vector<std::size_t> rank_descending(const std::vector<double>& scores, std::size_t limit);

}  // namespace sorvex::core
