// sorvex.infrastructure.cache: the caching wrappers; nothing in the library imports this package. Its modules and exports are the package's lines of
// the adapter table (src/sorvex/adapters.def).
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/adapter.hpp"

SORVEX_MODULE(infrastructure_cache, m) { sorvex::kit::load_package(m, "cache"); }
