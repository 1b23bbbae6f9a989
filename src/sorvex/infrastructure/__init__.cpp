// sorvex.infrastructure: the adapters that fulfil the domain contracts.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure, m) { (void)m; }
