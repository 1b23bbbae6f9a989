// sorvex.infrastructure.retrievers: the retrievers. Its modules and exports are the package's lines of
// the adapter table (src/sorvex/adapters.def).
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/adapter.hpp"

SORVEX_MODULE(infrastructure_retrievers, m) { sorvex::kit::load_package(m, "retrievers"); }
