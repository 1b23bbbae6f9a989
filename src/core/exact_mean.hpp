// Arithmetic means of doubles computed as the interpreter's statistics.mean computes them: the sum is
// exact and only the final quotient is rounded (to nearest, ties to even).
#pragma once

#include <cstddef>
#include <optional>

namespace sorvex::core {

// The mean of the `count` values at values[0], values[stride], values[2 * stride], ...; nullopt when it
// cannot be done exactly here (a NaN or infinity, values whose exponents lie too far apart for a 128-bit
// sum, a mean in the subnormal range, no values): the caller then computes it another way.
std::optional<double> exact_mean(const double* values, std::size_t count, std::size_t stride = 1);

}  // namespace sorvex::core
