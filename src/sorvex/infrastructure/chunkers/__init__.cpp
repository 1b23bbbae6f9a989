// sorvex.infrastructure.chunkers: the text chunker. Its modules and exports are the package's lines of
// the adapter table (src/sorvex/adapters.def).
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/adapter.hpp"

SORVEX_MODULE(infrastructure_chunkers, m) { sorvex::kit::load_package(m, "chunkers"); }
