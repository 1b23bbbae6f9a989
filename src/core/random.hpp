// Cryptographically strong random bytes from the kernel, buffered per thread.
#pragma once

#include <cstddef>

namespace sorvex::core {

// Fills `out` with `n` random bytes. Bytes come from getrandom(2) through a per-thread buffer that is
// thrown away in a forked child, so parent and child never hand out the same bytes.
void random_bytes(void* out, std::size_t n);

}  // namespace sorvex::core
