// sorvex.infrastructure.embedders: the embedders; each module registers its class under its key as it loads. Its modules and exports are the package's lines of
// the adapter table (src/sorvex/adapters.def).
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/adapter.hpp"

SORVEX_MODULE(infrastructure_embedders, m) { sorvex::kit::load_package(m, "embedders"); }
